// Frames from a peer: the frame reader with the bounds of a paired connection,
// then each payload read field by field as its frame type lays it out. Nothing a
// peer sends may crash, overread or allocate past the bounds.

#include "platform/tethering/TetheringFrameReader.h"
#include "platform/tethering/TetheringPayload.h"
#include "platform/tethering/TetheringProtocol.h"
#include "platform/tethering/TetheringTypes.h"

#include <QBuffer>

#include <cstddef>
#include <cstdint>

using namespace TetheringProtocol;

namespace {

// The type only picks the order of the reads. The values are dropped, since the run is about the
// reading itself, and a short payload does not stop the fixed layouts: their later takes still run
// after an earlier one has failed.
void parse(quint8 type, const QByteArray &payload)
{
    TetheringPayload p(payload);
    switch (type) {
    case Hello:
    case Challenge:
        p.takeU8();
        p.takeString(MaxIdentifierBytes);
        // Hello carries one string more than Challenge; the rest of the two layouts is the same.
        if (type == Hello)
            p.takeString(MaxIdentifierBytes);
        p.takeString(MaxTextBytes);
        p.takeString(MaxTextBytes);
        p.takeU16();
        p.takeRaw(NonceSize);
        break;
    case Profiles: {
        const int count = p.takeU8();
        // The count is the peer's own byte, up to 255, so the loop also ends at
        // MaxProfilesPerManager and once a read has failed.
        for (int i = 0; i < count && i < MaxProfilesPerManager && p.ok(); ++i) {
            p.takeString(MaxIdentifierBytes);
            p.takeString(MaxTextBytes);
            p.takeString(MaxTextBytes);
            p.takeString(MaxTextBytes);
            p.takeU16();
            p.takeU16();
        }
        break;
    }
    case ConnectRequest:
        p.takeU32();
        p.takeString(MaxIdentifierBytes);
        p.takeString(MaxIdentifierBytes);
        break;
    case StreamBegin:
        p.takeU32();
        p.takeString(MaxIdentifierBytes);
        p.takeString(MaxIdentifierBytes);
        p.takeString(MaxHintBytes);
        p.takeU32();
        break;
    case StreamChunk:
        p.takeRest();
        break;
    // Share, Welcome, Ping and the other accepted types without a case of their own are read as a
    // number and a byte, whatever they hold.
    default:
        p.takeU32();
        p.takeU8();
        break;
    }
    (void)p.ok();
    (void)p.atEnd();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QBuffer device;
    // The buffer must be filled before it is opened, as QBuffer ignores setData while open.
    device.setData(reinterpret_cast<const char *>(data), qsizetype(size));
    device.open(QIODevice::ReadOnly);
    TetheringFrameReader reader([](quint8 type) -> qint64 {
        switch (type) {
        case Hello: case Challenge: case Share: case Welcome: case Confirm:
        case ProfilesRequest: case Profiles: case ConnectRequest: case ConnectReply:
        case StreamBegin: case StreamReply: case Bye: case Ping:
            return MaxControlPayload;
        case StreamChunk:
            return MaxChunkBytes;
        default:
            // A negative bound sets unlisted type bytes apart from the known types.
            return -1;
        }
    });
    // One input may hold several frames; the first status other than FrameReady ends the run.
    for (;;) {
        const auto status = reader.read(&device);
        if (status != TetheringFrameReader::Status::FrameReady)
            break;
        // Type is copied out before takePayload, so parse does not depend on what the reader keeps
        // afterwards.
        const quint8 type = reader.type();
        parse(type, reader.takePayload());
    }
    return 0;
}
