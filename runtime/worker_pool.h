#pragma once
// The process-wide worker pool and the one rule every engine uses to size its
// parallel work.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvik {

// 0 = no cap; above 0 caps the worker count (settings key "processing/cores").
extern int processing_cores_limit;
// Above 0 replaces the whole rule on the current thread (Catalog stage workers).
// Both thread-locals are constinit, so other files reach them without a call
// to a possible initialiser (GCC's check of that call misfires under the
// undefined-behaviour sanitizer as a store through a null pointer).
extern thread_local constinit int thread_worker_override;
// True only while the current thread runs TaskScheduler::worker_loop.
extern thread_local constinit bool is_pool_thread;

// Hardware threads available to this process: the affinity mask when it can be
// read, else the standard library's hardware concurrency.
int hardware_thread_count();

int default_worker_count();
int worker_count();

using RangeBody = std::function<void(std::uint64_t, std::uint64_t)>;

class TaskScheduler {
public:
    static TaskScheduler& instance();

    void parallel_for(std::uint64_t count, int workers, const RangeBody& body, std::uint64_t grain);
    void enqueue(std::function<void()> job);
    std::size_t thread_count() const { return threads_.size(); }

    ~TaskScheduler();
    TaskScheduler(const TaskScheduler&) = delete;
    TaskScheduler& operator=(const TaskScheduler&) = delete;

    // Builds a private pool of the given size; the process pool uses instance().
    explicit TaskScheduler(unsigned threads);

private:
    void worker_loop();

    std::vector<std::thread> threads_;
    std::deque<std::function<void()>> queue_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
};

void parallel_for(std::uint64_t count, int workers, const RangeBody& body, std::uint64_t grain = 1);

// A pass whose result is gathered per piece of its input (boxes, counts,
// flags) cuts the input into fixed stretches: one per `least_per_stretch`
// items, at most four per worker. They depend on the count and the workers
// only, so the gathered result does not depend on which worker took which.
std::size_t fixed_stretch_count(std::size_t count, std::size_t least_per_stretch, int workers);

// Runs body(stretch, begin, end) for each of `stretches` equal stretches of
// `count` items on `workers` workers; one stretch runs on the calling thread.
template <class Body>
void for_each_stretch(std::size_t count, std::size_t stretches, int workers, Body&& body)
{
    if (stretches <= 1) {
        body(std::size_t{0}, std::size_t{0}, count);
        return;
    }
    parallel_for(
        stretches, workers,
        [&](std::uint64_t first, std::uint64_t last) {
            for (std::size_t k = first; k < last; ++k)
                body(k, count * k / stretches, count * (k + 1) / stretches);
        },
        1);
}

} // namespace tarvik
