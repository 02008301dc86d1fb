#include "Imaging.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "ImageBuffer.h"
#include "JpegDecoder.h"
#include "JxrHelperClient.h"
#include "PictureLimits.h"
#include "PictureHelperClient.h"
#include "PngDecoder.h"
#include "Scaling.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QTemporaryFile>
#include <QThread>
#include <QThreadPool>

#include <algorithm>

#include <new>

namespace Imaging {

using namespace Detail;

qint64 allocationLimitMiB()
{
    return PICTURE_ALLOCATION_LIMIT_MIB;
}

qint64 outsidePixelLimit()
{
    return qint64(64) << 20;
}

qint64 outsideWholePixelLimit()
{
    return qint64(16) << 20;
}

int drawnSide()
{
    return 2048;
}

QSize drawnSize(QSize full, int maxTextureSize)
{
    const int side = maxTextureSize > 0 ? std::min(drawnSide(), maxTextureSize) : drawnSide();
    while (full.width() > side || full.height() > side)
        full = QSize(std::max(1, full.width() / 2), std::max(1, full.height() / 2));
    return full;
}

void keepPictureMemory()
{
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 96 << 20);
#endif
}

namespace {
QThreadPool *g_picturePool = nullptr;
}

void setPicturePool(QThreadPool *pool)
{
    g_picturePool = pool;
}

QThreadPool *picturePool()
{
    return g_picturePool ? g_picturePool : QThreadPool::globalInstance();
}

