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
    resize(sizeHint());
}

void TPadLayout::addButton(TSpeedButton *button, const QPoint &place)
{
    button->setParent(this);
    button->move(place);
    button->show();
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
