#include "cli/chm_point_stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "pointcloud/las/las_reader.h"
#include "runtime/platform.h"
#include "runtime/worker_pool.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kStopCheckInterval = 65'536;

int effective_threads(int threads) { return std::max(1, threads > 0 ? threads : worker_count()); }

std::string describe_exception(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// The readers of one range read share these.
struct RangeShared {
    std::atomic<std::uint64_t> next_block{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
    std::string error; // first failure, under mutex
};

void fail_range(RangeShared& shared, const std::string& message) {
    shared.failed.store(true);
    shared.stop.store(true);
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.error.empty())
        shared.error = message;
}

void read_range_blocks(const fs::path& path, std::uint64_t total, std::uint64_t first, std::uint64_t end,
                       std::uint64_t block_size, std::uint64_t blocks, ChmChunk& chunk, RangeShared& shared) {
    las::LasReader reader;
    if (!reader.open_reader(path)) {
        fail_range(shared, reader.get_error());
        return;
    }
    if (reader.point_count() != total) {
        fail_range(shared, "point count changed while reading");
        return;
    }
    const las::LasHeader& header = reader.header();
    for (;;) {
        const std::uint64_t b = shared.next_block.fetch_add(1);
        if (b >= blocks || shared.stop.load())
            return;
        const std::uint64_t start = first + b * block_size;
        const std::uint64_t stop = std::min(start + block_size, end);
        if (start != 0 && !reader.seek_point(start)) {
            fail_range(shared, reader.get_error());
            return;
        }
        for (std::uint64_t i = start; i < stop; ++i) {
            if (!reader.read_point()) {
                fail_range(shared, reader.get_error());
                return;
            }
            double z = 0.0;
            const chm::Point point = make_chm_point(reader.point(), header, z);
            if (chm_point_kept(z)) {
                chunk.points[i - first] = point;
                chunk.keep[i - first] = 1;
            }
            if ((i - start) % kStopCheckInterval == kStopCheckInterval - 1 && shared.stop.load())
                return;
        }
    }
}

// Whole files read ahead by reader threads and consumed in list order.
struct Pipeline {
    std::mutex mutex;
    std::condition_variable ready_signal;
    std::condition_variable space_signal;
    std::vector<std::vector<chm::Point>> slots;
    std::vector<ChmFileRead> outcomes;
    std::vector<std::uint8_t> ready;
    std::uint64_t next = 0;
    std::uint64_t consumed = 0;
    std::uint64_t window = 2;
    bool abort = false;
};

void pipeline_reader(const std::vector<fs::path>& inputs, Pipeline& pipe) {
    const std::uint64_t n = inputs.size();
    for (;;) {
        std::uint64_t i = 0;
        {
            std::unique_lock<std::mutex> lock(pipe.mutex);
            pipe.space_signal.wait(lock, [&] {
                return pipe.abort || pipe.next >= n || pipe.next < pipe.consumed + pipe.window;
            });
            if (pipe.abort || pipe.next >= n)
                return;
            i = pipe.next++;
        }
        std::vector<chm::Point> points;
        ChmFileRead outcome;
        try {
            outcome = read_chm_points(inputs[i], points);
        } catch (...) {
            // A thread must not let anything escape: the file counts as unread.
            outcome.error = describe_exception(std::current_exception());
            points.clear();
            points.shrink_to_fit();
        }
        {
            std::lock_guard<std::mutex> lock(pipe.mutex);
            pipe.slots[i] = std::move(points);
            pipe.outcomes[i] = std::move(outcome);
            pipe.ready[i] = 1;
        }
        pipe.ready_signal.notify_all();
    }
}

void note_incomplete(ChmStreamResult& result, const fs::path& path, const ChmFileRead& outcome) {
    if (outcome.complete())
        return;
    if (!outcome.opened)
        result.warnings.push_back("could not read " + path.string());
    else
        result.warnings.push_back("read stopped at point " + std::to_string(outcome.read) + " of " +
                                  std::to_string(outcome.expected) + " in " + path.string());
    if (result.complete) {
        result.complete = false;
        result.failed_path = path.string();
    }
}

void run_pipeline(const std::vector<fs::path>& inputs, const std::vector<chm::Algorithm*>& algorithms, int threads,
                  ChmStreamResult& result) {
    const std::uint64_t n = inputs.size();
    if (n == 0)
        return;
    const std::uint64_t readers =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(1, threads - 1)), n);
    Pipeline pipe;
    pipe.window = std::max<std::uint64_t>(2, std::min<std::uint64_t>(readers + 2, 8));
    pipe.slots.resize(n);
    pipe.outcomes.resize(n);
    pipe.ready.assign(n, 0);

    std::vector<std::thread> workers;
    workers.reserve(readers);
    auto stop_all = [&] {
        {
            std::lock_guard<std::mutex> lock(pipe.mutex);
            pipe.abort = true;
        }
        pipe.space_signal.notify_all();
        for (std::thread& t : workers)
            if (t.joinable())
                t.join();
    };
    try {
        for (std::uint64_t r = 0; r < readers; ++r)
            workers.emplace_back(pipeline_reader, std::cref(inputs), std::ref(pipe));
    } catch (...) {
        stop_all();
        throw;
    }

    try {
        for (std::uint64_t i = 0; i < n; ++i) {
            std::vector<chm::Point> points;
            ChmFileRead outcome;
            {
                std::unique_lock<std::mutex> lock(pipe.mutex);
                pipe.ready_signal.wait(lock, [&] { return pipe.ready[i] != 0; });
                points = std::move(pipe.slots[i]);
                outcome = std::move(pipe.outcomes[i]);
            }
            note_incomplete(result, inputs[i], outcome);
            for (chm::Algorithm* algorithm : algorithms)
                for (const chm::Point& p : points)
                    algorithm->add(p);
            result.points_streamed += points.size();
            {
                std::lock_guard<std::mutex> lock(pipe.mutex);
                pipe.consumed = i + 1;
            }
            pipe.space_signal.notify_all();
        }
    } catch (...) {
        // An algorithm that throws ends the run; the readers are stopped first.
        stop_all();
        throw;
    }
    for (std::thread& t : workers)
        t.join();
}

} // namespace

