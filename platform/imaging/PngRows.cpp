#include "PngRows.h"

#include "ImageBuffer.h"
#include "JpegDecoder.h"

#include <QtEndian>

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <cstring>
#include <memory>
#include <vector>

namespace Imaging::Detail {

namespace {

constexpr quint32 kLargestChunk = 0x7FFFFFFFu;
// An eXIf chunk may not cost more than this (the general decoder's chunk limit).
constexpr quint32 kExifLimit = 4u << 20;

bool isCritical(const char type[4]) { return (type[0] & 0x20) == 0; }

// Reads a source front to back, waiting for bytes that have not come yet. Bytes are
// never copied: a source's bytes stay where they are.
class Reader
{
public:
    explicit Reader(const ArrivingBytes &source) : m_source(source) {}

    qint64 offset() const { return m_offset; }
    // `count` bytes from here, or null when the source ends or stops before them.
    const uchar *take(qint64 count)
    {
        if (count > m_source.size() - m_offset || m_source.waitFor(m_offset + count) < m_offset + count)
            return nullptr;
        const auto *at = reinterpret_cast<const uchar *>(m_source.data()) + m_offset;
        m_offset += count;
        return at;
    }
    // At least one and at most `count` bytes from here, as many as have come.
    const uchar *takeSome(qint64 count, qint64 *taken)
    {
        if (count <= 0 || count > m_source.size() - m_offset)
            return nullptr;
        const qint64 there = m_source.waitFor(m_offset + 1);
        if (there <= m_offset)
            return nullptr;
        *taken = qMin(count, there - m_offset);
        const auto *at = reinterpret_cast<const uchar *>(m_source.data()) + m_offset;
        m_offset += *taken;
        return at;
    }

private:
    const ArrivingBytes &m_source;
    qint64 m_offset = 0;
};

struct ChunkHead
{
    quint32 length = 0;
    char type[4] = {};
    quint32 crc = 0; // over the type so far
    bool is(const char *name) const { return std::memcmp(type, name, 4) == 0; }
};

bool readHead(Reader &reader, ChunkHead *head)
{
    const uchar *bytes = reader.take(8);
    if (!bytes)
        return false;
    head->length = qFromBigEndian<quint32>(bytes);
    std::memcpy(head->type, bytes + 4, 4);
    head->crc = quint32(libdeflate_crc32(0, bytes + 4, 4));
    return head->length <= kLargestChunk;
}

// The data of a chunk, its CRC checked.
const uchar *readChunk(Reader &reader, const ChunkHead &head)
{
    const uchar *data = reader.take(qint64(head.length) + 4);
    if (!data)
        return nullptr;
    const quint32 crc = quint32(libdeflate_crc32(head.crc, data, head.length));
    return crc == qFromBigEndian<quint32>(data + head.length) ? data : nullptr;
}

// An eXIf chunk of a sound size, its CRC checked.
bool readExif(Reader &reader, const ChunkHead &head, QByteArray *exif)
{
    const uchar *data = head.length <= kExifLimit ? readChunk(reader, head) : nullptr;
    if (!data)
        return false;
    *exif = QByteArray(reinterpret_cast<const char *>(data), head.length);
    return true;
}

int paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Undoes a row's filter in place; `previous` is the row above, unfiltered (zeros
// above the first).
bool unfilter(uchar *row, const uchar *previous, std::size_t bytes, int bpp)
{
    const int filter = row[0];
    uchar *x = row + 1;
    const uchar *up = previous + 1;
    switch (filter) {
    case 0: return true;
    case 1:
        for (std::size_t i = std::size_t(bpp); i < bytes; ++i)
            x[i] = uchar(x[i] + x[i - std::size_t(bpp)]);
        return true;
    case 2:
        for (std::size_t i = 0; i < bytes; ++i)
            x[i] = uchar(x[i] + up[i]);
        return true;
    case 3:
        for (std::size_t i = 0; i < std::size_t(bpp); ++i)
            x[i] = uchar(x[i] + (up[i] >> 1));
        for (std::size_t i = std::size_t(bpp); i < bytes; ++i)
            x[i] = uchar(x[i] + ((x[i - std::size_t(bpp)] + up[i]) >> 1));
        return true;
    case 4:
        for (std::size_t i = 0; i < std::size_t(bpp); ++i)
            x[i] = uchar(x[i] + up[i]);
        for (std::size_t i = std::size_t(bpp); i < bytes; ++i)
            x[i] = uchar(x[i] + paeth(x[i - std::size_t(bpp)], up[i], up[i - std::size_t(bpp)]));
        return true;
    default: return false;
    }
}

void toRgbx(uchar *out, const uchar *rgb, int width)
{
    for (int i = 0; i < width; ++i) {
        out[4 * i] = rgb[3 * i];
        out[4 * i + 1] = rgb[3 * i + 1];
        out[4 * i + 2] = rgb[3 * i + 2];
        out[4 * i + 3] = 0xff;
    }
}

} // namespace

PlainPng decodePlainPng(const ArrivingBytes &source, QImage *out, const Target &target, QString *error,
                        qint64 *fullPixels)
{
    auto fail = [error](const QString &message) {
        if (error)
            *error = message;
        return PlainPng::Failed;
    };
    Reader reader(source);
    const uchar *signature = reader.take(8);
    if (!signature || std::memcmp(signature, "\x89PNG\r\n\x1a\n", 8) != 0)
        return PlainPng::Other; // the general decoder says what is wrong
    ChunkHead head;
    if (!readHead(reader, &head) || !head.is("IHDR") || head.length != 13)
        return PlainPng::Other;
    const uchar *ihdr = readChunk(reader, head);
    if (!ihdr)
        return PlainPng::Other;
    const quint32 width32 = qFromBigEndian<quint32>(ihdr), height32 = qFromBigEndian<quint32>(ihdr + 4);
    const int depth = ihdr[8], colour = ihdr[9];
    // 8-bit RGB and RGBA without interlacing: what this program and most others write
    // for photographs. Everything else goes to the general decoder.
    if (depth != 8 || (colour != 2 && colour != 6) || ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] != 0
        || width32 == 0 || height32 == 0 || width32 > kLargestChunk || height32 > kLargestChunk)
        return PlainPng::Other;
    if (!fitsPixelLimit(width32, height32, target.pixelLimit))
        return fail(QStringLiteral("PNG of %1 x %2 pixels exceeds the limit").arg(width32).arg(height32));
    const int width = int(width32), height = int(height32);
    const int bpp = colour == 6 ? 4 : 3;
    const bool alpha = colour == 6;
    if (qint64(width) * bpp + 1 > qint64(kLargestChunk))
        return PlainPng::Other;

