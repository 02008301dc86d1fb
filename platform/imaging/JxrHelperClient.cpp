/*
 * Has a separate helper program decode a JPEG XR file and takes back the picture it sends.
 * decodeWithJxrHelper reads the program, arguments and time-out from the shared helperChoice,
 * describes the run in a HelperRun and leaves the run itself to runHelper. The readHeader callback
 * turns the helper's 16-byte header into a size and an alpha flag, or into a refusal text.
 */
#include "JxrHelperClient.h"

#include "HelperProcess.h"
#include "JpegDecoder.h"
#include "PictureLimits.h"
#include "Scaling.h"


#include <climits>
#include <cstring>

namespace Imaging::Detail {

namespace {

HelperChoice helperChoice;

constexpr char kMagic[4] = {'V', 'J', 'X', 'R'};
constexpr int kHeaderSize = 16; // magic, width, height, alpha flag

QString exitMessage(int code)
{
    switch (code) {
    case 3: return QStringLiteral("the JPEG XR file was rejected");
    case 4: return QStringLiteral("unsupported JPEG XR pixel format");
    case 5: return QStringLiteral("JPEG XR picture exceeds the memory limit");
    case 6: return QStringLiteral("out of memory decoding JPEG XR");
    default: return QStringLiteral("JPEG XR helper failed with exit code %1").arg(code);
    }
}

} // namespace

int defaultJxrTimeoutMs()
{
    return 30000;
}

void setJxrHelper(const QString &program, const QStringList &arguments, int timeoutMs)
{
    helperChoice.set(program, arguments, timeoutMs);
}

bool decodeWithJxrHelper(const QString &path, QImage *out, QString *error, qint64 pixelLimit)
{
    // With no limit given, the bound is the allocation limit counted in pixels of 4 bytes each.
    if (pixelLimit <= 0)
        pixelLimit = allocationLimitBytes() / 4;
    const HelperChoice::Choice chosen = helperChoice.get();
    HelperRun run;
    run.what = QStringLiteral("JPEG XR");
    run.program = chosen.program.isEmpty() ? helperNextToProgram(QStringLiteral("vimorella-jxr-decode")) : chosen.program;
    run.arguments = chosen.arguments + QStringList{path};
    run.timeoutMs = chosen.timeoutMs > 0 ? chosen.timeoutMs : defaultJxrTimeoutMs();
    run.addressLimit = JXR_HELPER_ADDRESS_LIMIT_BYTES;
    run.cpuSeconds = JXR_HELPER_CPU_LIMIT_SECONDS;
    run.headerSize = kHeaderSize;
    // An empty string accepts the header, and the three outputs are written only in that case. The
    // numbers lie at bytes 4, 8 and 12, after the magic.
    run.readHeader = [pixelLimit](const QByteArray &header, int *width, int *height, bool *alpha) {
        const quint32 w = readLe32(header.constData() + 4), h = readLe32(header.constData() + 8);
        const quint32 a = readLe32(header.constData() + 12);
        if (std::memcmp(header.constData(), kMagic, 4) != 0 || a > 1)
            return QStringLiteral("JPEG XR helper sent no picture");
        // The sides stay unsigned until they are known to fit, so the casts to int below cannot
        // turn a large value negative.
        if (!fitsPixelLimit(w, h, pixelLimit) || w > quint32(INT_MAX) || h > quint32(INT_MAX))
            return QStringLiteral("JPEG XR picture of %1 x %2 pixels exceeds the memory limit").arg(w).arg(h);
        *width = int(w);
        *height = int(h);
        *alpha = a == 1;
        return QString();
    };
    run.exitMessage = exitMessage;
    return runHelper(run, out, nullptr, error);
}

} // namespace Imaging::Detail
