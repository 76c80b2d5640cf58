#include "pointcloud/parallel_block_reader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/point_record_stream.h"
#include "pointcloud/laz/laszip_vlr.h"
#include "pointcloud/las_conversion.h"
#include "runtime/worker_pool.h"

namespace tarvik {

namespace {

constexpr std::uint64_t kBlockGranule = 50000;
constexpr std::uint64_t kDoneStep = 65536;

struct BlockRun {
    std::filesystem::path path;
    std::uint64_t expected_count = 0;
    std::uint64_t block_count = 0;
    std::uint64_t block_size = 0;
    std::uint64_t n = 0;
    const BlockReadTarget* target = nullptr;
    std::atomic<bool> failed{false};
    std::atomic<bool> cancel{false};
    std::atomic<std::uint64_t> next_block{0};
    std::atomic<std::uint64_t> done{0};
    std::mutex mutex;
    std::condition_variable wake;
    int running = 0;

    void fail() {
        failed.store(true);
        cancel.store(true);
    }
};

void read_las_block_worker(BlockRun& run) {
    // The block readers together already keep the cores busy: each decodes
    // its own chunks one at a time rather than on the pool as well.
    thread_worker_override = 1;
    las::LasReader reader;
    if (!reader.open_reader(run.path) || reader.point_count() != run.expected_count) {
        run.fail();
        return;
    }
    const las::LasHeader& header = reader.header();
    const PointCloud& cloud = *run.target->cloud;
    Point* points = run.target->cloud->points.data();
    const std::vector<ExtraBytesDescriptor>& descriptors = *run.target->descriptors;
    const std::vector<std::vector<double>*>& columns = run.target->columns;

    for (;;) {
        const std::uint64_t b = run.next_block.fetch_add(1);
        if (b >= run.block_count || run.cancel.load())
            break;
        const std::uint64_t s = b * run.block_size;
        const std::uint64_t e = std::min(s + run.block_size, run.n);
        if (s != 0 && !reader.seek_point(s)) {
            run.fail();
            break;
        }
        bool stop = false;
        for (std::uint64_t i = s; i < e; ++i) {
            if (!reader.read_point()) {
                run.fail();
                stop = true;
                break;
            }
            const las::LasPoint& lp = reader.point();
            las_record_to_point(points[i], lp, header, cloud.transform);
            for (std::size_t c = 0; c < descriptors.size(); ++c)
                (*columns[c])[i] = read_extra_byte_value(lp, descriptors[c]);
            if ((i - s) % kDoneStep == kDoneStep - 1) {
                run.done.fetch_add(kDoneStep);
                if (run.cancel.load()) {
                    stop = true;
                    break;
                }
            }
        }
        if (stop || run.cancel.load())
            break;
    }
    reader.close_reader();
}

} // namespace

std::uint64_t laz_fixed_chunk_size(const las::LasHeader& header) {
    const las::LasVlr* vlr = las::find_vlr(header, las::kLaszipVlrUserId, las::kLaszipVlrRecordId);
    laz::LaszipVlr parsed;
    if (vlr == nullptr || !laz::parse_laszip_vlr(vlr->data.data(), vlr->data.size(), parsed, nullptr) ||
        parsed.variable_chunks())
        return 0;
    return parsed.chunk_size;
}

std::uint64_t las_block_size(std::uint64_t n, int workers, std::uint64_t chunk) {
    // About four blocks per worker, so that a slow worker (a busy core) holds
    // up the end of the read by a small share only.
    const std::uint64_t parts = static_cast<std::uint64_t>(std::max(4 * workers, 1));
    const std::uint64_t share = (n + parts - 1) / parts;
    if (chunk > 0)
        return std::max<std::uint64_t>(1, (share + chunk / 2) / chunk) * chunk;
    return std::max(kBlockGranule, (share + kBlockGranule - 1) / kBlockGranule * kBlockGranule);
}

int read_las_blocks_parallel(const std::filesystem::path& path, std::uint64_t expected_count,
                             std::uint64_t points_to_read, int workers, const BlockReadTarget& target,
                             const BlockReadProgress& progress) {
    BlockRun run;
    run.n = std::min(expected_count, points_to_read);
    if (run.n == 0)
        return kBlockReadDone;
    if (target.cloud == nullptr || target.descriptors == nullptr ||
        target.columns.size() != target.descriptors->size() || target.cloud->points.size() < run.n)
        return kBlockReadFailed;
    for (const std::vector<double>* column : target.columns)
        if (column == nullptr || column->size() < run.n)
            return kBlockReadFailed;

    run.path = path;
    run.expected_count = expected_count;
    run.target = &target;
    las::LasHeader header;
    if (!las::read_las_header_block(path, header, nullptr, nullptr))
        return kBlockReadFailed;
    run.block_size = las_block_size(run.n, workers, laz_fixed_chunk_size(header));
    run.block_count = (run.n + run.block_size - 1) / run.block_size;
    const std::uint64_t thread_count =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(workers, 1)), run.block_count);

    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(thread_count));
    for (std::uint64_t t = 0; t < thread_count; ++t) {
        {
            std::lock_guard<std::mutex> lock(run.mutex);
            ++run.running;
        }
        try {
            threads.emplace_back([&run] {
                read_las_block_worker(run);
                std::lock_guard<std::mutex> lock(run.mutex);
                --run.running;
                run.wake.notify_all();
            });
        } catch (const std::system_error&) {
            // The process is out of threads: stop the workers that did start
            // and let the caller read the file in order on its own thread.
            std::lock_guard<std::mutex> lock(run.mutex);
            --run.running;
            run.fail();
            break;
        }
    }

    bool user_cancelled = false;
    const LoadProgress* callback = progress.progress;
    const bool report = callback != nullptr && static_cast<bool>(*callback);
    {
        std::unique_lock<std::mutex> lock(run.mutex);
        while (run.running > 0) {
            run.wake.wait_for(lock, std::chrono::milliseconds(100));
            if (run.cancel.load() || !report)
                continue;
            lock.unlock();
            const std::uint64_t total = progress.cloud != nullptr ? progress.cloud->point_total : run.n;
            const std::uint64_t done = run.done.load();
            if (progress.done != nullptr)
                *progress.done = done;
            const bool go_on = (*callback)(std::min(total, done), total, "Reading LAS/LAZ points");
            lock.lock();
            if (!go_on) {
                run.cancel.store(true);
                user_cancelled = true;
            }
        }
    }
    for (std::thread& thread : threads)
        thread.join();

    if (run.failed.load())
        return kBlockReadFailed;
    if (user_cancelled)
        return kBlockReadCancelled;
    return kBlockReadDone;
}

} // namespace tarvik
