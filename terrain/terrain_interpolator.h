#pragma once
// The reusable terrain model: built once from ground support points, then
// queried many millions of times for TIN, inverse-distance and nearest-point
// heights. Every query answers a float and +infinity when it has no answer.
// After building, an interpolator is shared read-only by many threads; the
// only scratch storage (the neighbour buffers) belongs to each thread.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "geometry/tin_outline.h"
#include "pointcloud/point.h"
#include "terrain/ground_params.h"

namespace tarvik {

// Where the TIN of a terrain stops: outer triangles whose outer edge is
// longer than this are peeled. Along a concave stretch of the data's edge
// (the stepped outline of tiles merged into one cloud) the convex hull would
// bridge the outside with slivers between ground points hundreds of metres
// apart and give the cells beside the data heights of far-off terrain; a
// buffered tile would bridge it differently from the whole cloud. It is below
// the Catalog's default 25 m buffer, so a tile and the whole cloud peel alike.
inline constexpr float kTerrainOuterEdge = 20.0f;

// The lattice of stored coordinates the support was read from (a LAS
// file's scale and offset) and the frame it was loaded in. With it, the
// triangulation runs on the stored values, taken back from their float
// rounding and held as a loader of the frame centred on the sources holds
// them (the console tools' frame), so that its choices among points on one
// circle, which the rounding decides, do not depend on the shift the points
// were loaded with.
struct StoredLattice {
    bool known = false;
    double shift_x = 0.0, shift_y = 0.0; // the points' frame: local = (stored + shift) x scale
    double scale = 1.0;
    double step_x = 0.0, step_y = 0.0, offset_x = 0.0, offset_y = 0.0;
    double centre_x = 0.0, centre_y = 0.0; // stored coordinates
};

struct TerrainInterpolatorSettings {
    float tin_max_edge = 0.0f;   // longest accepted triangle edge; 0 or less = no limit
    std::int32_t idw_k = 10;     // carried for the users; queries take their own k
    float idw_power = 2.0f;
    float idw_rmax = 50.0f;      // also sizes the neighbour grid when index_cell_size <= 0
    std::int32_t minimum_neighbors = 1;
    double index_cell_size = 0.0; // neighbour-grid cell; 0 or less = derived from idw_rmax
    bool build_tin = true;       // builders triangulate the support after indexing it
    // Outer triangles of the TIN whose outer edge is longer than this are
    // peeled (see remove_outer_triangles): positions there are outside the
    // hull. 0 or less keeps the whole convex hull.
    float outer_edge_limit = 0.0f;
    // The sides of the window a part of a larger cloud was read from where
    // the cloud goes on: the peel never starts along them.
    OutlineCuts outline_cuts;
    // Unused while outline cuts are given (they lie in the points' frame).
    StoredLattice stored;
};

// One answer of a neighbour search: support-point number and squared planar
// distance.
struct TerrainNeighbor {
    std::uint32_t index = 0;
    float distance_sq = 0.0f;
};

// Hash grid over a list of support points (which must outlive it). Cell
// (column, row) of a point is floor((x - origin) / cell); the key holds the
// column in the high and the row in the low 32 bits; each cell lists its points
// in ascending number.
class TerrainNeighborGrid {
public:
    void build(const std::vector<TerrainWorkPoint>* points, double cell_size);
    void clear();

    // At most k support points within `radius` of (x, y), by ascending squared
    // distance. Searches rings of cells outwards and stops as soon as the next
    // ring cannot hold a point closer than the k-th found.
    void find_nearest(double x, double y, std::int32_t k, double radius, std::vector<TerrainNeighbor>& out) const;

    double origin_x() const { return origin_x_; }
    double origin_y() const { return origin_y_; }
    double cell_size() const { return cell_; }
    std::size_t cell_count() const { return cells_.size(); }

    static std::uint64_t cell_key(std::int32_t column, std::int32_t row)
    {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(column)) << 32) |
               static_cast<std::uint64_t>(static_cast<std::uint32_t>(row));
    }

