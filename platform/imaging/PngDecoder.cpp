/*
 * Turns PNG bytes into a 32-bit image through libspng, reducing rows as they are decoded where the
 * target allows. decodePng() first offers the source to decodePlainPng() when ISA-L is built in,
 * and only its answer Other leads on to libspng. Bytes that are all there go in as a buffer;
 * otherwise readArriving() hands them over and waits for them. Both ways meet in decodeWithSpng(),
 * which owns the context, and decodeContext(), which checks the size, decodes, orients and scales.
 * *out is written only on success.
 */
#include "PngDecoder.h"

#include "ImageBuffer.h"
#include "JpegDecoder.h"
#include "PngRows.h"

#include <spng.h>

#include <cstring>
#include <memory>
#include <vector>

namespace Imaging::Detail {

namespace {

struct ContextDeleter
{
    void operator()(spng_ctx *ctx) const { spng_ctx_free(ctx); }
};

// Text and other side chunks of a hostile file may not cost more than this.
constexpr std::size_t kChunkLimit = std::size_t(4) << 20;
// Total for the chunks libspng keeps, where the limit above holds for a single one.
constexpr std::size_t kChunkCacheLimit = std::size_t(16) << 20;

using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

bool decodeContext(const Context &ctx, QImage *out, const Target &target, QString *error, qint64 *fullPixels)
{
    auto fail = [error](const QString &message) {
        if (error)
            *error = message;
        return false;
    };
    spng_ihdr ihdr{};
    if (int e = spng_get_ihdr(ctx.get(), &ihdr))
        return fail(QStringLiteral("not a readable PNG: %1").arg(QString::fromUtf8(spng_strerror(e))));
    // Checked from the header alone, before pixel memory is allocated, so a huge claimed size
    // costs nothing.
    if (!fitsPixelLimit(ihdr.width, ihdr.height, target.pixelLimit))
        return fail(QStringLiteral("PNG of %1 x %2 pixels exceeds the limit").arg(ihdr.width).arg(ihdr.height));
    const int width = int(ihdr.width), height = int(ihdr.height);
    // Set before decoding, so the caller has the count even when the image data then turns out
    // damaged.
    if (fullPixels)
        *fullPixels = qint64(width) * height;

    spng_trns trns{};
    // Bit 4 marks the colour types with an alpha channel (4 and 6); for the others, such as a
    // palette, a tRNS chunk means transparency.
    const bool alpha = (ihdr.color_type & 4) != 0 || spng_get_trns(ctx.get(), &trns) == 0;
    const QImage::Format format = alpha ? QImage::Format_RGBA8888 : QImage::Format_RGBX8888;
    // With the progressive flag, spng_decode_image() below only prepares the decoder, hence its
    // null buffer; spng_decode_row() then delivers the pixels.
    const int flags = SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE;
    // Widened before multiplying: 600,000,000 pixels x 4 would not fit an int.
    const std::size_t rowBytes = std::size_t(width) * 4;

    QImage image;
    if (ihdr.interlace_method != SPNG_INTERLACE_NONE) {
        // Interlaced rows arrive pass by pass: decode whole, then reduce.
        image = allocateImage(width, height, format);
        if (image.isNull())
            return fail(QStringLiteral("out of memory for a %1 x %2 PNG").arg(width).arg(height));
        if (int e = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8, flags))
            return fail(QStringLiteral("damaged PNG: %1").arg(QString::fromUtf8(spng_strerror(e))));
        int e = 0;
        // One image row comes up in several passes, each filling in its own pixels, so row_num
        // rather than a counter picks the scan line. The loop ends with SPNG_EOI on success and
        // any other code on failure.
        do {
            spng_row_info info{};
            if ((e = spng_get_row_info(ctx.get(), &info)) != 0)
                break;
            e = spng_decode_row(ctx.get(), image.scanLine(int(info.row_num)), rowBytes);
        } while (e == 0);
        if (e != SPNG_EOI)
            return fail(QStringLiteral("damaged PNG: %1").arg(QString::fromUtf8(spng_strerror(e))));
        image = boxReduced(image, reductionFor(width, height, target, 1 << 20));
    } else {
        const int factor = reductionFor(width, height, target, 1 << 20);
        if (int e = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8, flags))
            return fail(QStringLiteral("damaged PNG: %1").arg(QString::fromUtf8(spng_strerror(e))));
        int e = 0;
        if (factor == 1) {
            image = allocateImage(width, height, format);
            if (image.isNull())
                return fail(QStringLiteral("out of memory for a %1 x %2 PNG").arg(width).arg(height));
            for (int y = 0; y < height && e == 0; ++y)
                e = spng_decode_row(ctx.get(), image.scanLine(y), rowBytes);
        } else {
            // The reducer allocates `image` itself and keeps a pointer to it, so `image` must not
            // be reassigned until the last row is added.
            RowReducer reducer(width, height, factor, format, &image);
            std::vector<uchar> row;
            if (!reducer.isValid())
                return fail(QStringLiteral("out of memory for a %1 x %2 PNG").arg(width).arg(height));
            row.resize(rowBytes);
            for (int y = 0; y < height && e == 0; ++y) {
                e = spng_decode_row(ctx.get(), row.data(), rowBytes);
                // SPNG_EOI comes together with the last row's pixels; skipping that row would
                // leave the last band of the reduced picture unwritten.
                if (e == 0 || e == SPNG_EOI)
                    reducer.addRow(row.data());
            }
        }
        // The last row reports the end of the image.
        if (e != SPNG_EOI)
            return fail(QStringLiteral("damaged PNG: %1")
                            .arg(QString::fromUtf8(spng_strerror(e == 0 ? SPNG_EOF : e))));
    }
    // Catches an interlaced picture whose reduction ran out of memory, since boxReduced() then
    // returns a null image.
    if (image.isNull())
        return fail(QStringLiteral("out of memory for a %1 x %2 PNG").arg(width).arg(height));

