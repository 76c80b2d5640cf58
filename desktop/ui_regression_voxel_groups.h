#pragma once
// The voxel metric engine groups of the UI regression run, each on tiny
// synthetic point sets; every assertion adds one line to the record.

namespace tarvik {

struct UiRegressionRecord;

void tarvikUiRegressionVoxelPcaGroup(UiRegressionRecord& record);
void tarvikUiRegressionVoxelCompositionGroup(UiRegressionRecord& record);
void tarvikUiRegressionVoxelVotesGroup(UiRegressionRecord& record);
void tarvikUiRegressionVoxelVoteMergeGroup(UiRegressionRecord& record);
void tarvikUiRegressionVoxelTreeGroup(UiRegressionRecord& record);

} // namespace tarvik
