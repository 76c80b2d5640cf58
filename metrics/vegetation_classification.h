#pragma once
// Binary vegetation classification without a DTM or earlier classes: every
// point becomes ground (2), vegetation (5) or other (6) from its height over a
// local ground estimate and the shape of its neighbourhood at two voxel scales.
// The classifier is deliberately conservative: a point is vegetation only when
// several independent signs of volumetric clutter agree, and connected groups
// of vegetation shaped like slabs, wires or poles are turned back into 6.
//
// Coordinates are 32-bit floats; their covariance sums lose precision far from
// the frame's origin, so callers pass coordinates in a local frame.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tarvik {

struct VegetationClassificationParams {
    float cell_size = 0.60f;         // fine column edge, at least 0.1
    float ground_cell_size = 5.0f;   // coarse (ground) column edge, at least 2
    float min_height = 0.5f;
    float max_height = 80.0f;
    float ground_tolerance = 0.3f;   // height up to which a point is ground
    float min_vertical_span = 1.2f;  // of the point's fine column
    std::int32_t min_cell_points = 5;
    std::int32_t ground_radius = 1;  // coarse columns searched, clamped to 0..4
    float feature_voxel_size = 0.25f; // at least 0.05
    std::int32_t feature_radius = 1; // fine voxels, clamped to 0..3
    std::int32_t min_geometry_points = 10; // fine neighbourhood; the coarse one needs 12
    float linearity_threshold = 0.72f;
    float planarity_threshold = 0.58f;
    float scattering_threshold = 0.070f;
    float max_linear_thickness = 0.22f;
    bool geometry_filter = true;
    bool strict_vegetation = true;
    float coarse_feature_scale = 2.5f;
    float min_vegetation_scattering = 0.035f;
    float min_coarse_scattering = 0.050f;
    float min_roughness = 0.035f;
    std::int32_t min_vertical_layers = 3;
    std::int32_t vegetation_score = 3; // evidence points required in strict mode
    bool object_refinement = true;
    float object_voxel_size = 0.30f;  // at least 0.08
    std::int32_t object_min_points = 18;
    float object_planarity = 0.48f;
    float object_max_scattering = 0.055f;
    float object_elongation = 6.0f;
    float object_max_wire_width = 0.80f;
    float object_max_thickness = 0.55f;
};

// The name the command-line tool knows the record by.
using BinaryVegetationParams = VegetationClassificationParams;

struct VegetationPoint {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// Point count and raw sums of one set of points.
struct CovarianceSums {
    std::uint64_t count = 0;
    double sx = 0.0, sy = 0.0, sz = 0.0;
    double sxx = 0.0, syy = 0.0, szz = 0.0;
    double sxy = 0.0, sxz = 0.0, syz = 0.0;

    void add(float x, float y, float z);
    void add(const CovarianceSums& other);
};

struct ShapeFeatures {
    double linearity = 0.0;
    double planarity = 0.0;
    double scattering = 0.0;
    double roughness = 0.0;
    double thickness = 0.0;
    bool valid = false;
};

// (done, total, message); total is always 100 and done a percentage. May be empty.
using VegetationProgressCallback = std::function<void(int, int, const std::string&)>;

// Voxel (or column) indices: floor of the single-precision quotient; a
// quotient outside the 32-bit range (or NaN) gives the smallest 32-bit integer.
struct GridCell3 {
    std::int32_t ix = 0;
    std::int32_t iy = 0;
    std::int32_t iz = 0;
    friend bool operator==(const GridCell3&, const GridCell3&) = default;
};
struct GridCell3Hasher {
    std::size_t operator()(const GridCell3& cell) const;
};

// An open-addressing map from grid cell to value. Neighbourhood sums probe
// up to a few hundred cells per point, most of them empty; linear probing in
// flat arrays answers those misses without chasing list nodes.
template <class Value>
class GridCellMap {
public:
    void reserve(std::size_t count) {
        values_.reserve(count);
        std::size_t capacity = 16;
        while (capacity < count * 2)
            capacity *= 2;
        if (capacity > slots_.size())
            rehash(capacity);
    }
    std::size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }

