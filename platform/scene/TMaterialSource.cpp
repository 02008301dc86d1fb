/*
 * Holds a material's picture, settles which of several competing pictures is shown, and times the
 * change between them. Accepted pictures go through apply(), which arms the transition, renews the
 * serial and emits changed(); transitionForFrame() then runs the clock until the time is up. The
 * held progress is shared by all materials.
 */
#include "TMaterialSource.h"

#include <atomic>

namespace {
double g_heldProgress = -1;

quint64 nextTextureSerial()
{
    // Atomic, so materials on different threads get distinct serials; the first is 1, never 0.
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
    // Outdates the reservations made so far: with 1 and 2 pending, this picture takes 3 and both
    // are refused later.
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

void TMaterialSource::setTransition(Transition kind, double seconds, const QEasingCurve &curve)
{
    m_transition = kind;
    m_transitionSeconds = qBound(0.05, seconds, 10.0);
    m_transitionCurve = curve;
}

double TMaterialSource::heldTransitionProgress()
{
    return g_heldProgress;
}

void TMaterialSource::holdTransitionsAt(double progress)
{
    g_heldProgress = progress < 0 ? -1 : qMin(progress, 1.0);
}

TMaterialSource::TransitionState TMaterialSource::transitionForFrame()
{
    if (m_running == Transition::None)
        return {};
    if (!m_transitionClock.isValid())
        m_transitionClock.start();
    double t = g_heldProgress >= 0 ? g_heldProgress : m_transitionClock.nsecsElapsed() / 1e9 / m_transitionSeconds;
    // A transition held at 1 stays under way, so releasing the hold returns it to its clock.
    if (t >= 1 && g_heldProgress < 0) {
        m_running = Transition::None;
        return {};
    }
    t = qBound(0.0, t, 1.0);
    return {m_running, m_transitionCurve.valueForProgress(t)};
}

void TMaterialSource::apply(const Imaging::Picture &picture)
{
    // Only a picture that takes another's place has anything to come from.
    m_running = !m_picture.image.isNull() && !picture.image.isNull() ? m_transition : Transition::None;
    m_transitionClock.invalidate(); // started by the first frame that shows the picture
    m_picture = picture;
    m_textureSerial = nextTextureSerial();
    emit changed();
}
