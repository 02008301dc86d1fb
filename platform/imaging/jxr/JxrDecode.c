/*
 * vimorella-jxr-decode <file>
 *
 * Decodes one JPEG XR picture and writes it to stdout as
 *   "VJXR" | width (u32 LE) | height (u32 LE) | alpha (u32 LE, 0 or 1)
 *   | width * height RGBA bytes (alpha 255 throughout when the flag is 0).
 * libjxr is unmaintained and not safe on hostile files, so it runs only here,
 * in a process of its own with memory and CPU limits set before the file is
 * opened; whoever starts us treats a crash, a non-zero exit or silence as a
 * failed load.
 *
 * Exit codes: 0 decoded, 2 usage, 3 rejected by libjxr, 4 unsupported pixel
 * format, 5 too large, 6 out of memory, 7 write failed.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>
#define JXR_HAVE_RLIMIT 1
#endif

#include <JXRGlue.h>

#include "platform/imaging/PictureLimits.h"

/* The parent refuses anything larger anyway, this only stops us decoding it. */
#define JXR_PIXEL_LIMIT_BYTES (PICTURE_ALLOCATION_LIMIT_MIB * 1024ull * 1024)
#define JXR_ADDRESS_LIMIT_BYTES JXR_HELPER_ADDRESS_LIMIT_BYTES
#define JXR_CPU_LIMIT_SECONDS JXR_HELPER_CPU_LIMIT_SECONDS

static void setLimits(void)
{
#ifdef JXR_HAVE_RLIMIT
    struct rlimit as = { JXR_ADDRESS_LIMIT_BYTES, JXR_ADDRESS_LIMIT_BYTES };
    struct rlimit cpu = { JXR_CPU_LIMIT_SECONDS, JXR_CPU_LIMIT_SECONDS + 1 };
    struct rlimit core = { 0, 0 };
    setrlimit(RLIMIT_AS, &as);
    setrlimit(RLIMIT_CPU, &cpu);
    setrlimit(RLIMIT_CORE, &core);
#endif
}

static uint32_t getU32(const unsigned char *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

/* libjxr decodes a cut-off file without complaint, filling the rest with
 * whatever it finds. The container's first directory says where the coded
 * picture (tags BCC0/BCC1) ends and where its alpha plane (BCC2) starts. The
 * alpha plane's byte count (BCC3) is not used: libjxr's own encoder writes
 * the file's size there. */
static int wholeFile(const char *path)
{
    unsigned char head[8], entry[12], countBytes[2];
    unsigned long long offset = 0, bytes = 0, alphaOffset = 0;
    unsigned count, i;
    long size;
    int ok = 0;
    FILE *file = fopen(path, "rb");
    if (!file)
        return 0;
    if (fseek(file, 0, SEEK_END) != 0 || (size = ftell(file)) < 0 || fseek(file, 0, SEEK_SET) != 0
        || fread(head, 1, 8, file) != 8 || head[0] != 'I' || head[1] != 'I' || head[2] != 0xBC
        || fseek(file, (long)getU32(head + 4), SEEK_SET) != 0 || fread(countBytes, 1, 2, file) != 2)
        goto done;
    count = countBytes[0] | (countBytes[1] << 8);
    for (i = 0; i < count; ++i) {
        unsigned tag;
        if (fread(entry, 1, 12, file) != 12)
            goto done;
        tag = entry[0] | (entry[1] << 8);
        if (tag == 0xBCC0) offset = getU32(entry + 8);
        else if (tag == 0xBCC1) bytes = getU32(entry + 8);
        else if (tag == 0xBCC2) alphaOffset = getU32(entry + 8);
    }
    ok = offset > 0 && bytes > 0 && offset + bytes <= (unsigned long long)size
         && alphaOffset < (unsigned long long)size;
done:
    fclose(file);
    return ok;
}

static void putU32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v & 0xff);
    p[1] = (unsigned char)((v >> 8) & 0xff);
    p[2] = (unsigned char)((v >> 16) & 0xff);
    p[3] = (unsigned char)((v >> 24) & 0xff);
}

