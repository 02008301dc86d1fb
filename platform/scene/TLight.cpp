#include "TLight.h"

TLight::TLight(QObject *parent)
    : TObject3D(parent)
{
    setHitTest(false);
}

void TLight::setColor(const QColor &color)
{
    if (m_color == color)
        return;
    m_color = color;
    repaint();
}

void TLight::setEnabled(bool enabled)
{
    if (m_enabled == enabled)
        return;
    m_enabled = enabled;
    repaint();
}

QVector3D TLight::direction() const
{
    // Only the turn matters: map the +Z axis and drop translation and scale.
    const QVector3D d = worldMatrix().mapVector(QVector3D(0, 0, 1));
    return d.isNull() ? QVector3D(0, 0, 1) : d.normalized();
}
