/*
 * Merges the per-tile voxel caches into one CSV table, partition by partition, and on request
 * feeds a voxel layer on the way. Worker threads claim partition numbers from an atomic counter,
 * combine that partition from every cache and write it to a part file of its own. Meanwhile the
 * calling thread reports progress and hands finished maps to the layer in partition order. Once
 * the workers are joined, it appends the parts in order to a partial file and renames that over
 * the final table. Errors and cancels from either side meet in one shared record, which stops
 * further merging and is thrown from the calling thread.
 */
#include "catalog/catalog_voxel_merge.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "metrics/voxel_csv.h"
#include "runtime/number_text.h"
#include "runtime/worker_pool.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t P = kVoxelMergePartitions;
constexpr std::size_t kJoinChunkBytes = 4u * 1024u * 1024u;

std::int64_t microseconds_since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// What the partition workers share with the merge's own thread.
struct MergeShared {
    std::atomic<std::uint32_t> next{0};
    std::atomic<std::uint32_t> done{0};
    // The merge's thread adds these up only after the workers are joined, so the slots need no
    // lock.
    std::array<std::uint64_t, P> occupied{}; // each slot written by its partition's worker only
    std::vector<fs::path> parts;
    std::mutex mutex; // queue, ready flags, error
    std::condition_variable changed;
    // Filled only when a layer is wanted; a map stays in memory here until the partitions before
    // it have been handed over.
    std::array<std::unique_ptr<VoxelAccumulatorMap>, P> queue;
    // Set for failed and skipped partitions too, so it means finished, not successful.
    std::array<bool, P> ready{};
    std::uint32_t read_position = 0; // the merge's own thread only
    std::string error;               // first error wins
    std::atomic<bool> failed{false};
    std::atomic<std::int64_t> combining_us{0};
    std::atomic<std::int64_t> writing_us{0};

    // The text is stored before the flag is raised, and an empty text gets a default, so whoever
    // sees failed set also finds a message to throw.
    void record(const std::string& text)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (error.empty())
            error = text.empty() ? std::string("Voxel Metrics merge failed") : text;
        failed = true;
    }
};

void voxel_merge_partition_worker(const VoxelMergeJob& job, MergeShared& s)
{
    const bool layer = static_cast<bool>(job.fill_layer);
    for (;;) {
        // Each number is handed out once; a worker leaves when its claim reaches P, so the counter
        // ends above P by design.
        const std::uint32_t p = s.next.fetch_add(1);
        if (p >= P)
            return;
        // After a failure or a cancel the table is discarded: the remaining
        // partitions are only marked done, so the merge still ends.
        if (job.cancel && job.cancel->load())
            s.record("Cancelled");
        if (!s.failed.load()) {
            try {
                const Clock::time_point start = Clock::now();
                auto map = std::make_unique<VoxelAccumulatorMap>(8);
                map->max_load_factor(1.0f);
                // The caches are read into the one map in list order, so the order does not depend
                // on which thread took the partition or how many there are.
                for (const fs::path& cache : job.caches) {
                    std::string error;
                    if (!read_voxel_accumulator_partition(cache, p, *map, error))
                        throw std::runtime_error(error + " | " + cache.string());
                }
                s.combining_us += microseconds_since(start);
                // Must come before the map is moved into the queue below.
                s.occupied[p] = map->size();
                const Clock::time_point writing = Clock::now();
                // Only the first part carries the header: the joined table has it once.
                write_voxel_metrics_csv(s.parts[p], *map, job.settings, p == 0);
                s.writing_us += microseconds_since(writing);
                if (layer) {
                    const std::lock_guard<std::mutex> lock(s.mutex);
                    s.queue[p] = std::move(map);
                }
            } catch (const std::exception& e) {
                s.record(e.what());
            } catch (...) {
                s.record("Voxel Metrics merge failed");
            }
        }
        {
            // Reached after a failure as well: the merge's thread waits for done to reach P, and a
            // partition left out would keep it waiting forever. Changing both under the mutex
            // keeps the wake-up from being lost between its check and its wait.
            const std::lock_guard<std::mutex> lock(s.mutex);
            s.ready[p] = true;
            ++s.done;
        }
        s.changed.notify_all();
    }
}

