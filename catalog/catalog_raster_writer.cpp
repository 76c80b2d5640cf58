/*
 * Writes tile rasters to GeoTIFF files on a pool of worker threads while the caller goes on.
 * enqueue counts a job and passes it on; the job writes the file, runs the callback, reports to
 * the optional ledger and lowers the pending count last. wait_for_done sleeps until that count is
 * zero, after which failures() covers the jobs queued so far.
 */
#include "catalog/catalog_raster_writer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "catalog/catalog_dtm_mosaic.h"
#include "runtime/worker_pool.h"

namespace tarvik {

int catalog_raster_writer_threads(int hardware_threads)
{
    // With 16 hardware threads this gives 8 writers, with 1 it gives 2.
    return std::max(2, hardware_threads / 2);
}

void CatalogTileRasterLedger::queued(std::uint64_t tile)
{
    std::lock_guard<std::mutex> guard(lock_);
    ++tiles_[tile].queued;
}

void CatalogTileRasterLedger::ended(std::uint64_t tile, const std::filesystem::path& path, bool written,
                                    const std::string& error, const std::string& kind)
{
    std::lock_guard<std::mutex> guard(lock_);
    CatalogTileRasters& rasters = tiles_[tile];
    ++rasters.ended;
    if (written)
        rasters.written.push_back(path);
    else
        rasters.failed.push_back({tile, path, error, kind});
}

CatalogTileRasters CatalogTileRasterLedger::tile(std::uint64_t tile) const
{
    // Returns a copy made under the lock, since workers may change the entry meanwhile. Asking for
    // an unknown tile does not add it.
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = tiles_.find(tile);
    return found == tiles_.end() ? CatalogTileRasters{} : found->second;
}

CatalogRasterWriter::CatalogRasterWriter(int hardware_threads, std::shared_ptr<CatalogTileRasterLedger> ledger)
    : threads_(catalog_raster_writer_threads(hardware_threads)),
      ledger_(std::move(ledger)),
      pool_(std::make_unique<TaskScheduler>(static_cast<unsigned>(threads_)))
{
}

CatalogRasterWriter::~CatalogRasterWriter()
{
    // Jobs use this object's lock, counter and failure list, so they must end before the members
    // go.
    wait_for_done(-1);
    pool_.reset();
}

void CatalogRasterWriter::enqueue(std::uint64_t tile, const std::filesystem::path& path, DTMGrid grid,
                                  const PointCloudLoadTransform& transform, const std::string& projection,
                                  const std::string& kind, std::function<void()> on_written)
{
    {
        // Counted before the pool gets the job; otherwise a waiter could see zero while work is
        // queued.
        std::lock_guard<std::mutex> guard(lock_);
        ++pending_;
    }
    if (ledger_)
        ledger_->queued(tile);
    // The pool's jobs are copyable functions; the raster travels once, shared.
    auto raster = std::make_shared<const DTMGrid>(std::move(grid));
    pool_->enqueue([this, tile, path, raster, transform, projection, kind, on_written] {
        std::string error;
        bool written = false;
        try {
            written = write_merged_dtm_geotiff(path, *raster, transform, error, projection);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!written && error.empty())
            error = "the file was not written";
        // Runs on the worker thread and only after a successful write. The job still counts as
        // pending, so waiting for the writer covers the callback too.
        if (written && on_written)
            on_written();
        // The tile's entry first: once the writer counts the write as ended,
        // its tile's result is complete.
        if (ledger_)
            ledger_->ended(tile, path, written, error, kind);
        std::lock_guard<std::mutex> guard(lock_);
        if (!written)
            failures_.push_back({tile, path, error, kind});
        if (--pending_ == 0)
            idle_.notify_all();
    });
}

bool CatalogRasterWriter::wait_for_done(int milliseconds)
{
    std::unique_lock<std::mutex> guard(lock_);
    // A negative time waits without limit. Otherwise false means the time ran out with writes
    // still pending.
    if (milliseconds < 0) {
        idle_.wait(guard, [this] { return pending_ == 0; });
        return true;
    }
    return idle_.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return pending_ == 0; });
}

std::vector<CatalogRasterWriteFailure> CatalogRasterWriter::failures() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return failures_;
}

} // namespace tarvik
