#include "AnimationTicker.h"

#include "TFloatAnimation.h"

#include <QCoreApplication>

AnimationTicker *AnimationTicker::instance()
{
    static AnimationTicker ticker;
    return &ticker;
}

AnimationTicker::AnimationTicker()
{
    // A coarse timer wanders by up to 5%, which shows as uneven motion.
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(16);
    connect(&m_timer, &QTimer::timeout, this, &AnimationTicker::tick);
    // The ticker outlives the application object; its timer must not.
    if (QCoreApplication *app = QCoreApplication::instance()) {
        connect(app, &QObject::destroyed, this, [this] {
            m_timer.stop();
            m_animations.clear();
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
    if (!m_timer.isActive()) {
        m_clock.start();
        m_timer.start();
    }
}

void AnimationTicker::remove(TFloatAnimation *animation)
{
    m_animations.removeIf([animation](const QPointer<TFloatAnimation> &a) {
        return a.isNull() || a == animation;
    });
    if (m_animations.isEmpty())
        m_timer.stop();
}

void AnimationTicker::tick()
{
    const double seconds = m_clock.nsecsElapsed() / 1e9;
    m_clock.restart();
    // Advancing may stop (and so remove) animations: walk a copy.
    const auto animations = m_animations;
    for (const auto &a : animations) {
        if (a)
            a->advance(seconds);
    }
    m_animations.removeIf([](const QPointer<TFloatAnimation> &a) { return a.isNull(); });
    if (m_animations.isEmpty())
        m_timer.stop();
}
