/*
 * Every cube returns one constant key, since makeCube() takes no parameters.
 */
#include "TCube.h"

TCube::TCube(QObject *parent)
    : TShape3D(parent)
{
}

QString TCube::meshKey(int) const
{
    return QStringLiteral("cube");
}

MeshData TCube::buildMesh(int) const
{
    return makeCube();
}
