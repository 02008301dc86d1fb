/*
 * Derives shared keys from a password by a CPace exchange over Ristretto255, then seals frames
 * with ChaCha20-Poly1305. Password, channel identifier and session id hash to a generator; a
 * scalar times it gives a share, and that scalar times the peer's share gives the secret that
 * intermediateKey hashes. Confirmation tags and one key per direction come from that result.
 * libsodium needs init() to have succeeded first. A Sealer numbers its frames by a counter, so
 * both ends must handle them in the same order.
 */
#include "TetheringCrypto.h"

#include <QRegularExpression>
#include <sodium.h>

#include <cstring>

namespace TetheringCrypto {

namespace {

const QByteArray Dsi = QByteArrayLiteral("CPaceRistretto255");
constexpr int HashBlockBytes = 128; // SHA-512's input block

const unsigned char *bytes(const QByteArray &b)
{
    return reinterpret_cast<const unsigned char *>(b.constData());
}

// The non-const data() detaches a shared array, so writing through this pointer can't change
// another copy.
unsigned char *bytes(QByteArray &b)
{
    return reinterpret_cast<unsigned char *>(b.data());
}

QByteArray sha512(const QByteArray &data)
{
    QByteArray out(crypto_hash_sha512_BYTES, '\0');
    crypto_hash_sha512(bytes(out), bytes(data), quint64(data.size()));
    return out;
}

QByteArray blake2b(const QByteArray &key, const QByteArray &data, int outBytes)
{
    QByteArray out(outBytes, '\0');
    crypto_generichash(bytes(out), size_t(outBytes), bytes(data), quint64(data.size()),
                       key.isEmpty() ? nullptr : bytes(key), size_t(key.size()));
    return out;
}

} // namespace

bool init()
{
    // sodium_init() returns 1 when already initialised, so only a negative result is failure. The
    // result, failure included, is kept for later calls.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Length goes in front, seven bits per byte, low bits first, with the top bit set while more
// follow: 300 gives AC 02. Empty data gives a single zero byte.
QByteArray prependLen(const QByteArray &data)
{
    QByteArray out;
    quint64 length = quint64(data.size());
    do {
        quint8 byte = length & 0x7F;
        length >>= 7;
        if (length)
            byte |= 0x80;
        out.append(char(byte));
    } while (length);
    return out + data;
}

// The length prefixes keep part boundaries unambiguous: "ab","c" and "a","bc" give different
// bytes.
QByteArray lvCat(std::initializer_list<QByteArray> parts)
{
    QByteArray out;
    for (const QByteArray &part : parts)
        out += prependLen(part);
    return out;
}

QByteArray generatorString(const QByteArray &prs, const QByteArray &ci, const QByteArray &sid)
{
    // The zero padding puts the password alone in the hash's first block.
    const qsizetype pad = qMax<qsizetype>(0, HashBlockBytes - 1 - prependLen(prs).size() - prependLen(Dsi).size());
    // With an 8-byte prs, pad is 127 - 9 - 18 = 100, and 18 + 9 + 1 + 100 fills exactly 128 bytes,
    // the 1 being the padding's own length prefix. A prs too long for the block gets no padding.
    return lvCat({Dsi, prs, QByteArray(pad, '\0'), ci, sid});
}

QByteArray calculateGenerator(const QByteArray &prs, const QByteArray &ci, const QByteArray &sid)
{
    QByteArray gen = generatorString(prs, ci, sid);
    const QByteArray hash = sha512(gen);
    wipe(gen);
    QByteArray point(PointSize, '\0');
    crypto_core_ristretto255_from_hash(bytes(point), bytes(hash));
    return point;
}

QByteArray sampleScalar()
{
    QByteArray scalar(ScalarSize, '\0');
    crypto_core_ristretto255_scalar_random(bytes(scalar));
    return scalar;
}

QByteArray scalarMultVfy(const QByteArray &scalar, const QByteArray &element)
{
    if (scalar.size() != ScalarSize || element.size() != PointSize)
        return {};
    QByteArray out(PointSize, '\0');
    // Fails for an encoding that is not a valid element and for the identity.
    if (crypto_scalarmult_ristretto255(bytes(out), bytes(scalar), bytes(element)) != 0)
        return {};
    return out;
}

QByteArray intermediateKey(const QByteArray &sid, const QByteArray &k, const QByteArray &ya,
                           const QByteArray &ada, const QByteArray &yb, const QByteArray &adb)
{
    // Shares and their associated data go in by role, not sorted, so both sides must pass the
    // initiator's pair first or their keys differ.
    QByteArray input = lvCat({Dsi + QByteArrayLiteral("_ISK"), sid, k}) + lvCat({ya, ada}) + lvCat({yb, adb});
    QByteArray isk = sha512(input);
    wipe(input);
    return isk;
}

QByteArray channelIdentifier(const QString &initiatorId, const QString &acceptorId)
{
    return lvCat({QByteArrayLiteral("vimorella-tether-2"), QByteArrayLiteral("initiator"), initiatorId.toUtf8(),
                  QByteArrayLiteral("responder"), acceptorId.toUtf8()});
}

QByteArray confirmationTag(const QByteArray &isk, const QByteArray &sid, const QByteArray &y,
                           const QByteArray &ad)
{
    // The 64-byte digest serves as the MAC key. The tag then covers one side's share and
    // associated data, so a change to either shows up as a mismatch.
    QByteArray macKey = blake2b(QByteArray(), QByteArrayLiteral("CPaceMac") + prependLen(sid) + isk, 64);
    const QByteArray tag = blake2b(macKey, lvCat({y, ad}), TagSize);
    wipe(macKey);
    return tag;
}

QByteArray directionKey(const QByteArray &isk, bool initiatorToAcceptor)
{
    // Separate labels give each direction its own key, so both counters can run through the same
    // values without repeating a nonce under one key.
    return blake2b(isk,
                   initiatorToAcceptor ? QByteArrayLiteral("vimorella-tether-2 key initiator>responder")
                                       : QByteArrayLiteral("vimorella-tether-2 key responder>initiator"),
                   KeySize);
}

bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    return a.size() == b.size() && sodium_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

void wipe(QByteArray &b)
{
    // Detaching keeps the zeroing away from other holders of a shared buffer; their copies stay
    // intact, so a secret is gone only once each holder has wiped its own.
    if (!b.isEmpty() && !b.isDetached())
        b.detach();
    if (!b.isEmpty())
        sodium_memzero(b.data(), size_t(b.size()));
    b.clear();
}

bool isUuidText(const QString &text)
{
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
    // The size test also rejects a trailing newline, which $ alone would let through.
    return text.size() == 36 && uuid.match(text).hasMatch();
}

Sealer::Sealer(const QByteArray &key)
    : m_key(key)
{
}

Sealer::~Sealer()
{
    wipe(m_key);
}

Sealer &Sealer::operator=(Sealer &&other) noexcept
{
    wipe(m_key);
    m_key = std::move(other.m_key);
    // The source is left without a key and so refuses to seal or open; the counter moves along, so
    // numbering continues without reusing a nonce.
    other.m_key.clear();
    m_counter = other.m_counter;
    return *this;
}

QByteArray Sealer::nonce() const
{
    QByteArray n(crypto_aead_chacha20poly1305_ietf_NPUBBYTES, '\0');
    // Big-endian counter in the last eight bytes, the first four staying zero: 258 ends in 01 02.
    for (int i = 0; i < 8; ++i)
        n[n.size() - 1 - i] = char((m_counter >> (8 * i)) & 0xFF);
    return n;
}

QByteArray Sealer::seal(const QByteArray &header, const QByteArray &plaintext, bool *ok)
{
    QByteArray frame = sealFrame(header, plaintext, ok);
    frame.remove(0, header.size()); // removing at the front only moves the start
    return frame;
}

QByteArray Sealer::sealFrame(const QByteArray &header, const QByteArray &plaintext, bool *ok)
{
    if (ok)
        *ok = false;
    // The last counter value is refused because incrementing it would wrap to zero and repeat
    // nonces.
    if (m_key.isEmpty() || m_counter == ~quint64(0))
        return {};
    // The header stays readable in front of the ciphertext but is authenticated with it, so open()
    // must be given the identical bytes.
    QByteArray out(header.size() + plaintext.size() + SealOverhead, Qt::Uninitialized);
    std::memcpy(out.data(), header.constData(), size_t(header.size()));
    unsigned long long written = 0;
    const QByteArray n = nonce();
    crypto_aead_chacha20poly1305_ietf_encrypt(bytes(out) + header.size(), &written, bytes(plaintext),
                                              quint64(plaintext.size()), bytes(header), quint64(header.size()),
                                              nullptr, bytes(n), bytes(m_key));
    ++m_counter;
    if (ok)
        *ok = true;
    return out;
}

bool Sealer::open(const QByteArray &header, QByteArray &data)
{
    if (m_key.isEmpty() || data.size() < SealOverhead || m_counter == ~quint64(0))
        return false;
    const QByteArray n = nonce();
    unsigned long long plainSize = 0;
    // Decrypting into the same buffer is allowed by libsodium.
    if (crypto_aead_chacha20poly1305_ietf_decrypt(bytes(data), &plainSize, nullptr, bytes(data),
                                                  quint64(data.size()), bytes(header), quint64(header.size()),
                                                  bytes(n), bytes(m_key))
        != 0)
        return false;
    // Only a frame that opened advances the counter, so a rejected one doesn't shift the
    // numbering.
    ++m_counter;
    data.resize(qsizetype(plainSize));
    return true;
}

} // namespace TetheringCrypto
