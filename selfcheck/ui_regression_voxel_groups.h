#pragma once
// The voxel metric engine groups of the UI regression run, each on tiny
// synthetic point sets; every assertion adds one line to the record.

#include <QString>

#include <cstddef>
#include <vector>

#include "metrics/voxel_settings.h"
#include "pointcloud/point.h"

namespace tarvik {

struct UiRegressionRecord;

// The fixture point record of the voxel groups: position, class and
// intensity, every other field at its default.
Point tarvikUiRegressionFixturePoint(float x, float y, float z, std::uint8_t classification = 0,
                                     std::uint16_t intensity = 0);
// Element by element; a NaN is never equal, not even to itself.
template <typename T>
bool tarvikUiRegressionSameValues(const std::vector<T>& a, const std::vector<T>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i]))
            return false;
    return true;
}
// Four points whose voxels straddle the origin: 3 occupied 1 m voxels.
std::vector<Point> tarvikUiRegressionFourPointFixture();
class TarvikMainWindow;

// The six-point vote fixture and the vote settings (1 m voxels, majority class
// colouring, four custom equations) that several groups share.
std::vector<Point> tarvikUiRegressionVoteFixture();
VoxelMetricSettings tarvikUiRegressionVoteSettings();

// Writes "voxel_accumulators_a.bin" and "voxel_accumulators_b.bin" into `folder`.
void tarvikUiRegressionVoxelGridGroup(UiRegressionRecord& record, const QString& folder);

void tarvikUiRegressionVoxelPcaGroup(UiRegressionRecord& record);
void tarvikUiRegressionVoxelCompositionGroup(UiRegressionRecord& record);
void tarvikUiRegressionVoxelVotesGroup(UiRegressionRecord& record);
void tarvikUiRegressionVoxelVoteMergeGroup(UiRegressionRecord& record);
void tarvikUiRegressionVoxelTreeGroup(UiRegressionRecord& record);

// Geometry classifier group.
void tarvikUiRegressionGeometryClassifierGroup(UiRegressionRecord& record);

// Voxel settings groups.
void tarvikUiRegressionVoxelNodesGroup(UiRegressionRecord& record, const QString& folder);
void tarvikUiRegressionVoxelDialogGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder);
void tarvikUiRegressionVoxelSelectionGroup(UiRegressionRecord& record);
void tarvikUiRegressionVoxelPredefinedGroup(UiRegressionRecord& record);
void tarvikUiRegressionVoxelRejectionGroup(UiRegressionRecord& record);
void tarvikUiRegressionVoxelRetentionGroup(UiRegressionRecord& record);

} // namespace tarvik