    spng_exif exif{};
    if (spng_get_exif(ctx.get(), &exif) == 0 && exif.data)
        image = orientedImage(image, exifTiffOrientation(reinterpret_cast<const uchar *>(exif.data), exif.length));
    image = finishScaling(image, target);
    if (image.isNull())
        return fail(QStringLiteral("out of memory for a %1 x %2 PNG").arg(width).arg(height));
    *out = std::move(image);
    return true;
}

struct Arrival
{
    const ArrivingBytes *source;
    std::size_t offset = 0;
};

// libspng's read callback: delivers exactly `length` bytes or an error, never a part. A request
// beyond the source's full size is an end of file at once, without waiting for bytes that cannot
// come.
int readArriving(spng_ctx *, void *user, void *dest, std::size_t length)
{
    auto *arrival = static_cast<Arrival *>(user);
    const std::size_t end = arrival->offset + length;
    if (qint64(end) > arrival->source->size())
        return SPNG_IO_EOF;
    if (arrival->source->waitFor(qint64(end)) < qint64(end))
        return SPNG_IO_ERROR; // stopped short
    std::memcpy(dest, arrival->source->data() + arrival->offset, length);
    arrival->offset = end;
    return 0;
}

// libspng, its input attached by `attach` (0 on success).
template <typename Attach>
bool decodeWithSpng(Attach attach, QImage *out, const Target &target, QString *error, qint64 *fullPixels)
{
    const Context ctx(spng_ctx_new(0));
    const char *failure = !ctx ? "cannot start the PNG decoder" : nullptr;
    if (ctx) {
        // Set before the first header is read, which happens in decodeContext(), so the limits
        // cover every chunk.
        spng_set_chunk_limits(ctx.get(), kChunkLimit, kChunkCacheLimit);
        if (attach(ctx.get()) != 0)
            failure = "not a readable PNG";
    }
    if (failure) {
        if (error)
            *error = QString::fromLatin1(failure);
        return false;
    }
    return decodeContext(ctx, out, target, error, fullPixels);
}

} // namespace

bool decodePng(const ArrivingBytes &source, QImage *out, const Target &target, QString *error, qint64 *fullPixels)
{
#ifdef VIMORELLA_HAVE_ISAL
    // Other means starting again from the first byte; whatever the quick reader decoded is
    // dropped.
    switch (decodePlainPng(source, out, target, error, fullPixels)) {
    case PlainPng::Done: return true;
    case PlainPng::Failed: return false;
    case PlainPng::Other: break;
    }
#endif
    // Bytes that have all come are read in place.
    if (source.waitFor(0) == source.size())
        return decodePngGeneral(reinterpret_cast<const uchar *>(source.data()), std::size_t(source.size()), out,
                                target, error, fullPixels);
    // libspng holds a pointer to this for the whole decode, so it must live until decodeWithSpng()
    // returns.
    Arrival arrival{&source};
    return decodeWithSpng([&](spng_ctx *ctx) { return spng_set_png_stream(ctx, readArriving, &arrival); }, out,
                          target, error, fullPixels);
}

bool decodePngGeneral(const uchar *data, std::size_t size, QImage *out, const Target &target, QString *error,
                      qint64 *fullPixels)
{
    return decodeWithSpng([&](spng_ctx *ctx) { return spng_set_png_buffer(ctx, data, size); }, out, target, error,
                          fullPixels);
}

} // namespace Imaging::Detail
