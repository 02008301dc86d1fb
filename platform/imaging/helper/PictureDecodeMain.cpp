// vimorella-picture-decode: decodes HEIF/HEIC, AVIF, WebP and JPEG XL pictures, one
// request after another, on standard input and output:
//   request  "VREQ" | max side (u32) | pixel limit (u64) | length (u64) | the file's bytes
//   answer   "VPIC" | width | height | alpha (0 or 1) | full width | full height | format
//            (each u32) | width * height RGBA bytes
//   or       "VERR" | status (u32, PictureDecode::Status)
// all little-endian. These decoders are large and meet pictures from strangers' phones,
// so they run only here, in a process of its own with memory and CPU limits set before
// the first byte is read: a crash or a runaway decode costs one picture, and whoever
// started us starts another. The process stays for the next picture, so its heap and
// the decoders' set-up are warm; it leaves by itself once nobody has asked for a while.

#include "PictureDecode.h"

#include "platform/imaging/PictureLimits.h"

#include <cstdio>
#include <cstring>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>
#define PICTURE_HELPER_POSIX 1
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// Nobody has asked for this long: the memory goes back to the system.
constexpr int kIdleExitMs = 30000;

void setLimits()
{
#ifdef PICTURE_HELPER_POSIX
    const rlimit as{PICTURE_HELPER_ADDRESS_LIMIT_BYTES, PICTURE_HELPER_ADDRESS_LIMIT_BYTES};
    const rlimit core{0, 0};
    setrlimit(RLIMIT_AS, &as);
    setrlimit(RLIMIT_CORE, &core);
#endif
#ifdef __GLIBC__
    // A picture's buffers are kept in the heap for the next one instead of being mapped
    // afresh: touching new pages costs a large part of a decode.
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
#endif
}

// Processor time for the next picture only: the limit counts from what is used so far.
void limitNextPicture()
{
#ifdef PICTURE_HELPER_POSIX
    rusage used{};
    getrusage(RUSAGE_SELF, &used);
    const rlim_t spent = rlim_t(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + 1;
    const rlimit cpu{spent + PICTURE_HELPER_CPU_LIMIT_SECONDS, RLIM_INFINITY};
    setrlimit(RLIMIT_CPU, &cpu);
#endif
}

bool waitForRequest()
{
#ifdef PICTURE_HELPER_POSIX
    pollfd in{STDIN_FILENO, POLLIN, 0};
    return poll(&in, 1, kIdleExitMs) > 0;
#else
    return true;
#endif
}

bool readAll(void *to, std::size_t size)
{
    return std::fread(to, 1, size, stdin) == size;
}

bool writeAll(const void *data, std::size_t size)
{
    return std::fwrite(data, 1, size, stdout) == size;
}

void putU32(unsigned char *to, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        to[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t getLe(const unsigned char *from, int bytes)
{
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | from[i];
    return value;
}

bool answerError(int status)
{
    unsigned char answer[8];
    std::memcpy(answer, "VERR", 4);
    putU32(answer + 4, uint32_t(status));
    return writeAll(answer, sizeof answer) && std::fflush(stdout) == 0;
}

} // namespace

int main()
{
    setLimits();
    // Requests come one at a time and are read whole; nothing is read ahead of one.
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    // A compressed picture larger than the decoded bound cannot be an honest one.
    const uint64_t inputLimit = uint64_t(PICTURE_ALLOCATION_LIMIT_MIB) << 20;
    const uint64_t pixelBound = inputLimit / 4;
    std::vector<uint8_t> input;
    PictureDecode::Result result;
    while (waitForRequest()) {
        unsigned char head[24];
        if (!readAll(head, sizeof head))
            return 0; // the program has let us go
        if (std::memcmp(head, "VREQ", 4) != 0)
            return PictureDecode::Usage;
        PictureDecode::Request request;
        request.maxSide = uint32_t(getLe(head + 4, 4));
        request.pixelLimit = getLe(head + 8, 8);
        const uint64_t length = getLe(head + 16, 8);
        if (request.pixelLimit == 0 || request.pixelLimit > pixelBound)
            request.pixelLimit = pixelBound;
        if (length > inputLimit) {
            // Its bytes are not read, so nothing after them can be either.
            answerError(PictureDecode::TooLarge);
            return PictureDecode::TooLarge;
        }
        try {
            input.resize(std::size_t(length));
        } catch (...) {
            answerError(PictureDecode::OutOfMemory);
            return PictureDecode::OutOfMemory;
        }
        if (!readAll(input.data(), input.size()))
            return PictureDecode::Usage;

        limitNextPicture();
        const int status = PictureDecode::decode(input.data(), input.size(), request, &result);
        if (status != PictureDecode::Decoded) {
            if (!answerError(status))
                return PictureDecode::WriteFailed;
            continue;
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
    }
    return 0;
}
