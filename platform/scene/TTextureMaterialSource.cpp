/*
 * Only hands the parent on; kind() in the header selects the drawing.
 */
#include "TTextureMaterialSource.h"

TTextureMaterialSource::TTextureMaterialSource(QObject *parent)
    : TMaterialSource(parent)
{
}
