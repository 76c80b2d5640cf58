#pragma once
// Writing new classification codes of a resident cloud back into the LAS/LAZ
// files it was loaded from, changing nothing else: each source is streamed
// record by record, the classes the map knows replace the record's class, and
// the result is either a new compressed copy per source or a replacement of
// the source that keeps the untouched original as a backup.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <unordered_map>
#include <vector>

#include "metrics/voxel_common.h"
#include "pointcloud/load_transform.h"
#include "pointcloud/point.h"

namespace tarvik {

// A resident point's identity: the bit patterns of its x, y and z floats
// (-0.0 taken as +0.0) and its source file index.
struct PointIdentityKey {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t z = 0;
    std::uint32_t source_index = 0;
    friend bool operator==(const PointIdentityKey&, const PointIdentityKey&) = default;
};

struct PointIdentityKeyHasher {
    std::size_t operator()(const PointIdentityKey& key) const;
};

PointIdentityKey point_identity_key(float x, float y, float z, std::uint32_t source_index);
PointIdentityKey pointIdentityKey(const Point& point);

// New class codes by point identity.
using PointClassMap = std::unordered_map<PointIdentityKey, std::uint8_t, PointIdentityKeyHasher>;

// One entry per point; when several points share a key the first class stays.
PointClassMap make_point_class_map(const std::vector<Point>& points, const std::vector<std::uint8_t>& classes);

// Names of the files of one source.
std::filesystem::path classified_copy_path(const std::filesystem::path& output_directory,
                                           const std::filesystem::path& source, std::size_t source_number);
std::filesystem::path classification_partial_path(const std::filesystem::path& target);
std::filesystem::path classification_backup_path(const std::filesystem::path& target);

// Copy mode (replace false): "<n>_<stem>_classified.laz" per source in
// `output_directory`, always compressed. Replace mode: each source is replaced
// (LAS stays LAS, anything else is compressed) after it was moved to
// "<source>.classification.bak". Returns the final paths in source order.
// `transform` is the one the cloud was loaded with, so that recomputed floats
// match the map's keys. Throws std::runtime_error with a user-facing message,
// or std::filesystem::filesystem_error naming the operation, on the first
// failure; sources completed before it stay. `keyed_by_position`: the map's
// keys carry source index 0 whatever file the point came from (classes found
// on other files than the sources, such as tiles cut from them), so a point is
// looked up by its position alone.
std::vector<std::filesystem::path> write_classified_las(const std::vector<std::filesystem::path>& sources,
                                                        const std::filesystem::path& output_directory,
                                                        const PointCloudLoadTransform& transform,
                                                        const PointClassMap& classes,
                                                        const VoxelProgressCallback& progress, bool replace,
                                                        bool keyed_by_position = false);

} // namespace tarvik
