/*
 * Builds a sphere mesh from two counts and names it by them, so a changed count leads the view to
 * another mesh.
 */
#include "TSphere.h"

TSphere::TSphere(QObject *parent)
    : TShape3D(parent)
{
}

void TSphere::setSubdivisionsAxes(int axes)
{
    if (m_axes == axes)
        return;
    m_axes = axes;
    repaint();
}

void TSphere::setSubdivisionsHeight(int segments)
{
    if (m_heightSegments == segments)
        return;
    m_heightSegments = segments;
    repaint();
}

QString TSphere::meshKey(int) const
{
    // The separator keeps pairs apart: 1 and 12 give "sphere:1:12", while 11 and 2 give
    // "sphere:11:2".
    return QStringLiteral("sphere:%1:%2").arg(m_axes).arg(m_heightSegments);
}

MeshData TSphere::buildMesh(int) const
{
    return makeSphere(m_axes, m_heightSegments);
}
