#pragma once

#include "Imaging.h"
#include "Scaling.h"

#include <QImage>
#include <QString>

namespace Imaging::Detail {

enum class PlainPng { Done, Failed, Other };

// The common PNG of photographs (8-bit RGB or RGBA, not interlaced) decoded a row at a
// time as its bytes arrive, with a faster inflater than the general decoder's, reducing
// on the way as decodePng() does and giving the same picture. Failed: over the pixel
// limit or out of memory. Other: a PNG of another kind, or one that is damaged or
// unusual in any way; the general decoder reads it again and gives its verdict.
PlainPng decodePlainPng(const ArrivingBytes &source, QImage *out, const Target &target, QString *error,
                        qint64 *fullPixels);

} // namespace Imaging::Detail