private:
    struct KeyHash {
        std::size_t operator()(std::uint64_t k) const noexcept
        {
            k ^= k >> 33;
            k *= 0xff51afd7ed558ccdULL;
            k ^= k >> 33;
            return static_cast<std::size_t>(k);
        }
    };

    const std::vector<TerrainWorkPoint>* points_ = nullptr;
    double origin_x_ = 0.0;
    double origin_y_ = 0.0;
    double cell_ = 1.0;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>, KeyHash> cells_;
    // Occupied column and row range, so far-reaching searches skip empty rings.
    std::int32_t min_col_ = 0, max_col_ = 0, min_row_ = 0, max_row_ = 0;
};

// The accepted triangles as parallel columns: barycentric coefficients relative
// to the third vertex, the third vertex, the height differences and the squared
// longest edge. Row number = triangle number.
struct TinTriangleTable {
    std::vector<float> a00, a01, x2, a10, a11, y2, z2, dz0, dz1, longest_edge_sq;

    std::size_t size() const { return a00.size(); }
    bool empty() const { return a00.empty(); }
    void reserve(std::size_t n);
    void clear();
    // Appends the row of triangle (p0, p1, p2) unless it is degenerate or its
    // coefficients are not finite; fills the box and answers whether it did.
    bool append(double x0, double y0, double z0, double x1, double y1, double z1, double x2v, double y2v, double z2v,
                float box[4]);
    // Height of row i at (x, y) in double precision, or +infinity outside the
    // triangle (barycentric tolerance 3e-5) or beyond the edge limit.
    float strict_height(std::size_t i, double x, double y, float max_edge) const;
    std::size_t memory_bytes() const;
};

struct TerrainLargeTriangle {
    std::uint32_t triangle = 0;
    float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};

class TerrainInterpolator {
public:
    TerrainInterpolator() = default;
    TerrainInterpolator(const TerrainInterpolator&) = delete;
    TerrainInterpolator& operator=(const TerrainInterpolator&) = delete;

    // +infinity with no support or when the list is empty; the nearest point's
    // z when it coincides with the query or `nearest_only` is set.
    float idw_from_neighbors(const std::vector<TerrainNeighbor>& neighbors, double power, bool nearest_only) const;

    // Height of the triangle that contains (x, y) (barycentric tolerance 3e-5).
    float tin_height(double x, double y, float max_edge) const;
    // The same with a tolerance of 2e-4 beyond the triangle edges, which covers
    // positions just outside the hull.
    float tin_height_extrapolated(double x, double y, float max_edge) const;

    const std::vector<TerrainWorkPoint>& support() const { return support_; }
    const TerrainNeighborGrid& neighbor_grid() const { return grid_; }
    const TerrainInterpolatorSettings& settings() const { return settings_; }
    bool has_support() const { return !support_.empty(); }
    bool delaunay_tin() const { return delaunay_tin_; }
    double min_x() const { return min_x_; }
    double min_y() const { return min_y_; }
    double max_x() const { return max_x_; }
    double max_y() const { return max_y_; }
    const TinTriangleTable& triangles() const { return table_; }
    std::size_t triangle_count() const { return table_.size(); }
    std::size_t large_triangle_count() const { return large_.size(); }
    std::int32_t index_columns() const { return index_cols_; }
    std::int32_t index_rows() const { return index_rows_; }

    // Reserved bytes of the support, the triangle table, the cell index and the
    // large-triangle list (the neighbour grid's map is not counted).
    std::uint64_t memory_bytes() const;

    // Building steps, used by the builders below.
    void build_index(bool compact);
    void build_tin();
    void build_triangle_index();
    float tin_height_in_cell(std::uint32_t begin, std::uint32_t end, double x, double y, float max_edge) const;

private:
    friend struct TerrainInterpolatorAccess;

    bool locate_cell(double x, double y, std::int32_t& column, std::int32_t& row) const;

    std::vector<TerrainWorkPoint> support_;
    TerrainNeighborGrid grid_;
    TerrainInterpolatorSettings settings_;
    double min_x_ = 0.0, min_y_ = 0.0, max_x_ = 0.0, max_y_ = 0.0;
    TinTriangleTable table_;
    std::vector<float> box_min_x_, box_min_y_, box_max_x_, box_max_y_;
    std::vector<std::uint32_t> cell_offsets_;
    std::vector<std::uint32_t> cell_items_;
    std::vector<TerrainLargeTriangle> large_;
    std::int32_t index_cols_ = 0;
    std::int32_t index_rows_ = 0;
    double index_origin_x_ = 0.0;
    double index_origin_y_ = 0.0;
    double index_cell_w_ = 1.0;
    double index_cell_h_ = 1.0;
    bool delaunay_tin_ = false;
};

