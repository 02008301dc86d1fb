#pragma once

#include "TShape3D.h"

#include <QFont>

// Extruded text stretched to fill its box. The front uses materialSource(),
// the back and the shaft their own materials (the front's when unset).
// An empty text draws nothing.
class TText3D : public TShape3D
{
    Q_OBJECT
public:
    enum Part { Front = 0, Back = 1, Shaft = 2 };

    explicit TText3D(QObject *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);
    QFont font() const { return m_font; }
    void setFont(const QFont &font);
    float flatness() const { return m_flatness; }
    void setFlatness(float flatness);

    TMaterialSource *materialBackSource() const { return m_back; }
    void setMaterialBackSource(TMaterialSource *material);
    TMaterialSource *materialShaftSource() const { return m_shaft; }
    void setMaterialShaftSource(TMaterialSource *material);

    int meshPartCount() const override;
    QString meshKey(int part) const override;
    MeshData buildMesh(int part) const override;
    TMaterialSource *meshMaterial(int part) const override;
    QList<TMaterialSource *> materials() const override;

private:
    void geometryChanged();
    const TextMeshes &meshes() const;

    QString m_text;
    QFont m_font;
    float m_flatness = 1;
    QPointer<TMaterialSource> m_back;
    QPointer<TMaterialSource> m_shaft;
    quint64 m_geometrySerial = 0;
    mutable bool m_meshesValid = false;
    mutable TextMeshes m_meshes;
};
