/*
 * Supplies one mesh under a fixed key for all planes, since their size comes in through
 * meshMatrix().
 */
#include "TPlane.h"

TPlane::TPlane(QObject *parent)
    : TShape3D(parent)
{
}

QString TPlane::meshKey(int) const
{
    return QStringLiteral("plane");
}

MeshData TPlane::buildMesh(int) const
{
    return makePlane();
}