chm::Point make_chm_point(const las::LasPoint& record, const las::LasHeader& header, double& z) {
    chm::Point p;
    p.x = static_cast<double>(record.x) * header.scale_x + header.offset_x;
    p.y = static_cast<double>(record.y) * header.scale_y + header.offset_y;
    z = static_cast<double>(record.z) * header.scale_z + header.offset_z;
    p.z = static_cast<float>(z);
    std::uint8_t r = record.extended_return_number != 0 ? record.extended_return_number : record.return_number;
    p.return_number = r == 0 ? 1 : r;
    p.scale_x = header.scale_x;
    p.scale_y = header.scale_y;
    p.offset_x = header.offset_x;
    p.offset_y = header.offset_y;
    return p;
}

ChmFileRead read_chm_points(const fs::path& path, std::vector<chm::Point>& points) {
    ChmFileRead outcome;
    las::LasReader reader;
    if (!reader.open_reader(path)) {
        outcome.error = reader.get_error();
        return outcome;
    }
    outcome.opened = true;
    outcome.expected = reader.point_count();
    // The count comes from the file: check it against memory before reserving.
    std::string error;
    if (!check_allocation(outcome.expected * sizeof(chm::Point), "CHM point buffer", &error)) {
        outcome.error = error;
        return outcome;
    }
    points.reserve(points.size() + static_cast<std::size_t>(outcome.expected));
    const las::LasHeader& header = reader.header();
    for (std::uint64_t i = 0; i < outcome.expected; ++i) {
        if (!reader.read_point()) {
            outcome.error = reader.get_error().empty() ? "read failed" : reader.get_error();
            break;
        }
        ++outcome.read;
        double z = 0.0;
        const chm::Point p = make_chm_point(reader.point(), header, z);
        if (chm_point_kept(z))
            points.push_back(p);
    }
    reader.close_reader();
    return outcome;
}

