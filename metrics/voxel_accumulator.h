#pragma once
// Per-voxel running statistics. A run keeps one accumulator per occupied voxel
// instead of its points; accumulators of the same voxel built from disjoint
// point sets merge into the accumulator of the union, which is how tiles are
// combined and why accumulators, not metric values, are cached.

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>

#include "metrics/metric_variables.h"

namespace tarvik {

struct VoxelKey {
    std::int64_t ix = 0;
    std::int64_t iy = 0;
    std::int64_t iz = 0;
    // The point's class value when per-class voxel edges are set, else 0.
    std::int64_t class_key = 0;

    friend bool operator==(const VoxelKey&, const VoxelKey&) = default;
};

// Listing order of voxels everywhere: class_key, then ix, iy, iz (signed).
bool voxel_key_less(const VoxelKey& a, const VoxelKey& b);

// FNV-1a of each index's 8 little-endian bytes, combined in the boost style.
// Its lowest 6 bits choose the cache partition, so the value is fixed.
std::uint64_t voxel_key_hash(const VoxelKey& key);

struct VoxelKeyHasher {
    std::size_t operator()(const VoxelKey& key) const { return static_cast<std::size_t>(voxel_key_hash(key)); }
};

// XYZ covariance in Welford form, on source coordinates.
struct VoxelPcaAccumulator {
    std::uint64_t n = 0;
    double mean_x = 0.0;
    double mean_y = 0.0;
    double mean_z = 0.0;
    // Co-moment sums in the order xx, xy, xz, yy, yz, zz.
    double c_xx = 0.0;
    double c_xy = 0.0;
    double c_xz = 0.0;
    double c_yy = 0.0;
    double c_yz = 0.0;
    double c_zz = 0.0;
};

struct VoxelAccumulator {
    VoxelKey key;
    // The eleven numeric fields from count to size_z are stored as one run in
    // the cache file, in this order.
    std::uint64_t count = 0;
    std::uint64_t ground_count = 0;     // LAS class 2
    std::uint64_t vegetation_count = 0; // LAS classes 3 to 5
    std::uint64_t building_count = 0;   // LAS class 6
    double z_mean = 0.0;
    double z_m2 = 0.0; // sum of squared deviations from the mean
    double z_min = 1e300;
    double z_max = -1e300;
    double intensity_sum = 0.0;
    double size_xy = 0.0; // 0 = the settings' xy
    double size_z = 0.0;  // 0 = the settings' z
    std::map<std::int32_t, std::uint64_t> class_votes;
    // attributes: value series by name, one value per added point in point
    // order (expression variables and attribute-metric outputs); metrics unused.
    MetricVariables variables;
    VoxelPcaAccumulator shape;

    VoxelAccumulator() = default;
};

using VoxelAccumulatorMap = std::unordered_map<VoxelKey, VoxelAccumulator, VoxelKeyHasher>;

// Adds one point to the running statistics: count, height mean, spread and
// extremes, intensity sum, the ground/vegetation/building counts of its LAS
// class and one vote for `vote` (the class value the voxel is voted by).
void add_voxel_point(VoxelAccumulator& accumulator, double z, double intensity, std::int32_t las_class,
                     std::int32_t vote);
void add_voxel_pca_point(VoxelPcaAccumulator& accumulator, double x, double y, double z);
void merge_voxel_pca_accumulators(VoxelPcaAccumulator& into, const VoxelPcaAccumulator& from);
void merge_voxel_accumulators(VoxelAccumulator& into, const VoxelAccumulator& from);

} // namespace tarvik
