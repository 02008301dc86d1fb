// vimorella-picture-decode [--max-side N] [--pixel-limit N] < picture > pixels
//
// Decodes one HEIF/HEIC, AVIF, WebP or JPEG XL picture from standard input and writes
//   "VPIC" | width | height | alpha (0 or 1) | full width | full height | format
//   (each u32 LE) | width * height RGBA bytes
// to standard output. These decoders are large and meet pictures from strangers'
// phones, so they run only here, in a process of its own with memory and CPU limits
// set before the first byte is read: a crash or a runaway decode costs one picture.
// Exit codes are PictureDecode::Status.

#include "PictureDecode.h"

#include "platform/imaging/PictureLimits.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>
#include <unistd.h>
#define PICTURE_HELPER_HAVE_RLIMIT 1
#endif

namespace {

void setLimits()
{
#ifdef PICTURE_HELPER_HAVE_RLIMIT
    const rlimit as{PICTURE_HELPER_ADDRESS_LIMIT_BYTES, PICTURE_HELPER_ADDRESS_LIMIT_BYTES};
    const rlimit cpu{PICTURE_HELPER_CPU_LIMIT_SECONDS, PICTURE_HELPER_CPU_LIMIT_SECONDS + 1};
    const rlimit core{0, 0};
    setrlimit(RLIMIT_AS, &as);
    setrlimit(RLIMIT_CPU, &cpu);
    setrlimit(RLIMIT_CORE, &core);
#endif
}

void putU32(unsigned char *to, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        to[i] = static_cast<unsigned char>(value >> (8 * i));
}

bool writeAll(const void *data, std::size_t size)
{
    return std::fwrite(data, 1, size, stdout) == size;
}

bool readInput(std::vector<uint8_t> *input)
{
    // A compressed picture larger than the decoded bound cannot be an honest one.
    const std::size_t limit = std::size_t(PICTURE_ALLOCATION_LIMIT_MIB) << 20;
    std::vector<uint8_t> &bytes = *input;
    std::size_t used = 0;
    bytes.resize(1 << 20);
    for (;;) {
        if (used == bytes.size()) {
            if (bytes.size() >= limit)
                return false;
            bytes.resize(std::min(limit, bytes.size() * 2));
        }
        const std::size_t got = std::fread(bytes.data() + used, 1, bytes.size() - used, stdin);
        used += got;
        if (got == 0)
            break;
    }
    bytes.resize(used);
    return !std::ferror(stdin);
}

} // namespace

int main(int argc, char **argv)
{
    setLimits();
    PictureDecode::Request request;
    for (int i = 1; i < argc; ++i) {
        const bool more = i + 1 < argc;
        if (more && std::strcmp(argv[i], "--max-side") == 0)
            request.maxSide = uint32_t(std::strtoul(argv[++i], nullptr, 10));
        else if (more && std::strcmp(argv[i], "--pixel-limit") == 0)
            request.pixelLimit = std::strtoull(argv[++i], nullptr, 10);
        else
            return PictureDecode::Usage;
    }
    if (request.pixelLimit == 0 || request.pixelLimit > (uint64_t(PICTURE_ALLOCATION_LIMIT_MIB) << 20) / 4)
        request.pixelLimit = (uint64_t(PICTURE_ALLOCATION_LIMIT_MIB) << 20) / 4;

    std::vector<uint8_t> input;
    if (!readInput(&input))
        return PictureDecode::TooLarge;
    PictureDecode::Result result;
    const int status = PictureDecode::decode(input.data(), input.size(), request, &result);
    std::vector<uint8_t>().swap(input);
    if (status != PictureDecode::Decoded) {
        std::fprintf(stderr, "%s\n", result.error.c_str());
        return status;
    }
    unsigned char header[28];
    std::memcpy(header, "VPIC", 4);
    putU32(header + 4, result.width);
    putU32(header + 8, result.height);
    putU32(header + 12, result.alpha ? 1 : 0);
    putU32(header + 16, result.fullWidth);
    putU32(header + 20, result.fullHeight);
    putU32(header + 24, uint32_t(result.format));
    if (!writeAll(header, sizeof header) || !writeAll(result.pixels.data(), result.pixels.size())
        || std::fflush(stdout) != 0)
        return PictureDecode::WriteFailed;
    return PictureDecode::Decoded;
}
