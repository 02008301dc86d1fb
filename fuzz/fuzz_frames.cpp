// The tethering frame reader fed in small pieces, and the payload parser on every frame it
// yields, with the fields each frame type carries. Paired state: every type but the
// handshake's is allowed, so one input can hold a whole session's frames.

#include "TetheringFrameReader.h"
#include "TetheringPayload.h"
#include "TetheringProtocol.h"

#include <QIODevice>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace TetheringProtocol;

namespace {

// A socket stand-in that hands out only what has "arrived" so far.
class Trickle : public QIODevice
{
public:
    Trickle(const uint8_t *data, size_t size)
        : m_data(data), m_size(size)
    {
        // Unbuffered, so that QIODevice does not read ahead into a buffer of its own and each read
        // reaches readData.
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    // Stops at the end of the input, so the last piece may be short: 10 bytes in pieces of 4 end
    // at 4, 8 and 10.
    void arrive(size_t n) { m_end = std::min(m_size, m_end + n); }
    bool allArrived() const { return m_end == m_size; }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return qint64(m_end - m_pos) + QIODevice::bytesAvailable(); }

protected:
    // Returns 0, not -1, when nothing more has arrived: for a sequential device that means no data
    // yet, and a later read may succeed.
    qint64 readData(char *out, qint64 max) override
    {
        const size_t n = std::min(size_t(max), m_end - m_pos);
        if (n)
            std::memcpy(out, m_data + m_pos, n);
        m_pos += n;
        return qint64(n);
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    // Borrowed from the fuzzer's input, which has to outlive the device.
    const uint8_t *m_data;
    size_t m_size;
    // m_pos <= m_end <= m_size holds throughout; the unsigned subtractions above would wrap
    // without it.
    size_t m_pos = 0;
    size_t m_end = 0;
};

constexpr qint64 kStreamLimit = 64 * 1024;

// The largest payload accepted for a type, or -1 for a type that must not come through. The reader
// is given this function, and the main loop holds each frame it yields against it again.
qint64 limitFor(quint8 type)
{
    switch (type) {
    case Hello:
    case Challenge:
    case Proof:
    case Welcome:
    case ProfilesRequest:
    case Profiles:
    case ConnectRequest:
    case ConnectReply:
    case StreamReply:
    case Bye:
        return MaxControlPayload;
    case Stream:
        return kStreamLimit + MaxStreamHeader;
    default:
        return -1;
    }
}

// A string read back must write out as a field that reads as a prefix of itself.
void checkString(const QString &text, int maxBytes)
{
    // The text may come back shorter but not altered, and atEnd() shows that the field's length
    // covers exactly the bytes written.
    TetheringPayload out;
    out.addString(text, maxBytes);
    TetheringPayload in(out.data());
    const QString back = in.takeString(maxBytes);
    if (!in.ok() || !in.atEnd() || !text.startsWith(back))
        std::abort();
}

// Takes the fields in wire order, as each take starts where the last one stopped. Takes go on
// after a failure; the values are checked only once ok() has confirmed them.
void parse(quint8 type, QByteArray payload)
{
    TetheringPayload p(std::move(payload));
    switch (type) {
    case Hello:
    case Challenge: {
        p.takeU8();
        const QString id = p.takeString(MaxIdentifierBytes);
        const QString text = p.takeString(MaxTextBytes);
        p.takeString(MaxTextBytes);
        p.takeU16();
        const QByteArray nonce = p.takeRaw(NonceSize);
        if (p.ok()) {
            if (nonce.size() != NonceSize)
                std::abort();
            checkString(id, MaxIdentifierBytes);
            checkString(text, MaxTextBytes);
        }
        break;
    }
    case Proof:
    case Welcome:
        p.takeRaw(MacSize);
        break;
    case Profiles: {
        const int count = p.takeU8();
        // The count is one byte from the input, up to 255, so the loop also ends at the profile
        // limit and at the first failed field.
        for (int i = 0; i < count && i < MaxProfilesPerManager && p.ok(); ++i) {
            p.takeString(MaxIdentifierBytes);
            const QString text = p.takeString(MaxTextBytes);
            p.takeString(MaxTextBytes);
            p.takeString(MaxTextBytes);
            p.takeU16();
            p.takeU16();
            if (p.ok())
                checkString(text, MaxTextBytes);
        }
        break;
    }
    case ConnectRequest:
        p.takeU32();
        p.takeString(MaxIdentifierBytes);
        p.takeString(MaxIdentifierBytes);
        break;
    case ConnectReply:
    case StreamReply:
        p.takeU32();
        p.takeU8();
        break;
    case Stream: {
        p.takeU32();
        p.takeString(MaxIdentifierBytes);
        p.takeString(MaxIdentifierBytes);
        const QString hint = p.takeString(MaxHintBytes);
        // Has to come last, since it takes whatever the fields before it left.
        const QByteArray rest = p.takeRest();
        if (p.ok()) {
            if (rest.size() > kStreamLimit + MaxStreamHeader)
                std::abort();
            checkString(hint, MaxHintBytes);
        }
        break;
    }
    case Bye:
        p.takeU8();
        break;
    default:
        break;
    }
    if (!p.ok() && p.takeU8() != 0)   // a failed payload stays failed
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Without a first byte there is no piece size, and size - 1 below would wrap.
    if (size == 0)
        return 0;
    // The first byte sets how many bytes arrive at a time (0: all at once).
    const size_t piece = data[0] == 0 ? size : data[0];
    // The size byte is not part of the stream: 11 bytes starting with 4 give a stream of 10.
    Trickle device(data + 1, size - 1);
    TetheringFrameReader reader(limitFor);
    for (;;) {
        device.arrive(piece);
        TetheringFrameReader::Status status;
        // One piece can complete several frames, so the reader is drained before more bytes
        // arrive. It stays the same object across pieces, as a frame may span many.
        while ((status = reader.read(&device)) == TetheringFrameReader::Status::FrameReady) {
            const quint8 type = reader.type();
            const QByteArray payload = reader.takePayload();
            if (limitFor(type) < 0 || payload.size() > limitFor(type))
                std::abort();
            parse(type, payload);
        }
        // A frame still incomplete when all bytes have arrived is dropped. The loop ends because
        // piece is at least 1.
        if (status == TetheringFrameReader::Status::Error || device.allArrived())
            break;
    }
    return 0;
}
