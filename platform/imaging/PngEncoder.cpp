#include "Imaging.h"

#include <QtEndian>

#include <libdeflate.h>

#include <cstdlib>
#include <cstring>
#include <memory>

// PNG written by hand around libdeflate: one pass of row filtering and one
// whole-buffer deflate at a low level. libpng's adaptive filtering and zlib's
// default level, which Qt uses, spend several times longer for a few percent
// of size on photographs.
namespace Imaging {

namespace {

// Low deflate levels of libdeflate already beat zlib's default on speed by
// far; above 3 the time grows faster than the size shrinks.
constexpr int kDeflateLevel = 2;
constexpr qsizetype kIdatChunk = 1 << 20;

struct CompressorDeleter
{
    void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};

void appendChunk(QByteArray &png, const char type[4], const uchar *data, qsizetype size)
{
    uchar length[4];
    qToBigEndian(quint32(size), length);
    png.append(reinterpret_cast<const char *>(length), 4);
    const qsizetype start = png.size();
    png.append(type, 4);
    if (size > 0)
        png.append(reinterpret_cast<const char *>(data), size);
    const quint32 crc = libdeflate_crc32(0, png.constData() + start, size_t(size + 4));
    uchar crcBytes[4];
    qToBigEndian(crc, crcBytes);
    png.append(reinterpret_cast<const char *>(crcBytes), 4);
}

inline uchar paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return uchar(a);
    return uchar(pb <= pc ? b : c);
}

// Paeth on every row: on photographs it compresses best of the five filters
// nearly everywhere, so choosing per row buys little for its cost.
void filterRow(uchar *dst, const uchar *row, const uchar *previous, int bytes, int bpp)
{
    *dst++ = 4;
    if (!previous) {
        // First row: Paeth degenerates to Sub.
        std::memcpy(dst, row, size_t(bpp));
        for (int i = bpp; i < bytes; ++i)
            dst[i] = uchar(row[i] - row[i - bpp]);
        return;
    }
    for (int i = 0; i < bpp; ++i)
        dst[i] = uchar(row[i] - previous[i]);
    for (int i = bpp; i < bytes; ++i)
        dst[i] = uchar(row[i] - paeth(row[i - bpp], previous[i], previous[i - bpp]));
}

} // namespace

QByteArray encodePng(const QImage &image)
{
    if (image.isNull())
        return {};
    const bool alpha = image.hasAlphaChannel();
    const QImage source = image.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    if (source.isNull())
        return {};
    const int width = source.width(), height = source.height();
    const int bpp = alpha ? 4 : 3;
    const qsizetype rowBytes = qsizetype(width) * bpp;

    QByteArray raw(qsizetype(height) * (rowBytes + 1), Qt::Uninitialized);
    if (raw.isNull())
        return {};
    auto *filtered = reinterpret_cast<uchar *>(raw.data());
    for (int y = 0; y < height; ++y)
        filterRow(filtered + y * (rowBytes + 1), source.constScanLine(y), y ? source.constScanLine(y - 1) : nullptr,
                  int(rowBytes), bpp);

    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(libdeflate_alloc_compressor(kDeflateLevel));
    if (!compressor)
        return {};
    const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), size_t(raw.size()));
    std::unique_ptr<uchar[]> deflated(new (std::nothrow) uchar[bound]);
    if (!deflated)
        return {};
    const size_t deflatedSize =
        libdeflate_zlib_compress(compressor.get(), raw.constData(), size_t(raw.size()), deflated.get(), bound);
    if (deflatedSize == 0)
        return {};
    raw = QByteArray(); // release early: both buffers are large

    QByteArray png;
    png.reserve(qsizetype(deflatedSize) + 1024);
    png.append("\x89PNG\r\n\x1a\n", 8);
    uchar ihdr[13];
    qToBigEndian(quint32(width), ihdr);
    qToBigEndian(quint32(height), ihdr + 4);
    ihdr[8] = 8;                // bits per channel
    ihdr[9] = alpha ? 6 : 2;    // RGBA or RGB
    ihdr[10] = ihdr[11] = ihdr[12] = 0; // deflate, adaptive filtering, no interlace
    appendChunk(png, "IHDR", ihdr, sizeof ihdr);
    for (size_t offset = 0; offset < deflatedSize; offset += kIdatChunk)
        appendChunk(png, "IDAT", deflated.get() + offset, qsizetype(qMin<size_t>(kIdatChunk, deflatedSize - offset)));
    appendChunk(png, "IEND", nullptr, 0);
    return png;
}

} // namespace Imaging
