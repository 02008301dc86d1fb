#pragma once

#include <QImage>

#include <cstddef>
#include <memory>

namespace Imaging::Detail {

// A QImage whose pixels live in memory that is cheap to touch for the first
// time. A 12-megapixel picture is 48 MB; on Linux, first-touch page faults on
// that much fresh memory cost several times the JPEG decode itself, so large
// buffers are mapped 2 MiB-aligned and asked for transparent huge pages.
// Elsewhere, and for small pictures, this is a plain QImage.
// Null when the memory is not available.
QImage allocateImage(int width, int height, QImage::Format format);

// Scratch memory with the same cheap first touch as allocateImage().
struct LargeBufferDeleter
{
    void *base = nullptr;      // what was mapped; null when taken from the heap
    std::size_t length = 0;
    void operator()(uchar *data) const;
};
using LargeBuffer = std::unique_ptr<uchar[], LargeBufferDeleter>;
// Null when the memory is not available.
LargeBuffer allocateLarge(std::size_t bytes);

// Asks for transparent huge pages over the 2 MiB-aligned part of memory taken
// elsewhere (a large QByteArray's reserve), for the same cheap first touch.
void adviseHugePages(void *data, std::size_t bytes);

// Turns a 32-bit picture stored with EXIF orientation 2 to 8 upright, into a
// buffer from allocateImage(); 1 and unknown values return the picture as is.
// Other depths go through QImage's own transforms.
QImage orientedImage(const QImage &image, int orientation);

} // namespace Imaging::Detail