std::unique_ptr<TerrainInterpolator> make_terrain_interpolator();

// Neighbour-grid cell size the interpolator uses for the given settings.
double terrain_index_cell_size(const TerrainInterpolatorSettings& settings);

// Builders. Each makes a fresh interpolator and, only when it got support,
// replaces what `out` held and answers true; otherwise `out` is left as it was.
// Support from the resident points: the mask byte when `use_mask` is set and
// the mask holds one byte per point, else the classification list. Points with
// a non-finite coordinate are never support.
bool build_terrain_interpolator(std::unique_ptr<TerrainInterpolator>& out, const std::vector<Point>& points,
                                const std::vector<float>* z_override, const std::vector<std::uint8_t>* mask,
                                bool use_mask, const std::vector<int>& classes,
                                const TerrainInterpolatorSettings& settings);
bool build_terrain_interpolator_masked_xyz(std::unique_ptr<TerrainInterpolator>& out,
                                           const std::vector<TerrainWorkPoint>& xyz,
                                           const std::vector<std::uint8_t>& mask,
                                           const TerrainInterpolatorSettings& settings);
bool build_terrain_interpolator_xyz(std::unique_ptr<TerrainInterpolator>& out,
                                    const std::vector<TerrainWorkPoint>& xyz,
                                    const TerrainInterpolatorSettings& settings);
// Takes the caller's vector over (it is empty afterwards); the points must be finite.
bool build_terrain_interpolator_support(std::unique_ptr<TerrainInterpolator>& out,
                                        std::vector<TerrainWorkPoint>& support,
                                        const TerrainInterpolatorSettings& settings);
// The TIN comes from the given triangles and the support from their vertices;
// no triangulation runs, so the edge-tolerant lookup stays off.
bool build_terrain_interpolator_triangles(std::unique_ptr<TerrainInterpolator>& out,
                                          const std::vector<TerrainTriangle>& triangles,
                                          const TerrainInterpolatorSettings& settings);

// The queries every user makes. An absent or empty interpolator gives +infinity.
// TIN: the strict lookup, then (for a TIN this interpolator triangulated itself)
// the edge-tolerant one; `max_edge` <= 0 takes the interpolator's own limit.
float terrain_tin_height(const TerrainInterpolator* interpolator, double x, double y, float max_edge);
float terrain_idw_height(const TerrainInterpolator* interpolator, double x, double y, std::int32_t k, float power,
                         float radius, std::int32_t minimum_neighbors);
float terrain_nearest_height(const TerrainInterpolator* interpolator, double x, double y, float radius);

inline float terrain_tin_height(const std::unique_ptr<TerrainInterpolator>& p, double x, double y, float max_edge)
{
    return terrain_tin_height(p.get(), x, y, max_edge);
}
inline float terrain_idw_height(const std::unique_ptr<TerrainInterpolator>& p, double x, double y, std::int32_t k,
                                float power, float radius, std::int32_t minimum_neighbors)
{
    return terrain_idw_height(p.get(), x, y, k, power, radius, minimum_neighbors);
}
inline float terrain_nearest_height(const std::unique_ptr<TerrainInterpolator>& p, double x, double y, float radius)
{
    return terrain_nearest_height(p.get(), x, y, radius);
}
inline float terrain_tin_height(const std::shared_ptr<const TerrainInterpolator>& p, double x, double y, float max_edge)
{
    return terrain_tin_height(p.get(), x, y, max_edge);
}
inline float terrain_idw_height(const std::shared_ptr<const TerrainInterpolator>& p, double x, double y,
                                std::int32_t k, float power, float radius, std::int32_t minimum_neighbors)
{
    return terrain_idw_height(p.get(), x, y, k, power, radius, minimum_neighbors);
}
inline float terrain_nearest_height(const std::shared_ptr<const TerrainInterpolator>& p, double x, double y,
                                    float radius)
{
    return terrain_nearest_height(p.get(), x, y, radius);
}

} // namespace tarvik
