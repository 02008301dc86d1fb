#pragma once

#include "TMaterialSource.h"

// The texture alone, drawn without lighting (white when there is none).
class TTextureMaterialSource : public TMaterialSource
{
    Q_OBJECT
public:
    explicit TTextureMaterialSource(QObject *parent = nullptr);

    Kind kind() const override { return Kind::Texture; }
};
