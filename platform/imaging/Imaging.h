#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

// Picture loading for textures and PNG encoding for peers.
//
// Every loader is bounded: a picture whose declared size needs more than
// allocationLimitMiB() of memory is refused before anything is allocated, so a
// small file declaring 100000 x 100000 pixels (a picture bomb) fails quickly.
// None of these functions throws; failures are reported by the return value
// and a readable message in *error. A loaded picture is always
// QImage::Format_RGBX8888, or Format_RGBA8888 when it has an alpha channel,
// so textures upload it without conversion.
namespace Imaging {

// Loads a picture file for a texture. False (and *error) on any failure:
// missing, unreadable, truncated, corrupt, unknown format, a declared size
// beyond the limits, a .wmp the helper rejects or that crashes or times out.
// EXIF orientation is applied; the result is scaled down (aspect kept) only
// when a side exceeds maxTextureSize.
// JPEG is decoded with TurboJPEG straight into QImage::Format_RGBX8888 (what
// textures upload without conversion); other formats go through QImageReader;
// .wmp (by extension or by content) is decoded by the vimorella-jxr-decode
// helper process next to the executable.
bool loadPictureFile(const QString &path, QImage *out, int maxTextureSize = 16384,
                     QString *error = nullptr);

// A picture received from a peer: sniffed by its first bytes and read only as
// GIF (47 49 46), BMP (42 4D), PNG (89 50 4E 47), TIFF (49 49 2A / 4D 4D 2A)
// or JPEG (FF D8 FF E0 / FF D8 FF E1); the same limits apply. Empty data is
// reported separately (*wasEmpty = true) and returns false.
bool loadPictureData(const QByteArray &data, QImage *out, int maxTextureSize = 16384,
                     QString *error = nullptr, bool *wasEmpty = nullptr);

// PNG for sending to peers, tuned for speed: libdeflate at its fastest level
// after the Up filter. On a 12-megapixel photograph it takes well under a
// quarter of the time of Qt's default PNG settings at about the same size.
// 8-bit RGB, or RGBA when the image has an alpha channel (unpremultiplied).
// Returns an empty array for a null image or when memory runs out.
QByteArray encodePng(const QImage &image);

// The memory bound for one decoded picture, in MiB (512): enough for a
// 16384 x 8192 RGBA picture, the largest texture we take, and far below what a
// desktop can spare.
qint64 allocationLimitMiB();

} // namespace Imaging