std::uint64_t chm_range_block_size(std::uint64_t count, int threads) {
    const std::uint64_t parts = static_cast<std::uint64_t>(std::max(1, 4 * threads));
    const std::uint64_t share = count / parts;
    const std::uint64_t rounded = (share + 49'999) / 50'000 * 50'000;
    return std::max<std::uint64_t>(1'000'000, rounded);
}

bool read_chm_point_range(const fs::path& path, std::uint64_t total, std::uint64_t first, std::uint64_t end,
                          int threads, ChmChunk& chunk, std::string* error) {
    end = std::min(end, total);
    if (first >= end)
        return false;
    const std::uint64_t count = end - first;
    if (chunk.points.size() < count || chunk.keep.size() < count) {
        if (error != nullptr)
            *error = "chunk buffer too small";
        return true;
    }
    const std::uint64_t block_size = chm_range_block_size(count, threads);
    const std::uint64_t blocks = (count + block_size - 1) / block_size;
    const std::uint64_t workers = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(1, threads)), blocks);

    RangeShared shared;
    std::vector<std::thread> pool;
    pool.reserve(workers);
    auto body = [&] {
        try {
            read_range_blocks(path, total, first, end, block_size, blocks, chunk, shared);
        } catch (...) {
            fail_range(shared, describe_exception(std::current_exception()));
        }
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            --shared.running;
        }
        shared.done.notify_all();
    };
    try {
        for (std::uint64_t w = 0; w < workers; ++w) {
            {
                std::lock_guard<std::mutex> lock(shared.mutex);
                ++shared.running;
            }
            try {
                pool.emplace_back(body);
            } catch (...) {
                std::lock_guard<std::mutex> lock(shared.mutex);
                --shared.running;
                throw;
            }
        }
    } catch (...) {
        shared.stop.store(true);
        for (std::thread& t : pool)
            t.join();
        throw;
    }
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        while (shared.running > 0)
            shared.done.wait_for(lock, std::chrono::milliseconds(100));
    }
    for (std::thread& t : pool)
        t.join();
    if (shared.failed.load() && error != nullptr)
        *error = shared.error;
    return shared.failed.load();
}

ChmStreamResult stream_chm_points(const std::vector<fs::path>& inputs, const std::vector<chm::Algorithm*>& algorithms,
                                  const ChmStreamOptions& options) {
    ChmStreamResult result;
    const int threads = effective_threads(options.threads);
    const std::uint64_t chunk_points = std::max<std::uint64_t>(1, options.chunk_points);

    std::uint64_t count = 0;
    if (inputs.size() == 1) {
        las::LasReader probe;
        if (probe.open_reader(inputs.front()))
            count = probe.point_count();
    }
    if (inputs.size() == 1 && count >= options.chunked_min_points && threads >= 2) {
        const fs::path& path = inputs.front();
        std::string error;
        const std::uint64_t largest = std::min(count, chunk_points);
        // The chunk is the one large buffer of the run; a machine without the
        // memory for it reads the file through the pipeline, which checks again.
        if (check_allocation(largest * (sizeof(chm::Point) + 1), "CHM chunk buffer", &error)) {
            ChmChunk chunk;
            bool range_ok = true;
            for (std::uint64_t first = 0; first < count; first += chunk_points) {
                const std::uint64_t end = std::min(first + chunk_points, count);
                chunk.points.assign(end - first, chm::Point{});
                chunk.keep.assign(end - first, 0);
                if (read_chm_point_range(path, count, first, end, threads, chunk, &error)) {
                    if (first == 0) {
                        range_ok = false;
                        break; // nothing reached the algorithms yet
                    }
                    result.complete = false;
                    result.chunk_failed = true;
                    result.failed_path = path.string();
                    result.warnings.push_back("read stopped at point " + std::to_string(first) + " of " +
                                              std::to_string(count) + " in " + path.string());
                    return result;
                }
                for (chm::Algorithm* algorithm : algorithms)
                    for (std::size_t i = 0; i < chunk.points.size(); ++i)
                        if (chunk.keep[i] != 0)
                            algorithm->add(chunk.points[i]);
                result.points_streamed +=
                    static_cast<std::uint64_t>(std::count(chunk.keep.begin(), chunk.keep.end(), std::uint8_t{1}));
            }
            if (range_ok) {
                result.range_read = true;
                return result;
            }
        }
    }
    run_pipeline(inputs, algorithms, threads, result);
    return result;
}

} // namespace tarvik
