// The faster reader of the common PNG against libspng on arbitrary bytes: whatever it
// reads itself must be a PNG the general decoder reads to the same picture.

#include "platform/imaging/PngDecoder.h"
#include "platform/imaging/PngRows.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace Imaging::Detail;
    Target target;
    target.halve = true;
    target.pixelLimit = 1 << 20; // keeps each run small
    for (int maxSide : {0, 16}) {
        target.maxSide = maxSide;
        QImage fast, general;
        qint64 fastPixels = 0, generalPixels = 0;
        if (decodePlainPng(WholeBytes(data, size), &fast, target, nullptr, &fastPixels) != PlainPng::Done)
            continue;
        if (!decodePngGeneral(data, size, &general, target, nullptr, &generalPixels) || fast != general
            || fastPixels != generalPixels)
            std::abort();
    }
    return 0;
}
