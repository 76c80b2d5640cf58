#include "terrain/ptd_tiles.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "runtime/platform.h"
#include "runtime/worker_pool.h"
#include "terrain/ground_stop.h"
#include "terrain/ground_processor.h"
#include "terrain/ptd_densifier.h"
#include "terrain/ptd_fronts.h"

namespace tarvik {

namespace {

constexpr double kTileEdge = 300.0;
constexpr double kMinHalo = 60.0;

// floor(v) clamped to [0, last], safe for values far outside the int range.
std::int32_t clamped_floor(double v, std::int32_t last)
{
    if (!(v >= 0.0))
        return 0;
    if (v >= static_cast<double>(last))
        return last;
    return static_cast<std::int32_t>(std::floor(v));
}

template <class Record>
inline bool finite_xyz(const Record& p)
{
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

template <class Record>
class TiledRun {
public:
    TiledRun(const std::vector<Record>& points, const GroundParams& params, const PtdTilePlan& plan,
             bool build_mesh)
        : points_(points), params_(params), plan_(plan), build_mesh_(build_mesh)
    {
    }

    // Owners and tile lists; false when the lists would not fit in memory.
    bool prepare()
    {
        const std::size_t n = points_.size();
        const auto tiles = static_cast<std::size_t>(plan_.tile_count());
        owner_.assign(n, -1);
        first_.assign(tiles + 1, 0);
        // Count first, then fill: one flat index array instead of a vector per tile.
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<std::uint64_t> next;
            if (pass == 1) {
                for (std::size_t t = 0; t < tiles; ++t)
                    first_[t + 1] += first_[t];
                std::string message;
                if (!check_allocation(first_[tiles] * sizeof(std::uint32_t), "PTD tile lists", &message))
                    return false;
                list_.resize(static_cast<std::size_t>(first_[tiles]));
                next.assign(first_.begin(), first_.end() - 1);
            }
            for (std::size_t j = 0; j < n; ++j) {
                const Record& p = points_[j];
                if (!finite_xyz(p))
                    continue;
                const double x = static_cast<double>(p.x);
                const double y = static_cast<double>(p.y);
                if (pass == 0)
                    owner_[j] = plan_.owner(x, y);
                const PtdTilePlan::Cover cover = plan_.engines_seeing(x, y);
                for (std::int32_t r = cover.row_lo; r <= cover.row_hi; ++r) {
                    for (std::int32_t c = cover.col_lo; c <= cover.col_hi; ++c) {
                        const auto t = static_cast<std::size_t>(c) + static_cast<std::size_t>(plan_.columns) * r;
                        if (pass == 0)
                            ++first_[t + 1];
                        else
                            list_[static_cast<std::size_t>(next[t]++)] = static_cast<std::uint32_t>(j);
                    }
                }
            }
        }
        mask_.assign(n, 0);
        triangles_.assign(tiles, {});
        return true;
    }

    // Runs every tile on `workers` threads (the caller included).
    void run(std::int32_t workers, const GroundProgressCallback& progress)
    {
        const auto tiles = static_cast<std::uint64_t>(plan_.tile_count());
        // The engines in flight see at most two thirds of the cloud's points
        // between them (always at least one tile): an engine holds about 80
        // bytes for every point it sees, so the run's peak stays near what
        // the cloud took as loaded records however many threads there are,
        // while a cloud of a few tiles still runs two of them at once.
        const std::uint64_t budget = points_.size() / 3 * 2;
        // A stop leaves the tiles not yet begun; the caller unwinds once the
        // workers have joined.
        const GroundStopQuery& stop = current_ground_stop();
        auto work = [this, tiles, budget, &stop](bool caller, const GroundProgressCallback* report) {
            // Each thread's engines see the stop too and unwind into
            // run_tile's handler, which gives their tile up.
            const GroundStopScope scope(stop);
            for (;;) {
                if (ground_stop_requested(stop)) {
                    next_tile_.store(tiles);
                    break;
                }
                const std::uint64_t t = next_tile_.fetch_add(1);
                if (t >= tiles)
                    break;
                const std::uint64_t seen = first_[static_cast<std::size_t>(t) + 1] - first_[static_cast<std::size_t>(t)];
                {
                    std::unique_lock<std::mutex> lock(gate_mutex_);
                    gate_.wait(lock, [&] { return in_flight_ == 0 || in_flight_ + seen <= budget; });
                    in_flight_ += seen;
                }
                run_tile(static_cast<std::int32_t>(t));
                // The next tile may run on another thread, which would not
                // reuse what this engine freed.
                release_free_heap_pages();
                {
                    const std::lock_guard<std::mutex> lock(gate_mutex_);
                    in_flight_ -= seen;
                    finished_.fetch_add(1);
                }
                gate_.notify_all();
                if (caller && report && *report)
                    report_tiles(*report, tiles);
            }
            // With more threads than tiles the caller may run none itself:
            // it still tells the others' tiles as they end, until every tile
            // has ended or a stop leaves the rest.
            if (caller && report && *report) {
                for (;;) {
                    {
                        std::unique_lock<std::mutex> lock(gate_mutex_);
                        gate_.wait_for(lock, std::chrono::milliseconds(50), [&] {
                            return finished_.load() != reported_ || finished_.load() >= tiles;
                        });
                    }
                    if (finished_.load() != reported_)
                        report_tiles(*report, tiles);
                    if (finished_.load() >= tiles || ground_stop_requested(stop) || failed_.load())
                        return;
                }
            }
        };

        std::vector<std::thread> threads;
        threads.reserve(static_cast<std::size_t>(std::max(workers - 1, 0)));
        for (std::int32_t w = 1; w < workers; ++w) {
            try {
                threads.emplace_back(work, false, nullptr);
            } catch (const std::system_error&) {
                // The tiles do not depend on the thread count: fewer workers
                // take longer but give the same result.
                break;
            }
        }
        std::exception_ptr caller_error;
        try {
            work(true, &progress);
        } catch (...) {
            // A throwing progress callback: let the workers run out of tiles,
            // join them, then pass the exception on.
            caller_error = std::current_exception();
            next_tile_.store(tiles);
            failed_.store(true);
        }
        for (std::thread& t : threads)
            t.join();
        if (caller_error)
            std::rethrow_exception(caller_error);
        throw_if_ground_stopped(stop);
    }

    bool failed() const { return failed_.load(); }

    // Tells how many tiles have ended; called on the caller's thread only.
    void report_tiles(const GroundProgressCallback& report, std::uint64_t tiles)
    {
        const std::uint64_t f = finished_.load();
        reported_ = f;
        report(10 + static_cast<int>(85 * f / tiles),
               "PTD: progressive TIN densification by tile (" + std::to_string(f) + " of " + std::to_string(tiles) +
                   ")");
    }

    void merge_into(GroundResult& result)
    {
        std::size_t total = 0;
        for (const auto& list : triangles_)
            total += list.size();
        result.terrain_mesh.clear();
        result.terrain_mesh.reserve(total);
        for (auto& list : triangles_) {
            result.terrain_mesh.insert(result.terrain_mesh.end(), list.begin(), list.end());
            std::vector<TerrainTriangle>().swap(list);
        }
        result.mask = std::move(mask_);
        result.ground_count = 0;
        for (const std::uint8_t m : result.mask)
            result.ground_count += (m == 1);
    }

private:
    void run_tile(std::int32_t t)
    {
        try {
            const std::uint64_t begin = first_[static_cast<std::size_t>(t)];
            const std::uint64_t end = first_[static_cast<std::size_t>(t) + 1];
            if (begin == end)
                return;
            const std::uint32_t* list = list_.data() + begin;
            const auto length = static_cast<std::int64_t>(end - begin);

            ProgressiveTinDensifier ptd(ptd_settings_from(params_, 1, false), plan_.engine_extent(t));
            for (std::int64_t i = 0; i < length; ++i) {
                const Record& p = points_[list[i]];
                ptd.add_point(p.x, p.y, p.z, static_cast<std::int32_t>(i));
            }
            ptd.run();

            auto mark = [&](const std::vector<std::int32_t>& ids) {
                for (const std::int32_t id : ids) {
                    if (id < 0 || id >= length)
                        continue;
                    const std::uint32_t g = list[id];
                    // Only the owner decides; a neighbour's halo copy does not count.
                    if (owner_[g] == t)
                        mask_[g] = 1;
                }
            };
            mark(ptd.ground_point_indices());
            if (!params_.ptd_remove_low_outliers)
                mark(ptd.low_outlier_indices());

            if (!build_mesh_)
                return;
            std::vector<TerrainTriangle>& out = triangles_[static_cast<std::size_t>(t)];
            ptd.visit_terrain_triangles([&](const PtdTriangle& tri) {
                const TinPoint& a = tri.vertex[0];
                const TinPoint& b = tri.vertex[1];
                const TinPoint& c = tri.vertex[2];
                if (!plan_.keeps_centroid(t, (a.x + b.x + c.x) / 3.0, (a.y + b.y + c.y) / 3.0))
                    return;
                out.push_back(TerrainTriangle{static_cast<float>(a.x), static_cast<float>(a.y),
                                              static_cast<float>(a.z), static_cast<float>(b.x),
                                              static_cast<float>(b.y), static_cast<float>(b.z),
                                              static_cast<float>(c.x), static_cast<float>(c.y),
                                              static_cast<float>(c.z)});
            });
        } catch (...) {
            // Bytes already written stay; the caller's whole-cloud run
            // replaces the result anyway.
            failed_.store(true);
        }
    }

    const std::vector<Record>& points_;
    const GroundParams& params_;
    const PtdTilePlan& plan_;
    bool build_mesh_ = true;
    std::vector<std::int32_t> owner_;
    std::vector<std::uint64_t> first_;
    std::vector<std::uint32_t> list_;
    std::vector<std::uint8_t> mask_;
    std::vector<std::vector<TerrainTriangle>> triangles_;
    std::atomic<std::uint64_t> next_tile_{0};
    std::mutex gate_mutex_;
    std::condition_variable gate_;
    std::uint64_t in_flight_ = 0; // points the running engines were offered
    std::atomic<std::uint64_t> finished_{0};
    // The finished count last told to the caller's progress (caller only).
    std::uint64_t reported_ = 0;
    std::atomic<bool> failed_{false};
};

template <class Record>
bool plan_tiles(const std::vector<Record>& points, const GroundParams& params, PtdTilePlan& plan)
{
    std::array<double, 6> extent = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (const Record& p : points) {
        if (!finite_xyz(p))
            continue;
        extent[0] = std::min(extent[0], static_cast<double>(p.x));
        extent[1] = std::min(extent[1], static_cast<double>(p.y));
        extent[2] = std::min(extent[2], static_cast<double>(p.z));
        extent[3] = std::max(extent[3], static_cast<double>(p.x));
        extent[4] = std::max(extent[4], static_cast<double>(p.y));
        extent[5] = std::max(extent[5], static_cast<double>(p.z));
    }
    ptd_reach_collection(extent, params);
    return make_ptd_tile_plan(extent, params, plan);
}

template <class Record>
bool run_tiles(const std::vector<Record>& points, const GroundParams& params, const GroundProgressCallback& progress,
               GroundResult& result, bool build_mesh)
{
    const std::int32_t workers = std::max(worker_count(), 1);
    // Whether a cloud is tiled never depends on the worker count: one worker
    // runs the same tiles in turn, so every thread count gives the same mask.
    // A part of a collection is tiled as the whole collection is, so that
    // both run the same engines over the same areas.
    const std::uint64_t records = params.collection_points > 0 ? params.collection_points : points.size();
    if (records < kPtdTilingMinPoints || std::getenv("TARVIK_PTD_SINGLE") != nullptr)
        return false;
    // Tile lists hold 32-bit indices.
    if (points.size() > std::numeric_limits<std::uint32_t>::max())
        return false;

    PtdTilePlan plan;
    if (!plan_tiles(points, params, plan) || plan.tile_count() <= 1)
        return false;

    TiledRun<Record> run(points, params, plan, build_mesh);
    if (!run.prepare())
        return false;
    run.run(workers, progress);
    if (run.failed())
        return false;

    result = GroundResult();
    run.merge_into(result);
    if (progress)
        progress(95, "PTD: progressive TIN densification complete (" + std::to_string(plan.tile_count()) +
                         " tiles on " + std::to_string(workers) + " threads)");
    return true;
}

// One metre in the cloud's units.
double ptd_metre(const GroundParams& params) { return 1.0 / ground_unit_or_metre(params.horizontal_unit_m); }

// Whole seed cells; a quotient that is whole but for the rounding of a
// converted seed cell takes no extra cell.
double whole_cells(double q) { return std::ceil(q - 1e-7); }

} // namespace

std::int32_t PtdTilePlan::owner(double x, double y) const
{
    return clamped_floor((x - origin_x) / tile_size, columns - 1) +
           columns * clamped_floor((y - origin_y) / tile_size, rows - 1);
}

PtdTilePlan::Cover PtdTilePlan::engines_seeing(double x, double y) const
{
    const double dx = x - origin_x;
    const double dy = y - origin_y;
    return {clamped_floor((dx - halo) / tile_size, columns - 1), clamped_floor((dx + halo) / tile_size, columns - 1),
            clamped_floor((dy - halo) / tile_size, rows - 1), clamped_floor((dy + halo) / tile_size, rows - 1)};
}

bool PtdTilePlan::keeps_centroid(std::int32_t tile, double x, double y) const
{
    const double x0 = core_x0(tile);
    const double y0 = core_y0(tile);
    return x0 <= x && x < x0 + tile_size && y0 <= y && y < y0 + tile_size;
}

std::array<double, 6> PtdTilePlan::engine_extent(std::int32_t tile) const
{
    const double x0 = core_x0(tile);
    const double y0 = core_y0(tile);
    return {std::max(extent[0], x0 - halo),
            std::max(extent[1], y0 - halo),
            extent[2],
            std::min(extent[3], x0 + tile_size + halo),
            std::min(extent[4], y0 + tile_size + halo),
            extent[5]};
}

void ptd_widen_to_collection(std::array<double, 6>& extent, const GroundParams& params)
{
    if (!params.has_collection_box())
        return;
    // A side of the collection farther out than one tile and its overlap
    // reaches no engine that owns one of these points (and a collection of
    // far-apart sources must not blow the engines' areas up).
    const double far = kTileEdge * ptd_metre(params) + ptd_tile_overlap(params);
    const auto out = [far](double& v, double side, bool low) {
        if ((low && side < v && v - side <= far) || (!low && side > v && side - v <= far))
            v = side;
    };
    out(extent[0], params.collection_min_x, true);
    out(extent[1], params.collection_min_y, true);
    out(extent[3], params.collection_max_x, false);
    out(extent[4], params.collection_max_y, false);
}

void ptd_reach_collection(std::array<double, 6>& extent, const GroundParams& params)
{
    if (!params.has_collection_box())
        return;
    // An engine's area is its tile's core grown by the overlap, cut to these
    // sides, and a tile owning one of the points has its core within one tile
    // of them: a side brought in to one tile and its overlap beyond the points
    // cuts every such engine where the collection's own side cuts it. Taking
    // the side as it is would change nothing more, but a collection of
    // far-apart sources would make the plan's tiles grow with the gap.
    const double metre = ptd_metre(params);
    const double quantum = std::max(static_cast<double>(params.ptd_seed_resolution) * metre, metre);
    const double reach = whole_cells(kTileEdge * metre / quantum) * quantum + ptd_tile_overlap(params);
    extent[0] = std::min(extent[0], std::max(params.collection_min_x, extent[0] - reach));
    extent[1] = std::min(extent[1], std::max(params.collection_min_y, extent[1] - reach));
    extent[3] = std::max(extent[3], std::min(params.collection_max_x, extent[3] + reach));
    extent[4] = std::max(extent[4], std::min(params.collection_max_y, extent[4] + reach));
}

double ptd_tile_overlap(const GroundParams& params)
{
    // The record's seed cell and buffer are metres, as the engine's are.
    const double metre = ptd_metre(params);
    const double quantum = std::max(static_cast<double>(params.ptd_seed_resolution) * metre, metre);
    return whole_cells(std::max(2.0 * static_cast<double>(params.ptd_buffer) * metre, kMinHalo * metre) / quantum) *
           quantum;
}

bool make_ptd_tile_plan(const std::array<double, 6>& extent, const GroundParams& params, PtdTilePlan& plan)
{
    for (const double v : extent)
        if (!std::isfinite(v))
            return false;
    if (!std::isfinite(params.ptd_seed_resolution) || !std::isfinite(params.ptd_buffer))
        return false;
    plan = PtdTilePlan();
    plan.extent = extent;
    // The plan's sizes, the seed cell and the buffer are metres.
    const double metre = ptd_metre(params);
    plan.quantum = std::max(static_cast<double>(params.ptd_seed_resolution) * metre, metre);
    plan.tile_size = whole_cells(kTileEdge * metre / plan.quantum) * plan.quantum;
    // The tiles lie on the ground lattice, so that a whole cloud and a tile cut
    // from it split their points alike.
    plan.origin_x = ground_lattice_floor(extent[0], params.grid_anchor_x, plan.tile_size);
    plan.origin_y = ground_lattice_floor(extent[1], params.grid_anchor_y, plan.tile_size);
    plan.halo = ptd_tile_overlap(params);
    // An extent ending on a tile edge but for the rounding of a converted
    // tile size takes no extra column or row (points past the last edge
    // belong to the last tile).
    const double columns = std::max(whole_cells((extent[3] - plan.origin_x) / plan.tile_size), 1.0);
    const double rows = std::max(whole_cells((extent[4] - plan.origin_y) / plan.tile_size), 1.0);
    // A stray point kilometres away must not make a plan too large to index.
    if (!(columns * rows <= static_cast<double>(std::numeric_limits<std::int32_t>::max())))
        return false;
    plan.columns = static_cast<std::int32_t>(columns);
    plan.rows = static_cast<std::int32_t>(rows);
    return true;
}

bool plan_ptd_tiles(const std::vector<Point>& points, const GroundParams& params, PtdTilePlan& plan)
{
    return plan_tiles(points, params, plan);
}

bool plan_ptd_tiles(const std::vector<TerrainWorkPoint>& points, const GroundParams& params, PtdTilePlan& plan)
{
    return plan_tiles(points, params, plan);
}

bool run_ptd_tiles(const std::vector<Point>& points, const GroundParams& params, GroundProgressCallback progress,
                   GroundResult& result, bool build_mesh)
{
    return run_tiles(points, params, progress, result, build_mesh);
}

bool run_ptd_tiles(const std::vector<TerrainWorkPoint>& points, const GroundParams& params,
                   GroundProgressCallback progress, GroundResult& result, bool build_mesh)
{
    return run_tiles(points, params, progress, result, build_mesh);
}

} // namespace tarvik
