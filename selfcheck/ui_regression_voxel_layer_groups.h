#pragma once
// The voxel layer groups of the UI regression run that need no window: the
// voxel tables and the compact box layer with its cache file.

#include <QString>

namespace tarvik {

struct UiRegressionRecord;

// Writes "voxels.csv" into `folder`.
void tarvikUiRegressionVoxelCsvLayerGroup(UiRegressionRecord& record, const QString& folder);
// Writes "all_voxels.bin" into `folder`.
void tarvikUiRegressionVoxelCoverageGroup(UiRegressionRecord& record, const QString& folder);
// Writes "custom_voxels.csv" into `folder`.
void tarvikUiRegressionCustomVoxelCsvGroup(UiRegressionRecord& record, const QString& folder);

} // namespace tarvik
