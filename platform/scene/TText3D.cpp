/*
 * Turns a text, its font and a flatness into front, back and shaft meshes. A change gives the text
 * a new serial, and so new cache keys, and the meshes are rebuilt when next asked for.
 */
#include "TText3D.h"

TText3D::TText3D(QObject *parent)
    : TShape3D(parent)
{
    // Outlines are normalised to the box, so the point size only sets how
    // finely curves are flattened relative to `flatness`.
    m_font.setPixelSize(64);
}

void TText3D::setText(const QString &text)
{
    if (m_text == text)
        return;
    m_text = text;
    geometryChanged();
}

void TText3D::setFont(const QFont &font)
{
    if (m_font == font)
        return;
    m_font = font;
    geometryChanged();
}

void TText3D::setFlatness(float flatness)
{
    if (m_flatness == flatness)
        return;
    m_flatness = flatness;
    geometryChanged();
}

void TText3D::setMaterialBackSource(TMaterialSource *material)
{
    watchMaterial(m_back, material);
}

void TText3D::setMaterialShaftSource(TMaterialSource *material)
{
    watchMaterial(m_shaft, material);
}

void TText3D::geometryChanged()
{
    static quint64 serial = 0;
    // Serials are unique over all texts so that cache keys never collide.
    m_geometrySerial = ++serial;
    // Only marked here, so setting text, font and flatness in a row costs one build in meshes().
    m_meshesValid = false;
    repaint();
}

const TextMeshes &TText3D::meshes() const
{
    if (!m_meshesValid) {
        m_meshes = makeText3D(m_text, m_font, m_flatness);
        m_meshesValid = true;
    }
    return m_meshes;
}

int TText3D::meshPartCount() const
{
    // Asking for the count may build the meshes. An empty front stands for no geometry at all, and
    // callers then ask for no part.
    return meshes().front.isEmpty() ? 0 : 3;
}

QString TText3D::meshKey(int part) const
{
    return QStringLiteral("text:%1:%2").arg(m_geometrySerial).arg(part);
}

MeshData TText3D::buildMesh(int part) const
{
    switch (part) {
    case Front: return meshes().front;
    case Back: return meshes().back;
    case Shaft: return meshes().shaft;
    default: return {};
    }
}

TMaterialSource *TText3D::meshMaterial(int part) const
{
    TMaterialSource *front = materialSource();
    switch (part) {
    // A QPointer turns null when its material is destroyed, so the back then falls back to the
    // front's material too.
    case Back: return m_back ? m_back.data() : front;
    case Shaft: return m_shaft ? m_shaft.data() : front;
    default: return front;
    }
}

QList<TMaterialSource *> TText3D::materials() const
{
    // watchMaterial() looks here before it disconnects a material. A slot left out would stop
    // redrawing once another slot let go of the same material.
    return {materialSource(), m_back.data(), m_shaft.data()};
}
