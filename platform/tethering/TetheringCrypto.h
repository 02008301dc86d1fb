#pragma once
// The pairing key exchange and the sealing of frames (docs/tethering-protocol.md).
// Pairing is CPace over ristretto255 with SHA-512, as the CFRG draft defines it,
// so the password never travels and a recorded exchange does not let anyone test
// guesses offline; frames after pairing are sealed with ChaCha20-Poly1305 (IETF)
// under keys drawn from the exchange's shared key, one key and counter per
// direction. Everything here is libsodium's primitives put together.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace TetheringCrypto {

constexpr int PointSize = 32;
constexpr int ScalarSize = 32;
constexpr int IskSize = 64;
constexpr int TagSize = 32;     // key confirmation tags
constexpr int SealOverhead = 16; // AEAD tag per sealed frame
constexpr int KeySize = 32;

// false when libsodium cannot start (then nothing here may be used).
bool init();

// The draft's string helpers: a LEB128 length ahead of the bytes, and the
// concatenation of such length-value pairs.
QByteArray prependLen(const QByteArray &data);
QByteArray lvCat(std::initializer_list<QByteArray> parts);

// generator_string(DSI, PRS, CI, sid, 128), hashed with SHA-512 and mapped to a
// group element (the element's 32-byte encoding).
QByteArray generatorString(const QByteArray &prs, const QByteArray &ci, const QByteArray &sid);
QByteArray calculateGenerator(const QByteArray &prs, const QByteArray &ci, const QByteArray &sid);

// A fresh secret scalar.
QByteArray sampleScalar();
// scalar * element; empty when the element does not decode or the result is the
// identity (the exchange must then be abandoned).
QByteArray scalarMultVfy(const QByteArray &scalar, const QByteArray &element);

// ISK for the initiator-responder order: SHA-512(lv_cat(DSI "_ISK", sid, K) ||
// lv_cat(Ya, ADa) || lv_cat(Yb, ADb)).
QByteArray intermediateKey(const QByteArray &sid, const QByteArray &k, const QByteArray &ya,
                           const QByteArray &ada, const QByteArray &yb, const QByteArray &adb);

// Channel identifier that binds both roles and both identifiers, each given its
// length: lv_cat("vimorella-tether-2", "initiator", idI, "responder", idA).
QByteArray channelIdentifier(const QString &initiatorId, const QString &acceptorId);

// Key confirmation: a keyed BLAKE2b of the message that the side sent, under a key
// drawn from ISK and sid, so each side proves it holds the same ISK.
QByteArray confirmationTag(const QByteArray &isk, const QByteArray &sid, const QByteArray &y,
                           const QByteArray &ad);

// Direction keys drawn from ISK: initiator → acceptor and acceptor → initiator.
QByteArray directionKey(const QByteArray &isk, bool initiatorToAcceptor);

bool sameBytes(const QByteArray &a, const QByteArray &b); // constant time for equal sizes
void wipe(QByteArray &bytes);

// Identifiers are UUIDs in their 36-character form without braces, lower or
// upper case hex; nothing else is accepted on the wire.
bool isUuidText(const QString &text);

// One direction of a sealed channel: a key and a 64-bit counter that is the nonce.
// A frame is sealed with its 5-byte header as associated data, so neither the
// type nor the length can be changed, and the counter makes a replayed, dropped
// or reordered frame fail to open.
class Sealer
{
public:
    Sealer() = default;
    explicit Sealer(const QByteArray &key);
    ~Sealer();
    Sealer(const Sealer &) = delete;
    Sealer &operator=(const Sealer &) = delete;
    Sealer &operator=(Sealer &&other) noexcept;

    bool isSet() const { return !m_key.isEmpty(); }
    // plaintext → ciphertext ‖ tag. Fails (empty, ok false) only when the counter
    // is spent, which no connection lives to see.
    QByteArray seal(const QByteArray &header, const QByteArray &plaintext, bool *ok = nullptr);
    // header ‖ ciphertext ‖ tag in one buffer, as the frame goes on the wire.
    QByteArray sealFrame(const QByteArray &header, const QByteArray &plaintext, bool *ok = nullptr);
    // In place: data holds ciphertext ‖ tag on entry, the plaintext on success.
    bool open(const QByteArray &header, QByteArray &data);
    quint64 counter() const { return m_counter; }

private:
    QByteArray nonce() const;

    QByteArray m_key;
    quint64 m_counter = 0;
};

} // namespace TetheringCrypto