/* The 8-bit layouts we turn into RGBA; anything else (high bit depth, float,
 * CMYK, 1-bit) is refused rather than guessed at. */
enum Layout { L_NONE, L_RGB24, L_BGR24, L_BGR32, L_RGBA32, L_BGRA32, L_GRAY8 };

static enum Layout layoutOf(const PKPixelFormatGUID *g)
{
    if (IsEqualGUID(g, &GUID_PKPixelFormat24bppRGB)) return L_RGB24;
    if (IsEqualGUID(g, &GUID_PKPixelFormat24bppBGR)) return L_BGR24;
    if (IsEqualGUID(g, &GUID_PKPixelFormat32bppBGR)) return L_BGR32;
    if (IsEqualGUID(g, &GUID_PKPixelFormat32bppRGBA)) return L_RGBA32;
    if (IsEqualGUID(g, &GUID_PKPixelFormat32bppBGRA)) return L_BGRA32;
    if (IsEqualGUID(g, &GUID_PKPixelFormat8bppGray)) return L_GRAY8;
    return L_NONE;
}

static void toRgba(enum Layout layout, const unsigned char *src, unsigned char *dst, size_t width)
{
    size_t x;
    for (x = 0; x < width; ++x, dst += 4) {
        switch (layout) {
        case L_RGB24: dst[0] = src[3 * x]; dst[1] = src[3 * x + 1]; dst[2] = src[3 * x + 2]; dst[3] = 255; break;
        case L_BGR24: dst[0] = src[3 * x + 2]; dst[1] = src[3 * x + 1]; dst[2] = src[3 * x]; dst[3] = 255; break;
        case L_BGR32: dst[0] = src[4 * x + 2]; dst[1] = src[4 * x + 1]; dst[2] = src[4 * x]; dst[3] = 255; break;
        case L_RGBA32: memcpy(dst, src + 4 * x, 4); break;
        case L_BGRA32: dst[0] = src[4 * x + 2]; dst[1] = src[4 * x + 1]; dst[2] = src[4 * x]; dst[3] = src[4 * x + 3]; break;
        case L_GRAY8: dst[0] = dst[1] = dst[2] = src[x]; dst[3] = 255; break;
        default: break;
        }
    }
}

