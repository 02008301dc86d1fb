#include "PictureHelperClient.h"

#include "HelperProcess.h"
#include "ImageBuffer.h"
#include "JpegDecoder.h"
#include "PictureLimits.h"
#include "Scaling.h"

#include <QMutex>
#include <QMutexLocker>

#include <climits>
#include <cstring>

namespace Imaging::Detail {

namespace {

struct HelperSettings
{
    QString program;
    QStringList arguments;
    int timeoutMs = -1;
};

QMutex settingsMutex;
HelperSettings settings;

constexpr int kHeaderSize = 28; // "VPIC", width, height, alpha, full width, full height, format

quint32 readLe32(const char *p)
{
    const auto *u = reinterpret_cast<const uchar *>(p);
    return quint32(u[0]) | (quint32(u[1]) << 8) | (quint32(u[2]) << 16) | (quint32(u[3]) << 24);
}

bool isHeifBrand(const char *brand)
{
    static const char *const brands[] = {"heic", "heix", "hevc", "hevx", "heim", "heis",
                                         "mif1", "msf1", "avif", "avis", "heif"};
    for (const char *b : brands)
        if (std::memcmp(brand, b, 4) == 0)
            return true;
    return false;
}

QString exitMessage(int code)
{
    switch (code) {
    case 3: return QStringLiteral("the picture is damaged or not of its format");
    case 4: return QStringLiteral("the picture needs a decoder that is not installed");
    case 5: return QStringLiteral("the picture exceeds the memory limit");
    case 6: return QStringLiteral("out of memory decoding the picture");
    default: return QStringLiteral("the picture decoder failed with exit code %1").arg(code);
    }
}

// The decode runs on a picture-pool thread; the processor limit stops a runaway one,
// so the wall clock is only a last resort against a helper that hangs without working.
constexpr int kDefaultTimeoutMs = 300000;

} // namespace

QByteArray phoneFormatName(const QByteArray &head)
{
    if (head.size() >= 12 && head.mid(4, 4) == "ftyp") {
        if (isHeifBrand(head.constData() + 8))
            return "heif";
        // Compatible brands follow the minor version.
        const qsizetype box = qsizetype(quint32(uchar(head[0])) << 24 | quint32(uchar(head[1])) << 16
                                        | quint32(uchar(head[2])) << 8 | uchar(head[3]));
        const qsizetype end = qMin(head.size(), qMin<qsizetype>(box, 4096));
        for (qsizetype at = 16; at + 4 <= end; at += 4)
            if (isHeifBrand(head.constData() + at))
                return "heif";
        return {};
    }
    if (head.startsWith("RIFF") && head.mid(8, 4) == "WEBP")
        return "webp";
    if (head.startsWith("\xFF\x0A") || head.startsWith(QByteArray("\0\0\0\x0CJXL \r\n\x87\n", 12)))
        return "jxl";
    return {};
}

bool isPhoneFormat(const QByteArray &head)
{
    return !phoneFormatName(head).isEmpty();
}

int webpExifOrientation(const QByteArray &bytes)
{
    if (!bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WEBP")
        return 1;
    // Chunks of "FourCC | size (u32 LE) | payload padded to an even length".
    qsizetype at = 12;
    for (int chunks = 0; chunks < 64 && at + 8 <= bytes.size(); ++chunks) {
        const quint32 size = readLe32(bytes.constData() + at + 4);
        const qsizetype payload = at + 8;
        if (size > quint32(bytes.size() - payload))
            return 1;
        if (std::memcmp(bytes.constData() + at, "EXIF", 4) == 0) {
            const uchar *tiff = reinterpret_cast<const uchar *>(bytes.constData() + payload);
            std::size_t length = size;
            // Some writers keep the JPEG segment's "Exif\0\0" in front of the TIFF block.
            if (length >= 6 && std::memcmp(tiff, "Exif\0\0", 6) == 0) {
                tiff += 6;
                length -= 6;
            }
            return exifTiffOrientation(tiff, length);
        }
        at = payload + qsizetype(size) + (size & 1);
    }
    return 1;
}

void setPictureHelper(const QString &program, const QStringList &arguments, int timeoutMs)
{
    QMutexLocker lock(&settingsMutex);
    settings = program.isEmpty() ? HelperSettings{} : HelperSettings{program, arguments, timeoutMs};
}

bool decodeWithPictureHelper(const QByteArray &bytes, int maxSide, qint64 pixelLimit, QImage *out, QSize *fullSize,
                             QString *error)
{
    if (pixelLimit <= 0)
        pixelLimit = allocationLimitBytes() / 4;
    HelperSettings chosen;
    {
        QMutexLocker lock(&settingsMutex);
        chosen = settings;
    }
    HelperRun run;
    run.what = QStringLiteral("picture");
    run.program = chosen.program.isEmpty() ? helperNextToProgram(QStringLiteral("vimorella-picture-decode"))
                                           : chosen.program;
    run.arguments = chosen.arguments
                  + QStringList{QStringLiteral("--max-side"), QString::number(qMax(0, maxSide)),
                                QStringLiteral("--pixel-limit"), QString::number(pixelLimit)};
    run.input = bytes;
    run.timeoutMs = chosen.timeoutMs > 0 ? chosen.timeoutMs : kDefaultTimeoutMs;
    run.addressLimit = PICTURE_HELPER_ADDRESS_LIMIT_BYTES;
    run.cpuSeconds = PICTURE_HELPER_CPU_LIMIT_SECONDS;
    run.headerSize = kHeaderSize;
    run.readHeader = [pixelLimit, maxSide](const QByteArray &header, int *width, int *height, bool *alpha) {
        const char *h = header.constData();
        const quint32 w = readLe32(h + 4), ht = readLe32(h + 8), a = readLe32(h + 12);
        const quint32 fullW = readLe32(h + 16), fullH = readLe32(h + 20);
        if (std::memcmp(h, "VPIC", 4) != 0 || a > 1)
            return QStringLiteral("the picture decoder sent no picture");
        // What comes back is at most the whole picture, and within the side asked for.
        const bool sizeKept = w <= fullW && ht <= fullH
                           && (maxSide <= 0 || (w <= quint32(maxSide) && ht <= quint32(maxSide)));
        if (!fitsPixelLimit(fullW, fullH, pixelLimit) || !sizeKept || w > quint32(INT_MAX) || ht > quint32(INT_MAX))
            return QStringLiteral("a picture of %1 x %2 pixels exceeds the memory limit").arg(fullW).arg(fullH);
        *width = int(w);
        *height = int(ht);
        *alpha = a == 1;
        return QString();
    };
    run.exitMessage = exitMessage;
    QByteArray header;
    QImage image;
    if (!runHelper(run, &image, &header, error))
        return false;
    QSize full(int(readLe32(header.constData() + 16)), int(readLe32(header.constData() + 20)));
    if (phoneFormatName(bytes.left(64)) == "webp") {
        const int orientation = webpExifOrientation(bytes);
        image = orientedImage(image, orientation);
        if (orientation >= 5)
            full.transpose();
    }
    if (image.isNull()) {
        if (error)
            *error = QStringLiteral("out of memory");
        return false;
    }
    if (fullSize)
        *fullSize = full;
    *out = std::move(image);
    return true;
}

} // namespace Imaging::Detail
