#pragma once
// What a picture of the phone and web formats begins with, for the helper that decodes
// them and for the program that decides what to hand it. Plain C++, no library.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace PictureDecode {

enum class Format : uint32_t { Unknown = 0, Heif = 1, WebP = 2, JpegXl = 3 };

namespace Signature {

inline bool has(const uint8_t *data, std::size_t size, std::size_t at, const char *text, std::size_t length)
{
    return size >= at + length && std::memcmp(data + at, text, length) == 0;
}

inline bool isHeifBrand(const uint8_t *brand)
{
    static const char *const brands[] = {"heic", "heix", "hevc", "hevx", "heim", "heis",
                                         "mif1", "msf1", "avif", "avis", "heif"};
    for (const char *b : brands)
        if (std::memcmp(brand, b, 4) == 0)
            return true;
    return false;
}

} // namespace Signature

// Told by the first bytes: an ISO-BMFF 'ftyp' box naming a HEIF or AVIF brand (major or
// compatible), a RIFF....WEBP header, or a JPEG XL codestream or container signature.
inline Format sniff(const uint8_t *data, std::size_t size)
{
    using namespace Signature;
    if (has(data, size, 4, "ftyp", 4) && size >= 12) {
        if (isHeifBrand(data + 8))
            return Format::Heif;
        // Compatible brands follow the minor version, up to the end of the box.
        const uint32_t box = (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3];
        const std::size_t end = size < box ? size : box;
        for (std::size_t at = 16; at + 4 <= end && at < 4096; at += 4)
            if (isHeifBrand(data + at))
                return Format::Heif;
        return Format::Unknown;
    }
    if (has(data, size, 0, "RIFF", 4) && has(data, size, 8, "WEBP", 4))
        return Format::WebP;
    if (has(data, size, 0, "\xFF\x0A", 2) || has(data, size, 0, "\0\0\0\x0CJXL \r\n\x87\n", 12))
        return Format::JpegXl;
    return Format::Unknown;
}

} // namespace PictureDecode