namespace {

enum class Kind { Unknown, Jpeg, Png, Gif, Bmp, Tiff, JpegXr };

bool startsWith(const QByteArray &head, std::initializer_list<uchar> magic)
{
    if (head.size() < qsizetype(magic.size()))
        return false;
    qsizetype i = 0;
    for (uchar byte : magic)
        if (uchar(head[i++]) != byte)
            return false;
    return true;
}

bool isJpeg(const QByteArray &head)
{
    return startsWith(head, {0xFF, 0xD8, 0xFF});
}

bool isPng(const QByteArray &head)
{
    return startsWith(head, {0x89, 0x50, 0x4E, 0x47});
}

bool isJpegXr(const QByteArray &head)
{
    return startsWith(head, {0x49, 0x49, 0xBC});
}

bool isJpegXrName(const QString &suffix)
{
    return suffix.compare(QLatin1String("wmp"), Qt::CaseInsensitive) == 0
        || suffix.compare(QLatin1String("wdp"), Qt::CaseInsensitive) == 0
        || suffix.compare(QLatin1String("jxr"), Qt::CaseInsensitive) == 0;
}

// What a peer may send us: only these, told apart by their first bytes, so a
// received stream never reaches a decoder it was not meant for. The TIFF
// signatures are taken as the peers' protocol states them; a big-endian TIFF
// proper begins 4D 4D 00 2A and so is not accepted. JPEG is accepted only
// with a JFIF (E0) or EXIF (E1) segment first.
Kind sniffPeerData(const QByteArray &head)
{
    if (startsWith(head, {0x47, 0x49, 0x46}))
        return Kind::Gif;
    if (startsWith(head, {0x42, 0x4D}))
        return Kind::Bmp;
    if (isPng(head))
        return Kind::Png;
    if (startsWith(head, {0x49, 0x49, 0x2A}) || startsWith(head, {0x4D, 0x4D, 0x2A}))
        return Kind::Tiff;
    if (startsWith(head, {0xFF, 0xD8, 0xFF, 0xE0}) || startsWith(head, {0xFF, 0xD8, 0xFF, 0xE1}))
        return Kind::Jpeg;
    return Kind::Unknown;
}

bool fail(QString *error, const QString &message)
{
    if (error)
        *error = message;
    return false;
}

// Every loader hands textures the same two layouts.
QImage textureFormat(QImage image)
{
    const auto format = image.hasAlphaChannel() ? QImage::Format_RGBA8888 : QImage::Format_RGBX8888;
    if (image.format() != format)
        image.convertTo(format);
    return image;
}

// Where a picture comes from and how far it is trusted.
struct Limits
{
    qint64 rowPixels;   // formats decoded a row at a time
    qint64 wholePixels; // formats decoded whole
};

Limits fileLimits()
{
    return {allocationLimitBytes() / 4, allocationLimitBytes() / 4};
}

Limits outsideLimits()
{
    return {outsidePixelLimit(), outsideWholePixelLimit()};
}

// What one decode gave: the picture, and whether it is smaller than the whole.
struct Decoded
{
    QImage image;
    bool reduced = false;
    QByteArray format; // what decodes the same bytes again
};

bool readWithQt(QImageReader &reader, Target target, qint64 pixelLimit, Decoded *out, QString *error)
{
    target.pixelLimit = pixelLimit;
    reader.setAllocationLimit(int(std::min<qint64>(pixelLimit * 4 >> 20, allocationLimitMiB())));
    reader.setAutoTransform(true);
    // Refuse a declared size before the handler allocates anything; not every
    // handler honours the allocation limit.
    const QSize declared = reader.size();
    if (declared.isValid() && !fitsPixelLimit(declared.width(), declared.height(), pixelLimit))
        return fail(error, QStringLiteral("picture of %1 x %2 pixels exceeds the memory limit")
                               .arg(declared.width())
                               .arg(declared.height()));
    if (declared.isValid() && reader.supportsOption(QImageIOHandler::ScaledSize)) {
        const int factor = reductionFor(declared.width(), declared.height(), target, 8);
        if (factor > 1)
            reader.setScaledSize(QSize((declared.width() + factor - 1) / factor,
                                       (declared.height() + factor - 1) / factor));
    }
    const QByteArray format = reader.format();
    QImage image;
    if (!reader.read(&image) || image.isNull())
        return fail(error, reader.errorString());
    const qint64 pixels = qint64(image.width()) * image.height();
    image = textureFormat(finishScaling(image, target));
    if (image.isNull())
        return fail(error, QStringLiteral("out of memory"));
    out->reduced = (declared.isValid() ? qint64(declared.width()) * declared.height() : pixels)
                   > qint64(image.width()) * image.height();
    out->image = std::move(image);
    out->format = format;
    return true;
}

bool readBytesWithQt(const QByteArray &bytes, const char *format, const Target &target, qint64 pixelLimit,
                     Decoded *out, QString *error)
{
    QByteArray data = bytes;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    reader.setDecideFormatFromContent(format == nullptr);
    return readWithQt(reader, target, pixelLimit, out, error);
}

bool decodeJpegBytes(const QByteArray &bytes, Target target, const Limits &limits, Decoded *out, QString *error)
{
    target.pixelLimit = limits.rowPixels;
    QImage image;
    bool needsQt = false;
    qint64 fullPixels = 0;
    if (decodeJpeg(reinterpret_cast<const uchar *>(bytes.constData()), std::size_t(bytes.size()), &image, target,
                   error, &needsQt, &fullPixels)) {
        out->reduced = fullPixels > qint64(image.width()) * image.height();
        out->image = textureFormat(std::move(image));
        out->format = "jpeg";
        return true;
    }
    if (!needsQt)
        return false;
    // CMYK, mostly from print work: Qt's JPEG reader converts it.
    return readBytesWithQt(bytes, "jpeg", target, limits.wholePixels, out, error);
}

bool decodePngBytes(const ArrivingBytes &bytes, Target target, const Limits &limits, Decoded *out, QString *error)
{
    target.pixelLimit = limits.rowPixels;
    QImage image;
    qint64 fullPixels = 0;
    if (!decodePng(bytes, &image, target, error, &fullPixels))
        return false;
    out->reduced = fullPixels > qint64(image.width()) * image.height();
    out->image = std::move(image);
    out->format = "png";
    return true;
}

// The helper reads a file: bytes that are not one yet go through a private
// temporary file.
bool decodeJpegXr(const QString &path, const QByteArray &bytes, const Target &target, const Limits &limits,
                  Decoded *out, QString *error)
{
    QTemporaryFile temporary;
    QString file = path;
    if (file.isEmpty()) {
        if (!temporary.open() || temporary.write(bytes) != bytes.size() || !temporary.flush())
            return fail(error, QStringLiteral("cannot hand the JPEG XR picture to its decoder"));
        file = temporary.fileName();
    }
    QImage image;
    if (!decodeWithJxrHelper(file, &image, error, limits.wholePixels))
        return false;
    const qint64 pixels = qint64(image.width()) * image.height();
    image = textureFormat(finishScaling(image, target));
    if (image.isNull())
        return fail(error, QStringLiteral("out of memory"));
    out->reduced = pixels > qint64(image.width()) * image.height();
    out->image = std::move(image);
    out->format = "jxr";
    return true;
}

// HEIF/HEIC, AVIF, WebP and JPEG XL, in their helper process. It hands back the picture
// already halved to the drawn size, so the parent never holds the whole of a large
// photograph; that is why these are held to the row-at-a-time limit.
bool decodePhoneBytes(const QByteArray &bytes, const Target &target, qint64 pixelLimit, Decoded *out,
                      QString *error)
{
    QImage image;
    QSize full;
    if (!decodeWithPictureHelper(bytes, target.halve ? target.maxSide : 0, pixelLimit, &image, &full, error))
        return false;
    image = textureFormat(finishScaling(image, target));
    if (image.isNull())
        return fail(error, QStringLiteral("out of memory"));
    out->reduced = qint64(full.width()) * full.height() > qint64(image.width()) * image.height();
    out->image = std::move(image);
    out->format = phoneFormatName(bytes.left(64));
    return true;
}

// A picture file of the user's, any format the file loader reads.
bool decodeFile(const QString &path, const Target &target, Decoded *out, QByteArray *bytes, QString *error)
{
    QFile file(path);
    if (!QFileInfo(path).isFile())
        return fail(error, QStringLiteral("no such file: %1").arg(path));
    if (!file.open(QIODevice::ReadOnly))
        return fail(error, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    const QByteArray head = file.peek(64);
    if (head.isEmpty())
        return fail(error, QStringLiteral("empty file: %1").arg(path));
    // A compressed file larger than the decoded limit cannot be an honest
    // picture of an allowed size.
    if (file.size() > allocationLimitBytes())
        return fail(error, QStringLiteral("file too large: %1").arg(path));

    if (isJpegXr(head) || isJpegXrName(QFileInfo(path).suffix())) {
        file.close();
        if (!decodeJpegXr(path, {}, target, fileLimits(), out, error))
            return false;
    } else if (isJpeg(head) || isPng(head) || isPhoneFormat(head)) {
        *bytes = file.readAll();
        if (bytes->size() != file.size())
            return fail(error, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        if (isPhoneFormat(head))
            return decodePhoneBytes(*bytes, target, fileLimits().rowPixels, out, error);
        return isJpeg(head) ? decodeJpegBytes(*bytes, target, fileLimits(), out, error)
                            : decodePngBytes(WholeBytes(*bytes), target, fileLimits(), out, error);
    } else {
        QImageReader reader(&file);
        reader.setDecideFormatFromContent(true);
        if (!readWithQt(reader, target, fileLimits().wholePixels, out, error))
            return false;
    }
    // The other formats' bytes are read once more, and only when they are
    // shown smaller than they are, so sending can decode the whole picture.
    if (out->reduced) {
        QFile again(path);
        if (again.open(QIODevice::ReadOnly))
            *bytes = again.readAll();
    }
    return true;
}

// A stream from a peer: only the formats sniffPeerData() lets through, and the phone
// and web formats, which decode in their helper.
bool decodePeerData(const QByteArray &data, const Target &target, Decoded *out, QString *error)
{
    if (isPhoneFormat(data.left(64)))
        return decodePhoneBytes(data, target, outsidePixelLimit(), out, error);
    const char *format = nullptr;
    switch (sniffPeerData(data.left(4))) {
    case Kind::Jpeg: return decodeJpegBytes(data, target, outsideLimits(), out, error);
    case Kind::Png: return decodePngBytes(WholeBytes(data), target, outsideLimits(), out, error);
    case Kind::Gif: format = "gif"; break;
    case Kind::Bmp: format = "bmp"; break;
    case Kind::Tiff: format = "tiff"; break;
    default:
        return fail(error, QStringLiteral("not a picture format accepted from peers"));
    }
    return readBytesWithQt(data, format, target, outsideWholePixelLimit(), out, error);
}

// A body from the web: whatever the file loader reads, told by its content.
bool decodeWebData(const QByteArray &data, const QString &hint, const Target &target, Decoded *out, QString *error)
{
    const QByteArray head = data.left(16);
    if (isJpeg(head))
        return decodeJpegBytes(data, target, outsideLimits(), out, error);
    if (isPng(head))
        return decodePngBytes(WholeBytes(data), target, outsideLimits(), out, error);
    if (isJpegXr(head) || isJpegXrName(hint))
        return decodeJpegXr({}, data, target, outsideLimits(), out, error);
    if (isPhoneFormat(data.left(64)))
        return decodePhoneBytes(data, target, outsidePixelLimit(), out, error);
    // A format with a weak signature (an icon) is read as the address names it.
    QByteArray named = hint.toLower().toLatin1();
    if (!named.isEmpty() && !QImageReader::supportedImageFormats().contains(named))
        named.clear();
    QByteArray bytes = data;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, named.isEmpty() ? QByteArray() : named);
    reader.setDecideFormatFromContent(true);
    return readWithQt(reader, target, outsideWholePixelLimit(), out, error);
}

Target fitTarget(int maxTextureSize)
{
    return {maxTextureSize, false, 0};
}

Target drawnTarget(int maxTextureSize)
{
    return {maxTextureSize > 0 ? std::min(drawnSide(), maxTextureSize) : drawnSide(), true, 0};
}

bool hasTransparency(const QImage &image)
{
    if (!image.hasAlphaChannel())
        return false;
    if (image.format() != QImage::Format_RGBA8888)
        return hasTransparency(image.convertToFormat(QImage::Format_RGBA8888));
    for (int y = 0; y < image.height(); ++y) {
        const uchar *line = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x)
            if (line[4 * x + 3] != 255)
                return true;
    }
    return false;
}

// The drawn picture with what it takes to be drawn and sent.
Picture pictureOf(Decoded decoded, const QByteArray &bytes)
{
    Picture picture;
    picture.image = std::move(decoded.image);
    picture.levels = mipLevels(picture.image);
    picture.translucent = hasTransparency(picture.image);
    if (decoded.reduced) {
        picture.original = bytes;
        picture.originalFormat = decoded.format;
    }
    return picture;
}

template <typename Work>
bool guarded(QString *error, Work work)
{
    // Qt reports an allocation failure by throwing std::bad_alloc; a picture
    // that does not fit in memory is just a failed load.
    try {
        return work();
    } catch (const std::bad_alloc &) {
        return fail(error, QStringLiteral("out of memory loading a picture"));
    }
}

} // namespace

