#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

class TFloatAnimation;

// The one clock of all running animations. It ticks only while at least one
// animation runs, so an idle scene costs nothing.
class AnimationTicker : public QObject
{
    Q_OBJECT
public:
    static AnimationTicker *instance();

    void add(TFloatAnimation *animation);
    void remove(TFloatAnimation *animation);
    bool isTicking() const { return m_timer.isActive(); }
    int runningCount() const { return int(m_animations.size()); }

private:
    AnimationTicker();
    void tick();

    QTimer m_timer;
    QElapsedTimer m_clock;
    QList<QPointer<TFloatAnimation>> m_animations;
};
