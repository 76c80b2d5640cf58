#pragma once
// The tile raster writers of a Catalog run: a tile's GeoTIFF (compressed) is
// handed to a few threads of their own, so that the tile's worker goes on with
// the next tile instead of waiting for the file. Each write owns a copy of its
// raster; failures are collected and read once every write has ended.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pointcloud/load_transform.h"
#include "terrain/dtm_grid.h"

namespace tarvik {

class TaskScheduler;

// Threads of the writer pool: half the hardware threads, at least 2, so that
// one slow write does not hold the others back and the engines keep most of
// the machine.
int catalog_raster_writer_threads(int hardware_threads);

// One write that did not succeed.
struct CatalogRasterWriteFailure {
    std::uint64_t tile = 0;
    std::filesystem::path path;
    std::string error;
    std::string kind; // what the raster is ("DTM", "CHM", a terrain product)
};

// What became of the rasters queued for one tile: how many were queued, how
// many of them have ended, and which were written or failed.
struct CatalogTileRasters {
    std::uint32_t queued = 0;
    std::uint32_t ended = 0;
    std::vector<std::filesystem::path> written;
    std::vector<CatalogRasterWriteFailure> failed;
    bool done() const { return ended >= queued; }
};

// The per-tile results of a run's writers. It outlives the writers, so the
// tile loop can ask about a tile while the writers run and after they are
// gone. Thread-safe.
class CatalogTileRasterLedger {
public:
    void queued(std::uint64_t tile);
    void ended(std::uint64_t tile, const std::filesystem::path& path, bool written, const std::string& error,
               const std::string& kind = "DTM");
    // A tile no raster was queued for is done, with nothing written.
    CatalogTileRasters tile(std::uint64_t tile) const;

private:
    mutable std::mutex lock_;
    std::unordered_map<std::uint64_t, CatalogTileRasters> tiles_;
};

class CatalogRasterWriter {
public:
    // With a ledger, each tile's writes are also entered there.
    explicit CatalogRasterWriter(int hardware_threads, std::shared_ptr<CatalogTileRasterLedger> ledger = {});
    // Waits for the writes still queued or running.
    ~CatalogRasterWriter();
    CatalogRasterWriter(const CatalogRasterWriter&) = delete;
    CatalogRasterWriter& operator=(const CatalogRasterWriter&) = delete;

    int threads() const { return threads_; }

    // Queues the GeoTIFF of the tile's grid (local frame, written in source
    // coordinates through the transform, with the projection's CRS); never
    // blocks and never refuses. Safe from any thread.
    // `kind` names the raster in a failure; `written`, when set, is called
    // on the writer's thread once the file is in place.
    void enqueue(std::uint64_t tile, const std::filesystem::path& path, DTMGrid grid,
                 const PointCloudLoadTransform& transform, const std::string& projection,
                 const std::string& kind = "DTM", std::function<void()> written = {});

    // Waits at most `milliseconds` (below 0: until done); true once every
    // queued write has ended.
    bool wait_for_done(int milliseconds);

    // The failed writes in the order they ended; read after wait_for_done.
    std::vector<CatalogRasterWriteFailure> failures() const;

private:
    int threads_ = 2;
    mutable std::mutex lock_;
    std::condition_variable idle_;
    std::uint64_t pending_ = 0;
    std::vector<CatalogRasterWriteFailure> failures_;
    std::shared_ptr<CatalogTileRasterLedger> ledger_;
    std::unique_ptr<TaskScheduler> pool_; // last: destroyed (joined) first
};

} // namespace tarvik