// Hands every ready partition, in partition order, to the layer; stops at
// the first partition that is not ready yet.
void drain_ready_voxel_partitions(VoxelMergeJob& job, MergeShared& s)
{
    // With partitions 0, 1 and 3 ready, this hands over 0 and 1 and leaves 3 queued until 2 is
    // ready. The lock is dropped while the layer is filled and the map freed, so workers can go on
    // posting results.
    std::unique_lock<std::mutex> lock(s.mutex);
    while (s.read_position < P && s.ready[s.read_position] && s.error.empty()) {
        std::unique_ptr<VoxelAccumulatorMap> map = std::move(s.queue[s.read_position]);
        ++s.read_position;
        lock.unlock();
        if (map)
            job.layer_boxes += job.fill_layer(*map);
        map.reset();
        lock.lock();
    }
}

void remove_quietly(const fs::path& path)
{
    std::error_code ec;
    fs::remove(path, ec);
}

} // namespace

// The suffix is appended to the whole name, so "a.csv.partial" and partition 3 give
// "a.csv.partial.part3" in the same folder.
fs::path voxel_merge_part_path(const fs::path& partial, std::uint32_t partition)
{
    fs::path part = partial;
    part += ".part" + std::to_string(partition);
    return part;
}

// Zero or a negative request means the pool's own count; the result is kept within 1..P, as a
// thread beyond the partitions would find nothing to claim.
int voxel_merge_thread_count(int requested)
{
    const int wanted = requested > 0 ? requested : worker_count();
    return std::max(1, std::min(wanted, static_cast<int>(P)));
}

