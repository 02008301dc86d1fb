/*
 * A cube shape with no settings of its own beyond TShape3D's.
 */
#pragma once

#include "TShape3D.h"

class TCube : public TShape3D
{
    Q_OBJECT
public:
    explicit TCube(QObject *parent = nullptr);

    QString meshKey(int part) const override;
    MeshData buildMesh(int part) const override;
};
