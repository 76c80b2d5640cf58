#pragma once
// The voxel layer file ("VXL2", read also as "VXL1"): a voxel layer's name,
// visibility, colouring, metric arrays, boxes and triangle vertices in Qt's
// data-stream form, so a project keeps its voxel layers from one opening to
// the next.

#include <QString>

#include "scene/layer_records.h"

namespace tarvik {

// Writes the layer through a save file; the previous file stays intact unless
// every field was written and the commit succeeded.
bool saveVoxelLayer(const QString& path, const VectorLayerRecord& layer);

// Reads a voxel layer file into `layer`; on any failure (unopenable, wrong
// magic, a count over its limit, an attribute length that does not match the
// boxes, a short stream) `layer` is left exactly as it was.
bool loadVoxelLayer(const QString& path, VectorLayerRecord& layer);

} // namespace tarvik
