#include "JpegDecoder.h"

#include "ImageBuffer.h"
#include "Imaging.h"

#include <QColor>

#include <turbojpeg.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace Imaging::Detail {

qint64 allocationLimitBytes()
{
    return allocationLimitMiB() * 1024 * 1024;
}

bool fitsAllocationLimit(qint64 width, qint64 height)
{
    // Four bytes a pixel: every picture ends up as RGBA or RGBX.
    return width > 0 && height > 0 && width <= allocationLimitBytes() / 4 / height;
}

namespace {

struct TjDeleter
{
    void operator()(void *handle) const { tjDestroy(handle); }
};

quint16 read16(const uchar *p, bool littleEndian)
{
    return littleEndian ? quint16(p[0] | (p[1] << 8)) : quint16((p[0] << 8) | p[1]);
}

quint32 read32(const uchar *p, bool littleEndian)
{
    return littleEndian ? quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24)
                        : (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

// Whether any coded picture data follows the first start-of-scan header: a file cut off
// before it holds nothing to show.
bool hasScanData(const uchar *data, std::size_t size)
{
    std::size_t pos = 2;
    while (pos + 4 <= size) {
        if (data[pos] != 0xFF)
            return false;
        const uchar marker = data[pos + 1];
        if (marker == 0xFF) { // fill byte
            ++pos;
            continue;
        }
        if (marker == 0xD9)
            return false;
        const std::size_t length = read16(data + pos + 2, false);
        if (length < 2)
            return false;
        if (marker == 0xDA) {
            const std::size_t scan = pos + 2 + length;
            // Something besides an end-of-image marker.
            return scan < size && !(size - scan <= 2 && data[scan] == 0xFF);
        }
        pos += 2 + length;
    }
    return false;
}

} // namespace

int exifTiffOrientation(const uchar *tiff, std::size_t size)
{
    if (size < 8)
        return 1;
    bool little;
    if (tiff[0] == 'I' && tiff[1] == 'I')
        little = true;
    else if (tiff[0] == 'M' && tiff[1] == 'M')
        little = false;
    else
        return 1;
    if (read16(tiff + 2, little) != 42)
        return 1;
    const quint32 ifd = read32(tiff + 4, little);
    if (ifd > size - 2)
        return 1;
    const quint16 count = read16(tiff + ifd, little);
    for (quint32 i = 0; i < count; ++i) {
        const std::size_t entry = std::size_t(ifd) + 2 + std::size_t(i) * 12;
        if (entry + 12 > size)
            return 1;
        if (read16(tiff + entry, little) != 0x0112)
            continue;
        // A SHORT, stored in the first two bytes of the value field.
        const int value = read16(tiff + entry + 8, little);
        return value >= 1 && value <= 8 ? value : 1;
    }
    return 1;
}

int exifOrientation(const uchar *data, std::size_t size)
{
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8)
        return 1;
    std::size_t pos = 2;
    // Walk the markers ahead of the scan; EXIF is always there.
    while (pos + 4 <= size) {
        if (data[pos] != 0xFF)
            return 1;
        const uchar marker = data[pos + 1];
        if (marker == 0xFF) { // fill byte
            ++pos;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) // start of scan / end of image
            return 1;
        const std::size_t length = read16(data + pos + 2, false);
        if (length < 2 || pos + 2 + length > size)
            return 1;
        const uchar *segment = data + pos + 4;
        const std::size_t segmentSize = length - 2;
        if (marker == 0xE1 && segmentSize > 6 && std::equal(segment, segment + 6, "Exif\0\0"))
            return exifTiffOrientation(segment + 6, segmentSize - 6);
        pos += 2 + length;
    }
    return 1;
}

QImage applyExifOrientation(const QImage &image, int orientation)
{
    return orientedImage(image, orientation);
}

bool decodeJpeg(const uchar *data, std::size_t size, QImage *out, const Target &target, QString *error,
                bool *needsOtherDecoder, qint64 *fullPixels)
{
    if (needsOtherDecoder)
        *needsOtherDecoder = false;
    auto fail = [error](const QString &message) {
        if (error)
            *error = message;
        return false;
    };
    if (size > std::size_t(std::numeric_limits<unsigned long>::max()))
        return fail(QStringLiteral("JPEG stream too large"));
    std::unique_ptr<void, TjDeleter> handle(tjInitDecompress());
    if (!handle)
        return fail(QStringLiteral("cannot start the JPEG decoder"));

    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle.get(), data, static_cast<unsigned long>(size), &width, &height,
                            &subsampling, &colorspace) != 0)
        return fail(QStringLiteral("not a readable JPEG: %1").arg(QString::fromUtf8(tjGetErrorStr2(handle.get()))));
    if (!fitsPixelLimit(width, height, target.pixelLimit))
        return fail(QStringLiteral("JPEG of %1 x %2 pixels exceeds the memory limit").arg(width).arg(height));
    if (fullPixels)
        *fullPixels = qint64(width) * height;
    if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) {
        if (needsOtherDecoder)
            *needsOtherDecoder = true;
        return fail(QStringLiteral("CMYK JPEG"));
    }

    // libjpeg scales by 1/2, 1/4 and 1/8 inside the inverse DCT: far less
    // work for a picture that is shown smaller anyway.
    const int factor = reductionFor(width, height, target, 8);
    const tjscalingfactor scale{1, factor};
    const int scaledWidth = TJSCALED(width, scale), scaledHeight = TJSCALED(height, scale);

    QImage image = allocateImage(scaledWidth, scaledHeight, QImage::Format_RGBX8888);
    if (image.isNull())
        return fail(QStringLiteral("out of memory for a %1 x %2 JPEG").arg(width).arg(height));
    if (!hasScanData(data, size))
        return fail(QStringLiteral("JPEG without picture data"));
    // Grey where nothing is decoded: libjpeg-turbo fills a file cut short so, and a decoder
    // that gives up part way leaves the rest so.
    image.fill(QColor(128, 128, 128));
    // A warning (a file cut short, stray bytes before a marker) leaves a picture that any
    // viewer shows; only an error the decoder cannot go past refuses the file. The scan
    // limit stops progressive files made to keep a decoder busy.
    if (tjDecompress2(handle.get(), data, static_cast<unsigned long>(size), image.bits(), scaledWidth,
                      int(image.bytesPerLine()), scaledHeight, TJPF_RGBX, TJFLAG_LIMITSCANS) != 0
        && tjGetErrorCode(handle.get()) != TJERR_WARNING)
        return fail(QStringLiteral("damaged JPEG: %1").arg(QString::fromUtf8(tjGetErrorStr2(handle.get()))));

    image = finishScaling(applyExifOrientation(image, exifOrientation(data, size)), target);
    if (image.isNull())
        return fail(QStringLiteral("out of memory for a %1 x %2 JPEG").arg(width).arg(height));
    *out = std::move(image);
    return true;
}

} // namespace Imaging::Detail
