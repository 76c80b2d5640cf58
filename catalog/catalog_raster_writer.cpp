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
    return std::max(2, hardware_threads / 2);
}

CatalogRasterWriter::CatalogRasterWriter(int hardware_threads)
    : threads_(catalog_raster_writer_threads(hardware_threads)),
      pool_(std::make_unique<TaskScheduler>(static_cast<unsigned>(threads_)))
{
}

CatalogRasterWriter::~CatalogRasterWriter()
{
    wait_for_done(-1);
    pool_.reset();
}

void CatalogRasterWriter::enqueue(std::uint64_t tile, const std::filesystem::path& path, DTMGrid grid,
                                  const PointCloudLoadTransform& transform, const std::string& projection)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++pending_;
    }
    // The pool's jobs are copyable functions; the raster travels once, shared.
    auto raster = std::make_shared<const DTMGrid>(std::move(grid));
    pool_->enqueue([this, tile, path, raster, transform, projection] {
        std::string error;
        bool written = false;
        try {
            written = write_merged_dtm_geotiff(path, *raster, transform, error, projection);
        } catch (const std::exception& e) {
            error = e.what();
        }
        std::lock_guard<std::mutex> guard(lock_);
        if (!written)
            failures_.push_back({tile, path, error.empty() ? std::string("the file was not written") : error});
        if (--pending_ == 0)
            idle_.notify_all();
    });
}

bool CatalogRasterWriter::wait_for_done(int milliseconds)
{
    std::unique_lock<std::mutex> guard(lock_);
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
