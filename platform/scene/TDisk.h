#pragma once

#include "TShape3D.h"

// A flat disk in the X-Z plane. Its height stays 0.001 whatever is set.
class TDisk : public TShape3D
{
    Q_OBJECT
public:
    static constexpr float kThickness = 0.001f;

    explicit TDisk(QObject *parent = nullptr);

    float height() const override { return kThickness; }
    void setHeight(float) override {}

    int subdivisionsCap() const { return m_cap; }
    void setSubdivisionsCap(int cap);
    int subdivisionsAxes() const { return m_axes; }
    void setSubdivisionsAxes(int axes);

    QString meshKey(int part) const override;
    MeshData buildMesh(int part) const override;

private:
    int m_cap = 1;
    int m_axes = 32;
};
