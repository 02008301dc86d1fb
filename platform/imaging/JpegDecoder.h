#pragma once

#include "Scaling.h"

#include <QImage>
#include <QString>

#include <cstddef>

namespace Imaging::Detail {

// The bound every decoder checks a declared size against before allocating.
qint64 allocationLimitBytes();
bool fitsAllocationLimit(qint64 width, qint64 height);

// Decodes JPEG bytes with TurboJPEG into Format_RGBX8888, applies the EXIF
// orientation and scales down to the target (decoding at 1/2, 1/4 or 1/8
// inside the decoder where that is still large enough). Any libjpeg warning (a
// truncated or damaged stream) fails the decode rather than showing a grey
// remainder. CMYK and YCCK pictures, which TurboJPEG cannot turn into RGB,
// fail with *needsOtherDecoder set.
// *fullPixels receives the pixel count of the whole picture.
bool decodeJpeg(const uchar *data, std::size_t size, QImage *out, const Target &target,
                QString *error, bool *needsOtherDecoder = nullptr, qint64 *fullPixels = nullptr);

// The EXIF orientation (1 to 8) from a JPEG's APP1 segment; 1 when absent or
// unreadable.
int exifOrientation(const uchar *data, std::size_t size);

// The orientation tag (0x0112) of IFD0 in a TIFF-structured EXIF block; 1
// when absent or unreadable.
int exifTiffOrientation(const uchar *tiff, std::size_t size);

// Turns a picture stored with EXIF orientation 1 to 8 upright.
QImage applyExifOrientation(const QImage &image, int orientation);

} // namespace Imaging::Detail
