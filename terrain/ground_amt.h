#pragma once
// Ground method 7, AMT v2 (adaptive multi-scale terrain): a contiguous cell
// index of the points, one robust low seed per coarse cell, terrain growth from
// the coarsest to the finest scale by local plane tests, and a final snap of
// near-surface points followed by the removal of isolated ground points.

#include <cstdint>
#include <vector>

#include "pointcloud/point.h"
#include "terrain/ground_params.h"

namespace tarvik {

// The parameters a call really runs with: modes 0 to 2 replace every value but
// `threads` by their preset, mode 3 keeps the record, any other mode gives the
// plain defaults (with `threads` kept).
AMTFastParams amt_resolve_preset(const AMTFastParams& params);

// The record with its metre lengths (scales, radii, tolerances, heights)
// expressed in the cloud's units, as its `horizontal_unit_m` and
// `vertical_unit_m` give them; angles and counts stay.
AMTFastParams amt_in_cloud_units(const AMTFastParams& params);

// The record adapted to a ground-level point spacing (metres): the isolation
// radius grows in clouds sparser than 4 points per m2, the normal distance
// follows the spacing around 0.44 points per m2; at those reference densities
// nothing changes. A spacing that is not a positive number changes nothing.
AMTFastParams amt_scale_to_spacing(const AMTFastParams& params, double spacing_m);

// Counting-sort cell index over the points (ids only, the points are never
// copied), with a second array of the current ground points per cell that is
// rebuilt from a mask before each parallel pass. Points with a non-finite
// coordinate are left out.
struct ContiguousGridIndex {
    const std::vector<Point>* points = nullptr;
    float cell_size = 0.25f;
    float min_x = 0.0f, min_y = 0.0f, max_x = 0.0f, max_y = 0.0f;
    std::int32_t columns = 1, rows = 1;
    std::vector<std::uint32_t> cell_start;
    std::vector<std::uint32_t> point_ids;
    std::vector<std::uint32_t> ground_cell_start;
    std::vector<std::uint32_t> ground_ids;

    // The same ground points again in a grid sized to their density (a few per
    // cell), with their coordinates beside them, for the nearest-neighbour
    // searches. `order` is the point's place in `ground_ids`.
    struct GroundEntry {
        float x, y;
        std::uint32_t order;
    };
    double search_cell_size = 1.0;
    std::int32_t search_columns = 1, search_rows = 1;
    std::vector<std::uint32_t> search_cell_start;
    std::vector<GroundEntry> search_entries;
    // Per search column, the count of its entries below each row (rows + 1
    // values per column), so an empty column stretch is skipped at once.
    std::vector<std::uint32_t> search_column_prefix;

    // Throws std::length_error when the grid would not fit in memory. threads
    // 0 follows the shared worker rule; the index never depends on it.
    // The cells lie on multiples of the cell size from (anchor_x, anchor_y).
    void build(const std::vector<Point>& pts, float requested_cell_size, int threads = 0, double anchor_x = 0.0,
               double anchor_y = 0.0);
    // threads 0 follows the shared worker rule; the lists never depend on it.
    void rebuild_ground(const std::vector<std::uint8_t>& mask, int threads = 0);
    std::int32_t column_of(float x) const;
    std::int32_t row_of(float y) const;
};

// Up to k ground points of the index within radius r of (x, y), as a scan of
// every ground point of the radius's cells, row by row, keeps them: the list
// fills in visiting order, then a nearer point replaces the farthest entry (the
// first such). Ties at the k-th distance are kept as that scan keeps them.
inline constexpr int kAmtMaxNeighbors = 64;
struct AMTNeighborSet {
    std::uint32_t ids[kAmtMaxNeighbors];
    double d2[kAmtMaxNeighbors];
    int count = 0;
    // Set by the ring search when points tie at the k-th distance and the
    // scan chose among them.
    bool tied = false;
};

// The search the filter runs: ring by ring in a grid sized to the ground
// density, stopping once no farther cell can change the answer. The same
// points as the scan; listed in visiting order, which is the scan's own order
// whenever fewer than k points lie within the radius. k is 1 to 64.
void amt_ground_neighbors(const ContiguousGridIndex& index, const std::vector<Point>& points, float x, float y,
                          double r, int k, AMTNeighborSet& out);
// The full scan itself.
void amt_ground_neighbors_by_scan(const ContiguousGridIndex& index, const std::vector<Point>& points, float x,
                                  float y, double r, int k, AMTNeighborSet& out);

struct PlaneFit {
    double a = 0.0, b = 0.0, c = 0.0; // z = a x + b y + c
    double rms = 0.0;
    bool ok = false;
};

// Gauss-Jordan elimination with partial pivoting on a 3 x 4 augmented system;
// false when a pivot's magnitude is below 1e-12. The solution is column 3.
bool solve_3x3(double m[3][4]);
PlaneFit fit_plane(const std::vector<Point>& points, const std::uint32_t* ids, std::size_t count);

class AMTFastGroundFilter {
public:
    // An empty cloud gives an empty result and no message. Sends 4, 9, 10..80
    // (once per growth pass) and 96 last. The result does not depend on the
    // thread count.
    AMTFastResult classify(const std::vector<Point>& points, AMTFastParams params,
                           GroundProgressCallback progress) const;
};

} // namespace tarvik