    QByteArray exif;
    // Up to the first IDAT.
    while (true) {
        if (!readHead(reader, &head))
            return PlainPng::Other;
        if (head.is("IDAT"))
            break;
        if (head.is("eXIf")) {
            if (!readExif(reader, head, &exif))
                return PlainPng::Other;
            continue;
        }
        // A colour key (tRNS), a palette and unknown critical chunks are the general
        // decoder's, and so is any chunk that does not check out.
        if (head.is("tRNS") || isCritical(head.type) || !readChunk(reader, head))
            return PlainPng::Other;
    }
    if (fullPixels)
        *fullPixels = qint64(width) * height;

    const QImage::Format format = alpha ? QImage::Format_RGBA8888 : QImage::Format_RGBX8888;
    const int factor = reductionFor(width, height, target, 1 << 20);
    QImage image;
    std::unique_ptr<RowReducer> reducer;
    if (factor == 1) {
        image = allocateImage(width, height, format);
        if (image.isNull())
            return fail(QStringLiteral("out of memory for a %1 x %2 PNG").arg(width).arg(height));
    } else {
        reducer = std::make_unique<RowReducer>(width, height, factor, format, &image);
        if (!reducer->isValid())
            return fail(QStringLiteral("out of memory for a %1 x %2 PNG").arg(width).arg(height));
    }
    const std::size_t rowBytes = std::size_t(width) * std::size_t(bpp);
    std::vector<uchar> rows[2];
    std::vector<uchar> converted;
    try {
        rows[0].assign(rowBytes + 1, 0);
        rows[1].assign(rowBytes + 1, 0);
        if (!alpha)
            converted.resize(std::size_t(width) * 4);
    } catch (const std::bad_alloc &) {
        return fail(QStringLiteral("out of memory for a %1 x %2 PNG").arg(width).arg(height));
    }

