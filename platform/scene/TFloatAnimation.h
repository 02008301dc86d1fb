#pragma once

#include <QEasingCurve>
#include <QObject>
#include <QString>

enum class TInterpolationType {
    Linear,
    Quadratic,
    Cubic,
    Quartic,
    Quintic,
    Sinusoidal,
    Exponential,
    Circular,
    Elastic,
    Back,
    Bounce
};

enum class TAnimationType { In, Out, InOut };

// Animates one float property of its parent TObject3D, named by a property
// path ("RotationAngle.Y"), from startValue to stopValue over duration seconds
// with an easing curve.
//
// inverse plays the run backwards in time: the value goes from stopValue to
// startValue along the same curve. autoReverse plays every second run
// backwards. loop repeats runs without end; otherwise the animation stops at
// the end of its run with the final value set and emits finished().
//
// Running animations are advanced by one shared ticker (at most ~60 Hz, paced
// by the frames it causes) that stops when none runs. They advance by the clock,
// so motion keeps its speed when frames come less often. Interpolation, duration and property path may change while
// running and take effect at the next tick, from the current progress.
class TFloatAnimation : public QObject
{
    Q_OBJECT
public:
    explicit TFloatAnimation(QObject *parent = nullptr);
    ~TFloatAnimation() override;

    QString propertyName() const { return m_propertyName; }
    void setPropertyName(const QString &path)
    {
        if (path == m_propertyName)
            return;
        m_propertyName = path;
        emit propertyNameChanged();
    }

    float startValue() const { return m_startValue; }
    void setStartValue(float value) { m_startValue = value; }
    float stopValue() const { return m_stopValue; }
    void setStopValue(float value) { m_stopValue = value; }

    // Seconds; values below 1 ms count as 1 ms.
    double duration() const { return m_duration; }
    void setDuration(double seconds);
    // Seconds before each start() begins to move the value.
    double delay() const { return m_delay; }
    void setDelay(double seconds);

    bool loop() const { return m_loop; }
    void setLoop(bool loop) { m_loop = loop; }
    bool inverse() const { return m_inverse; }
    void setInverse(bool inverse) { m_inverse = inverse; }
    bool autoReverse() const { return m_autoReverse; }
    void setAutoReverse(bool autoReverse) { m_autoReverse = autoReverse; }
    // start() takes the property's current value as the start value.
    bool startFromCurrent() const { return m_startFromCurrent; }
    void setStartFromCurrent(bool fromCurrent) { m_startFromCurrent = fromCurrent; }

    TInterpolationType interpolation() const { return m_interpolation; }
    void setInterpolation(TInterpolationType type);
    TAnimationType animationType() const { return m_animationType; }
    void setAnimationType(TAnimationType type);
    // The curve the two settings above select.
    static QEasingCurve easingCurve(TInterpolationType interpolation, TAnimationType type);

    // true starts the animation if it is stopped (a running one goes on
    // undisturbed); false stops it.
    bool enabled() const { return m_enabled; }
    void setEnabled(bool enabled);

    // Starts from the beginning (after the delay); stop() leaves the property
    // where it is.
    void start();
    void stop();
    bool running() const { return m_running; }

    // A paused animation holds its value and its place in the run until resumed; start,
    // stop and enabling leave the pause as it is.
    bool paused() const { return m_paused; }
    void setPaused(bool paused);

    // Value of the curve at `progress` in [0, 1] of one forward run.
    float valueAt(double progress) const;

    // The value written `seconds` after start() with nothing paused (after the delay, the
    // start value until then): a video of the show runs the motion on its own clock.
    float valueAfter(double seconds) const;

    // Moves the animation on by `seconds` and writes the property. The shared
    // ticker calls it; tests call it directly for exact times.
    void advance(double seconds);

signals:
    void finished();
    // The interpolation or the animation type changed: easingCurve() gives the new curve.
    void easingChanged();
    void propertyNameChanged();

private:
    void applyValue(double progress);
    // The value `progress` runs in, as written.
    float valueInRuns(double progress) const;

    QString m_propertyName;
    float m_startValue = 0;
    float m_stopValue = 0;
    double m_duration = 0.2;
    double m_delay = 0;
    bool m_loop = false;
    bool m_inverse = false;
    bool m_autoReverse = false;
    bool m_startFromCurrent = false;
    bool m_enabled = false;
    bool m_running = false;
    bool m_paused = false;
    TInterpolationType m_interpolation = TInterpolationType::Linear;
    TAnimationType m_animationType = TAnimationType::In;
    QEasingCurve m_curve;
    // Time left before the value starts moving, and the number of runs done
    // so far plus the fraction of the current one.
    double m_delayLeft = 0;
    double m_progress = 0;
    // The start value of the current run (the property's value when
    // startFromCurrent is set).
    float m_runStartValue = 0;
};
