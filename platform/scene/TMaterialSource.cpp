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
    setTexture(Imaging::preparedPicture(image));
}

void TMaterialSource::setTexture(const Imaging::Picture &picture)
{
    m_shownReservation = ++m_lastReservation;
    apply(picture);
}

bool TMaterialSource::setReservedTexture(quint64 reservation, const Imaging::Picture &picture)
{
    if (reservation <= m_shownReservation)
        return false;
    m_shownReservation = reservation;
    apply(picture);
    return true;
}

void TMaterialSource::apply(const Imaging::Picture &picture)
{
    m_picture = picture;
    m_textureSerial = nextTextureSerial();
    emit changed();
}
