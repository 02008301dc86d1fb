#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>

namespace Imaging::Detail {

// HEIF/HEIC, AVIF, WebP and JPEG XL, told by their first bytes.
bool isPhoneFormat(const QByteArray &head);

// The format's name for a picture's original ("heif", "webp", "jxl"); empty for others.
QByteArray phoneFormatName(const QByteArray &head);

// Decodes one of those in a vimorella-picture-decode helper process, which runs with
// memory and CPU limits: a crash, a runaway or damaged picture costs that picture only.
// A helper serves picture after picture (its heap and decoders stay warm); one is kept
// ready for each thread that decoded lately, and a broken one is replaced by a fresh one.
// maxSide > 0 halves the picture in the helper until neither side exceeds it (WebP
// scales while it decodes). The picture comes upright: HEIF's irot/imir and JPEG XL's
// orientation by the decoders, a WebP's EXIF orientation here. *fullSize is the whole
// picture's size. A declared size above pixelLimit is refused before anything is
// decoded or allocated.
bool decodeWithPictureHelper(const QByteArray &bytes, int maxSide, qint64 pixelLimit, QImage *out,
                             QSize *fullSize, QString *error);

// Replaces the helper (program and arguments), so tests can stand in one that crashes,
// hangs or lies. An empty program restores the real one. Helpers kept ready are let go.
void setPictureHelper(const QString &program, const QStringList &arguments = {}, int timeoutMs = -1);

// The EXIF orientation (1 to 8) a WebP file carries in its EXIF chunk; 1 when none.
int webpExifOrientation(const QByteArray &bytes);

} // namespace Imaging::Detail
