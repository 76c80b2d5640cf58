#include "catalog/region_read_workers.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "catalog/detail/source_frame.h"
#include "catalog/process_cancel.h"
#include "pointcloud/lax_index.h"
#include "pointcloud/spatial_index.h"
#include "pointcloud/spatial_las_reader.h"
#include "runtime/platform.h"
#include "runtime/worker_pool.h"

namespace tarvik {

namespace {

// The .tkx of a source, when its rectangle reads should use it: not for COPC
// (its own hierarchy serves) and not when a valid .lax does the job. An index
// that does not load or was made for another version of the file is passed
// over; the reader then scans.
bool load_usable_tile_index(const CatalogSource& source, SpatialIndex& index) {
    if (source.cloud_optimized || !source.has_spatial_index || check_lax_sidecar(source.path))
        return false;
    std::string ignored;
    if (!load_spatial_index(index, source.index_path, ignored))
        return false;
    try {
        return spatial_index_matches_source(index, source.path);
    } catch (const std::filesystem::filesystem_error&) {
        return false;
    }
}

std::uint64_t source_position(const StreamingProjectCatalog& catalog, const CatalogSource* source) {
    return static_cast<std::uint64_t>(source - catalog.sources.data());
}

// One worker's loop over the shared work list. `thin` works on the worker's
// own vector of one source before it is appended.
template <typename Thin>
void claim_loop(RegionReadContext& ctx, Thin&& thin) {
    std::vector<Point> local;
    for (;;) {
        if (ctx.failed.load() || process_cancel_requested())
            return;
        const std::uint64_t p = ctx.next_item.fetch_add(1);
        if (p >= ctx.work_list.size())
            return;
        const std::uint64_t c = ctx.work_list[p];
        std::string error;
        bool ok = false;
        try {
            const RegionRect& core = ctx.candidate_rects[c];
            const RegionRect rect = {std::max(core[0], ctx.query_min_x), std::max(core[1], ctx.query_min_y),
                                     std::min(core[2], ctx.query_max_x), std::min(core[3], ctx.query_max_y)};
            ok = read_catalog_source_rect(ctx.catalog, source_position(ctx.catalog, ctx.candidates[c]), rect,
                                          ctx.attribute_bits, 0, local, error);
            if (ok)
                thin(c, local);
        } catch (const std::bad_alloc&) {
            ok = false;
            error = "Not enough memory to read the points of " + ctx.candidates[c]->path.filename().string();
        } catch (const std::exception& e) {
            ok = false;
            error = e.what();
        }
        if (!ok) {
            std::lock_guard guard(ctx.lock);
            if (!ctx.failed.exchange(true))
                ctx.error = error.empty() ? std::string("Region read failed") : error;
            return;
        }
        std::lock_guard guard(ctx.lock);
        ctx.output.insert(ctx.output.end(), local.begin(), local.end());
    }
}

// Column (or row) of a value in a grid axis, clamped into the grid; a value
// that is not a number counts in the first one.
std::uint64_t grid_slot(double value, double origin, double cell, std::uint64_t count) {
    const double slot = std::floor((value - origin) / cell);
    if (!(slot > 0.0))
        return 0;
    if (slot >= static_cast<double>(count - 1))
        return count - 1;
    return static_cast<std::uint64_t>(slot);
}

} // namespace

bool read_catalog_source_rect(const StreamingProjectCatalog& catalog, std::uint64_t source, const RegionRect& rect,
                              std::int32_t attribute_bits, std::uint64_t point_limit, std::vector<Point>& out,
                              std::string& error) {
    out.clear();
    if (source >= catalog.sources.size()) {
        error = "Source index outside the catalog";
        return false;
    }
    const CatalogSource& s = catalog.sources[source];
    SpatialIndex index;
    const SpatialIndex* use_index = load_usable_tile_index(s, index) ? &index : nullptr;
    SpatialLasReader reader;
    if (!reader.open(s.path, use_index, error))
        return false;
    // Overlap splitting can leave a candidate nothing of the region.
    if (!(rect[0] <= rect[2]) || !(rect[1] <= rect[3]))
        return true;
    LaxRectangleReadOptions request;
    request.min_x = rect[0];
    request.min_y = rect[1];
    request.max_x = rect[2];
    request.max_y = rect[3];
    request.attribute_bits = attribute_bits;
    request.point_budget = point_limit;
    // Growing a vector of millions of points by doubling costs more than the
    // decoding; the header extent gives a fair estimate of the points inside.
    const LasHeaderInfo& h = s.header;
    const double header_area = (h.max_x - h.min_x) * (h.max_y - h.min_y);
    const double inside = std::max(std::min(rect[2], h.max_x) - std::max(rect[0], h.min_x), 0.0) *
                          std::max(std::min(rect[3], h.max_y) - std::max(rect[1], h.min_y), 0.0);
    const double share = header_area > 0.0 ? std::min(1.1 * inside / header_area, 1.0) : 1.0;
    std::uint64_t hint = static_cast<std::uint64_t>(share * static_cast<double>(h.point_count));
    if (point_limit > 0)
        hint = std::min(hint, point_limit);
    if (!check_allocation(hint * sizeof(Point), "the points of the region", nullptr))
        hint = 0; // a header may claim more than the file holds
    request.reserve_hint = hint;
    request.use_index = true;
    request.clip = true;
    detail::set_frame(request, catalog.transform);
    if (!reader.read_rect_replace(request, out, error))
        return false;
    detail::finish_frame(out, 0, catalog.transform, static_cast<std::uint32_t>(source));
    return true;
}

void read_region_sources_full(RegionReadContext& context) {
    claim_loop(context, [](std::uint64_t, std::vector<Point>&) {});
}

void read_region_sources_budgeted(BudgetedRegionReadContext& context) {
    claim_loop(context, [&context](std::uint64_t c, std::vector<Point>& points) {
        const double weight = c < context.weights.size() ? context.weights[c] : 0.0;
        const std::uint64_t target = budgeted_source_target(weight, context.total_weight, context.candidates.size(),
                                                            context.budget, context.factor);
        if (points.size() <= target)
            return;
        if (context.top_surface)
            thin_to_top_surface(points, context.grid);
        else
            thin_by_even_stride(points, target);
    });
}

void run_region_read_threads(std::uint64_t items, const std::function<void()>& worker) {
    const auto available = static_cast<std::uint64_t>(std::max(worker_count(), 1));
    const std::uint64_t threads = std::max<std::uint64_t>(std::min(items, available), 1);
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    for (std::uint64_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(worker);
        } catch (const std::system_error&) {
            break; // fewer threads only make the pass slower
        }
    }
    worker();
    for (std::thread& t : helpers)
        t.join();
}