    auto inflater = std::make_unique<inflate_state>();
    isal_inflate_init(inflater.get());
    inflater->crc_flag = ISAL_ZLIB; // checks the stream's own checksum too
    int y = 0;
    std::size_t filled = 0;
    uchar spare[64];
    bool finished = false;
    // IDAT chunks follow one another; the image's rows come out of them as they arrive.
    while (true) {
        quint32 crc = head.crc;
        quint32 left = head.length;
        while (left > 0) {
            qint64 taken = 0;
            const uchar *data = reader.takeSome(left, &taken);
            if (!data)
                return PlainPng::Other;
            left -= quint32(taken);
            crc = quint32(libdeflate_crc32(crc, data, std::size_t(taken)));
            inflater->next_in = const_cast<uchar *>(data);
            inflater->avail_in = quint32(taken);
            // Until this piece is used up and nothing more comes out (the inflater may
            // hold output back for want of room, even past the stream's end).
            while (true) {
                uchar *row = rows[y & 1].data();
                if (y < height) {
                    inflater->next_out = row + filled;
                    inflater->avail_out = quint32(rowBytes + 1 - filled);
                } else {
                    // All rows are in: only the stream's end may follow.
                    inflater->next_out = spare;
                    inflater->avail_out = sizeof spare;
                }
                const quint32 room = inflater->avail_out;
                const quint32 input = inflater->avail_in;
                if (isal_inflate(inflater.get()) != ISAL_DECOMP_OK)
                    return PlainPng::Other;
                finished = inflater->block_state == ISAL_BLOCK_FINISH;
                const quint32 produced = room - inflater->avail_out;
                if (produced == 0) {
                    if (inflater->avail_in == 0 || finished)
                        break;
                    if (input == inflater->avail_in)
                        return PlainPng::Other;
                    continue;
                }
                if (y >= height)
                    return PlainPng::Other;
                filled += produced;
                if (filled < rowBytes + 1)
                    continue;
                if (!unfilter(row, rows[(y + 1) & 1].data(), rowBytes, bpp))
                    return PlainPng::Other;
                const uchar *pixels = row + 1;
                if (!alpha) {
                    toRgbx(converted.data(), pixels, width);
                    pixels = converted.data();
                }
                if (reducer)
                    reducer->addRow(pixels);
                else
                    std::memcpy(image.scanLine(y), pixels, std::size_t(width) * 4);
                ++y;
                filled = 0;
            }
            if (finished && (inflater->avail_in > 0 || left > 0))
                return PlainPng::Other;
        }
        const uchar *stored = reader.take(4);
        if (!stored || qFromBigEndian<quint32>(stored) != crc)
            return PlainPng::Other;
        if (!readHead(reader, &head))
            return PlainPng::Other;
        if (!head.is("IDAT"))
            break;
        if (finished && head.length > 0)
            return PlainPng::Other;
    }
    if (y < height || !finished)
        return PlainPng::Other;

    // After the image: an eXIf may still come, then the end.
    while (!head.is("IEND")) {
        if (head.is("eXIf")) {
            if (!readExif(reader, head, &exif))
                return PlainPng::Other;
        } else if (isCritical(head.type) || !readChunk(reader, head)) {
            return PlainPng::Other;
        }
        if (!readHead(reader, &head))
            return PlainPng::Other;
    }
    if (head.length != 0 || !readChunk(reader, head))
        return PlainPng::Other;

    if (image.isNull())
        return fail(QStringLiteral("out of memory for a %1 x %2 PNG").arg(width).arg(height));
    if (!exif.isEmpty())
        image = orientedImage(image, exifTiffOrientation(reinterpret_cast<const uchar *>(exif.constData()),
                                                         std::size_t(exif.size())));
    image = finishScaling(image, target);
    if (image.isNull())
        return fail(QStringLiteral("out of memory for a %1 x %2 PNG").arg(width).arg(height));
    *out = std::move(image);
    return PlainPng::Done;
}

} // namespace Imaging::Detail
