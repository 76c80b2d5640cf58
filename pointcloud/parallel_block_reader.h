#pragma once
// Reads the points of one large LAS/LAZ file with several readers at once, each
// seeking to its own blocks, straight into the pre-sized vectors of a cloud.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "pointcloud/las/las_header.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/point_cloud.h"

namespace tarvik {

// Where the points go: cloud.points is already resized to the file's count,
// and columns[i] (the column of descriptors[i]) to the same count.
struct BlockReadTarget {
    PointCloud* cloud = nullptr;
    const std::vector<ExtraBytesDescriptor>* descriptors = nullptr;
    std::vector<std::vector<double>*> columns;
};

// Progress of the run, reported on the calling thread.
struct BlockReadProgress {
    const LoadProgress* progress = nullptr; // may be null or empty
    std::uint64_t* done = nullptr;          // owned by the caller, starts at 0
    const PointCloud* cloud = nullptr;      // for its point_total
};

enum BlockReadResult : int { kBlockReadDone = 0, kBlockReadFailed = 1, kBlockReadCancelled = 2 };

// Returns 0 done, 1 failed (the caller re-reads sequentially), 2 cancelled.
int read_las_blocks_parallel(const std::filesystem::path& path, std::uint64_t expected_count,
                             std::uint64_t points_to_read, int workers, const BlockReadTarget& target,
                             const BlockReadProgress& progress);

// Points per block for n points and the given workers: about four blocks per
// worker, in whole chunks of `chunk` points when the file has chunks of one
// size (0: none; then multiples of 50,000).
std::uint64_t las_block_size(std::uint64_t n, int workers, std::uint64_t chunk = 0);

// Points per chunk of a LAZ file with chunks of one fixed size: a block that
// starts on a multiple of it starts a chunk and needs no decoding to reach its
// first point. 0 for variable chunks, an unreadable LASzip record or a file
// without one (uncompressed).
std::uint64_t laz_fixed_chunk_size(const las::LasHeader& header);

} // namespace tarvik
