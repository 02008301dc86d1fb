#pragma once

#include "Imaging.h"
#include "Scaling.h"

#include <QImage>
#include <QString>

#include <cstddef>

namespace Imaging::Detail {

// Decodes PNG bytes with libspng a row at a time, reducing while it decodes,
// so a picture shown smaller than it is never exists whole in memory. The
// result is Format_RGBX8888, or Format_RGBA8888 when the picture has alpha
// (an alpha channel or a transparent colour), oriented by its eXIf chunk.
// A truncated or damaged stream fails rather than showing a remainder.
// *fullPixels receives the pixel count of the whole picture.
bool decodePng(const uchar *data, std::size_t size, QImage *out, const Target &target, QString *error,
               qint64 *fullPixels = nullptr);
// libspng alone, for every kind of PNG; decodePng() leaves it the kinds its faster
// reader of the common kind does not take.
bool decodePngGeneral(const uchar *data, std::size_t size, QImage *out, const Target &target, QString *error,
                      qint64 *fullPixels = nullptr);
// The same as decodePng(), reading the bytes as they arrive; fails when they stop short.
bool decodePng(const ArrivingBytes &source, QImage *out, const Target &target, QString *error,
               qint64 *fullPixels = nullptr);

} // namespace Imaging::Detail
