// The EXIF walker of the JPEG decoder: markers ahead of the scan, then the TIFF block of an
// APP1 segment, on arbitrary bytes.

#include "platform/imaging/JpegDecoder.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int orientation = Imaging::Detail::exifOrientation(data, size);
    if (orientation < 1 || orientation > 8)
        std::abort();
    return 0;
}
