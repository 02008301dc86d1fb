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

void TPadLayout::addButton(TSpeedButton *button, const QPoint &place)
{
    button->setParent(this);
    m_places.insert(button, place);
    connect(button, &QObject::destroyed, this, [this, button] { m_places.remove(button); });
    fitButtons();
    button->show();
}

void TPadLayout::setPadGeometry(const QRect &rect)
{
    m_padSize = rect.size();
    fitButtons();
    move(rect.topLeft() - m_origin);
}

void TPadLayout::fitButtons()
{
    const QPoint padPos = pos() + m_origin;
    QRect bounds(QPoint(0, 0), m_padSize);
    for (auto it = m_places.cbegin(); it != m_places.cend(); ++it)
        bounds |= QRect(it.value(), it.key()->size());
    m_origin = -bounds.topLeft();
    setGeometry(QRect(padPos - m_origin, bounds.size()));
    for (auto it = m_places.cbegin(); it != m_places.cend(); ++it)
        const_cast<TSpeedButton *>(it.key())->move(it.value() + m_origin);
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
