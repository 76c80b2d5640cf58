/*
 * Sorts workflow node types for the parallel pass and drives its worker threads. start fills the
 * per-tile atomic arrays and then launches the workers; each draws tile indexes from nextTile_,
 * hands the tile to runTile and turns the result or exception into a tile state. The poller reads
 * states and worker counts from atomics, while log lines, results and the byte count go through
 * mutex_. A stop is only a flag that workers notice between tiles or through stopCheck, so join
 * still has to follow it.
 */
#include "catalog/parallel_stages.h"

#include <omp.h>

#include <algorithm>
#include <cctype>
#include <new>
#include <stdexcept>

#include "runtime/worker_pool.h"

namespace tarvik {

std::int32_t catalog_node_parallel_kind(WorkflowTaskType type, bool grid_node)
{
    const auto t = static_cast<std::int32_t>(type);
    switch (t) {
    case 1: case 2: case 3: case 13: case 4: case 14: case 8: case 15: case 9: case 92: case 94: case 95:
        return 0;
    case 7:
        return grid_node ? 0 : 1;
    case 0: case 5: case 6: case 10: case 11: case 93: case 96: case 97: case 98: case 99: case 100: case 101:
    case 102:
        return 1;
    default:
        return (t >= 63 && t <= 73) ? 1 : 2;
    }
}

bool catalog_node_needs_no_tile_pass(WorkflowTaskType type)
{
    const auto t = static_cast<std::int32_t>(type);
    return t == 0 || t == 5 || t == 6 || (t >= 97 && t <= 100);
}

bool catalog_node_is_catalog_wide(WorkflowTaskType type)
{
    const auto t = static_cast<std::int32_t>(type);
    // This list and that of catalog_node_needs_no_tile_pass share no type, and
    // catalog_node_parallel_kind answers 1 for both groups, so a type moved here must agree with
    // that switch.
    return t == 11 || (t >= 63 && t <= 73) || t == 93 || t == 96 || t == 101 || t == 102;
}

bool catalog_text_names_memory_failure(const std::string& text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("bad allocation") != std::string::npos || lower.find("memory") != std::string::npos;
}

bool CatalogParallelTile::inCore(double x, double y) const
{
    // With cores 0 to 100 and 100 to 200, a point at x = 100 belongs to the second tile alone. The
    // last column also takes its own east edge, or a point at x = 200 would belong to no tile.
    const bool in_x = (coreMinX <= x && x < coreMaxX) || (lastCol && x == coreMaxX);
    const bool in_y = (coreMinY <= y && y < coreMaxY) || (lastRow && y == coreMaxY);
    return in_x && in_y;
}

CatalogParallelStages::~CatalogParallelStages()
{
    // The workers use this object's members, and destroying a std::thread that is still joinable
    // ends the program, so both calls must come before the members go.
    requestStop();
    join();
}

void CatalogParallelStages::start(Config config)
{
    if (!config.engineStages)
        throw std::invalid_argument("The parallel tile stages need the run's stage engine");
    config_ = std::move(config);
    tileCount_ = config_.tiles.size();
    tileState_ = std::make_unique<std::atomic<std::int32_t>[]>(tileCount_);
    tileProgress_ = std::make_unique<std::atomic<std::int32_t>[]>(tileCount_);
    for (std::uint64_t i = 0; i < tileCount_; ++i) {
        tileState_[i].store(0);
        tileProgress_[i].store(0);
    }
    const std::int32_t n = std::max(1, config_.tilesAtOnce);
    // Set before the first thread exists, so that an early finisher is not mistaken for the whole
    // pool by allWorkersFinished.
    startedWorkers_.store(n);
    workers_.reserve(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i)
        workers_.emplace_back([this] { workerLoop(); });
}

void CatalogParallelStages::requestStop() { stopRequested_.store(true); }

void CatalogParallelStages::join()
{
    for (std::thread& t : workers_)
        if (t.joinable())
            t.join();
    workers_.clear();
}

bool CatalogParallelStages::allWorkersFinished() const
{
    // Also true before start, when both counters are 0. After a stop it can be true with tiles
    // still pending.
    return finishedWorkers_.load() == startedWorkers_.load();
}

std::uint64_t CatalogParallelStages::finishedTileCount() const
{
    std::uint64_t n = 0;
    for (std::uint64_t i = 0; i < tileCount_; ++i) {
        const std::int32_t s = tileState_[i].load();
        n += (s == 2 || s == 3) ? 1 : 0;
    }
    return n;
}

std::uint64_t CatalogParallelStages::runningTileCount() const
{
    std::uint64_t n = 0;
    for (std::uint64_t i = 0; i < tileCount_; ++i)
        n += tileState_[i].load() == 1 ? 1 : 0;
    return n;
}

std::uint64_t CatalogParallelStages::failedTileCount() const
{
    std::uint64_t n = 0;
    for (std::uint64_t i = 0; i < tileCount_; ++i)
        n += tileState_[i].load() == 3 ? 1 : 0;
    return n;
}

std::int32_t CatalogParallelStages::tileState(std::uint64_t i) const
{
    // An index out of range reads as 0, the same as a pending tile; before start this also keeps
    // the null array from being touched.
    return i < tileCount_ ? tileState_[i].load() : 0;
}

std::int32_t CatalogParallelStages::tileProgress(std::uint64_t i) const
{
    return i < tileCount_ ? tileProgress_[i].load() : 0;
}

std::uint64_t CatalogParallelStages::tileId(std::uint64_t i) const
{
    return i < config_.tiles.size() ? config_.tiles[i].id : 0;
}

std::vector<std::string> CatalogParallelStages::takeLogLines()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    lines.swap(logLines_);
    return lines;
}

