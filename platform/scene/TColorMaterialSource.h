/*
 * Holds a single colour, white until set, and reports Kind::Color, by which code holding a
 * TMaterialSource can tell it apart.
 */
#pragma once

#include "TMaterialSource.h"

// One plain colour, drawn without lighting.
class TColorMaterialSource : public TMaterialSource
{
    Q_OBJECT
public:
    explicit TColorMaterialSource(QObject *parent = nullptr);

    Kind kind() const override { return Kind::Color; }

    QColor color() const { return m_color; }
    void setColor(const QColor &color);

private:
    QColor m_color{Qt::white};
};
