#include "Imaging.h"

#include "ImageBuffer.h"

#include <QtEndian>

#include <libdeflate.h>
#ifdef VIMORELLA_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <cstring>
#include <memory>
#include <new>
#include <vector>

// PNG written by hand around a fast deflate (ISA-L's, else libdeflate's): one
// pass of row filtering and one whole-buffer deflate at a low level. libpng's
// adaptive filtering and zlib's default level, which Qt uses, spend several
// times longer for a few percent of size on photographs. Pictures without alpha
// go out as 24-bit RGB.
namespace Imaging {

using namespace Detail;

namespace {

// libdeflate's fastest level: on a noisy 12-megapixel photograph it is about
// as small as zlib's default level after libpng's adaptive filters, in an
// eighth of the time; each level above roughly doubles the time for 3-5 %.
constexpr int kDeflateLevel = 1;

struct CompressorDeleter
{
    void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};

void appendChunk(QByteArray &png, const char type[4], const uchar *data, quint32 size)
{
    uchar length[4];
    qToBigEndian(size, length);
    png.append(reinterpret_cast<const char *>(length), 4);
    const qsizetype start = png.size();
    png.append(type, 4);
    if (size > 0)
        png.append(reinterpret_cast<const char *>(data), qsizetype(size));
    uchar crc[4];
    qToBigEndian(quint32(libdeflate_crc32(0, png.constData() + start, size_t(size) + 4)), crc);
    png.append(reinterpret_cast<const char *>(crc), 4);
}

// Up (the byte above) on every row but the first, which takes Sub. On
// photographs it lands within a few percent of libpng's adaptive choice, and
// it is a plain subtraction the compiler vectorises, where Paeth or a
// per-row trial of all five filters costs more than the deflate itself.
// Reads 4-byte source pixels and writes `channels` bytes of each, so RGBX
// turns into RGB on the way.
template <int channels>
void filterRow(uchar *dst, const uchar *row, const uchar *previous, int width)
{
    if (!previous) {
        *dst++ = 1; // Sub
        for (int c = 0; c < channels; ++c)
            dst[c] = row[c];
        for (int x = 1; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                dst[x * channels + c] = uchar(row[x * 4 + c] - row[(x - 1) * 4 + c]);
        return;
    }
    *dst++ = 2; // Up
    for (int x = 0; x < width; ++x)
        for (int c = 0; c < channels; ++c)
            dst[x * channels + c] = uchar(row[x * 4 + c] - previous[x * 4 + c]);
}

// ISA-L's second level where it is: on a 12-megapixel photograph it takes half of
// libdeflate's fastest level's time for about 5 % more bytes. 0 when `out` is too small.
std::size_t compress(libdeflate_compressor *compressor, const uchar *in, std::size_t size, uchar *out,
                     std::size_t room)
{
#ifdef VIMORELLA_HAVE_ISAL
    if (size <= 0xFFFFFFFFu && room <= 0xFFFFFFFFu) {
        std::vector<uchar> levelBuffer(ISAL_DEF_LVL2_DEFAULT);
        isal_zstream stream;
        isal_deflate_stateless_init(&stream);
        stream.level = 2;
        stream.level_buf = levelBuffer.data();
        stream.level_buf_size = quint32(levelBuffer.size());
        stream.gzip_flag = IGZIP_ZLIB;
        stream.next_in = const_cast<uchar *>(in);
        stream.avail_in = quint32(size);
        stream.next_out = out;
        stream.avail_out = quint32(room);
        stream.end_of_stream = 1;
        stream.flush = NO_FLUSH;
        if (isal_deflate_stateless(&stream) == COMP_OK)
            return stream.total_out;
    }
#endif
    return libdeflate_zlib_compress(compressor, in, size, out, room);
}

QByteArray encode(const QImage &image)
{
    if (image.isNull())
        return {};
    const bool alpha = image.hasAlphaChannel();
    // Textures are RGBX/RGBA already; anything else is converted once.
    const QImage::Format format = alpha ? QImage::Format_RGBA8888 : QImage::Format_RGBX8888;
    const QImage source = image.format() == format ? image : image.convertToFormat(format);
    if (source.isNull())
        return {};
    const int width = source.width(), height = source.height();
    const int channels = alpha ? 4 : 3;
    const std::size_t rowBytes = std::size_t(width) * channels + 1;
    const std::size_t rawSize = rowBytes * std::size_t(height);

    LargeBuffer raw = allocateLarge(rawSize);
    if (!raw)
        return {};
    for (int y = 0; y < height; ++y) {
        uchar *dst = raw.get() + std::size_t(y) * rowBytes;
        const uchar *previous = y ? source.constScanLine(y - 1) : nullptr;
        if (alpha)
            filterRow<4>(dst, source.constScanLine(y), previous, width);
        else
            filterRow<3>(dst, source.constScanLine(y), previous, width);
    }

    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(libdeflate_alloc_compressor(kDeflateLevel));
    if (!compressor)
        return {};
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), rawSize);
    // One IDAT holds everything (a chunk may hold up to 2^31 - 1 bytes), so
    // the stream is compressed straight into the output in one go.
    if (bound > 0x7FFFFFFFu - 64)
        return {};
    constexpr qsizetype kSignature = 8, kIhdr = 12 + 13, kIdatHead = 8, kTail = 4 + 12;
    QByteArray png;
    png.reserve(kSignature + kIhdr + kIdatHead + qsizetype(bound) + kTail);
    if (png.capacity() < qsizetype(bound))
        return {};
    adviseHugePages(png.data(), std::size_t(png.capacity()));
    png.append("\x89PNG\r\n\x1a\n", 8);
    uchar ihdr[13];
    qToBigEndian(quint32(width), ihdr);
    qToBigEndian(quint32(height), ihdr + 4);
    ihdr[8] = 8;                        // bits per channel
    ihdr[9] = alpha ? 6 : 2;            // RGBA or RGB
    ihdr[10] = ihdr[11] = ihdr[12] = 0; // deflate, adaptive filtering, no interlace
    appendChunk(png, "IHDR", ihdr, sizeof ihdr);

    const qsizetype idatStart = png.size();
    png.append("\0\0\0\0IDAT", 8);
    png.resize(idatStart + 8 + qsizetype(bound));
    auto *idat = reinterpret_cast<uchar *>(png.data()) + idatStart;
    const std::size_t deflated = compress(compressor.get(), raw.get(), rawSize, idat + 8, bound);
    raw.reset();
    if (deflated == 0)
        return {};
    qToBigEndian(quint32(deflated), idat);
    uchar crc[4];
    qToBigEndian(quint32(libdeflate_crc32(0, idat + 4, deflated + 4)), crc);
    png.resize(idatStart + 8 + qsizetype(deflated));
    png.append(reinterpret_cast<const char *>(crc), 4);
    appendChunk(png, "IEND", nullptr, 0);
    return png;
}

} // namespace

QByteArray encodePng(const QImage &image)
{
    try {
        return encode(image);
    } catch (const std::bad_alloc &) {
        return {};
    }
}

} // namespace Imaging
