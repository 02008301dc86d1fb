// Pictures from phones and the web, as the picture helper decodes them: the first byte
// picks the side asked for (whole, or halved to fit 1 to 255 times 16 pixels), the
// rest is the file. The decoders are libraries we do not own; what is ours (the
// sniffing, the size checks, the halving and the copies) must not overread, and what
// it hands back must match the size it states.

#include "platform/imaging/helper/PictureDecode.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    PictureDecode::Request request;
    request.maxSide = uint32_t(data[0]) * 16;
    // Small, so a fuzzed header cannot make a run allocate gigabytes.
    request.pixelLimit = uint64_t(4096) * 4096;
    PictureDecode::Result result;
    if (PictureDecode::decode(data + 1, size - 1, request, &result) == PictureDecode::Decoded) {
        if (result.pixels.size() != std::size_t(result.width) * result.height * 4 || result.width == 0
            || result.width > result.fullWidth || result.height > result.fullHeight
            || (request.maxSide > 0 && (result.width > request.maxSide || result.height > request.maxSide)))
            std::abort();
    }
    return 0;
}
