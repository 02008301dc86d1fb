#pragma once

#include "TObject3D.h"

#include <QColor>
#include <QPointer>

#include <QWidget>

// A flat rectangle of `fill` in the X-Y plane. Its first child is its style
// content (an unnamed QObject created by the constructor), so anything
// attached later stands behind it. A widget set with setWidget() is placed by
// the view over the layer's projected rectangle.
class TLayer3D : public TObject3D
{
    Q_OBJECT
public:
    explicit TLayer3D(QObject *parent = nullptr);

    // Pixels per scene unit.
    int resolution() const { return m_resolution; }
    void setResolution(int pixelsPerUnit);

    QColor fill() const { return m_fill; }
    void setFill(const QColor &color);

    QWidget *widget() const { return m_widget; }
    // The view re-parents the widget to itself when it places it.
    void setWidget(QWidget *widget);

    QObject *styleContent() const { return m_style; }

private:
    QObject *m_style;
    int m_resolution = 50;
    QColor m_fill{Qt::white};
    QPointer<QWidget> m_widget;
};
