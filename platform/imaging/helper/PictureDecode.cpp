/*
 * Turns the bytes of one HEIF, AVIF, WebP or JPEG XL picture into packed RGBA, halved as often as
 * the request wants. decode() resets the result, picks a decoder from the leading bytes and turns
 * a failed allocation into a status. Each decoder checks the declared size against the pixel
 * limit, decodes through its library, then fills the same Result, which the caller owns. HEIF,
 * animated WebP and reduced JPEG XL pictures pass through emit() for averaging; still WebP is
 * scaled by its own library, and an unreduced JPEG XL buffer is moved into the result. Failures
 * leave through fail(), so the returned status decides whether the pixels may be used.
 */
#include "PictureDecode.h"

#include <libheif/heif.h>
#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace PictureDecode {

namespace {

// Returns the status it was given, so a decoder can record the failure and leave in one statement.
// Only the pixels are dropped: format and the full size may already be set, so callers must go by
// the status and not by those fields.
int fail(Result *out, int status, const char *message)
{
    out->error = message;
    out->pixels.clear();
    return status;
}

// The power of two that halves width x height until neither side exceeds maxSide.
uint32_t halvingFor(uint32_t width, uint32_t height, uint32_t maxSide)
{
    uint32_t factor = 1;
    if (maxSide == 0)
        return factor;
    // Sizes are rounded up, as emit() does, so a leftover strip still counts as a pixel. For 4000
    // x 3000 and maxSide 1024 the factor goes 1, 2, 4 and stops at 1000 x 750. The bound of 2^24
    // matches the largest side fitsLimit() admits, at which point such a side is already down to
    // one pixel.
    while (factor < (1u << 24) && ((width + factor - 1) / factor > maxSide || (height + factor - 1) / factor > maxSide))
        factor *= 2;
    return factor;
}

// A limit of 0 lifts the cap on the pixel count but not the one on the sides. Capping each side at
// 2^24 keeps the product within 2^48, so it cannot wrap in 64 bits, and leaves room for the 32-bit
// rounding sums in halvingFor() and emit().
bool fitsLimit(uint64_t width, uint64_t height, uint64_t limit)
{
    return width > 0 && height > 0 && width <= (1u << 24) && height <= (1u << 24)
        && (limit == 0 || width * height <= limit);
}

// Adds one row of `Channels` bytes a pixel into the sums of its factor-wide blocks.
template <int Channels>
void addRow(const uint8_t *row, uint32_t width, uint32_t factor, uint32_t *sums)
{
    // Each block owns four consecutive sums, and calls for further rows add to the same ones, so
    // the caller must zero them before each band of rows. With width 10 and factor 4 the blocks
    // cover pixels 0-3, 4-7 and 8-9.
    for (uint32_t x0 = 0; x0 < width; x0 += factor, sums += 4) {
        const uint32_t x1 = std::min(width, x0 + factor);
        for (const uint8_t *p = row + std::size_t(x0) * Channels, *end = row + std::size_t(x1) * Channels; p < end;
             p += Channels) {
            sums[0] += p[0];
            sums[1] += p[1];
            sums[2] += p[2];
            // A source without alpha adds 255 for each pixel, so the average comes out at exactly
            // 255 however many pixels the block holds.
            sums[3] += Channels == 4 ? p[3] : 255;
        }
    }
}

// Copies rows of `channels` bytes a pixel into out->pixels as RGBA, averaging factor x
// factor blocks (blocks cut off at the right and bottom average what they hold). Opaque
// sources get alpha 255.
bool emit(const uint8_t *src, std::size_t stride, uint32_t width, uint32_t height, int channels, uint32_t factor,
          Result *out)
{
    // Rounding up gives cut-off blocks an output pixel of their own: 10 pixels at factor 4 become
    // 3, not 2.
    const uint32_t w = (width + factor - 1) / factor, h = (height + factor - 1) / factor;
    try {
        out->pixels.assign(std::size_t(w) * h * 4, 0);
    } catch (const std::bad_alloc &) {
        return false;
    }
    out->width = w;
    out->height = h;
    uint8_t *dst = out->pixels.data();
    if (factor == 1) {
        for (uint32_t y = 0; y < height; ++y) {
            const uint8_t *row = src + y * stride;
            uint8_t *to = dst + std::size_t(y) * w * 4;
            if (channels == 4) {
                // Copied row by row because the source stride may include padding, while the
                // output rows are packed.
                std::memcpy(to, row, std::size_t(width) * 4);
            } else {
                for (uint32_t x = 0; x < width; ++x) {
                    to[4 * x] = row[3 * x];
                    to[4 * x + 1] = row[3 * x + 1];
                    to[4 * x + 2] = row[3 * x + 2];
                    to[4 * x + 3] = 255;
                }
            }
        }
        return true;
    }
    // One output row of sums is enough, as the bands are finished one after another. This
    // allocation is outside the try above; if it fails, the exception travels up to decode(),
    // which reports OutOfMemory.
    std::vector<uint32_t> sums(std::size_t(w) * 4);
    for (uint32_t oy = 0; oy < h; ++oy) {
        std::fill(sums.begin(), sums.end(), 0);
        const uint32_t y0 = oy * factor, y1 = std::min(height, y0 + factor);
        for (uint32_t y = y0; y < y1; ++y)
            channels == 4 ? addRow<4>(src + y * stride, width, factor, sums.data())
                          : addRow<3>(src + y * stride, width, factor, sums.data());
        uint8_t *to = dst + std::size_t(oy) * w * 4;
        for (uint32_t ox = 0; ox < w; ++ox) {
            // The number of source pixels that really fell into this block. For a 10 x 10 picture
            // at factor 4, the bottom right block spans rows 8-9 and columns 8-9, so its sums are
            // divided by 4 and not by 16. Adding count / 2 before the division rounds to nearest.
            const uint32_t count = (y1 - y0) * (std::min(width, (ox + 1) * factor) - ox * factor);
            for (int c = 0; c < 4; ++c)
                to[4 * ox + c] = uint8_t((sums[std::size_t(ox) * 4 + c] + count / 2) / count);
        }
    }
    return true;
}

int decodeHeif(const uint8_t *data, std::size_t size, const Request &request, Result *out)
{
    std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(), heif_context_free);
    if (!context)
        return fail(out, OutOfMemory, "out of memory");
    // The context refers to the caller's bytes instead of copying them, so data must stay valid
    // until the context is released at the end of this function.
    heif_error error = heif_context_read_from_memory_without_copy(context.get(), data, size, nullptr);
    if (error.code != heif_error_Ok)
        return fail(out, Damaged, "the HEIF file is damaged");
    heif_image_handle *rawHandle = nullptr;
    error = heif_context_get_primary_image_handle(context.get(), &rawHandle);
    if (error.code != heif_error_Ok)
        return fail(out, Damaged, "the HEIF file holds no picture");
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(rawHandle,
                                                                                 heif_image_handle_release);
    const int width = heif_image_handle_get_width(handle.get()), height = heif_image_handle_get_height(handle.get());
    if (width <= 0 || height <= 0)
        return fail(out, Damaged, "the HEIF picture has no size");
    // Checked on the handle, before heif_decode_image() sets up the full picture.
    if (!fitsLimit(uint64_t(width), uint64_t(height), request.pixelLimit))
        return fail(out, TooLarge, "the HEIF picture exceeds the memory limit");
    const bool alpha = heif_image_handle_has_alpha_channel(handle.get());

