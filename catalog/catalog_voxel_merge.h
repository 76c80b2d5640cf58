#pragma once
// The external merge of a Catalog run's Voxel Metrics: the tiles leave their
// voxel accumulators on disk, split into the cache's 64 key-hash partitions,
// and the merge combines the tiles one partition at a time, so that no more
// than one partition's voxels per worker are ever held in memory. Each
// partition becomes one part file of the table; the parts are joined in
// partition order into "<final>.partial", which is renamed over the final
// table only once it is complete, so a failed merge leaves the previous table
// as it was. No source point file is read again.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "metrics/voxel_accumulator.h"
#include "metrics/voxel_cache.h"
#include "metrics/voxel_settings.h"

namespace tarvik {

inline constexpr std::uint32_t kVoxelMergePartitions = kVoxelCachePartitions;
inline constexpr char kFinalVoxelMetricsName[] = "final_voxel_metrics.csv";

// The inputs and outputs of one node's merge.
struct VoxelMergeJob {
    std::uint32_t node_id = 0;
    VoxelMetricSettings settings;
    // The node's tile accumulator caches, in the order the tiles wrote them.
    std::vector<std::filesystem::path> caches;
    std::filesystem::path final_path;
    std::filesystem::path partial_path; // final path + ".partial"
    // Adds the voxels of one merged partition to the 3D layer and answers the
    // boxes it added. Called on the merge's own thread, strictly in partition
    // order; empty when no layer is wanted, and then no map is kept for it.
    std::function<std::uint64_t(const VoxelAccumulatorMap&)> fill_layer;
    // (percent 0..100, text), on the merge's own thread; may be empty. An
    // exception it throws fails the merge once the workers have stopped.
    std::function<void(int, const std::string&)> progress;
    // Set by the caller to end the merge early; it then fails with "Cancelled".
    const std::atomic<bool>* cancel = nullptr;
    // Partition workers; 0 = the run's worker count. At most 64.
    int threads = 0;

    // Results.
    std::uint64_t layer_boxes = 0;
    std::uint64_t occupied_voxels = 0;
    std::string trace;
};

// "<partial>.part<p>".
std::filesystem::path voxel_merge_part_path(const std::filesystem::path& partial, std::uint32_t partition);

// The partition workers the merge starts: max(1, min(requested or the run's
// worker count, 64)).
int voxel_merge_thread_count(int requested);

// Runs one merge. Ends normally with the final table in place, or throws
// std::runtime_error whose message is the failure text; no part file and no
// partial file is left behind either way. A cache partition that cannot be
// read fails with the reader's text, " | " and the cache's path.
void merge_voxel_tile_caches(VoxelMergeJob& job);

} // namespace tarvik
