#pragma once
// The voxel metric engine groups of the UI regression run, each on tiny
// synthetic point sets; every assertion adds one line to the record.

#include <QString>

namespace tarvik {

struct UiRegressionRecord;

// Writes "voxel_accumulators_a.bin" and "voxel_accumulators_b.bin" into `folder`.
void tarvikUiRegressionVoxelGridGroup(UiRegressionRecord& record, const QString& folder);

void tarvikUiRegressionVoxelPcaGroup(UiRegressionRecord& record);
void tarvikUiRegressionVoxelCompositionGroup(UiRegressionRecord& record);
void tarvikUiRegressionVoxelVotesGroup(UiRegressionRecord& record);
void tarvikUiRegressionVoxelVoteMergeGroup(UiRegressionRecord& record);
void tarvikUiRegressionVoxelTreeGroup(UiRegressionRecord& record);

} // namespace tarvik
