#pragma once

#include "TShape3D.h"

// A flat rectangle in the X-Y plane facing the viewer. Its depth stays 0.001
// whatever is set.
class TPlane : public TShape3D
{
    Q_OBJECT
public:
    static constexpr float kThickness = 0.001f;

    explicit TPlane(QObject *parent = nullptr);

    float depth() const override { return kThickness; }
    void setDepth(float) override {}

    QString meshKey(int part) const override;
    MeshData buildMesh(int part) const override;
};
