/*
 * Keeps a pad and its buttons inside one widget that grows to cover any button reaching past the
 * pad. Adding a button or setting the geometry runs fitButtons, which recomputes m_origin, the
 * pad's offset within the widget. Enter and leave events switch the glow.
 */
#include "platform/widgets/TPadLayout.h"

#include "platform/widgets/TSpeedButton.h"

#include <QEnterEvent>
#include <QGraphicsDropShadowEffect>

TPadLayout::TPadLayout(QWidget *parent)
    : QWidget(parent)
    , m_glow(new QGraphicsDropShadowEffect(this))
{
    m_glow->setColor(glowColor());
    m_glow->setOffset(0, 0);
    // A soft halo: wide enough to read as a glow around the chevrons, not a shadow.
    m_glow->setBlurRadius(14);
    m_glow->setEnabled(false);
    setGraphicsEffect(m_glow);
    resize(m_padSize);
}

namespace {
// Each button keeps its designed place itself, so nothing outlives it.
const char *const PlaceProperty = "padPlace";
}

void TPadLayout::addButton(TSpeedButton *button, const QPoint &place)
{
    button->setParent(this);
    button->setProperty(PlaceProperty, place);
    fitButtons();
    // setParent() hides the widget, so it must be shown again.
    button->show();
}

QPoint TPadLayout::placeOf(const TSpeedButton *button) const
{
    return button->property(PlaceProperty).toPoint();
}

void TPadLayout::setPadGeometry(const QRect &rect)
{
    m_padSize = rect.size();
    fitButtons();
    move(rect.topLeft() - m_origin);
}

void TPadLayout::fitButtons()
{
    // Taken before m_origin changes, so the pad stays put in its parent. With a 76 × 81 pad, a 32
    // × 33 button at (-10, 20) makes m_origin (10, 0) and the widget 86 × 81; the button moves to
    // (0, 20).
    const QPoint padPos = pos() + m_origin;
    const QList<TSpeedButton *> buttons = findChildren<TSpeedButton *>(Qt::FindDirectChildrenOnly);
    QRect bounds(QPoint(0, 0), m_padSize);
    for (const TSpeedButton *b : buttons)
        bounds |= QRect(placeOf(b), b->size());
    m_origin = -bounds.topLeft();
    setGeometry(QRect(padPos - m_origin, bounds.size()));
    for (TSpeedButton *b : buttons)
        b->move(placeOf(b) + m_origin);
}

bool TPadLayout::glowActive() const
{
    return m_glow->isEnabled();
}

void TPadLayout::enterEvent(QEnterEvent *event)
{
    m_glow->setEnabled(true);
    QWidget::enterEvent(event);
}

void TPadLayout::leaveEvent(QEvent *event)
{
    m_glow->setEnabled(false);
    QWidget::leaveEvent(event);
}
