#include "AnimationTicker.h"

#include "TFloatAnimation.h"
#include "TViewport3D.h"

#include <QCoreApplication>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <ctime>
#endif

namespace {

// Processor time of the whole process (every thread: the rasteriser's too), in seconds.
double processorSeconds()
{
#ifdef Q_OS_WIN
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0;
    const auto ticks = [](const FILETIME &t) { return (quint64(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return double(ticks(kernel) + ticks(user)) / 1e7;
#else
    timespec t{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0)
        return 0;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
#endif
}

} // namespace

AnimationTicker *AnimationTicker::instance()
{
    static AnimationTicker ticker;
    return &ticker;
}

AnimationTicker::AnimationTicker()
{
    // A coarse timer wanders by up to 5%, which shows as uneven motion.
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (m_waitingForFrames) {
            // The frames asked for never landed (a window hidden or covered meanwhile):
            // go on without them.
            m_waitingForFrames = false;
            m_inFlight.clear();
        }
        tick();
    });
    // The ticker outlives the application object; its timer must not.
    if (QCoreApplication *app = QCoreApplication::instance()) {
        connect(app, &QObject::destroyed, this, [this] {
            m_timer.stop();
            m_animations.clear();
            m_inFlight.clear();
            m_waitingForFrames = false;
        });
    }
}

void AnimationTicker::add(TFloatAnimation *animation)
{
    for (const auto &a : std::as_const(m_animations)) {
        if (a == animation)
            return;
    }
    m_animations.append(animation);
    if (!isTicking()) {
        m_clock.start();
        m_timer.start(m_pacing.minimumIntervalMs);
    }
}

void AnimationTicker::remove(TFloatAnimation *animation)
{
    m_animations.removeIf([animation](const QPointer<TFloatAnimation> &a) {
        return a.isNull() || a == animation;
    });
    stopIfIdle();
}

void AnimationTicker::stopIfIdle()
{
    if (!m_animations.isEmpty())
        return;
    m_timer.stop();
    m_waitingForFrames = false;
}

void AnimationTicker::frameRequested(TViewport3D *view)
{
    for (const auto &v : std::as_const(m_inFlight)) {
        if (v == view)
            return;
    }
    m_inFlight.append(view);
}

void AnimationTicker::frameLanded(TViewport3D *view)
{
    m_inFlight.removeIf([view](const QPointer<TViewport3D> &v) { return v.isNull() || v == view; });
    if (m_waitingForFrames && m_inFlight.isEmpty()) {
        m_waitingForFrames = false;
        scheduleNext();
    }
}

void AnimationTicker::tick()
{
    m_frameClock.start();
    m_processorAtTick = processorSeconds();
    const double seconds = m_clock.nsecsElapsed() / 1e9;
    m_clock.restart();
    // Advancing may stop (and so remove) animations: walk a copy.
    const auto animations = m_animations;
    for (const auto &a : animations) {
        if (a)
            a->advance(seconds);
    }
    m_animations.removeIf([](const QPointer<TFloatAnimation> &a) { return a.isNull(); });
    if (m_animations.isEmpty()) {
        m_timer.stop();
        return;
    }
    m_inFlight.removeIf([](const QPointer<TViewport3D> &v) { return v.isNull(); });
    if (!m_inFlight.isEmpty()) {
        // Back-pressure: no new tick before the frames of this one are on screen.
        m_waitingForFrames = true;
        m_timer.start(kFrameWaitLimitMs);
        return;
    }
    // Nothing to draw (no view can be seen): keep the clock going cheaply.
    m_timer.start(m_pacing.minimumIntervalMs);
}

void AnimationTicker::scheduleNext()
{
    if (m_animations.isEmpty()) {
        m_timer.stop();
        return;
    }
    const double busy = m_frameClock.nsecsElapsed() / 1e6;
    const double processor = (processorSeconds() - m_processorAtTick) * 1e3;
    m_timer.start(int(restAfter(busy, processor, m_pacing) + 0.5));
}

double AnimationTicker::restAfter(double busyMs, double processorMs, const Pacing &pacing)
{
    const double share = qBound(0.0, pacing.idleShare, 0.9);
    const double idle = busyMs * share / (1.0 - share);
    const double withinBudget = qMax(0.0, processorMs) / qMax(0.05, pacing.processorBudget) - busyMs;
    const double wait = qMax(qMax(idle, withinBudget), double(pacing.minimumIntervalMs) - busyMs);
    return qBound(0.0, wait, kMaxRestMs);
}
