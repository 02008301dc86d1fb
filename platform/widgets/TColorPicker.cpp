/*
 * Turns presses and drags on a vertical strip into a hue from 0 to 1 and feeds it to an attached
 * TColorQuad. Press and move convert the pointer's row to a hue and go through setHue, which
 * updates the field before the strip's own value. Release pushes the field's colour to its swatch
 * and may signal a click. paintEvent places the marker on the same scale that the row conversions
 * use.
 */
#include "platform/widgets/TColorPicker.h"

#include "platform/widgets/TColorQuad.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

TColorPicker::TColorPicker(QWidget *parent)
    : QWidget(parent)
{
    setCursor(Qt::PointingHandCursor);
}

void TColorPicker::setHue(double hue)
{
    if (std::isnan(hue))
        return;
    hue = qBound(0.0, hue, 1.0);
    // The field gets the hue before the equality check, so one that drifted from the strip is
    // brought back even when the strip's hue stays the same.
    if (m_colorQuad)
        m_colorQuad->setHue(hue);
    if (hue == m_hue)
        return;
    m_hue = hue;
    update();
    emit hueChanged(m_hue);
}

void TColorPicker::setColorQuad(TColorQuad *quad)
{
    m_colorQuad = quad;
    if (m_colorQuad)
        m_colorQuad->setHue(m_hue);
}

int TColorPicker::positionForHue(double hue) const
{
    return qRound(qBound(0.0, hue, 1.0) * (height() - 1));
}

double TColorPicker::hueForPosition(int y) const
{
    // At height 62, row 61 gives 1.0. Rows outside the strip during a drag clamp to an end, and
    // qMax avoids dividing by zero at height 1.
    return qBound(0.0, double(y) / qMax(1, height() - 1), 1.0);
}

QSize TColorPicker::sizeHint() const
{
    return QSize(85, 62);
}

void TColorPicker::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    QLinearGradient rainbow(0, 0, 0, qMax(1, height() - 1));
    for (int i = 0; i <= 6; ++i)
        rainbow.setColorAt(i / 6.0, QColor::fromHsvF(i == 6 ? 0.0f : i / 6.0f, 1.0f, 1.0f));
    p.fillRect(rect(), rainbow);
    p.setPen(QColor(0x80, 0x88, 0x90));
    p.drawRect(rect().adjusted(0, 0, -1, -1));

    // A dark band with a white core marks the hue; readable on every colour.
    // Kept whole inside the strip at both ends.
    const int y = qBound(3, positionForHue(m_hue), qMax(3, height() - 4));
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0, 0, 0, 170), 1.0));
    p.drawRoundedRect(QRectF(0.5, y - 3.5, width() - 1.0, 7.0), 2, 2);
    p.setPen(QPen(Qt::white, 1.5));
    p.drawRoundedRect(QRectF(1.5, y - 2.5, width() - 3.0, 5.0), 1.5, 1.5);
}

void TColorPicker::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_pressed = true;
    setHue(hueForPosition(event->position().toPoint().y()));
    event->accept();
}

void TColorPicker::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_pressed) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    setHue(hueForPosition(event->position().toPoint().y()));
    event->accept();
}

void TColorPicker::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_pressed) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    m_pressed = false;
    // At zero saturation a new hue leaves the field's colour unchanged, so setHue did not refresh
    // the swatch; this does.
    if (m_colorQuad)
        m_colorQuad->showInColorBox();
    event->accept();
    if (rect().contains(event->position().toPoint()))
        emit clicked();
}

TColorQuad *TColorPicker::colorQuad() const
{
    return m_colorQuad;
}
