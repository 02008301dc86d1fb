/*
 * Draws a horizontal slider by hand and turns mouse, key and wheel input into a floating-point
 * value. The input handlers work out a target and pass it to setValue(), which clamps, stores,
 * repaints and emits changed(), so they need no limit checks of their own. Painting and the mouse
 * share one pixel mapping, positionForValue() and its inverse valueForPosition(), both built on
 * thumbRadius(); a change to one has to be matched in the other. m_dragging ties press, move and
 * release together and also alters how the thumb is painted.
 */
#include "platform/widgets/TTrackBar.h"

#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <QtMath>
#include <cmath>

TTrackBar::TTrackBar(QWidget *parent)
    : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Repaints the bar when the pointer enters or leaves, which the darker hover border in
    // paintEvent() relies on.
    setAttribute(Qt::WA_Hover);
}

void TTrackBar::setRange(double min, double max)
{
    if (!std::isfinite(min) || !std::isfinite(max))
        return;
    if (max < min)
        std::swap(min, max);
    m_min = min;
    m_max = max;
    // Needed even when the value stays: going from 0..1 to 0..2 keeps 0.5, so setValue() returns
    // early, yet the thumb has to move from the middle to a quarter.
    update();
    setValue(m_value);
}

void TTrackBar::setValue(double value)
{
    if (std::isnan(value))
        return;
    const double clamped = qBound(m_min, value, m_max);
    if (clamped == m_value)
        return;
    m_value = clamped;
    update();
    emit changed();
}

double TTrackBar::singleStep() const
{
    return m_singleStep > 0.0 ? m_singleStep : (m_max - m_min) / 100.0;
}

void TTrackBar::setSingleStep(double step)
{
    // Zero, negative and NaN steps all end as 0, which brings back the step derived from the
    // range.
    m_singleStep = step > 0.0 ? step : 0.0;
}

double TTrackBar::pageStep() const
{
    return m_pageStep > 0.0 ? m_pageStep : (m_max - m_min) / 10.0;
}

void TTrackBar::setPageStep(double step)
{
    m_pageStep = step > 0.0 ? step : 0.0;
}

double TTrackBar::opacity() const
{
    const auto *effect = qobject_cast<QGraphicsOpacityEffect *>(graphicsEffect());
    return effect ? effect->opacity() : 1.0;
}

void TTrackBar::setOpacity(double opacity)
{
    if (std::isnan(opacity))
        return;
    opacity = qBound(0.0, opacity, 1.0);
    // An effect of another kind casts to null here: below 1 it is replaced, and Qt deletes it; at
    // 1 it stays installed.
    auto *effect = qobject_cast<QGraphicsOpacityEffect *>(graphicsEffect());
    if (opacity >= 1.0) {
        if (effect)
            setGraphicsEffect(nullptr); // deletes it
        return;
    }
    if (!effect) {
        effect = new QGraphicsOpacityEffect(this);
        setGraphicsEffect(effect);
    }
    effect->setOpacity(opacity);
}

void TTrackBar::setGrooveColor(const QColor &c) { m_grooveColor = c; update(); }
void TTrackBar::setFillColor(const QColor &c) { m_fillColor = c; update(); }
void TTrackBar::setThumbColor(const QColor &c) { m_thumbColor = c; update(); }
void TTrackBar::setThumbBorderColor(const QColor &c) { m_thumbBorderColor = c; update(); }

// Height 24 gives min(7, 11) = 7 and height 12 gives 5.
int TTrackBar::thumbRadius() const
{
    // Fits the 24-pixel-high bars of the Tools window; shrinks for lower ones.
    return qMax(3, qMin(7, height() / 2 - 1));
}

int TTrackBar::positionForValue(double value) const
{
    const int r = thumbRadius();
    // At 185 x 24, r is 7 and span 170, so 0.5 in 0..1 lands on 7 + 85 = 92, the middle column. An
    // empty range puts the thumb at the left end.
    const int span = qMax(1, width() - 2 * r - 1);
    const double range = m_max - m_min;
    const double t = range > 0.0 ? (qBound(m_min, value, m_max) - m_min) / range : 0.0;
    return r + qRound(t * span);
}

double TTrackBar::valueForPosition(int x) const
{
    const int r = thumbRadius();
    // The lower limit of 1 keeps the division below away from zero on very narrow bars.
    const int span = qMax(1, width() - 2 * r - 1);
    const double t = qBound(0.0, double(x - r) / span, 1.0);
    return m_min + t * (m_max - m_min);
}

QSize TTrackBar::sizeHint() const
{
    return QSize(185, 24);
}

QSize TTrackBar::minimumSizeHint() const
{
    return QSize(20, 12);
}

void TTrackBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    const int r = thumbRadius();
    const double cy = height() / 2.0;
    const double grooveH = 4.0;
    const QRectF groove(r, cy - grooveH / 2, qMax(1, width() - 2 * r - 1), grooveH);
    const int x = positionForValue(m_value);

    QColor groove_ = m_grooveColor;
    QColor fill = m_fillColor;
    if (!isEnabled()) {
        groove_.setAlpha(120);
        fill = m_grooveColor.darker(120);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(groove_);
    p.drawRoundedRect(groove, grooveH / 2, grooveH / 2);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(groove.left(), groove.top(), x - groove.left(), grooveH),
                      grooveH / 2, grooveH / 2);

    QColor border = m_thumbBorderColor;
    if (hasFocus())
        border = m_fillColor;
    else if (underMouse() || m_dragging)
        border = m_thumbBorderColor.darker(130);
    QColor thumb = m_thumbColor;
    if (m_dragging)
        thumb = thumb.darker(106);
    p.setPen(QPen(border, hasFocus() ? 1.6 : 1.0));
    p.setBrush(thumb);
    // The half pixel puts the centre in the middle of column x; radius r - 0.5 plus half of a
    // 1-pixel pen reaches exactly r.
    p.drawEllipse(QPointF(x + 0.5, cy), r - 0.5, r - 0.5);
}

void TTrackBar::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_dragging = true;
    setValue(valueForPosition(qRound(event->position().x())));
    // setValue() repaints only on a change, so a press on the current value needs this to show the
    // pressed thumb.
    update();
    event->accept();
}

void TTrackBar::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_dragging) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    setValue(valueForPosition(qRound(event->position().x())));
    event->accept();
}

void TTrackBar::mouseReleaseEvent(QMouseEvent *event)
{
    // Letting go of another button during a left drag does not end the drag.
    if (event->button() != Qt::LeftButton || !m_dragging) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    m_dragging = false;
    update();
    event->accept();
}

void TTrackBar::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Down:
        setValue(m_value - singleStep());
        break;
    case Qt::Key_Right:
    case Qt::Key_Up:
        setValue(m_value + singleStep());
        break;
    case Qt::Key_PageDown:
        setValue(m_value - pageStep());
        break;
    case Qt::Key_PageUp:
        setValue(m_value + pageStep());
        break;
    case Qt::Key_Home:
        setValue(m_min);
        break;
    case Qt::Key_End:
        setValue(m_max);
        break;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

void TTrackBar::wheelEvent(QWheelEvent *event)
{
    const QPoint delta = event->angleDelta();
    // The axis with the larger movement wins, the vertical one on a tie. With the default step on
    // 0..1, a delta of 120 moves 0.01 and one of 30 moves 0.0025.
    const int d = qAbs(delta.y()) >= qAbs(delta.x()) ? delta.y() : delta.x();
    if (d == 0) {
        event->ignore();
        return;
    }
    // One notch is 120; touchpads send fractions of it.
    setValue(m_value + singleStep() * d / 120.0);
    event->accept();
}
