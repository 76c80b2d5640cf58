/*
 * Splits work over a fixed set of threads that share one job queue. The free parallel_for settles
 * the worker count and passes the call to the process pool, which cuts the range into chunks,
 * queues them and blocks the caller until the last one has finished. State of a single call lives
 * on the caller's stack, while the queue and the stop flag belong to the pool and change only
 * under its mutex. The sizing functions start no threads themselves.
 */
#include "runtime/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <sched.h>
#include <system_error>

namespace tarvik {

int processing_cores_limit = 0;
thread_local constinit int thread_worker_override = 0;
thread_local constinit bool is_pool_thread = false;

int hardware_thread_count() {
    // The affinity mask is what this process may actually use (containers, taskset,
    // CI machines with fewer cores than the host).
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0)
            return n;
    }
    return static_cast<int>(std::thread::hardware_concurrency());
}

int default_worker_count() {
    int h = hardware_thread_count();
    if (h < 2)
        h = std::max(h, 1);
    const int limit = processing_cores_limit;
    return limit > 0 ? std::min(h, limit) : h;
}

int worker_count() {
    const int override_count = thread_worker_override;
    return override_count > 0 ? override_count : default_worker_count();
}

std::size_t fixed_stretch_count(std::size_t count, std::size_t least_per_stretch, int workers) {
    // With 100000 items, 10000 per stretch and 2 workers, the 10 stretches are cut back to 8; a
    // count below the least still gives one.
    const std::size_t most = static_cast<std::size_t>(std::max(workers, 1)) * 4;
    return std::clamp<std::size_t>(count / std::max<std::size_t>(least_per_stretch, 1), 1, most);
}

namespace {

constexpr unsigned kMaxPoolThreads = 32;

struct CallState {
    std::atomic<std::uint64_t> pending{0};
    std::mutex exception_mutex;
    std::exception_ptr exception;
    std::mutex done_mutex;
    std::condition_variable done;
    bool finished = false;
};

} // namespace

TaskScheduler::TaskScheduler(unsigned threads) {
    threads = std::clamp(threads, 1u, kMaxPoolThreads);
    threads_.reserve(threads);
    try {
        for (unsigned i = 0; i < threads; ++i)
            threads_.emplace_back([this] { worker_loop(); });
    } catch (...) {
        {
            // A destructor does not run when its constructor throws, and destroying a joinable
            // std::thread ends the process, so the threads already started are stopped and joined
            // here.
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_)
            if (t.joinable())
                t.join();
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "could not start worker pool thread");
    }
}

TaskScheduler& TaskScheduler::instance() {
    // A function-local static is built once, thread-safely, and destroyed at exit.
    static TaskScheduler pool(static_cast<unsigned>(std::max(1, hardware_thread_count())));
    return pool;
}

TaskScheduler::~TaskScheduler() {
    {
        // Set under the mutex, so a worker between testing its condition and going to sleep cannot
        // miss the wake-up. Jobs already queued still run before the joins return.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        if (t.joinable())
            t.join();
}

void TaskScheduler::enqueue(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void TaskScheduler::worker_loop() {
    is_pool_thread = true;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) // stop requested and nothing left to drain
            break;
        std::function<void()> job = std::move(queue_.front());
        queue_.pop_front();
        // The job runs unlocked so that other threads can queue and take work meanwhile. It must
        // not throw, since an exception leaving a thread's function ends the process.
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
    lock.unlock();
    is_pool_thread = false;
}

void TaskScheduler::parallel_for(std::uint64_t count, int workers, const RangeBody& body, std::uint64_t grain) {
    if (count == 0)
        return;
    const int pool_threads = std::max<int>(1, static_cast<int>(threads_.size()));
    int w = workers <= 0 ? pool_threads : workers;
    w = std::max(w, 1);
    const int effective = std::min(pool_threads, w);
    // A pool thread runs a nested call itself: if it waited for queued chunks, every pool thread
    // could end up waiting with none left to run them.
    if (effective == 1 || count < grain || is_pool_thread) {
        body(0, count);
        return;
    }

    const std::uint64_t chunks = std::min<std::uint64_t>(4ull * static_cast<std::uint64_t>(effective), count);
    // Rounded up, so the last chunks can be short or empty: 100 items for 4 workers give 16 chunks
    // of 7, the fifteenth covers 98 to 100 and the sixteenth is empty, which ends the loop.
    const std::uint64_t size = (count + chunks - 1) / chunks;
    CallState state;
    // The caller holds one count of its own until every chunk is queued, so an early
    // chunk that finishes before the rest are queued cannot signal completion.
    state.pending.store(1);
    auto release = [&state] {
        if (state.pending.fetch_sub(1) == 1) {
            // The notification is sent with the mutex held, because the caller may destroy state
            // as soon as it sees finished.
            std::lock_guard<std::mutex> lock(state.done_mutex);
            state.finished = true;
            state.done.notify_one();
        }
    };
    for (std::uint64_t i = 0; i < chunks; ++i) {
        const std::uint64_t begin = std::min(i * size, count);
        const std::uint64_t end = std::min(begin + size, count);
        if (begin >= end)
            break;
        state.pending.fetch_add(1);
        enqueue([&state, &body, &release, begin, end] {
            try {
                body(begin, end);
            } catch (...) {
                std::lock_guard<std::mutex> lock(state.exception_mutex);
                if (!state.exception)
                    state.exception = std::current_exception();
            }
            release();
        });
    }
    release();
    {
        // Waits even when a chunk has failed, as the queued jobs refer to locals of this call.
        std::unique_lock<std::mutex> lock(state.done_mutex);
        state.done.wait(lock, [&state] { return state.finished; });
    }
    if (state.exception)
        std::rethrow_exception(state.exception);
}

void parallel_for(std::uint64_t count, int workers, const RangeBody& body, std::uint64_t grain) {
    TaskScheduler& pool = TaskScheduler::instance();
    int w = workers;
    if (w <= 0)
        w = hardware_thread_count();
    w = std::clamp(w, 1, 32);
    pool.parallel_for(count, w, body, grain);
}

} // namespace tarvik