bool isPictureSignature(const QByteArray &head)
{
    return sniffPeerData(head.left(4)) != Kind::Unknown || isPhoneFormat(head);
}

bool loadPictureFile(const QString &path, QImage *out, int maxTextureSize, QString *error)
{
    if (!out)
        return fail(error, QStringLiteral("no target image"));
    return guarded(error, [&] {
        Decoded decoded;
        QByteArray bytes;
        if (!decodeFile(path, fitTarget(maxTextureSize), &decoded, &bytes, error))
            return false;
        *out = std::move(decoded.image);
        return true;
    });
}

bool loadPictureData(const QByteArray &data, QImage *out, int maxTextureSize, QString *error, bool *wasEmpty)
{
    if (wasEmpty)
        *wasEmpty = data.isEmpty();
    if (data.isEmpty())
        return fail(error, QStringLiteral("empty picture data"));
    if (!out)
        return fail(error, QStringLiteral("no target image"));
    return guarded(error, [&] {
        Decoded decoded;
        if (!decodePeerData(data, fitTarget(maxTextureSize), &decoded, error))
            return false;
        *out = std::move(decoded.image);
        return true;
    });
}

Picture preparedPicture(const QImage &image, int maxTextureSize)
{
    Picture picture;
    if (image.isNull())
        return picture;
    const Target target = drawnTarget(maxTextureSize);
    QImage drawn = finishScaling(image, target);
    const bool scaled = drawn.size() != image.size();
    if (scaled)
        picture.full = image;
    // A picture that is drawn as given keeps its format; its levels are in
    // the layout textures take.
    picture.image = scaled ? textureFormat(drawn) : image;
    const QImage base = textureFormat(picture.image);
    picture.levels = mipLevels(base);
    picture.translucent = hasTransparency(base);
    return picture;
}

