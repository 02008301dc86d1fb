#pragma once

#include "Meshes.h"
#include "TObject3D.h"

#include <QPointer>

#include "TMaterialSource.h"

// A visible, pickable solid filling the box of its width, height and depth.
//
// A shape describes its geometry as one or more parts, each with a cache key
// that changes whenever that part's geometry does, so the view uploads a mesh
// once and shares it between all shapes with the same key.
class TShape3D : public TObject3D
{
    Q_OBJECT
public:
    explicit TShape3D(QObject *parent = nullptr);

    TMaterialSource *materialSource() const { return m_material; }
    void setMaterialSource(TMaterialSource *material);

    virtual int meshPartCount() const { return 1; }
    virtual QString meshKey(int part) const = 0;
    virtual MeshData buildMesh(int part) const = 0;
    // Null draws with a default white lit material.
    virtual TMaterialSource *meshMaterial(int part) const;
    // Every material slot of the shape (null slots included).
    virtual QList<TMaterialSource *> materials() const;

protected:
    // Keeps `slot` watching `material` for changes (redraws on changed()).
    void watchMaterial(QPointer<TMaterialSource> &slot, TMaterialSource *material);

private:
    QPointer<TMaterialSource> m_material;
};
