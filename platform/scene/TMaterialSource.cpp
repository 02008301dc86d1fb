#include "TMaterialSource.h"

#include <atomic>

namespace {
quint64 nextTextureSerial()
{
    static std::atomic<quint64> serial{0};
    return ++serial;
}
} // namespace

TMaterialSource::TMaterialSource(QObject *parent)
    : QObject(parent)
    , m_textureSerial(nextTextureSerial())
{
}

void TMaterialSource::setTexture(const QImage &image)
{
    m_texture = image;
    m_textureSerial = nextTextureSerial();
    emit changed();
}
