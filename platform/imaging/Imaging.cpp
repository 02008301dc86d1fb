#include "Imaging.h"

#include "JpegDecoder.h"
#include "JxrHelperClient.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <new>

namespace Imaging {

using namespace Detail;

qint64 allocationLimitMiB()
{
    return 512;
}

namespace {

enum class Kind { Unknown, Jpeg, Png, Gif, Bmp, Tiff };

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

bool isJpegXr(const QByteArray &head)
{
    return startsWith(head, {0x49, 0x49, 0xBC});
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
    if (startsWith(head, {0x89, 0x50, 0x4E, 0x47}))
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

bool readWithQt(QImageReader &reader, QImage *out, int maxTextureSize, QString *error)
{
    reader.setAllocationLimit(int(allocationLimitMiB()));
    reader.setAutoTransform(true);
    // Refuse a declared size before the handler allocates anything; not every
    // handler honours the allocation limit.
    const QSize declared = reader.size();
    if (declared.isValid() && !fitsAllocationLimit(declared.width(), declared.height()))
        return fail(error, QStringLiteral("picture of %1 x %2 pixels exceeds the memory limit")
                               .arg(declared.width())
                               .arg(declared.height()));
    QImage image;
    if (!reader.read(&image) || image.isNull())
        return fail(error, reader.errorString());
    image = textureFormat(fitToTexture(image, maxTextureSize));
    if (image.isNull())
        return fail(error, QStringLiteral("out of memory"));
    *out = std::move(image);
    return true;
}

bool decodeJpegBytes(const uchar *data, std::size_t size, QImage *out, int maxTextureSize, QString *error)
{
    QImage image;
    bool needsQt = false;
    if (decodeJpeg(data, size, &image, maxTextureSize, error, &needsQt)) {
        *out = textureFormat(std::move(image));
        return true;
    }
    if (!needsQt)
        return false;
    // CMYK, mostly from print work: Qt's JPEG reader converts it.
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    reader.setDecideFormatFromContent(false);
    return readWithQt(reader, out, maxTextureSize, error);
}

bool loadFile(const QString &path, QImage *out, int maxTextureSize, QString *error)
{
    if (!out)
        return fail(error, QStringLiteral("no target image"));
    QFile file(path);
    if (!QFileInfo(path).isFile())
        return fail(error, QStringLiteral("no such file: %1").arg(path));
    if (!file.open(QIODevice::ReadOnly))
        return fail(error, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    const QByteArray head = file.peek(16);
    if (head.isEmpty())
        return fail(error, QStringLiteral("empty file: %1").arg(path));

    if (isJpegXr(head) || QFileInfo(path).suffix().compare(QLatin1String("wmp"), Qt::CaseInsensitive) == 0) {
        file.close();
        QImage image;
        if (!decodeWithJxrHelper(path, &image, error))
            return false;
        *out = textureFormat(fitToTexture(image, maxTextureSize));
        return true;
    }

    if (isJpeg(head)) {
        // A compressed file larger than the decoded limit cannot be an honest
        // picture of an allowed size.
        if (file.size() > allocationLimitBytes())
            return fail(error, QStringLiteral("file too large: %1").arg(path));
        const uchar *data = file.map(0, file.size());
        if (data)
            return decodeJpegBytes(data, std::size_t(file.size()), out, maxTextureSize, error);
        const QByteArray bytes = file.readAll();
        return decodeJpegBytes(reinterpret_cast<const uchar *>(bytes.constData()), std::size_t(bytes.size()), out,
                               maxTextureSize, error);
    }

    QImageReader reader(&file);
    reader.setDecideFormatFromContent(true);
    return readWithQt(reader, out, maxTextureSize, error);
}

bool loadData(const QByteArray &data, QImage *out, int maxTextureSize, QString *error)
{
    if (!out)
        return fail(error, QStringLiteral("no target image"));

    const char *format = nullptr;
    switch (sniffPeerData(data.left(4))) {
    case Kind::Jpeg:
        return decodeJpegBytes(reinterpret_cast<const uchar *>(data.constData()), std::size_t(data.size()), out,
                               maxTextureSize, error);
    case Kind::Png: format = "png"; break;
    case Kind::Gif: format = "gif"; break;
    case Kind::Bmp: format = "bmp"; break;
    case Kind::Tiff: format = "tiff"; break;
    default:
        return fail(error, QStringLiteral("not a picture format accepted from peers"));
    }
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    reader.setDecideFormatFromContent(false);
    return readWithQt(reader, out, maxTextureSize, error);
}

} // namespace

// Qt reports an allocation failure by throwing std::bad_alloc; a picture that
// does not fit in memory is just a failed load.
bool loadPictureFile(const QString &path, QImage *out, int maxTextureSize, QString *error)
{
    try {
        return loadFile(path, out, maxTextureSize, error);
    } catch (const std::bad_alloc &) {
        return fail(error, QStringLiteral("out of memory loading %1").arg(path));
    }
}

bool loadPictureData(const QByteArray &data, QImage *out, int maxTextureSize, QString *error, bool *wasEmpty)
{
    if (wasEmpty)
        *wasEmpty = data.isEmpty();
    if (data.isEmpty())
        return fail(error, QStringLiteral("empty picture data"));
    try {
        return loadData(data, out, maxTextureSize, error);
    } catch (const std::bad_alloc &) {
        return fail(error, QStringLiteral("out of memory loading a received picture"));
    }
}

} // namespace Imaging
