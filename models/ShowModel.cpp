/*
 * Keeps the show's shared state and tells its listeners about changes. Values that are kept are
 * stored before their signal goes out, so a slot that reads the model back sees the new one, and
 * setting an equal value stays silent, which ends loops between a control and the model.
 */
#include "ShowModel.h"

// The header's other operators all end here, so `+= 0` emits nothing.
ShowCounter &ShowCounter::operator=(int value)
{
    if (value != m_value) {
        m_value = value;
        emit(m_owner->*m_changed)();
    }
    return *this;
}

ShowModel::ShowModel(QObject *parent) : QObject(parent) {}

QString ShowModel::currentPicture() const
{
    // The cursor counts from 1: 1 reads element 0, 193 the last; 0 or 194 gives an empty string.
    const int at = CURPATH_CTN;
    return at >= 1 && at <= int(PICTURE_ARR.size()) ? PICTURE_ARR[size_t(at - 1)] : QString();
}

void ShowModel::setPaused(bool paused)
{
    if (paused == m_paused)
        return;
    m_paused = paused;
    emit pausedChanged(paused);
}

void ShowModel::setDisplaySeconds(int seconds)
{
    if (seconds == m_displaySeconds)
        return;
    m_displaySeconds = seconds;
    emit displaySecondsChanged(seconds);
}

void ShowModel::setStagedSize(float depth, float height, float width)
{
    // Nothing is stored or compared, so an equal size is announced again.
    emit stagedSizeChanged(depth, height, width);
}

void ShowModel::setChosenColor(const QColor &color)
{
    if (color == m_chosenColor)
        return;
    m_chosenColor = color;
    emit chosenColorChanged(color);
}

void ShowModel::setTransition(Transition transition)
{
    if (transition == m_transition)
        return;
    m_transition = transition;
    emit transitionChanged();
}

void ShowModel::setTransitionSeconds(double seconds)
{
    // Clamped before comparing: 5.0 becomes 3.0, and a second 5.0 is silent. The lower bound also
    // keeps qFuzzyCompare away from zero, where it is unreliable.
    seconds = qBound(0.2, seconds, 3.0);
    if (qFuzzyCompare(seconds, m_transitionSeconds))
        return;
    m_transitionSeconds = seconds;
    emit transitionChanged();
}

QString ShowModel::transitionName(Transition transition)
{
    switch (transition) {
    case Transition::None: return tr("None");
    case Transition::CrossFade: return tr("Cross-fade");
    case Transition::Turn: return tr("Turn");
    case Transition::FadeThrough: return tr("Fade through background");
    }
    return {};
}
