/*
 * Draws a tool button whose glyph is a vector chevron painted over the style's own button
 * background. The setters store direction, size and colour and schedule a repaint. paintEvent
 * centres the glyph box through glyphRect, has chevronPath turn and stretch the shape into it, and
 * fills the path with a colour that depends on the button's state.
 */
#include "platform/widgets/TSpeedButton.h"

#include <QPainter>
#include <QStyleOptionToolButton>
#include <QStylePainter>

namespace {

// An upward chevron in a 20 × 13 box: the arms run at 45° and their ends are cut at
// right angles to them, so the stroke is the same width everywhere (3·√2).
const QPointF kChevronUp[] = {
    {0, 10}, {10, 0}, {20, 10}, {17, 13}, {10, 6}, {3, 13},
};
// Must match the extents of kChevronUp, since chevronPath divides by them to scale the points.
const qreal kChevronW = 20;
const qreal kChevronH = 13;

} // namespace

TSpeedButton::TSpeedButton(QWidget *parent)
    : QToolButton(parent)
{
    // Holding the button down repeats its click.
    setAutoRepeat(true);
    setAutoRaise(true);
    // A click leaves the keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    setProperty("styleLookup", QStringLiteral("transparentcirclebuttonstyle"));
    resize(32, 33);
}

void TSpeedButton::setGlyph(TGlyphDirection direction, const QSize &glyphSize)
{
    m_direction = direction;
    m_glyphSize = glyphSize;
    update();
}

void TSpeedButton::setGlyphColor(const QColor &color)
{
    m_glyphColor = color;
    update();
}

QPainterPath TSpeedButton::chevronPath(TGlyphDirection direction, const QRectF &bounds)
{
    const bool sideways = direction == TGlyphDirection::Left || direction == TGlyphDirection::Right;
    const qreal boxW = sideways ? kChevronH : kChevronW;
    const qreal boxH = sideways ? kChevronW : kChevronH;
    QPainterPath path;
    bool first = true;
    for (const QPointF &pt : kChevronUp) {
        QPointF q;
        // The tip (10, 0) becomes (10, 13) for Down, (0, 10) for Left and (13, 10) for Right:
        // swapping x and y turns the shape, subtracting from kChevronH mirrors it.
        switch (direction) {
        case TGlyphDirection::Up:    q = pt; break;
        case TGlyphDirection::Down:  q = QPointF(pt.x(), kChevronH - pt.y()); break;
        case TGlyphDirection::Left:  q = QPointF(pt.y(), pt.x()); break;
        case TGlyphDirection::Right: q = QPointF(kChevronH - pt.y(), pt.x()); break;
        }
        // Stretched to the bounds, not fitted: the glyph sizes are part of the look.
        q = QPointF(bounds.left() + q.x() / boxW * bounds.width(),
                    bounds.top() + q.y() / boxH * bounds.height());
        if (first)
            path.moveTo(q);
        else
            path.lineTo(q);
        first = false;
    }
    path.closeSubpath();
    return path;
}

QRectF TSpeedButton::glyphRect() const
{
    return QRectF((width() - m_glyphSize.width()) / 2.0, (height() - m_glyphSize.height()) / 2.0,
                  m_glyphSize.width(), m_glyphSize.height());
}

QSize TSpeedButton::sizeHint() const
{
    return QSize(32, 33);
}

void TSpeedButton::paintEvent(QPaintEvent *)
{
    QStylePainter sp(this);
    QStyleOptionToolButton opt;
    initStyleOption(&opt);
    // Text and icon are emptied so the style draws just the button's background and the chevron is
    // the sole glyph.
    opt.text.clear();
    opt.icon = QIcon();
    sp.drawComplexControl(QStyle::CC_ToolButton, opt);

    QColor c = m_glyphColor;
    if (!isEnabled())
        c.setAlpha(90);
    else if (isDown())
        c = c.darker(140);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    // Pressed glyphs sink by one pixel, like a pushed key.
    p.translate(0, isDown() ? 1 : 0);
    p.drawPath(chevronPath(m_direction, glyphRect()));
}