bool preparePictureFile(const QString &path, Picture *out, int maxTextureSize, QString *error)
{
    if (!out)
        return fail(error, QStringLiteral("no target picture"));
    return guarded(error, [&] {
        Decoded decoded;
        QByteArray bytes;
        if (!decodeFile(path, drawnTarget(maxTextureSize), &decoded, &bytes, error))
            return false;
        *out = pictureOf(std::move(decoded), bytes);
        return true;
    });
}

bool preparePictureData(const QByteArray &data, Picture *out, int maxTextureSize, QString *error, bool *wasEmpty)
{
    if (wasEmpty)
        *wasEmpty = data.isEmpty();
    if (data.isEmpty())
        return fail(error, QStringLiteral("empty picture data"));
    if (!out)
        return fail(error, QStringLiteral("no target picture"));
    return guarded(error, [&] {
        Decoded decoded;
        if (!decodePeerData(data, drawnTarget(maxTextureSize), &decoded, error))
            return false;
        *out = pictureOf(std::move(decoded), data);
        return true;
    });
}

bool preparePictureArriving(const ArrivingBytes &data, Picture *out, int maxTextureSize, QString *error)
{
    if (!out)
        return fail(error, QStringLiteral("no target picture"));
    const qint64 size = data.size();
    const qint64 signature = qMin<qint64>(size, 8);
    if (size == 0 || data.waitFor(signature) < signature)
        return fail(error, QStringLiteral("the picture stopped short"));
    if (!isPng(QByteArray::fromRawData(data.data(), signature))) {
        if (data.waitFor(size) < size)
            return fail(error, QStringLiteral("the picture stopped short"));
        return preparePictureData(data.bytes(), out, maxTextureSize, error);
    }
    return guarded(error, [&] {
        Decoded decoded;
        if (!decodePngBytes(data, drawnTarget(maxTextureSize), outsideLimits(), &decoded, error))
            return false;
        // The whole stream is the picture's original: whatever follows its image must come too.
        if (data.waitFor(size) < size)
            return fail(error, QStringLiteral("the picture stopped short"));
        *out = pictureOf(std::move(decoded), data.bytes());
        return true;
    });
}