std::set<std::pair<std::uint64_t, std::int32_t>> CatalogParallelStages::completedStages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return completedStages_;
}

std::map<std::int32_t, double> CatalogParallelStages::nodeSeconds() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return nodeSeconds_;
}

void CatalogParallelStages::pushLog(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    logLines_.push_back(line);
}

bool CatalogParallelStages::reserveBytes(std::uint64_t n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Testing n first keeps budget_ - n from wrapping below zero. With a budget of 100 and 70
    // reserved, 30 more fit (70 > 70 is false) and 31 do not (70 > 69).
    if (n > budget_ || bytesReserved_ > budget_ - n)
        return false;
    bytesReserved_ += n;
    return true;
}

void CatalogParallelStages::stopCheck() const
{
    if (stopRequested_.load())
        throw Stopped();
}

void CatalogParallelStages::workerLoop()
{
    const int threads = std::max(1, config_.threadsPerTile);
    // Both are per thread: the engines of this worker's tiles use this many
    // threads, so the whole pass uses about tilesAtOnce x threadsPerTile.
    omp_set_num_threads(threads);
    thread_worker_override = threads;

    auto mark_memory_failure = [this](std::uint64_t tile_id) {
        memoryFailure_.store(true);
        // The exchange succeeds only while the stored id is 0, so later failures do not replace
        // the first. The flag is raised before the id, so a poller may briefly see a failure with
        // id 0.
        std::uint64_t none = 0;
        firstMemoryFailureTile_.compare_exchange_strong(none, tile_id);
    };
    while (true) {
        // Each index goes to one worker. The counter runs past the end, once per worker leaving
        // that way: 3 tiles and 2 workers can end at 5.
        const std::uint64_t i = nextTile_.fetch_add(1);
        if (i >= tileCount_ || stopRequested_.load())
            break;
        const CatalogParallelTile& tile = config_.tiles[i];
        tileState_[i].store(1);
        try {
            const bool ok = runTile(tile, i);
            tileState_[i].store(ok ? 2 : 3);
            if (ok)
                tileProgress_[i].store(1000);
        } catch (const Stopped&) {
            // Stopped derives from std::exception, so its handler has to stand before that one, or
            // a stop would be logged as a failure. It alone leaves the loop; after other failures
            // the worker takes the next tile.
            tileState_[i].store(3);
            break;
        } catch (const std::bad_alloc& e) {
            // The C++ library names an allocation failure by its type, not by
            // a fixed text, so it is recognised here by type.
            tileState_[i].store(3);
            mark_memory_failure(tile.id);
            pushLog("Tile " + std::to_string(tile.id) + " | parallel stages failed (" + e.what() +
                    "); the tile loop computes it.");
        } catch (const std::exception& e) {
            // Other failures count as memory failures only when they say so
            // (a length error is a size past what a container can hold, not
            // memory the computer lacked).
            tileState_[i].store(3);
            const std::string text = e.what();
            if (catalog_text_names_memory_failure(text))
                mark_memory_failure(tile.id);
            pushLog("Tile " + std::to_string(tile.id) + " | parallel stages failed (" + text +
                    "); the tile loop computes it.");
        } catch (...) {
            // Caught as well because an exception leaving a thread's function ends the program.
            tileState_[i].store(3);
            pushLog("Tile " + std::to_string(tile.id) +
                    " | parallel stages failed (unknown exception); the tile loop computes it.");
        }
    }
    finishedWorkers_.fetch_add(1);
}

} // namespace tarvik