    // irot and imir are applied by the decoder (its default).
    heif_image *rawImage = nullptr;
    error = heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB,
                              alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr);
    if (error.code != heif_error_Ok) {
        // A missing codec or feature is kept apart from damage, so the caller can tell a file that
        // cannot be decoded here from one that is broken.
        if (error.code == heif_error_Unsupported_feature || error.code == heif_error_Unsupported_filetype)
            return fail(out, Unsupported, "this HEIF picture needs a decoder that is not installed");
        if (error.code == heif_error_Memory_allocation_error)
            return fail(out, OutOfMemory, "out of memory decoding a HEIF picture");
        return fail(out, Damaged, "the HEIF picture does not decode");
    }
    std::unique_ptr<heif_image, decltype(&heif_image_release)> image(rawImage, heif_image_release);
    int stride = 0;
    const uint8_t *plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    // From here on the size is that of the decoded image, not of the handle, so the full size and
    // the rows handed to emit() describe the same buffer. A stride shorter than a row of pixels is
    // refused, since emit() would then read past the rows.
    const int w = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int h = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (!plane || w <= 0 || h <= 0 || stride < w * (alpha ? 4 : 3))
        return fail(out, Damaged, "the HEIF picture does not decode");
    out->fullWidth = uint32_t(w);
    out->fullHeight = uint32_t(h);
    out->alpha = alpha;
    if (!emit(plane, std::size_t(stride), uint32_t(w), uint32_t(h), alpha ? 4 : 3,
              halvingFor(uint32_t(w), uint32_t(h), request.maxSide), out))
        return fail(out, OutOfMemory, "out of memory");
    return Decoded;
}

