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
// and then rests so that the process stays within a processor budget. Frames are drawn
// on the views' own threads, so the rest is not for the event loop (it is free
// meanwhile) but for the processor: a software rasteriser spreads a frame over every
// core, so the time a frame took on the clock says little of what it cost (on 15 cores a
// 4 ms frame took 34 ms of processor time). Animations advance by the clock, so motion
// keeps its speed when frames come less often.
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
    int minimumInterval() const { return m_pacing.minimumIntervalMs; }
    void setMinimumInterval(int ms) { m_pacing.minimumIntervalMs = qMax(1, ms); }
    // The share of the time (0 … 0.9) left idle between frames: after a frame that took
    // t ms from tick to screen, the next tick waits at least t * share / (1 - share) ms.
    // Beside busy processes on two cores, this rest gave more frames than none
    // (bench_busy): the show's threads wake to a free core rather than share every slice.
    double idleShare() const { return m_pacing.idleShare; }
    void setIdleShare(double share) { m_pacing.idleShare = qBound(0.0, share, 0.9); }

    struct Pacing {
        int minimumIntervalMs = 16;
        double idleShare = 0.5;
        // The share of one core the running show may take: after a frame that cost the
        // process c ms of processor time, the next tick comes no sooner than c / budget ms
        // after the last one. Below one core, with room for the rest of the program
        // (music, peers, pictures).
        double processorBudget = 0.9;
    };
    // How long the next tick waits (ms) after the frames of the last one landed `busyMs`
    // after it, having cost the process `processorMs`: no sooner than the minimum
    // interval after the tick, with the idle share left and within the budget, and never
    // more than kMaxRestMs, so that a burst of other work (a picture decoding on the
    // pool) slows the motion but does not stop it.
    static double restAfter(double busyMs, double processorMs, const Pacing &pacing);
    static constexpr double kMaxRestMs = 100;

private:
    AnimationTicker();
    void tick();
    void scheduleNext();
    void stopIfIdle();

    QTimer m_timer;
    QElapsedTimer m_clock;       // since the last advance
    QElapsedTimer m_frameClock;  // since the tick whose frames are awaited
    double m_processorAtTick = 0; // seconds, at that tick
    QList<QPointer<TFloatAnimation>> m_animations;
    QList<QPointer<TViewport3D>> m_inFlight;
    bool m_waitingForFrames = false;
    Pacing m_pacing;
    // A frame that never lands (its window was hidden meanwhile) stops waiting after this.
    static constexpr int kFrameWaitLimitMs = 250;
};
