#pragma once
// The pieces a catalog-pipeline tile is built from, apart from its control
// flow: the neighbour index over the sources' extents, the test whether a DTM
// method rasterises the tile's shared terrain session, the conversions of
// ground support between compact records and point records, the signatures
// that validate a tile's cached terrain and products, and the memory gate
// that bounds the estimated memory of the tiles in flight.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalog/catalog_pipeline_options.h"
#include "pointcloud/load_transform.h"
#include "pointcloud/point.h"
#include "pointcloud/terrain_work_point.h"

namespace tarvik {

struct CatalogSource;

// An axis-aligned rectangle (world coordinates unless stated).
struct CatalogRect {
    double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;
};

// Square cells over the tiles' extents; each tile is listed in every cell its
// extent touches. Cell key: column in the upper 32 bits, row (as unsigned
// 32 bits) in the lower, column and row being floor(coordinate / cell).
class CatalogTileGrid {
public:
    double cell_size = 128.0;
    std::uint64_t tile_count = 0;
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> cells;

    // cell_size becomes max(requested, 32) (a requested size that is not a
    // finite number counts as 32).
    void build(const std::vector<CatalogRect>& extents, double requested_cell_size);
    void build(const std::vector<CatalogSource>& sources, double requested_cell_size);

    // Every tile listed in a cell the rectangle meets, once each, in the order
    // first met (rows of cells upwards, cells left to right within a row). A
    // rectangle spanning more cells than the grid holds walks the occupied
    // cells instead, with the same result.
    std::vector<std::uint64_t> query(double min_x, double min_y, double max_x, double max_y) const;
    std::vector<std::uint64_t> query(const CatalogRect& rect) const
    {
        return query(rect.min_x, rect.min_y, rect.max_x, rect.max_y);
    }

    static std::uint64_t cell_key(std::int64_t column, std::int64_t row);
};
using CatalogSourceGrid = CatalogTileGrid;

// DTM methods 2 (knn-idw), 3 (nearest), 4 (tin) and 11 (hybrid-tin-idw) are
// rasterised from the tile's terrain session; the others are built from the
// ground points by the full DTM builder.
bool dtm_method_uses_shared_terrain(std::int32_t method);
inline bool dtm_method_uses_terrain_session(std::int32_t method) { return dtm_method_uses_shared_terrain(method); }

// One point per record whose mask byte is not 0 (records beyond the mask are
// not looked at): x, y, z of the record, class 2, return 1 of 1, white
// without the colour flag, everything else 0.
std::vector<Point> ground_support_points(const std::vector<TerrainWorkPoint>& records,
                                         const std::vector<std::uint8_t>& mask);
inline std::vector<Point> ground_points_from_mask(const std::vector<TerrainWorkPoint>& records,
                                                  const std::vector<std::uint8_t>& mask)
{
    return ground_support_points(records, mask);
}
// The records whose mask byte is not 0, in order, over as many records as
// both vectors cover.
std::vector<TerrainWorkPoint> ground_support_xyz(const std::vector<TerrainWorkPoint>& records,
                                                 const std::vector<std::uint8_t>& mask);
inline std::vector<TerrainWorkPoint> select_ground_records(const std::vector<TerrainWorkPoint>& records,
                                                           const std::vector<std::uint8_t>& mask)
{
    return ground_support_xyz(records, mask);
}

// 64-bit FNV-1a step over raw bytes.
std::uint64_t fnv1a_bytes(std::uint64_t state, const void* data, std::size_t size);

// Validates a tile's cached terrain: the buffer, the ground method with every
// value it reads (or the existing-classification flag), the load transform,
// the tile's index and each neighbour's index and file stamp. `neighbors` as
// the worker sorted them; a neighbour beyond `stamps` counts stamp 0.
std::uint64_t catalog_terrain_signature(std::uint64_t tile, const std::vector<std::uint64_t>& neighbors,
                                        const std::vector<std::uint64_t>& stamps,
                                        const CatalogTerrainPipelineOptions& options,
                                        const PointCloudLoadTransform& transform);
// Continues the terrain signature with the products and every DTM and
// normalisation value that shapes the tile's DTM and normalised output
// (thread counts excepted).
std::uint64_t catalog_product_signature(std::uint64_t terrain_signature,
                                        const CatalogTerrainPipelineOptions& options);
// Every CHM setting as text, for the signatures of runs that make a CHM.
std::string catalog_chm_params_text(const ChmParams& params);

// Bounds the estimated bytes of the tiles being computed. A budget of 0
// admits everything at once. A tile whose estimate exceeds the budget counts
// as the whole budget, so it runs alone, and a tile may always start when
// nothing is reserved.
class CatalogMemoryGate {
public:
    explicit CatalogMemoryGate(std::uint64_t budget_bytes) : budget_(budget_bytes) {}
    CatalogMemoryGate(const CatalogMemoryGate&) = delete;
    CatalogMemoryGate& operator=(const CatalogMemoryGate&) = delete;

    void acquire(std::uint64_t estimate);
    // Takes the estimate only when it fits at once with `headroom` bytes to
    // spare; never waits. True without a budget.
    bool try_acquire(std::uint64_t estimate, std::uint64_t headroom);
    void release(std::uint64_t estimate);

    std::uint64_t budget() const { return budget_; }
    std::uint64_t reserved() const;

    // MiB as the command line gives them; 0 for a budget that is not above 0.
    static std::uint64_t budget_from_mib(double mib);

private:
    const std::uint64_t budget_;
    std::uint64_t in_use_ = 0;
    mutable std::mutex lock_;
    std::condition_variable released_;
};

// Holds one admission and releases it on every exit path.
class CatalogMemoryReservation {
public:
    CatalogMemoryReservation(CatalogMemoryGate& gate, std::uint64_t estimate) : gate_(&gate), estimate_(estimate)
    {
        gate_->acquire(estimate_);
    }
    ~CatalogMemoryReservation() { release(); }
    CatalogMemoryReservation(const CatalogMemoryReservation&) = delete;
    CatalogMemoryReservation& operator=(const CatalogMemoryReservation&) = delete;
    void release()
    {
        if (gate_ != nullptr)
            gate_->release(estimate_);
        gate_ = nullptr;
    }

private:
    CatalogMemoryGate* gate_;
    std::uint64_t estimate_;
};

} // namespace tarvik
