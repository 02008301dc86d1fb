#include "ImageBuffer.h"

#include <QMutex>
#include <QTransform>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#endif

namespace Imaging::Detail {

namespace {

#ifdef Q_OS_LINUX
constexpr std::size_t kHugePage = std::size_t(2) << 20;
// Below this the fault cost does not matter and a mapping would waste memory.
constexpr qsizetype kMappedMinimum = qsizetype(8) << 20;

struct Mapping
{
    void *base;
    std::size_t length;
};

// 2 MiB-aligned anonymous memory with a transparent huge page hint.
uchar *mapAligned(std::size_t bytes, Mapping *mapping)
{
    const std::size_t length = bytes + kHugePage;
    void *base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        return nullptr;
    auto *aligned =
        reinterpret_cast<uchar *>((reinterpret_cast<quintptr>(base) + kHugePage - 1) & ~quintptr(kHugePage - 1));
    madvise(aligned, bytes, MADV_HUGEPAGE); // a hint; fine if refused
    *mapping = {base, length};
    return aligned;
}

// Picture buffers given back, kept for the next picture: one picture replaces another of
// the same size all through a slide show, and fresh memory costs a page fault per page
// (a tenth of a decode) where recycled memory costs nothing.
constexpr int kRecycledMappings = 1;
QMutex recycledMutex;
std::vector<Mapping> recycled;

uchar *alignedIn(const Mapping &mapping)
{
    return reinterpret_cast<uchar *>((reinterpret_cast<quintptr>(mapping.base) + kHugePage - 1)
                                     & ~quintptr(kHugePage - 1));
}

// A recycled mapping that holds `bytes` without wasting more than a quarter of it.
uchar *takeRecycled(std::size_t bytes, Mapping *mapping)
{
    QMutexLocker lock(&recycledMutex);
    const std::size_t length = bytes + kHugePage;
    for (auto it = recycled.begin(); it != recycled.end(); ++it) {
        if (it->length >= length && it->length - length <= length / 4) {
            *mapping = *it;
            recycled.erase(it);
            return alignedIn(*mapping);
        }
    }
    return nullptr;
}

void unmap(void *info)
{
    auto *mapping = static_cast<Mapping *>(info);
    {
        QMutexLocker lock(&recycledMutex);
        if (recycled.size() < std::size_t(kRecycledMappings)) {
            recycled.push_back(*mapping);
            delete mapping;
            return;
        }
    }
    munmap(mapping->base, mapping->length);
    delete mapping;
}
#endif

} // namespace

void LargeBufferDeleter::operator()(uchar *data) const
{
#ifdef Q_OS_LINUX
    if (base) {
        munmap(base, length);
        return;
    }
#endif
    delete[] data;
}

LargeBuffer allocateLarge(std::size_t bytes)
{
#ifdef Q_OS_LINUX
    if (bytes >= std::size_t(kMappedMinimum)) {
        Mapping mapping{};
        uchar *data = mapAligned(bytes, &mapping);
        return LargeBuffer(data, LargeBufferDeleter{data ? mapping.base : nullptr, mapping.length});
    }
#endif
    return LargeBuffer(new (std::nothrow) uchar[bytes ? bytes : 1]);
}

void adviseHugePages(void *data, std::size_t bytes)
{
#ifdef Q_OS_LINUX
    if (bytes < std::size_t(kMappedMinimum))
        return;
    const quintptr start = (reinterpret_cast<quintptr>(data) + kHugePage - 1) & ~quintptr(kHugePage - 1);
    const quintptr end = (reinterpret_cast<quintptr>(data) + bytes) & ~quintptr(kHugePage - 1);
    if (end > start)
        madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE); // a hint; fine if refused
#else
    Q_UNUSED(data);
    Q_UNUSED(bytes);
#endif
}

QImage allocateImage(int width, int height, QImage::Format format)
{
#ifdef Q_OS_LINUX
    const int depth = QImage::toPixelFormat(format).bitsPerPixel();
    if (width > 0 && height > 0 && depth == 32) {
        const qsizetype bytesPerLine = qsizetype(width) * 4;
        const qsizetype bytes = bytesPerLine * height;
        if (bytes >= kMappedMinimum && bytes / height == bytesPerLine) {
            Mapping mapping{};
            uchar *data = takeRecycled(std::size_t(bytes), &mapping);
            if (!data)
                data = mapAligned(std::size_t(bytes), &mapping);
            if (!data)
                return {};
            auto *owned = new Mapping(mapping);
            QImage image(data, width, height, bytesPerLine, format, unmap, owned);
            if (image.isNull())
                unmap(owned);
            return image;
        }
    }
#endif
    return QImage(width, height, format);
}

QImage orientedImage(const QImage &image, int orientation)
{
    if (orientation < 2 || orientation > 8 || image.isNull())
        return image;
    if (image.depth() != 32) {
        switch (orientation) {
        case 2: return image.mirrored(true, false);
        case 3: return image.mirrored(true, true);
        case 4: return image.mirrored(false, true);
        case 5: return image.mirrored(false, true).transformed(QTransform().rotate(90));
        case 6: return image.transformed(QTransform().rotate(90));
        case 7: return image.mirrored(true, false).transformed(QTransform().rotate(90));
        default: return image.transformed(QTransform().rotate(270));
        }
    }

    const int w = image.width(), h = image.height();
    const bool swapped = orientation >= 5;
    QImage out = allocateImage(swapped ? h : w, swapped ? w : h, image.format());
    if (out.isNull())
        return out;

    // Destination (x, y) reads source (ox + ax * x + bx * y, oy + ay * x + by * y).
    int ox = 0, oy = 0, ax = 1, bx = 0, ay = 0, by = 1;
    switch (orientation) {
    case 2: ox = w - 1; ax = -1; break;                                  // mirror
    case 3: ox = w - 1; oy = h - 1; ax = -1; by = -1; break;             // 180
    case 4: oy = h - 1; by = -1; break;                                  // flip
    case 5: ax = 0; bx = 1; ay = 1; by = 0; break;                       // transpose
    case 6: oy = h - 1; ax = 0; bx = 1; ay = -1; by = 0; break;          // 90 clockwise
    case 7: ox = w - 1; oy = h - 1; ax = 0; bx = -1; ay = -1; by = 0; break; // transverse
    case 8: ox = w - 1; ax = 0; bx = -1; ay = 1; by = 0; break;          // 90 anticlockwise
    }

    const auto *src = reinterpret_cast<const quint32 *>(image.constBits());
    const qsizetype srcStride = image.bytesPerLine() / 4;
    const qsizetype stepX = ax + ay * srcStride; // source step per destination x
    const int outW = out.width(), outH = out.height();
    // Tiles keep both the rows read and the rows written in cache when the
    // transform walks the source by columns.
    constexpr int kTile = 64;
    for (int ty = 0; ty < outH; ty += kTile) {
        const int yEnd = std::min(ty + kTile, outH);
        for (int tx = 0; tx < outW; tx += kTile) {
            const int xEnd = std::min(tx + kTile, outW);
            for (int y = ty; y < yEnd; ++y) {
                auto *dst = reinterpret_cast<quint32 *>(out.scanLine(y));
                const quint32 *s = src + (oy + qsizetype(ay) * tx + qsizetype(by) * y) * srcStride
                                 + (ox + qsizetype(ax) * tx + qsizetype(bx) * y);
                for (int x = tx; x < xEnd; ++x, s += stepX)
                    dst[x] = *s;
            }
        }
    }
    return out;
}

} // namespace Imaging::Detail
