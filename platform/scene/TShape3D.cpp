#include "TShape3D.h"

TShape3D::TShape3D(QObject *parent)
    : TObject3D(parent)
{
    setHitTest(true);
}

void TShape3D::setMaterialSource(TMaterialSource *material)
{
    watchMaterial(m_material, material);
}

TMaterialSource *TShape3D::meshMaterial(int) const
{
    return m_material;
}

QList<TMaterialSource *> TShape3D::materials() const
{
    return {m_material.data()};
}

void TShape3D::watchMaterial(QPointer<TMaterialSource> &slot, TMaterialSource *material)
{
    if (slot == material)
        return;
    // One material may serve several slots of this shape (the text's back may
    // be its front), so only drop the connection when no slot keeps it.
    TMaterialSource *old = slot;
    slot = material;
    if (old && !materials().contains(old))
        disconnect(old, &TMaterialSource::changed, this, &TObject3D::repaint);
    if (material)
        connect(material, &TMaterialSource::changed, this, &TObject3D::repaint, Qt::UniqueConnection);
    repaint();
}