int main(int argc, char *argv[])
{
    PKFactory *streams = NULL;
    PKCodecFactory *factory = NULL;
    struct WMPStream *stream = NULL;
    PKImageDecode *decoder = NULL;
    PKFormatConverter *converter = NULL;
    PKPixelInfo info;
    PKPixelFormatGUID format;
    PKRect rect;
    I32 width = 0, height = 0;
    enum Layout layout;
    size_t stride, y;
    unsigned char *pixels = NULL, *row = NULL;
    unsigned char header[16];
    int status = 3;

    setLimits();
    if (argc != 2) {
        fprintf(stderr, "usage: %s <file>\n", argv[0]);
        return 2;
    }

    /* The JPEG XR decoder is asked for by name: libjxr's own factory picks a
     * decoder by extension and does not know .wmp. */
    if (PKCreateFactory(&streams, PK_SDK_VERSION) != WMP_errSuccess
        || PKCreateCodecFactory(&factory, WMP_SDK_VERSION) != WMP_errSuccess
        || streams->CreateStreamFromFilename(&stream, argv[1], "rb") != WMP_errSuccess) {
        fprintf(stderr, "cannot open the file\n");
        goto done;
    }
    if (factory->CreateCodec(&IID_PKImageWmpDecode, (void **)&decoder) != WMP_errSuccess) {
        fprintf(stderr, "no decoder\n");
        goto done;
    }
    if (decoder->Initialize(decoder, stream) != WMP_errSuccess) {
        fprintf(stderr, "not a readable JPEG XR file\n");
        goto done;
    }
    decoder->fStreamOwner = !0;
    stream = NULL;
    if (decoder->GetSize(decoder, &width, &height) != WMP_errSuccess) {
        fprintf(stderr, "not a readable JPEG XR file\n");
        goto done;
    }
    if (!wholeFile(argv[1])) {
        fprintf(stderr, "truncated file\n");
        goto done;
    }
    if (width <= 0 || height <= 0
        || (unsigned long long)width * (unsigned long long)height * 4ull > JXR_PIXEL_LIMIT_BYTES) {
        fprintf(stderr, "picture size %dx%d out of bounds\n", (int)width, (int)height);
        status = 5;
        goto done;
    }

    /* Decode in the file's own pixel layout: libjxr's converter only knows a
     * few pairs, and doing the last step to RGBA here is simpler and safer. */
    format = decoder->guidPixFormat;
    layout = layoutOf(&format);
    if (layout == L_NONE) {
        fprintf(stderr, "unsupported pixel format\n");
        status = 4;
        goto done;
    }
    info.pGUIDPixFmt = &format;
    if (PixelFormatLookup(&info, LOOKUP_FORWARD) != WMP_errSuccess) {
        status = 4;
        goto done;
    }
    decoder->WMP.wmiI.cfColorFormat = info.cfColorFormat;
    decoder->WMP.wmiI.bdBitDepth = info.bdBitDepth;
    decoder->WMP.wmiI.cBitsPerUnit = info.cbitUnit;
    decoder->WMP.wmiSCP.uAlphaMode = (info.grBit & PK_pixfmtHasAlpha) ? 2 : 0;
    decoder->WMP.wmiI.cThumbnailWidth = decoder->WMP.wmiI.cWidth;
    decoder->WMP.wmiI.cThumbnailHeight = decoder->WMP.wmiI.cHeight;
    decoder->WMP.wmiI.bSkipFlexbits = FALSE;
    decoder->WMP.wmiI.cROILeftX = 0;
    decoder->WMP.wmiI.cROITopY = 0;
    decoder->WMP.wmiI.cROIWidth = (size_t)width;
    decoder->WMP.wmiI.cROIHeight = (size_t)height;
    decoder->WMP.wmiI.oOrientation = O_NONE;

    if (factory->CreateFormatConverter(&converter) != WMP_errSuccess
        || converter->Initialize(converter, decoder, NULL, format) != WMP_errSuccess) {
        fprintf(stderr, "no converter\n");
        status = 4;
        goto done;
    }

    /* libjxr writes whole macroblock rows; round the buffer up so a file that
     * lies about its layout cannot make it write past the end. */
    stride = (((size_t)width + 15) & ~(size_t)15) * 4;
    pixels = (unsigned char *)calloc(((size_t)height + 16), stride);
    row = (unsigned char *)malloc((size_t)width * 4);
    if (!pixels || !row) {
        fprintf(stderr, "out of memory\n");
        status = 6;
        goto done;
    }
    rect.X = 0;
    rect.Y = 0;
    rect.Width = width;
    rect.Height = height;
    if (converter->Copy(converter, &rect, pixels, (U32)stride) != WMP_errSuccess) {
        fprintf(stderr, "decoding failed\n");
        goto done;
    }

    memcpy(header, "VJXR", 4);
    putU32(header + 4, (uint32_t)width);
    putU32(header + 8, (uint32_t)height);
    putU32(header + 12, (layout == L_RGBA32 || layout == L_BGRA32) ? 1u : 0u);
    status = 7;
    if (fwrite(header, 1, sizeof header, stdout) != sizeof header)
        goto done;
    for (y = 0; y < (size_t)height; ++y) {
        toRgba(layout, pixels + y * stride, row, (size_t)width);
        if (fwrite(row, 1, (size_t)width * 4, stdout) != (size_t)width * 4)
            goto done;
    }
    if (fflush(stdout) != 0)
        goto done;
    status = 0;

done:
    free(row);
    free(pixels);
    if (converter)
        converter->Release(&converter);
    if (decoder)
        decoder->Release(&decoder);
    if (stream)
        stream->Close(&stream);
    if (factory)
        factory->Release(&factory);
    if (streams)
        streams->Release(&streams);
    return status;
}
