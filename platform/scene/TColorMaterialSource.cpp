/*
 * Stores the colour and emits changed() only when the new one differs.
 */
#include "TColorMaterialSource.h"

TColorMaterialSource::TColorMaterialSource(QObject *parent)
    : TMaterialSource(parent)
{
}

void TColorMaterialSource::setColor(const QColor &color)
{
    if (m_color == color)
        return;
    m_color = color;
    emit changed();
}
