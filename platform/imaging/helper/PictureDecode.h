#pragma once
// The decoders of the phone and web formats (HEIF/HEIC, AVIF, WebP, JPEG XL), apart
// from the process around them, so a fuzz target can feed them the same way the
// helper does. Plain C++: no Qt, nothing of the program.

#include "PictureSignature.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace PictureDecode {

struct Request
{
    // Largest side wanted: the picture is halved (2 x 2 averages) until neither
    // side exceeds it, WebP while it decodes. 0: the whole picture.
    uint32_t maxSide = 0;
    // Most pixels a declared size may have; refused before anything is decoded.
    uint64_t pixelLimit = 0;
};

struct Result
{
    uint32_t width = 0, height = 0;         // of `pixels`
    uint32_t fullWidth = 0, fullHeight = 0; // of the whole picture, upright
    bool alpha = false;                     // some pixel may be translucent
    Format format = Format::Unknown;
    std::vector<uint8_t> pixels;            // RGBA, straight alpha, rows packed
    std::string error;
};

// Exit codes of the helper, and what decode() returns.
enum Status : int {
    Decoded = 0,
    Usage = 2,
    Damaged = 3,      // not a picture of a known format, or the decoder refused it
    Unsupported = 4,  // a known format with a feature this build cannot decode
    TooLarge = 5,     // the declared size is beyond the pixel limit
    OutOfMemory = 6,
    WriteFailed = 7,
};

// Decodes one picture, upright (HEIF's irot/imir and JPEG XL's orientation applied;
// a WebP's EXIF orientation is left to the caller, which has the bytes).
int decode(const uint8_t *data, std::size_t size, const Request &request, Result *out);

} // namespace PictureDecode
