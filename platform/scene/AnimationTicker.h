#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

class TFloatAnimation;
class TViewport3D;

// The one clock of all running animations. It ticks only while at least one
// animation runs, so an idle scene costs nothing.
//
// Ticks are paced by the frames they cause: after a tick moved something on a
// view that can be seen, the next tick waits until that frame has been presented,
// and then rests for a share of the time the frame took. Frames are drawn on the views'
// own threads, so the rest is not for the event loop (it is free meanwhile) but for the
// processor: a software rasteriser would otherwise keep every core busy. Animations
// advance by the clock, so motion keeps its speed when frames come less often.
class AnimationTicker : public QObject
{
    Q_OBJECT
public:
    static AnimationTicker *instance();

    void add(TFloatAnimation *animation);
    void remove(TFloatAnimation *animation);
    bool isTicking() const { return m_timer.isActive() || m_waitingForFrames; }
    int runningCount() const { return int(m_animations.size()); }

    // Views report the frames they have asked for and the ones that landed.
    void frameRequested(TViewport3D *view);
    void frameLanded(TViewport3D *view);

    // The shortest time between two ticks (ms): 16 gives at most about 60 frames a second.
    int minimumInterval() const { return m_minimumInterval; }
    void setMinimumInterval(int ms) { m_minimumInterval = qMax(1, ms); }
    // The share of the time (0 … 0.9) left idle between frames: after a frame that took
    // t ms from tick to screen, the next tick waits at least t * share / (1 - share) ms.
    double idleShare() const { return m_idleShare; }
    void setIdleShare(double share) { m_idleShare = qBound(0.0, share, 0.9); }

private:
    AnimationTicker();
    void tick();
    void scheduleNext();
    void stopIfIdle();

    QTimer m_timer;
    QElapsedTimer m_clock;       // since the last advance
    QElapsedTimer m_frameClock;  // since the tick whose frames are awaited
    QList<QPointer<TFloatAnimation>> m_animations;
    QList<QPointer<TViewport3D>> m_inFlight;
    bool m_waitingForFrames = false;
    int m_minimumInterval = 16;
    double m_idleShare = 0.5;
    // A frame that never lands (its window was hidden meanwhile) stops waiting after this.
    static constexpr int kFrameWaitLimitMs = 250;
};
