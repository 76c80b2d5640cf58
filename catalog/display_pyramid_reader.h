#pragma once
// Reading a display pyramid: validating a pair against its source and loading
// its tables, reading one node's points through a process-wide cache of
// recently read nodes, and answering a view's request for at most a given
// number of points of a rectangle, spread as evenly as the levels allow.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalog/display_pyramid_files.h"

namespace tarvik {

// One loaded pyramid. Immutable once read_display_pyramid_index succeeded, so
// any number of threads may query it at once.
struct DisplayPyramid {
    DisplayPyramid();
    DisplayPyramid(const DisplayPyramid&) = delete;
    DisplayPyramid& operator=(const DisplayPyramid&) = delete;

    std::uint64_t point_count = 0;
    std::uint8_t point_data_format = 0;
    double scale_x = 1.0, scale_y = 1.0, scale_z = 1.0;
    double offset_x = 0.0, offset_y = 0.0, offset_z = 0.0;
    double origin_x = 0.0, origin_y = 0.0;
    double s_xy = 1.0;
    double min_z = 0.0, max_z = 0.0;
    std::uint32_t node_count = 0;
    std::uint32_t deepest_level = 0;
    std::filesystem::path data_path;
    std::unordered_map<PyramidNodeKey, std::uint32_t> node_index; // key -> position in nodes
    std::vector<PyramidNodeEntry> nodes;
    std::vector<PyramidChunkEntry> chunks;
    // Unique in the process: keys the node cache, so a rebuilt and reloaded
    // pyramid never sees the entries of its predecessor.
    const std::uint64_t id;
};

using PyramidNodePoints = std::shared_ptr<const std::vector<PyramidRecord>>;

// Validates the pair against the source and loads the tables. The pyramid is
// filled only when every test passed.
bool read_display_pyramid_index(DisplayPyramid& pyramid, const std::filesystem::path& index_path,
                                const std::filesystem::path& source_path, std::string& error);

// The node's points in chunk order, from the cache when it holds them.
bool read_display_pyramid_node(const DisplayPyramid& pyramid, PyramidNodeKey key, const PyramidNodeEntry& node,
                               PyramidNodePoints& out, std::string& error);

// At most `budget` points (0 = level 0 only) inside the closed rectangle, in
// the source's world units; `out` is cleared first.
bool query_display_pyramid(const DisplayPyramid& pyramid, double min_x, double min_y, double max_x, double max_y,
                           std::uint64_t budget, std::vector<PyramidRecord>& out, std::string& error);

// Bytes the process-wide node cache holds now (24 per cached record).
std::uint64_t display_pyramid_node_cache_bytes();
// Drops every cached node (for tests and memory pressure).
void clear_display_pyramid_node_cache();

} // namespace tarvik
