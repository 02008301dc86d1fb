#pragma once

#include "TObject3D.h"

#include <QColor>

// Directional light. It shines along its own +Z axis as turned by its world
// rotation (orientation, angles and parents); its position has no effect.
// The view uses the first four enabled, visible lights under its root.
class TLight : public TObject3D
{
    Q_OBJECT
public:
    explicit TLight(QObject *parent = nullptr);

    QColor color() const { return m_color; }
    void setColor(const QColor &color);

    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled);

    // Unit direction of the light's rays in scene axes.
    QVector3D direction() const;

private:
    QColor m_color{Qt::white};
    bool m_enabled = true;
};