    // The value of the cell, default-constructed when new; `inserted` tells which.
    Value& get(const GridCell3& cell, bool* inserted = nullptr) {
        if ((values_.size() + 1) * 2 > slots_.size())
            rehash(slots_.empty() ? 16 : slots_.size() * 2);
        std::size_t slot = GridCell3Hasher{}(cell) & (slots_.size() - 1);
        while (slots_[slot] != kEmpty) {
            if (keys_[slot] == cell) {
                if (inserted != nullptr)
                    *inserted = false;
                return values_[slots_[slot]].second;
            }
            slot = (slot + 1) & (slots_.size() - 1);
        }
        slots_[slot] = static_cast<std::uint32_t>(values_.size());
        keys_[slot] = cell;
        values_.emplace_back(cell, Value{});
        if (inserted != nullptr)
            *inserted = true;
        return values_.back().second;
    }
    Value& operator[](const GridCell3& cell) { return get(cell); }

    const Value* find(const GridCell3& cell) const {
        if (slots_.empty())
            return nullptr;
        std::size_t slot = GridCell3Hasher{}(cell) & (slots_.size() - 1);
        while (slots_[slot] != kEmpty) {
            if (keys_[slot] == cell)
                return &values_[slots_[slot]].second;
            slot = (slot + 1) & (slots_.size() - 1);
        }
        return nullptr;
    }

    // Entries in insertion order.
    const std::vector<std::pair<GridCell3, Value>>& entries() const { return values_; }

private:
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

    void rehash(std::size_t capacity) {
        slots_.assign(capacity, kEmpty);
        keys_.assign(capacity, GridCell3{});
        for (std::size_t i = 0; i < values_.size(); ++i) {
            std::size_t slot = GridCell3Hasher{}(values_[i].first) & (capacity - 1);
            while (slots_[slot] != kEmpty)
                slot = (slot + 1) & (capacity - 1);
            slots_[slot] = static_cast<std::uint32_t>(i);
            keys_[slot] = values_[i].first;
        }
    }

    std::vector<std::uint32_t> slots_;
    std::vector<GridCell3> keys_;
    std::vector<std::pair<GridCell3, Value>> values_;
};

using CovarianceVoxelTable = GridCellMap<CovarianceSums>;

std::int32_t vegetation_grid_index(float value, float edge);

// The edges of every grid the classifier builds, after their lower limits:
// fine and coarse columns, fine and coarse voxels, object voxels. A caller
// that shifts the coordinates keeps the grids where they were by shifting a
// whole number of each.
std::array<float, 5> vegetation_grid_edges(const VegetationClassificationParams& params);

// The sums of every existing voxel whose indices differ from the point's by
// at most `radius` on each axis.
CovarianceSums sum_neighbour_voxels(const CovarianceVoxelTable& table, const VegetationPoint& point, float edge,
                                    int radius);

// One class byte per point in input order: 2, 5 or 6. No points: an empty
// result and no progress report. Exceptions of the callback pass through.
std::vector<std::uint8_t> classify_vegetation_binary(const VegetationClassificationParams& params,
                                                     const std::vector<VegetationPoint>& points,
                                                     const VegetationProgressCallback& progress);

// Whether a cloud is dense enough for the rules that count points around a
// vegetation candidate: its fine column must hold `min_cell_points` points and,
// with the geometry filter, its fine voxel neighbourhood `min_geometry_points`.
// Counted for the points that stand `min_height` above the lowest point of
// their coarse ground column (a sample of them in large clouds): the median
// count of their columns and neighbourhoods, and the smallest column edge and
// voxel edge at which those medians reach the rules' counts (0 when no edge up
// to 5 m and 2 m does). `density` is points per square unit of the coordinates
// (m2 for a cloud in metres) over the coarse columns that hold a point.
struct VegetationColumnSupport {
    double density = 0.0;
    double column_points = 0.0;        // median points per fine column
    double neighbourhood_points = 0.0; // median points per fine neighbourhood
    float smallest_cell_size = 0.0f;
    float smallest_feature_voxel_size = 0.0f;
    bool columns_sufficient = true;
    bool neighbourhoods_sufficient = true;
    bool sufficient() const { return columns_sufficient && neighbourhoods_sufficient; }
};

VegetationColumnSupport vegetation_column_support(const VegetationClassificationParams& params,
                                                  const std::vector<VegetationPoint>& points);

// The covariance eigenvalues, descending (cyclic-free Jacobi on the largest
// off-diagonal entry, at most 12 rotations). All zero for 2 points or fewer.
std::array<double, 3> eigenvalues_from_sums(const CovarianceSums& sums);

// Invalid (all zero) below max(minimum_points, 3) points or for a degenerate
// covariance (largest eigenvalue at most 1e-12).
ShapeFeatures shape_features(const CovarianceSums& sums, int minimum_points);

} // namespace tarvik
