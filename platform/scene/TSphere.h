/*
 * Declares a shape whose two counts decide both its mesh and its cache key, so spheres with equal
 * counts share a mesh whatever their size.
 */
#pragma once

#include "TShape3D.h"

class TSphere : public TShape3D
{
    Q_OBJECT
public:
    explicit TSphere(QObject *parent = nullptr);

    int subdivisionsAxes() const { return m_axes; }
    void setSubdivisionsAxes(int axes);
    int subdivisionsHeight() const { return m_heightSegments; }
    void setSubdivisionsHeight(int segments);

    QString meshKey(int part) const override;
    MeshData buildMesh(int part) const override;

private:
    int m_axes = kSphereSlices;
    int m_heightSegments = kSphereStacks;
};