int decodeAnimatedWebP(const uint8_t *data, std::size_t size, const Request &request, Result *out)
{
    const WebPData input{data, size};
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options))
        return fail(out, Unsupported, "WebP animation is not supported");
    // Straight RGBA, as Result promises; emit() is told 4 channels below to match.
    options.color_mode = MODE_RGBA;
    options.use_threads = 1;
    std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> decoder(WebPAnimDecoderNew(&input, &options),
                                                                            WebPAnimDecoderDelete);
    WebPAnimInfo info;
    if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info))
        return fail(out, Damaged, "the WebP animation is damaged");
    if (!fitsLimit(info.canvas_width, info.canvas_height, request.pixelLimit))
        return fail(out, TooLarge, "the WebP picture exceeds the memory limit");
    uint8_t *frame = nullptr;
    int timestamp = 0;
    // The first frame stands for the animation, as a still picture of it.
    if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp) || !frame)
        return fail(out, Damaged, "the WebP animation does not decode");
    out->fullWidth = info.canvas_width;
    out->fullHeight = info.canvas_height;
    // Set without looking at the frame: the canvas is RGBA and the flag only says that some pixel
    // may be translucent.
    out->alpha = true;
    // The frame buffer belongs to the decoder and goes away with it, so emit() has to copy it
    // before this function returns. Canvas rows are packed, hence a stride of four times the
    // width.
    if (!emit(frame, std::size_t(info.canvas_width) * 4, info.canvas_width, info.canvas_height, 4,
              halvingFor(info.canvas_width, info.canvas_height, request.maxSide), out))
        return fail(out, OutOfMemory, "out of memory");
    return Decoded;
}

int decodeWebP(const uint8_t *data, std::size_t size, const Request &request, Result *out)
{
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config))
        return fail(out, Unsupported, "this WebP decoder does not match");
    if (WebPGetFeatures(data, size, &config.input) != VP8_STATUS_OK)
        return fail(out, Damaged, "the WebP file is damaged");
    // A reference into config, not a copy, so config has to outlive its uses, the last being
    // has_alpha after the decode.
    const WebPBitstreamFeatures &features = config.input;
    if (!fitsLimit(uint64_t(features.width), uint64_t(features.height), request.pixelLimit))
        return fail(out, TooLarge, "the WebP picture exceeds the memory limit");
    // Animations take another path because the plain WebPDecode() call below handles still
    // pictures only.
    if (features.has_animation)
        return decodeAnimatedWebP(data, size, request, out);

    const uint32_t width = uint32_t(features.width), height = uint32_t(features.height);
    const uint32_t factor = halvingFor(width, height, request.maxSide);
    // WebP scales while it decodes, averaging what it drops; the size is the one
    // halving would give.
    const uint32_t w = (width + factor - 1) / factor, h = (height + factor - 1) / factor;
    try {
        // Sized before decoding because the library writes straight into this vector; it must not
        // be resized until WebPDecode() has returned.
        out->pixels.assign(std::size_t(w) * h * 4, 0);
    } catch (const std::bad_alloc &) {
        return fail(out, OutOfMemory, "out of memory");
    }
    config.options.use_threads = 1;
    if (factor > 1) {
        config.options.use_scaling = 1;
        config.options.scaled_width = int(w);
        config.options.scaled_height = int(h);
    }
    config.output.colorspace = MODE_RGBA;
    // Marks the buffer as ours: WebPFreeDecBuffer() then leaves the memory alone, and out->pixels
    // stays its only owner.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = out->pixels.data();
    config.output.u.RGBA.stride = int(w * 4);
    config.output.u.RGBA.size = out->pixels.size();
    const VP8StatusCode status = WebPDecode(data, size, &config);
    WebPFreeDecBuffer(&config.output);
    if (status == VP8_STATUS_OUT_OF_MEMORY)
        return fail(out, OutOfMemory, "out of memory decoding a WebP picture");
    if (status == VP8_STATUS_UNSUPPORTED_FEATURE)
        return fail(out, Unsupported, "this WebP picture uses a feature that is not supported");
    if (status != VP8_STATUS_OK)
        return fail(out, Damaged, "the WebP picture does not decode");
    out->width = w;
    out->height = h;
    out->fullWidth = width;
    out->fullHeight = height;
    out->alpha = features.has_alpha;
    return Decoded;
}

