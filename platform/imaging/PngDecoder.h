#pragma once

#include "Imaging.h"
#include "Scaling.h"

#include <QImage>
#include <QString>

#include <cstddef>

namespace Imaging::Detail {

// Bytes that have all come already.
class WholeBytes : public ArrivingBytes
{
public:
    explicit WholeBytes(const QByteArray &bytes) : m_bytes(bytes) {}
    // Not copied: the caller keeps them while this is in use.
    WholeBytes(const void *data, std::size_t size)
        : m_bytes(QByteArray::fromRawData(static_cast<const char *>(data), qsizetype(size)))
    {
    }
    qint64 size() const override { return m_bytes.size(); }
    qint64 waitFor(qint64) const override { return m_bytes.size(); }
    const char *data() const override { return m_bytes.constData(); }
    QByteArray bytes() const override { return m_bytes; }

private:
    const QByteArray m_bytes;
};

// Decodes PNG bytes a row at a time as they arrive, reducing while it decodes,
// so a picture shown smaller than it is never exists whole in memory. The
// result is Format_RGBX8888, or Format_RGBA8888 when the picture has alpha
// (an alpha channel or a transparent colour), oriented by its eXIf chunk.
// A truncated or damaged stream, or one that stops short, fails rather than
// showing a remainder. *fullPixels receives the pixel count of the whole picture.
bool decodePng(const ArrivingBytes &source, QImage *out, const Target &target, QString *error,
               qint64 *fullPixels = nullptr);
// libspng alone, for every kind of PNG; decodePng() leaves it the kinds its faster
// reader of the common kind does not take.
bool decodePngGeneral(const uchar *data, std::size_t size, QImage *out, const Target &target, QString *error,
                      qint64 *fullPixels = nullptr);

} // namespace Imaging::Detail