std::uint64_t budgeted_source_target(double weight, double total_weight, std::size_t candidate_count,
                                     std::uint64_t budget, double factor) {
    const double equal = 1.0 / static_cast<double>(std::max<std::size_t>(candidate_count, 1));
    const double share = total_weight > 0.0 ? weight / total_weight : equal;
    const double wanted = std::floor(static_cast<double>(budget) * factor * share);
    constexpr std::uint64_t kFloor = 4096;
    if (!(wanted > static_cast<double>(kFloor)))
        return kFloor;
    if (wanted >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(wanted);
}

void thin_by_even_stride(std::vector<Point>& points, std::uint64_t target) {
    const std::uint64_t n = points.size();
    if (n <= target)
        return;
    const double step = static_cast<double>(n) / static_cast<double>(target);
    // Kept positions only grow, so the thinning runs in place.
    for (std::uint64_t j = 0; j < target; ++j)
        points[j] = points[std::min(static_cast<std::uint64_t>(std::floor(static_cast<double>(j) * step)), n - 1)];
    points.resize(target);
}

void thin_to_top_surface(std::vector<Point>& points, const RegionTopGrid& grid) {
    const std::uint64_t n = points.size();
    if (n == 0)
        return;
    const double cell = grid.cell > 0.0 ? grid.cell : 1e-6;
    const std::uint64_t columns = std::max<std::uint64_t>(grid.columns, 1);
    const std::uint64_t rows = std::max<std::uint64_t>(grid.rows, 1);
    auto column = [&](double x) { return grid_slot(x, grid.origin_x, cell, columns); };
    auto row = [&](double y) { return grid_slot(y, grid.origin_y, cell, rows); };

    float min_x = points[0].x, max_x = points[0].x, min_y = points[0].y, max_y = points[0].y;
    for (const Point& p : points) {
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
    }
    // The grid spans the whole region; only the window the source covers is
    // allocated.
    const std::uint64_t k0 = column(min_x), r0 = row(min_y);
    const std::uint64_t s = column(max_x) - k0 + 1;
    const std::uint64_t r = row(max_y) - r0 + 1;
    auto cell_of = [&](const Point& p) {
        const std::uint64_t local_column = std::min(column(p.x) - k0, s - 1);
        const std::uint64_t local_row = std::min(row(p.y) - r0, r - 1);
        return local_row * s + local_column;
    };

    std::vector<Point> kept;
    constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t dense_limit = std::max<std::uint64_t>(4 * n, std::uint64_t(1) << 20);
    if (n < kEmpty && s <= dense_limit / r) {
        std::vector<std::uint32_t> held(s * r, kEmpty);
        for (std::uint64_t i = 0; i < n; ++i) {
            std::uint32_t& slot = held[cell_of(points[i])];
            if (slot == kEmpty || points[i].z > points[slot].z)
                slot = static_cast<std::uint32_t>(i);
        }
        for (std::uint32_t slot : held)
            if (slot != kEmpty)
                kept.push_back(points[slot]);
    } else {
        // A sliver of a source in a grid far finer than its points (a huge
        // budget): the occupied cells alone, in the same order.
        std::unordered_map<std::uint64_t, std::uint64_t> held;
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto [it, fresh] = held.try_emplace(cell_of(points[i]), i);
            if (!fresh && points[i].z > points[it->second].z)
                it->second = i;
        }
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ordered(held.begin(), held.end());
        std::sort(ordered.begin(), ordered.end());
        kept.reserve(ordered.size());
        for (const auto& entry : ordered)
            kept.push_back(points[entry.second]);
    }
    points = std::move(kept);
}

} // namespace tarvik
