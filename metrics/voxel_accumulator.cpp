/*
 * Builds and combines the running statistics of a voxel. Height, intensity and class counts enter
 * through add_voxel_point, while the XYZ covariance enters separately through add_voxel_pca_point,
 * so a caller that wants both must call both. The merge functions join two accumulators from their
 * sums alone, without going back to the points. The key functions supply the sort order and the
 * hash that other code uses to list and partition voxels.
 */
#include "metrics/voxel_accumulator.h"

#include <algorithm>
#include <tuple>

namespace tarvik {

bool voxel_key_less(const VoxelKey& a, const VoxelKey& b)
{
    return std::tie(a.class_key, a.ix, a.iy, a.iz) < std::tie(b.class_key, b.ix, b.iy, b.iz);
}

namespace {

std::uint64_t fnv1a_int64(std::int64_t value)
{
    constexpr std::uint64_t kOffsetBasis = 14695981039346656037ull;
    constexpr std::uint64_t kPrime = 1099511628211ull;
    // The cast keeps the bit pattern, so index -1 is hashed as eight 0xff bytes. Shifting the
    // bytes out makes the hash independent of host byte order.
    const auto bits = static_cast<std::uint64_t>(value);
    std::uint64_t hash = kOffsetBasis;
    for (int i = 0; i < 8; ++i) {
        hash ^= (bits >> (8 * i)) & 0xffu;
        hash *= kPrime;
    }
    return hash;
}

void hash_combine(std::uint64_t& seed, std::int64_t value)
{
    seed ^= fnv1a_int64(value) + 0x9E3779B9ull + (seed << 6) + (seed >> 2);
}

} // namespace

std::uint64_t voxel_key_hash(const VoxelKey& key)
{
    // The field order is part of the result, because each step mixes shifted bits of the seed so
    // far. Reordering the calls would move voxels to other cache partitions.
    std::uint64_t seed = fnv1a_int64(key.ix);
    hash_combine(seed, key.iy);
    hash_combine(seed, key.iz);
    hash_combine(seed, key.class_key);
    return seed;
}

void add_voxel_point(VoxelAccumulator& a, double z, double intensity, std::int32_t las_class, std::int32_t vote)
{
    a.count += 1;
    // Welford's update keeps the spread exact for heights far from zero.
    const double d = z - a.z_mean;
    a.z_mean += d / static_cast<double>(a.count);
    // One factor uses the mean before this point, the other the mean after it. Heights 10 then 14
    // give d = 4, mean 12 and an increase of 2 * 4 = 8, which equals (-2)^2 + 2^2.
    a.z_m2 += (z - a.z_mean) * d;
    a.z_min = std::min(a.z_min, z);
    a.z_max = std::max(a.z_max, z);
    a.intensity_sum += intensity;
    if (las_class == 2)
        a.ground_count += 1;
    else if (las_class >= 3 && las_class <= 5)
        a.vegetation_count += 1;
    else if (las_class == 6)
        a.building_count += 1;
    a.class_votes[vote] += 1;
}

void add_voxel_pca_point(VoxelPcaAccumulator& a, double x, double y, double z)
{
    a.n += 1;
    const double n = static_cast<double>(a.n);
    const double dx = x - a.mean_x;
    const double dy = y - a.mean_y;
    const double dz = z - a.mean_z;
    a.mean_x += dx / n;
    a.mean_y += dy / n;
    a.mean_z += dz / n;
    const double ex = x - a.mean_x;
    const double ey = y - a.mean_y;
    const double ez = z - a.mean_z;
    // The d values are deviations from the old means, the e values from the new ones. dx * ey
    // equals dy * ex, so one sum per axis pair is enough.
    a.c_xx += dx * ex;
    a.c_xy += dx * ey;
    a.c_xz += dx * ez;
    a.c_yy += dy * ey;
    a.c_yz += dy * ez;
    a.c_zz += dz * ez;
}

void merge_voxel_pca_accumulators(VoxelPcaAccumulator& into, const VoxelPcaAccumulator& from)
{
    if (from.n == 0)
        return;
    if (into.n == 0) {
        into = from;
        return;
    }
    const double na = static_cast<double>(into.n);
    const double nb = static_cast<double>(from.n);
    const double total = na + nb;
    const double dx = from.mean_x - into.mean_x;
    const double dy = from.mean_y - into.mean_y;
    const double dz = from.mean_z - into.mean_z;
    // Weight of the gap between the two means. Single points at x = 0 and x = 4 give f = 0.5, c_xx
    // = 16 * 0.5 = 8 and a merged mean of 2.
    const double f = na * nb / total;
    into.c_xx = into.c_xx + from.c_xx + dx * dx * f;
    into.c_xy = into.c_xy + from.c_xy + dx * dy * f;
    into.c_xz = into.c_xz + from.c_xz + dx * dz * f;
    into.c_yy = into.c_yy + from.c_yy + dy * dy * f;
    into.c_yz = into.c_yz + from.c_yz + dy * dz * f;
    into.c_zz = into.c_zz + from.c_zz + dz * dz * f;
    into.mean_x = into.mean_x + nb * dx / total;
    into.mean_y = into.mean_y + nb * dy / total;
    into.mean_z = into.mean_z + nb * dz / total;
    into.n = into.n + from.n;
}

void merge_voxel_accumulators(VoxelAccumulator& into, const VoxelAccumulator& from)
{
    if (from.count == 0)
        return;
    // An empty target takes the source whole, including its key and voxel sizes.
    if (into.count == 0) {
        into = from;
        return;
    }
    merge_voxel_pca_accumulators(into.shape, from.shape);
    const double na = static_cast<double>(into.count);
    const double nb = static_cast<double>(from.count);
    const double d = from.z_mean - into.z_mean;
    // Uses both old means and counts, so it must run before z_mean and count change.
    into.z_m2 = into.z_m2 + from.z_m2 + d * d * na * nb / (na + nb);
    into.z_mean = into.z_mean + nb * d / (na + nb);
    into.count += from.count;
    into.z_min = std::min(into.z_min, from.z_min);
    into.z_max = std::max(into.z_max, from.z_max);
    into.intensity_sum += from.intensity_sum;
    into.ground_count += from.ground_count;
    into.vegetation_count += from.vegetation_count;
    into.building_count += from.building_count;
    for (const auto& [value, votes] : from.class_votes)
        into.class_votes[value] += votes;
    for (const auto& [name, series] : from.variables.attributes) {
        std::vector<double>& target = into.variables.attributes[name];
        target.insert(target.end(), series.begin(), series.end());
    }
}

} // namespace tarvik
