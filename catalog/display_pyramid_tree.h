#pragma once
// The levels of a display pyramid. The points of one bucket are reordered in
// place so that every quadtree node's points are contiguous: an inner node
// keeps the first point met in each voxel of its level (voxels halve at every
// level), the rest move down to its four children, and a node becomes a leaf
// once it is small or deep enough. Read from the top, the levels give a
// progressively denser sample of any area.

#include <cstdint>
#include <vector>

#include "catalog/display_pyramid_files.h"

namespace tarvik {

// One node of a bucket: its key, the index of its first record (in the bucket
// array; a byte offset in the data file once written) and its record count.
struct PyramidNodeRun {
    PyramidNodeKey key = 0;
    std::uint64_t position = 0;
    std::uint32_t count = 0;
};

inline constexpr std::uint32_t kPyramidLeafPoints = 40'000;
inline constexpr std::uint32_t kPyramidNodeKeepLimit = 1'048'576;

// Working storage of one thread: the voxel hash table, reused between nodes
// and buckets and only ever grown.
struct PyramidTreeScratch {
    std::vector<std::uint64_t> slots;
};

// Processes the whole array as node (0, 0, 0) and appends the runs in
// pre-order. `leaf_level` is the builder's bucket level L (1 to 5): above it a
// node is never a leaf, because every record of a bucket shares its first L
// column and row bits.
void build_pyramid_node_tree(PyramidRecord* records, std::uint64_t count, const PyramidGrid& grid,
                             std::uint32_t leaf_level, std::vector<PyramidNodeRun>& runs,
                             PyramidTreeScratch& scratch);

// The same with scratch storage of its own.
void build_pyramid_node_tree(std::vector<PyramidRecord>& records, const PyramidGrid& grid, std::uint32_t leaf_level,
                             std::vector<PyramidNodeRun>& runs);

// The voxel hash: xxHash64 primes mixed by the MurmurHash3 finaliser; never 0.
std::uint64_t pyramid_voxel_hash(std::uint64_t cx, std::uint64_t cy, std::uint64_t cz);

} // namespace tarvik
