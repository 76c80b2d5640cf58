#pragma once
// Voxel layers: the result of a Voxel Metrics run shown as coloured boxes in
// the 3D view. A voxel layer is a vector layer record whose voxel fields are
// filled: one box per occupied voxel (scene coordinates) and, beside the
// boxes, one value array per computed metric, so the boxes can be coloured by
// any metric, on a palette ramp or by category.

#include <QColor>
#include <QString>

#include <cstdint>

#include "metrics/voxel_accumulator.h"
#include "metrics/voxel_settings.h"
#include "pointcloud/load_transform.h"
#include "scene/layer_records.h"

namespace tarvik {

class QtSceneModel;

// Default colour of a category value (classes 2 to 6 and 9 fixed, 0 and 1
// grey, any other value a golden-ratio hue).
QColor voxelClassColor(double value);
// The attributes coloured by category unless the user says otherwise.
bool isCategoricalVoxelAttribute(const QString& name);

// A fresh voxel layer named `name` with its colouring taken from the settings.
VectorLayerRecord makeVoxelLayer(const VoxelMetricSettings& settings, const QString& name);
// Appends one box and one value per output metric for every voxel holding at
// least the settings' minimum point count, in voxel listing order. Answers the
// number of voxels taken. `transform` is the cloud's load transform.
std::uint64_t fillVoxelLayerBoxes(VectorLayerRecord& layer, const VoxelAccumulatorMap& voxels,
                                  const VoxelMetricSettings& settings, const PointCloudLoadTransform& transform);
// Recomputes every box colour from the layer's colour attribute; a missing or
// empty attribute leaves the colours as they are.
void recolorVoxelLayer(VectorLayerRecord& layer);
// Names the layer "<baseName> (<cubes> cubes)", colours it and puts it at the
// end of the scene's vector layers, replacing every layer of the same base
// name.
void addOrReplaceVoxelLayer(QtSceneModel& scene, VectorLayerRecord&& layer, const QString& baseName,
                            std::uint64_t cubes);

} // namespace tarvik
