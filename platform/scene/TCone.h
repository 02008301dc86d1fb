/*
 * A cone shape whose mesh depends only on two subdivision counts, 16 and 12 by default; the part
 * number plays no role.
 */
#pragma once

#include "TShape3D.h"

class TCone : public TShape3D
{
    Q_OBJECT
public:
    explicit TCone(QObject *parent = nullptr);

    int subdivisionsAxes() const { return m_axes; }
    void setSubdivisionsAxes(int axes);
    int subdivisionsCap() const { return m_cap; }
    void setSubdivisionsCap(int cap);

    QString meshKey(int part) const override;
    MeshData buildMesh(int part) const override;

private:
    int m_axes = 16;
    int m_cap = 12;
};