void merge_voxel_tile_caches(VoxelMergeJob& job)
{
    if (job.partial_path.empty())
        job.partial_path = fs::path(job.final_path.string() + ".partial");
    MergeShared s;
    for (std::uint32_t p = 0; p < P; ++p)
        s.parts.push_back(voxel_merge_part_path(job.partial_path, p));
    // Whatever ends the merge, no part and no partial file stays behind.
    struct Cleanup {
        MergeShared& s;
        const fs::path& partial;
        bool keep_partial = false;
        ~Cleanup()
        {
            for (const fs::path& part : s.parts)
                remove_quietly(part);
            if (!keep_partial)
                remove_quietly(partial);
        }
    } cleanup{s, job.partial_path};
    remove_quietly(job.partial_path);

    // An exception from the progress callback is recorded as a failure instead of leaving through
    // the merge, so the callback can stop the run by throwing.
    const auto report = [&](int percent, const std::string& text) {
        if (!job.progress)
            return;
        try {
            job.progress(percent, text);
        } catch (const std::exception& e) {
            s.record(e.what());
        } catch (...) {
            s.record("Cancelled");
        }
    };

    const int threads = voxel_merge_thread_count(job.threads);
    {
        // Declared before the joiner, so it is destroyed after it: destroying a thread that is
        // still joinable would end the process.
        std::vector<std::thread> workers;
        // The workers are joined on every way out of this block; one that
        // leaves by an exception first tells them to stop taking work.
        struct Joiner {
            std::vector<std::thread>& workers;
            MergeShared& s;
            ~Joiner()
            {
                if (std::uncaught_exceptions() > 0)
                    s.record("Voxel Metrics merge failed");
                for (std::thread& worker : workers)
                    if (worker.joinable())
                        worker.join();
            }
        } joiner{workers, s};
        workers.reserve(static_cast<std::size_t>(threads));
        try {
            for (int t = 0; t < threads; ++t)
                workers.emplace_back(voxel_merge_partition_worker, std::cref(job), std::ref(s));
        } catch (const std::exception& e) {
            // Fewer threads than asked: the ones started take every partition.
            if (workers.empty()) {
                s.record(std::string("Could not start the voxel merge workers: ") + e.what());
                // No worker exists to mark the partitions, so they are marked here and the loop
                // below ends on its first pass.
                for (std::uint32_t p = 0; p < P; ++p)
                    s.ready[p] = true;
                s.done = P;
            }
        }
        const std::string threads_text = " on " + std::to_string(workers.empty() ? 0 : workers.size()) + " threads";
        for (;;) {
            // Read before the drain, not after: if it already shows P, every partition was ready
            // beforehand, and this last pass hands them all over.
            const std::uint32_t done = s.done.load();
            if (job.fill_layer && !s.failed.load()) {
                try {
                    drain_ready_voxel_partitions(job, s);
                } catch (const std::exception& e) {
                    s.record(e.what());
                } catch (...) {
                    s.record("The voxel layer could not be filled");
                }
            }
            // Merging takes the first 90 percent; half the partitions done shows 45.
            report(static_cast<int>(done * 90 / P),
                   "Partitions merged: " + std::to_string(done) + "/" + std::to_string(P) + threads_text);
            if (done >= P)
                break;
            // Wakes as soon as another partition is done, and at the latest after 200 ms, so
            // progress keeps being called during a long partition.
            std::unique_lock<std::mutex> lock(s.mutex);
            s.changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return s.done.load() != done; });
        }
    }
    if (s.failed.load())
        throw std::runtime_error(s.error);

    {
        std::ofstream out(job.partial_path, std::ios::binary | std::ios::trunc);
        if (!out)
            throw std::runtime_error("Could not create the final voxel CSV");
        std::vector<char> chunk(kJoinChunkBytes);
        std::uint64_t occupied = 0;
        for (std::uint32_t p = 0; p < P; ++p) {
            std::ifstream in(s.parts[p], std::ios::binary);
            if (!in)
                throw std::runtime_error("Could not write the final voxel CSV: the part " + s.parts[p].string() +
                                         " could not be read");
            // The last read usually comes up short and sets the end-of-file state, yet its bytes
            // still count: a 10 MiB part is copied as 4, 4 and 2 MiB. Only bad() after the loop
            // tells a read error from the normal end.
            while (in) {
                in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                const std::streamsize got = in.gcount();
                if (got > 0)
                    out.write(chunk.data(), got);
            }
            if (in.bad())
                throw std::runtime_error("Could not write the final voxel CSV: the part " + s.parts[p].string() +
                                         " could not be read");
            in.close();
            // Dropped as soon as it is copied, so the disk does not hold all the parts and the
            // whole joined table at once.
            remove_quietly(s.parts[p]);
            occupied += s.occupied[p];
        }
        // Buffered bytes may reach the disk only here, so a full disk can first show at the flush
        // or close; the state is therefore tested after both.
        out.flush();
        out.close();
        if (out.fail())
            throw std::runtime_error("Could not write the final voxel CSV");
        job.occupied_voxels += occupied;
    }
    report(95, "Partitions joined into one table");
    // The times are added over the workers, so four threads busy for 10 s each show 40 s, more
    // than the time that passed.
    job.trace = "Catalog Voxel Metrics merge | combining the tile caches " +
                format_fixed(static_cast<double>(s.combining_us.load()) / 1e6, 2) +
                " s, evaluating and writing the table " +
                format_fixed(static_cast<double>(s.writing_us.load()) / 1e6, 2) + " s, summed over threads";
    if (job.fill_layer && !s.failed.load()) {
        try {
            drain_ready_voxel_partitions(job, s);
        } catch (const std::exception& e) {
            s.record(e.what());
        }
    }
    if (s.failed.load())
        throw std::runtime_error(s.error);
    // The last point at which a cancel still keeps the previous table.
    if (job.cancel && job.cancel->load())
        throw std::runtime_error("Cancelled");
    // Renamed over the previous table, never deleted first: until the
    // rename succeeds the previous table stays as it was.
    std::error_code ec;
    // A replaced table keeps the access rights the user gave it.
    const fs::file_status previous = fs::status(job.final_path, ec);
    if (!ec && fs::is_regular_file(previous))
        fs::permissions(job.partial_path, previous.permissions(), ec);
    // Failing to copy the rights does not stop the commit; only the rename decides.
    ec.clear();
    fs::rename(job.partial_path, job.final_path, ec);
    if (ec)
        throw std::runtime_error("Could not commit final voxel CSV: " + ec.message());
    cleanup.keep_partial = true; // renamed: nothing left under the partial name
    // The table is in place: a late cancel no longer turns it into a failure.
    if (job.progress) {
        try {
            job.progress(100, "External voxel merge complete");
        } catch (...) {
        }
    }
}

} // namespace tarvik
