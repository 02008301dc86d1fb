/*
 * Lets the user pick saturation and luminance for the current hue, and converts the result to RGB.
 * The component setters and mouse picks go through setComponents, which clamps, schedules a
 * repaint and, if the RGB result differs, updates the swatch and then signals. paintEvent draws a
 * cached gradient, rebuilt when size or hue differs, with a ring at the current point. Alpha
 * affects the resulting colour but not the gradient.
 */
#include "platform/widgets/TColorQuad.h"

#include "platform/widgets/TColorBox.h"

#include <QMouseEvent>
#include <QPainter>
#include <cmath>

namespace {

double clamp01(double v)
{
    return qBound(0.0, v, 1.0);
}

// Gives one RGB channel from the low value p, the high value q and a hue offset t, wrapped into 0
// … 1. The channel climbs over the first sixth, holds q until one half, falls back until two
// thirds and then rests at p.
double hueToChannel(double p, double q, double t)
{
    if (t < 0.0)
        t += 1.0;
    if (t > 1.0)
        t -= 1.0;
    if (t < 1.0 / 6.0)
        return p + (q - p) * 6.0 * t;
    if (t < 0.5)
        return q;
    if (t < 2.0 / 3.0)
        return p + (q - p) * (2.0 / 3.0 - t) * 6.0;
    return p;
}

} // namespace

TColorQuad::TColorQuad(QWidget *parent)
    : QWidget(parent)
{
    setCursor(Qt::CrossCursor);
}

QColor TColorQuad::hslToRgb(double hue, double sat, double lum, double alpha)
{
    hue = clamp01(hue);
    sat = clamp01(sat);
    lum = clamp01(lum);
    alpha = clamp01(alpha);
    if (hue >= 1.0)
        hue = 0.0;
    if (sat <= 0.0)
        return QColor::fromRgbF(float(lum), float(lum), float(lum), float(alpha));
    // q is the strongest channel and p the weakest, placed evenly around lum. Hue 0, sat 0.5 and
    // lum 0.9 give q = 0.95 and p = 0.85, so RGB is 0.95, 0.85, 0.85.
    const double q = lum < 0.5 ? lum * (1.0 + sat) : lum + sat - lum * sat;
    const double p = 2.0 * lum - q;
    return QColor::fromRgbF(float(hueToChannel(p, q, hue + 1.0 / 3.0)),
                            float(hueToChannel(p, q, hue)),
                            float(hueToChannel(p, q, hue - 1.0 / 3.0)),
                            float(alpha));
}

QColor TColorQuad::color() const
{
    return hslToRgb(m_hue, m_sat, m_lum, m_alpha);
}

void TColorQuad::setComponents(double hue, double sat, double lum, double alpha)
{
    if (std::isnan(hue) || std::isnan(sat) || std::isnan(lum) || std::isnan(alpha))
        return;
    const QColor before = color();
    const bool hueMoved = clamp01(hue) != m_hue;
    m_hue = clamp01(hue);
    m_sat = clamp01(sat);
    m_lum = clamp01(lum);
    m_alpha = clamp01(alpha);
    if (hueMoved)
        m_field = QImage();
    // Repaints even when the colour stays the same: at lum 1 every saturation is white, yet the
    // marker must still move.
    update();
    const QColor after = color();
    if (after != before) {
        // The swatch comes first, because TColorPanel answers colorChanged by reading its colour
        // from there.
        showInColorBox();
        emit colorChanged(after);
    }
}

void TColorQuad::setHue(double hue) { setComponents(hue, m_sat, m_lum, m_alpha); }
void TColorQuad::setSat(double sat) { setComponents(m_hue, sat, m_lum, m_alpha); }
void TColorQuad::setLum(double lum) { setComponents(m_hue, m_sat, lum, m_alpha); }
void TColorQuad::setAlpha(double alpha) { setComponents(m_hue, m_sat, m_lum, alpha); }

void TColorQuad::setColorBox(TColorBox *box)
{
    m_colorBox = box;
}

void TColorQuad::showInColorBox()
{
    if (m_colorBox)
        m_colorBox->setColor(color());
}

QPoint TColorQuad::positionFor(double sat, double lum) const
{
    return QPoint(qRound(clamp01(sat) * (width() - 1)),
                  qRound((1.0 - clamp01(lum)) * (height() - 1)));
}

QSize TColorQuad::sizeHint() const
{
    return QSize(97, 96);
}

void TColorQuad::paintEvent(QPaintEvent *)
{
    if (m_field.size() != size() || m_fieldHue != m_hue) {
        m_field = QImage(size(), QImage::Format_RGB32);
        const int w = qMax(1, width() - 1);
        const int h = qMax(1, height() - 1);
        for (int y = 0; y < height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(m_field.scanLine(y));
            const double lum = 1.0 - double(y) / h;
            for (int x = 0; x < width(); ++x)
                line[x] = hslToRgb(m_hue, double(x) / w, lum).rgb();
        }
        m_fieldHue = m_hue;
    }

    QPainter p(this);
    p.drawImage(0, 0, m_field);
    p.setPen(QColor(0x80, 0x88, 0x90));
    p.drawRect(rect().adjusted(0, 0, -1, -1));

    // The marker is a ring that stays visible on light and dark parts of the field.
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF at = positionFor(m_sat, m_lum);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0, 0, 0, 170), 1.0));
    p.drawEllipse(at, 5.0, 5.0);
    p.setPen(QPen(Qt::white, 1.5));
    p.drawEllipse(at, 3.8, 3.8);
}

void TColorQuad::pickAt(const QPoint &pos)
{
    // On a 97 × 96 field, x 48 gives sat 0.5 and y 19 gives lum 0.8. A drag past the edge yields
    // values outside 0 … 1, which setComponents clamps.
    const double sat = double(pos.x()) / qMax(1, width() - 1);
    const double lum = 1.0 - double(pos.y()) / qMax(1, height() - 1);
    setComponents(m_hue, sat, lum, m_alpha);
}

void TColorQuad::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_pressed = true;
    pickAt(event->position().toPoint());
    event->accept();
}

void TColorQuad::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_pressed) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    pickAt(event->position().toPoint());
    event->accept();
}

void TColorQuad::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_pressed) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    m_pressed = false;
    showInColorBox();
    event->accept();
    if (rect().contains(event->position().toPoint()))
        emit clicked();
}

void TColorQuad::resizeEvent(QResizeEvent *event)
{
    // An empty image fails paintEvent's size check, so the gradient is rebuilt at the new size.
    m_field = QImage();
    QWidget::resizeEvent(event);
}

TColorBox *TColorQuad::colorBox() const
{
    return m_colorBox;
}
