/*
 * Builds a cone mesh from two subdivision counts; the key contains both, so cones with equal
 * counts share a key and others don't.
 */
#include "TCone.h"

TCone::TCone(QObject *parent)
    : TShape3D(parent)
{
}

void TCone::setSubdivisionsAxes(int axes)
{
    if (m_axes == axes)
        return;
    m_axes = axes;
    repaint();
}

void TCone::setSubdivisionsCap(int cap)
{
    if (m_cap == cap)
        return;
    m_cap = cap;
    repaint();
}

QString TCone::meshKey(int) const
{
    return QStringLiteral("cone:%1:%2").arg(m_axes).arg(m_cap);
}

MeshData TCone::buildMesh(int) const
{
    return makeCone(m_axes, m_cap);
}