int decodeJpegXl(const uint8_t *data, std::size_t size, const Request &request, Result *out)
{
    std::unique_ptr<JxlDecoder, decltype(&JxlDecoderDestroy)> decoder(JxlDecoderCreate(nullptr), JxlDecoderDestroy);
    std::unique_ptr<void, decltype(&JxlThreadParallelRunnerDestroy)> runner(
        JxlThreadParallelRunnerCreate(nullptr, JxlThreadParallelRunnerDefaultNumWorkerThreads()),
        JxlThreadParallelRunnerDestroy);
    if (!decoder || !runner)
        return fail(out, OutOfMemory, "out of memory");
    if (JxlDecoderSetParallelRunner(decoder.get(), JxlThreadParallelRunner, runner.get()) != JXL_DEC_SUCCESS
        || JxlDecoderSubscribeEvents(decoder.get(), JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS
        || JxlDecoderSetInput(decoder.get(), data, size) != JXL_DEC_SUCCESS)
        return fail(out, Unsupported, "the JPEG XL decoder cannot be set up");
    // Tells the decoder that no more bytes will come, so a file cut short ends the loop below
    // through its last branch instead of waiting for input.
    JxlDecoderCloseInput(decoder.get());
    // Orientation is applied by the decoder (its default), so the picture comes upright.
    const JxlPixelFormat format{4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    JxlBasicInfo info{};
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
    // The decoder stops at each point where it needs us: first the basic info, which gives the
    // size, then the request for an output buffer, then the finished frame. Any other status ends
    // the attempt.
    for (;;) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(decoder.get());
        if (status == JXL_DEC_BASIC_INFO) {
            if (JxlDecoderGetBasicInfo(decoder.get(), &info) != JXL_DEC_SUCCESS)
                return fail(out, Damaged, "the JPEG XL file is damaged");
            if (!fitsLimit(info.xsize, info.ysize, request.pixelLimit))
                return fail(out, TooLarge, "the JPEG XL picture exceeds the memory limit");
            // Orientations from JXL_ORIENT_TRANSPOSE up swap the sides, so a stored 4000 x 3000
            // picture comes out as 3000 x 4000. The limit check above can use the stored sides
            // because it treats both alike.
            const bool transposed = info.orientation >= JXL_ORIENT_TRANSPOSE;
            width = transposed ? info.ysize : info.xsize;
            height = transposed ? info.xsize : info.ysize;
        } else if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
            std::size_t bytes = 0;
            // A width of 0 means no basic info has arrived yet. The exact byte count confirms that
            // the decoder's idea of the upright size agrees with ours, which the packed rows given
            // to emit() rely on.
            if (width == 0 || JxlDecoderImageOutBufferSize(decoder.get(), &format, &bytes) != JXL_DEC_SUCCESS
                || bytes != std::size_t(width) * height * 4)
                return fail(out, Damaged, "the JPEG XL file is damaged");
            try {
                pixels.assign(bytes, 0);
            } catch (const std::bad_alloc &) {
                return fail(out, OutOfMemory, "out of memory");
            }
            // The decoder keeps this pointer and fills the buffer during later
            // JxlDecoderProcessInput() calls, so pixels must not be reallocated before the full
            // image is reported.
            if (JxlDecoderSetImageOutBuffer(decoder.get(), &format, pixels.data(), bytes) != JXL_DEC_SUCCESS)
                return fail(out, Damaged, "the JPEG XL file is damaged");
        } else if (status == JXL_DEC_FULL_IMAGE) {
            break; // the first frame is the picture
        } else {
            // An error, more input wanted (a file cut short) or the end before any frame.
            return fail(out, Damaged, "the JPEG XL picture does not decode");
        }
    }
    if (pixels.empty())
        return fail(out, Damaged, "the JPEG XL picture does not decode");
    out->fullWidth = width;
    out->fullHeight = height;
    out->alpha = info.alpha_bits > 0;
    const uint32_t factor = halvingFor(width, height, request.maxSide);
    // Without a reduction the buffer already has the layout Result wants, so it is moved, which
    // spares a second full-size allocation.
    if (factor == 1) {
        out->pixels = std::move(pixels);
        out->width = width;
        out->height = height;
        return Decoded;
    }
    if (!emit(pixels.data(), std::size_t(width) * 4, width, height, 4, factor, out))
        return fail(out, OutOfMemory, "out of memory");
    return Decoded;
}

} // namespace

int decode(const uint8_t *data, std::size_t size, const Request &request, Result *out)
{
    *out = Result{};
    // Kept in the result even when decoding fails. AVIF is reported as Heif, since both go through
    // the same decoder.
    out->format = sniff(data, size);
    try {
        switch (out->format) {
        case Format::Heif: return decodeHeif(data, size, request, out);
        case Format::WebP: return decodeWebP(data, size, request, out);
        case Format::JpegXl: return decodeJpegXl(data, size, request, out);
        case Format::Unknown: break;
        }
    } catch (const std::bad_alloc &) {
        // Catches allocations that the decoders do not guard themselves, such as the row of sums
        // in emit(), so running out of memory there becomes a status and does not end the process.
        return fail(out, OutOfMemory, "out of memory");
    }
    return fail(out, Damaged, "not a HEIF, AVIF, WebP or JPEG XL picture");
}

} // namespace PictureDecode
