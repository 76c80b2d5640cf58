#pragma once
// The worker threads of a region read: each claims one source of the region
// at a time, reads the part of it inside the region through the source's
// spatial index, brings the points into the catalog's float frame, thins them
// to the source's share of a budget when asked, and appends them to the shared
// output in one block. The order of sources in the output follows the order
// in which workers finish; within a source the read (or thinned) order holds.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "catalog/streaming_project_catalog.h"
#include "pointcloud/point.h"

namespace tarvik {

// min x, min y, max x, max y.
using RegionRect = std::array<double, 4>;

// Shared by every thread of one region read; the caller fills it, hands it to
// run_region_read_threads and reads the output, the failed flag and the error
// text after all threads have returned.
struct RegionReadContext {
    explicit RegionReadContext(const StreamingProjectCatalog& source_catalog, std::vector<Point>& out)
        : catalog(source_catalog), output(out) {}

    std::atomic<std::uint64_t> next_item{0};
    std::vector<std::uint64_t> work_list;      // positions into candidates
    std::atomic<bool> failed{false};
    std::vector<const CatalogSource*> candidates; // elements of catalog.sources
    std::mutex lock;                           // guards error and output
    std::string error;                         // the first failure's message
    // The region, file coordinates.
    double query_min_x = 0.0, query_min_y = 0.0, query_max_x = 0.0, query_max_y = 0.0;
    // Per candidate, the part of it that may be read (file coordinates).
    std::vector<RegionRect> candidate_rects;
    // Bit 1 intensity, bit 2 classification, bit 3 colour.
    std::int32_t attribute_bits = 15;
    const StreamingProjectCatalog& catalog;
    std::vector<Point>& output;
};

// The grid over the region whose highest point per cell a top-view read keeps,
// in the float frame.
struct RegionTopGrid {
    double origin_x = 0.0;
    double cell = 1.0;
    std::uint64_t columns = 1;
    double origin_y = 0.0;
    std::uint64_t rows = 1;
};

struct BudgetedRegionReadContext : RegionReadContext {
    using RegionReadContext::RegionReadContext;

    double total_weight = 0.0;
    std::vector<double> weights;  // per candidate: estimated points inside the region
    std::uint64_t budget = 0;     // points wanted for the whole region
    double factor = 1.0;          // over-fetch applied to each share
    bool top_surface = false;     // highest point per grid cell instead of an even stride
    RegionTopGrid grid;
};

// The claim loop without thinning, on the calling thread.
void read_region_sources_full(RegionReadContext& context);
// The claim loop with each source thinned to its share of the budget.
void read_region_sources_budgeted(BudgetedRegionReadContext& context);

// Runs `worker` on the calling thread and on the helper threads a pass over
// `items` sources gets (no more threads than sources or workers), then joins.
void run_region_read_threads(std::uint64_t items, const std::function<void()>& worker);

// Reads the part of one catalog source inside the rectangle (file coordinates)
// into `out` (emptied first), in the float frame, with the transform's
// attribute selection and the source index set. Uses the source's .tkx only
// when no valid .lax serves it and the .tkx still matches the file; a stale
// index is passed over, not an error. `point_limit` 0 reads every point;
// otherwise about that many, spread over the rectangle.
bool read_catalog_source_rect(const StreamingProjectCatalog& catalog, std::uint64_t source, const RegionRect& rect,
                              std::int32_t attribute_bits, std::uint64_t point_limit, std::vector<Point>& out,
                              std::string& error);

// Points a budgeted read keeps of one source: its share of budget x factor,
// at least 4096. The share is weight / total weight, or an equal part of the
// candidates when the total is not positive.
std::uint64_t budgeted_source_target(double weight, double total_weight, std::size_t candidate_count,
                                     std::uint64_t budget, double factor);

// Keeps the points at min(floor(j x n / target), n - 1) for j below target,
// in that order; nothing changes when n <= target.
void thin_by_even_stride(std::vector<Point>& points, std::uint64_t target);

// Keeps the highest point of every grid cell the points fall in (the first
// read on equal heights), in cell order: rows from the lowest, columns from
// the lowest within a row. Positions outside the grid count in its edge cells.
void thin_to_top_surface(std::vector<Point>& points, const RegionTopGrid& grid);

} // namespace tarvik
