#pragma once

#include "TMaterialSource.h"

// Phong material: the texture (white when none) modulates the diffuse and
// ambient light; emissive and specular add on top.
class TLightMaterialSource : public TMaterialSource
{
    Q_OBJECT
public:
    explicit TLightMaterialSource(QObject *parent = nullptr);

    Kind kind() const override { return Kind::Light; }

    QColor diffuse() const { return m_diffuse; }
    void setDiffuse(const QColor &color);
    QColor ambient() const { return m_ambient; }
    void setAmbient(const QColor &color);
    QColor emissive() const { return m_emissive; }
    void setEmissive(const QColor &color);
    QColor specular() const { return m_specular; }
    void setSpecular(const QColor &color);
    int shininess() const { return m_shininess; }
    void setShininess(int shininess);

private:
    QColor m_diffuse{Qt::white};
    QColor m_ambient{0x20, 0x20, 0x20};
    QColor m_emissive{Qt::transparent};
    QColor m_specular{0x60, 0x60, 0x60};
    int m_shininess = 30;
};