bool prepareWebPicture(const QByteArray &data, const QString &hint, Picture *out, int maxTextureSize, QString *error)
{
    if (data.isEmpty())
        return fail(error, QStringLiteral("empty picture data"));
    if (!out)
        return fail(error, QStringLiteral("no target picture"));
    return guarded(error, [&] {
        Decoded decoded;
        if (!decodeWebData(data, hint, drawnTarget(maxTextureSize), &decoded, error))
            return false;
        *out = pictureOf(std::move(decoded), data);
        return true;
    });
}

QImage wholePicture(const Picture &picture, QString *error)
{
    if (!picture.full.isNull())
        return picture.full;
    if (picture.original.isEmpty())
        return picture.image;
    Decoded decoded;
    const Target whole{0, false, 0};
    const QByteArray &bytes = picture.original;
    const QByteArray &format = picture.originalFormat;
    const bool done = guarded(error, [&] {
        if (format == "jpeg")
            return decodeJpegBytes(bytes, whole, fileLimits(), &decoded, error);
        if (format == "png")
            return decodePngBytes(WholeBytes(bytes), whole, fileLimits(), &decoded, error);
        if (format == "jxr")
            return decodeJpegXr({}, bytes, whole, fileLimits(), &decoded, error);
        if (format == "heif" || format == "webp" || format == "jxl")
            return decodePhoneBytes(bytes, whole, fileLimits().rowPixels, &decoded, error);
        return readBytesWithQt(bytes, format.isEmpty() ? nullptr : format.constData(), whole,
                               fileLimits().wholePixels, &decoded, error);
    });
    return done ? decoded.image : picture.image;
}

} // namespace Imaging
