/*
 * Builds the disk's mesh from its two subdivision counts, cap before axes in both the key and
 * makeDisk(), the reverse of the cone's order.
 */
#include "TDisk.h"

TDisk::TDisk(QObject *parent)
    : TShape3D(parent)
{
}

void TDisk::setSubdivisionsCap(int cap)
{
    if (m_cap == cap)
        return;
    m_cap = cap;
    repaint();
}

void TDisk::setSubdivisionsAxes(int axes)
{
    if (m_axes == axes)
        return;
    m_axes = axes;
    repaint();
}

QString TDisk::meshKey(int) const
{
    return QStringLiteral("disk:%1:%2").arg(m_cap).arg(m_axes);
}

MeshData TDisk::buildMesh(int) const
{
    return makeDisk(m_cap, m_axes);
}
