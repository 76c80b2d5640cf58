#pragma once
// How the catalog terrain pipeline schedules its tiles: the worker and thread
// plan, the coarse per-tile memory estimate that steers it, the Z-order in
// which tiles are claimed, and the worker threads that claim them.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "catalog/catalog_tile_support.h"

namespace tarvik {

struct CatalogWorkerPlan {
    std::int32_t threads = 1;            // total processor threads of the run
    std::int32_t requested_workers = 1;  // tiles at once before the budget
    std::int32_t active_workers = 1;     // tiles at once within the budget
    std::int32_t threads_per_worker = 1; // DTM and normalisation threads of each tile
    std::uint64_t budget_bytes = 0;      // 0 = no memory gate
};

// threads = the option when above 0, else `hardware_threads` (at least 1);
// requested = the workers option when above 0, else threads / 4 within 1..4;
// with a budget, active = floor(0.88 x budget / median estimate) within
// 1..requested (the upper median of an even count), else requested; never
// more than the tiles (one estimate each) when the estimates are given.
CatalogWorkerPlan plan_catalog_workers(std::int32_t threads_option, std::int32_t workers_option,
                                       std::int32_t hardware_threads, double memory_budget_mb,
                                       const std::vector<std::uint64_t>& estimates);

// Estimated peak bytes of one computed tile: 13 bytes per buffered point, a
// ground-filter cost per point (PTD 30, CSF 58, others and existing classes
// 8), a raster cost when a DTM is made, 16 MiB overhead, at least 48 MiB.
// `extent` is the tile's header extent, `points` its header count.
std::uint64_t catalog_tile_memory_estimate(const CatalogRect& extent, std::uint64_t points, double buffer,
                                           const CatalogTerrainPipelineOptions& options);

// Tile indexes sorted by the 32-bit Morton key of each tile centre quantised
// to 16 bits per axis over `catalog_extent`; equal keys keep index order.
std::vector<std::uint64_t> catalog_tile_order(const std::vector<CatalogRect>& extents,
                                              const CatalogRect& catalog_extent);
std::uint32_t catalog_morton_key(double centre_x, double centre_y, const CatalogRect& catalog_extent);

// Starts `workers` threads that each call `work(position)` for the positions
// 0..count-1 claimed by an atomic counter, and joins them all. `work` must
// not throw (a throwing call is caught and handed to `on_exception` with the
// position, so no exception ends the process). When a thread cannot be
// started, the ones already running are stopped from claiming more, joined,
// and the system error is thrown.
void run_catalog_tile_workers(std::uint64_t count, std::int32_t workers,
                              const std::function<void(std::uint64_t position)>& work,
                              const std::function<void(std::uint64_t position, const std::string& what)>& on_exception);

} // namespace tarvik
