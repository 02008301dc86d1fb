/*
 * Stores the Phong parameters and emits changed() when one really changes, so setting the current
 * value again causes no redraw. The setters don't affect one another: changing several parameters
 * in a row emits one signal for each.
 */
#include "TLightMaterialSource.h"

TLightMaterialSource::TLightMaterialSource(QObject *parent)
    : TMaterialSource(parent)
{
}

void TLightMaterialSource::setDiffuse(const QColor &color)
{
    if (m_diffuse == color)
        return;
    m_diffuse = color;
    emit changed();
}

void TLightMaterialSource::setAmbient(const QColor &color)
{
    if (m_ambient == color)
        return;
    m_ambient = color;
    emit changed();
}

void TLightMaterialSource::setEmissive(const QColor &color)
{
    if (m_emissive == color)
        return;
    m_emissive = color;
    emit changed();
}

void TLightMaterialSource::setSpecular(const QColor &color)
{
    if (m_specular == color)
        return;
    m_specular = color;
    emit changed();
}

void TLightMaterialSource::setShininess(int shininess)
{
    if (m_shininess == shininess)
        return;
    m_shininess = shininess;
    emit changed();
}
