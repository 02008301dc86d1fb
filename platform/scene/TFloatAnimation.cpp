/*
 * Turns elapsed seconds into a property value: advance() uses up the delay and adds to a progress
 * counted in runs, valueInRuns() folds that into a position and direction within one run, and
 * valueAt() eases and interpolates it. applyValue() writes the result to the parent through its
 * property path. The animation sits in the shared ticker only while it is running and not paused,
 * which start(), stop() and setPaused() maintain together.
 */
#include "TFloatAnimation.h"

#include "AnimationTicker.h"
#include "TObject3D.h"

#include <QtMath>

// The class declares m_curve after the two settings, so their defaults are already in place when
// it is built from them.
TFloatAnimation::TFloatAnimation(QObject *parent)
    : QObject(parent)
    , m_curve(easingCurve(m_interpolation, m_animationType))
{
}

TFloatAnimation::~TFloatAnimation()
{
    // An animation may be destroyed in mid-run, so its place in the ticker is given up here.
    AnimationTicker::instance()->remove(this);
}

void TFloatAnimation::setDuration(double seconds)
{
    // The lower bound also keeps the divisions by m_duration away from zero.
    m_duration = qMax(0.001, seconds);
}

void TFloatAnimation::setDelay(double seconds)
{
    m_delay = qMax(0.0, seconds);
}

void TFloatAnimation::setInterpolation(TInterpolationType type)
{
    m_interpolation = type;
    m_curve = easingCurve(m_interpolation, m_animationType);
    emit easingChanged();
}

void TFloatAnimation::setAnimationType(TAnimationType type)
{
    m_animationType = type;
    m_curve = easingCurve(m_interpolation, m_animationType);
    emit easingChanged();
}

QEasingCurve TFloatAnimation::easingCurve(TInterpolationType interpolation, TAnimationType type)
{
    struct Curves { QEasingCurve::Type in, out, inOut; };
    Curves c{QEasingCurve::Linear, QEasingCurve::Linear, QEasingCurve::Linear};
    switch (interpolation) {
    case TInterpolationType::Linear: break;
    case TInterpolationType::Quadratic: c = {QEasingCurve::InQuad, QEasingCurve::OutQuad, QEasingCurve::InOutQuad}; break;
    case TInterpolationType::Cubic: c = {QEasingCurve::InCubic, QEasingCurve::OutCubic, QEasingCurve::InOutCubic}; break;
    case TInterpolationType::Quartic: c = {QEasingCurve::InQuart, QEasingCurve::OutQuart, QEasingCurve::InOutQuart}; break;
    case TInterpolationType::Quintic: c = {QEasingCurve::InQuint, QEasingCurve::OutQuint, QEasingCurve::InOutQuint}; break;
    case TInterpolationType::Sinusoidal: c = {QEasingCurve::InSine, QEasingCurve::OutSine, QEasingCurve::InOutSine}; break;
    case TInterpolationType::Exponential: c = {QEasingCurve::InExpo, QEasingCurve::OutExpo, QEasingCurve::InOutExpo}; break;
    case TInterpolationType::Circular: c = {QEasingCurve::InCirc, QEasingCurve::OutCirc, QEasingCurve::InOutCirc}; break;
    case TInterpolationType::Elastic: c = {QEasingCurve::InElastic, QEasingCurve::OutElastic, QEasingCurve::InOutElastic}; break;
    case TInterpolationType::Back: c = {QEasingCurve::InBack, QEasingCurve::OutBack, QEasingCurve::InOutBack}; break;
    case TInterpolationType::Bounce: c = {QEasingCurve::InBounce, QEasingCurve::OutBounce, QEasingCurve::InOutBounce}; break;
    }
    switch (type) {
    case TAnimationType::In: return QEasingCurve(c.in);
    case TAnimationType::Out: return QEasingCurve(c.out);
    case TAnimationType::InOut: return QEasingCurve(c.inOut);
    }
    return QEasingCurve(c.in);
}

