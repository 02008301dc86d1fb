/*
 * Supplies one mesh under a fixed key, which meshMatrix() stretches to each object's size.
 */
#include "TRoundCube.h"

TRoundCube::TRoundCube(QObject *parent)
    : TShape3D(parent)
{
}

QString TRoundCube::meshKey(int) const
{
    return QStringLiteral("roundcube");
}

MeshData TRoundCube::buildMesh(int) const
{
    return makeRoundCube();
}
