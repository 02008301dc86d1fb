/*
 * Creates the style child in the constructor, clamps the resolution to at least 1, and repaints
 * when the fill or widget really changes.
 */
#include "TLayer3D.h"

TLayer3D::TLayer3D(QObject *parent)
    : TObject3D(parent)
    , m_style(new QObject(this))
{
}

void TLayer3D::setResolution(int pixelsPerUnit)
{
    m_resolution = qMax(1, pixelsPerUnit);
}

void TLayer3D::setFill(const QColor &color)
{
    if (m_fill == color)
        return;
    m_fill = color;
    repaint();
}

void TLayer3D::setWidget(QWidget *widget)
{
    if (m_widget == widget)
        return;
    m_widget = widget;
    repaint();
}
