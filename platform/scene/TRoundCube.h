/*
 * Declares a one-part shape whose mesh has no settings of its own.
 */
#pragma once

#include "TShape3D.h"

class TRoundCube : public TShape3D
{
    Q_OBJECT
public:
    explicit TRoundCube(QObject *parent = nullptr);

    QString meshKey(int part) const override;
    MeshData buildMesh(int part) const override;
};
