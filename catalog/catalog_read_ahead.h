#pragma once
// Reading a Catalog run's next tiles on worker threads while the run computes
// the current ones, so that a tile's points are usually in memory when its
// turn comes. The read-ahead reads exactly what the run would read itself and
// in the order the run asks for its tiles; it changes no result. A tile whose
// read failed, or that was never listed, is answered "not available" and the
// run reads it itself, reporting any error in its own words. A tile asked
// for before any worker has started on it is answered "not available" at
// once as well, and the workers pass it by: the run is then ahead of the
// read-ahead, and waiting for a worker (who may wait for room the run would
// only make later) could hold the run up or, with the run's memory gate,
// never end.
//
// Workers take the listed tiles in order from one counter. A worker starts
// on a new tile only while fewer than workers + 1 finished tiles (read or
// failed) wait to be taken, else it waits until the run takes one; with one
// tile in each worker's hands, memory stays within about 2 x workers + 1
// buffered tiles. Destruction stops and joins the workers; a worker inside a
// read finishes that read first.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvik {

// The most read-ahead workers a run starts, and the fewest.
inline constexpr std::int32_t kCatalogReadAheadMaxWorkers = 8;
inline constexpr std::int32_t kCatalogReadAheadMinWorkers = 2;

inline std::int32_t catalog_read_ahead_worker_count(std::int32_t requested)
{
    return std::clamp(requested, kCatalogReadAheadMinWorkers, kCatalogReadAheadMaxWorkers);
}

// `Tile` holds one tile's points in whatever form the run reads them.
template <class Tile>
class CatalogReadAhead {
public:
    // Reads the tile at a position of the list into `tile`; false when the
    // read failed. Called on the workers, one call per position; must be safe
    // for distinct positions at once.
    using ReadTile = std::function<bool(std::uint64_t position, Tile& tile)>;

    // Starts the workers at once over `tile_ids`, in that order.
    CatalogReadAhead(std::vector<std::uint64_t> tile_ids, std::int32_t requested_workers, ReadTile read)
        : ids_(std::move(tile_ids)), read_(std::move(read)),
          workers_(catalog_read_ahead_worker_count(requested_workers)), limit_(static_cast<std::size_t>(workers_) + 1)
    {
        for (std::size_t i = 0; i < ids_.size(); ++i)
            position_.emplace(ids_[i], i);
        threads_.reserve(static_cast<std::size_t>(workers_));
        try {
            for (std::int32_t w = 0; w < workers_; ++w)
                threads_.emplace_back([this] { work(); });
        } catch (...) {
            stopAndJoin();
            throw;
        }
    }

    ~CatalogReadAhead() { stopAndJoin(); }

    CatalogReadAhead(const CatalogReadAhead&) = delete;
    CatalogReadAhead& operator=(const CatalogReadAhead&) = delete;

    std::int32_t workers() const { return workers_; }
    std::size_t limit() const { return limit_; }

    // The tile's points when they were read ahead (true). False at once for
    // a tile that is not listed or that no worker has started on yet; false
    // after waiting for a tile whose read failed. A tile is handed out once.
    bool take(std::uint64_t tile_id, Tile& tile)
    {
        const auto found = position_.find(tile_id);
        if (found == position_.end())
            return false;
        const std::size_t position = found->second;
        std::unique_lock<std::mutex> lock(mutex_);
        // Asked before, or not reached yet: the caller reads it.
        if (!answered_.insert(position).second)
            return false;
        if (position >= next_) {
            passed_.insert(position);
            return false;
        }
        ready_.wait(lock, [&] { return stop_ || ready_tiles_.count(position) > 0 || failed_.count(position) > 0; });
        const auto it = ready_tiles_.find(position);
        if (it == ready_tiles_.end()) {
            failed_.erase(position);
            lock.unlock();
            space_.notify_all();
            return false;
        }
        tile = std::move(it->second);
        ready_tiles_.erase(it);
        lock.unlock();
        space_.notify_all();
        return true;
    }

    // Finished tiles waiting to be taken; for tests of the bound.
    std::size_t held() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return ready_tiles_.size() + failed_.size();
    }
    // The most finished tiles that ever waited at once.
    std::size_t peakHeld() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return peak_held_;
    }

private:
    void work()
    {
        for (;;) {
            std::size_t position = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                space_.wait(lock, [&] {
                    while (next_ < ids_.size() && passed_.count(next_) > 0)
                        ++next_;
                    return stop_ || next_ >= ids_.size() || ready_tiles_.size() + failed_.size() < limit_;
                });
                if (stop_ || next_ >= ids_.size())
                    return;
                position = next_++;
            }
            Tile tile{};
            bool ok = false;
            try {
                ok = read_(position, tile);
            } catch (...) {
                // Out of memory or another failure: the run reads the tile
                // itself and reports what happens then.
                ok = false;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (ok)
                    ready_tiles_[position] = std::move(tile);
                else
                    failed_.insert(position);
                peak_held_ = std::max(peak_held_, ready_tiles_.size() + failed_.size());
            }
            ready_.notify_all();
        }
    }

    void stopAndJoin()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        space_.notify_all();
        ready_.notify_all();
        for (std::thread& t : threads_)
            if (t.joinable())
                t.join();
        threads_.clear();
        ready_tiles_.clear();
        failed_.clear();
    }

    const std::vector<std::uint64_t> ids_;
    const ReadTile read_;
    const std::int32_t workers_;
    const std::size_t limit_;
    std::unordered_map<std::uint64_t, std::size_t> position_;

    mutable std::mutex mutex_;
    std::condition_variable space_; // a tile was taken, or stop
    std::condition_variable ready_; // a tile was stored, or stop
    bool stop_ = false;
    std::size_t next_ = 0;
    std::map<std::size_t, Tile> ready_tiles_;
    std::set<std::size_t> failed_;
    std::set<std::size_t> passed_;   // asked for before a worker reached them
    std::set<std::size_t> answered_; // asked for once already
    std::size_t peak_held_ = 0;
    std::vector<std::thread> threads_;
};

} // namespace tarvik