void TFloatAnimation::setEnabled(bool enabled)
{
    m_enabled = enabled;
    if (enabled) {
        // Tests m_running, not the old m_enabled: a run that finished by itself leaves m_enabled
        // true, and enabling again then restarts it.
        if (!m_running)
            start();
    } else {
        stop();
    }
}

void TFloatAnimation::start()
{
    m_running = true;
    m_progress = 0;
    m_delayLeft = m_delay;
    m_runStartValue = m_startValue;
    if (m_startFromCurrent) {
        if (auto *target = qobject_cast<TObject3D *>(parent())) {
            bool ok = false;
            const float current = target->propertyByPath(m_propertyName, &ok);
            // When the path gives no value, the run begins at m_startValue.
            if (ok)
                m_runStartValue = current;
        }
    }
    // Without a delay the first value shows at once; with one, the property stays untouched until
    // the delay has run out.
    if (m_delayLeft <= 0)
        applyValue(0);
    if (!m_paused)
        AnimationTicker::instance()->add(this);
}

void TFloatAnimation::setPaused(bool paused)
{
    if (paused == m_paused)
        return;
    m_paused = paused;
    // A paused animation leaves the ticker, so an idle paused scene costs nothing.
    if (!m_running)
        return;
    if (paused)
        AnimationTicker::instance()->remove(this);
    else
        AnimationTicker::instance()->add(this);
}

void TFloatAnimation::stop()
{
    m_running = false;
    AnimationTicker::instance()->remove(this);
}

float TFloatAnimation::valueAt(double progress) const
{
    // Only the input is limited to 0 … 1; Back and Elastic curves can return values outside it, so
    // the result may overshoot both ends.
    const double eased = m_curve.valueForProgress(qBound(0.0, progress, 1.0));
    return float(m_runStartValue + (double(m_stopValue) - m_runStartValue) * eased);
}

void TFloatAnimation::advance(double seconds)
{
    if (!m_running || m_paused || seconds <= 0)
        return;
    if (m_delayLeft > 0) {
        m_delayLeft -= seconds;
        if (m_delayLeft > 0)
            return;
        // Time beyond the delay counts towards the run: with 0.05 s left and a step of 0.08 s,
        // 0.03 s moves the value.
        seconds = -m_delayLeft;
        m_delayLeft = 0;
    }
    // Progress is kept in runs rather than seconds, so a new duration takes
    // over from the current point instead of jumping.
    m_progress += seconds / m_duration;
    if (!m_loop && m_progress >= 1) {
        m_progress = 1;
        applyValue(1);
        // Stopping before the signal lets a slot call start() again without that new run being
        // cancelled here.
        stop();
        emit finished();
        return;
    }
    applyValue(m_progress);
}

float TFloatAnimation::valueAfter(double seconds) const
{
    double progress = qMax(0.0, seconds - m_delay) / m_duration;
    if (!m_loop)
        progress = qMin(progress, 1.0);
    return valueInRuns(progress);
}

void TFloatAnimation::applyValue(double progress)
{
    auto *target = qobject_cast<TObject3D *>(parent());
    if (!target)
        return;
    target->setPropertyByPath(m_propertyName, valueInRuns(progress));
}

float TFloatAnimation::valueInRuns(double progress) const
{
    double run = std::floor(progress);
    double t = progress - run;
    // The end of a finite run is exactly 1, not the start of the next one.
    if (progress >= 1 && t == 0 && !m_loop) {
        // Progress 1 splits into run 1 at 0; this turns it into run 0 at 1, so the direction below
        // is that of the run just ended.
        t = 1;
        run -= 1;
    }
    // Two reversals cancel out. Looping with autoReverse, progress 1.25 is run 1 at 0.25, played
    // backwards as valueAt(0.75); with inverse as well it is valueAt(0.25).
    const bool backwards = m_inverse != (m_autoReverse && (qint64(run) % 2) == 1);
    return valueAt(backwards ? 1 - t : t);
}
