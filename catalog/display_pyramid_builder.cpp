/*
 * Turns a point source into two cache files: a data file with the records regrouped by pyramid
 * node, and an index that says where the records of a node lie. Reader threads first claim blocks
 * of the source and sort the points by ground cell into buckets, appended to one temporary file.
 * Writer threads then load one bucket at a time, build its part of the tree and append the
 * reordered records to the data file. The calling thread plans, polls progress and joins between
 * the passes, while stop flags and the first error travel through a shared BuildState. The index
 * is renamed into place last, once the data has been synced, so an unfinished build leaves no
 * index behind.
 */
#include "catalog/display_pyramid_builder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <numeric>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "catalog/display_pyramid_tree.h"
#include "pointcloud/las/detail/byte_io.h"
#include "pointcloud/las/las_reader.h"
#include "runtime/platform.h"
#include "runtime/worker_pool.h"

namespace tarvik {

namespace fs = std::filesystem;

namespace {

// Records go to both files as raw memory images, so a change to PyramidRecord changes the file
// contents too. The planning and space functions below count 24 bytes a record with their own
// literals and have to follow such a change.
constexpr std::uint64_t kRecordBytes = sizeof(PyramidRecord);
constexpr std::uint64_t kSpaceHeadroom = 268'435'456;    // 256 MiB
// A reader also looks at the stop flags at this stride, so it sets how many points may still be
// read after a cancel.
constexpr std::uint64_t kProgressStride = 65'536;        // points between shared counter updates
// Counts the record arrays of the writers taken together; the tree builder's scratch memory and
// the run lists come on top.
constexpr std::uint64_t kMemoryBudget = 1'200'000'000;   // bytes of bucket arrays held at once
constexpr std::uint64_t kBudgetSlack = 67'108'864;       // lets the largest bucket in with room to spare
// The progress callback is the way a cancel comes in, so this is also roughly the longest wait
// before one is noticed.
constexpr auto kPollInterval = std::chrono::milliseconds(250);

// A file descriptor that closes itself.
class Fd {
public:
    Fd() = default;
    // Takes ownership of the descriptor. A negative result of open() may be passed in as it is and
    // then reads as not valid.
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Returns false when the system reports an error on closing, which can be the first sign of a
    // failed delayed write; callers that wrote data check it. The member is cleared before the
    // call, so the number is not closed twice, and a second close() returns true.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }
    void reset() { close(); }

private:
    int fd_ = -1;
};

// Creates a new file, never through a link an attacker may have planted and
// never reusing a file someone else made: a leftover of our own is removed
// first, then the name must be created afresh.
int create_exclusive(const fs::path& path, mode_t mode) {
    ::unlink(path.c_str());
    // O_EXCL makes the call fail if the name has reappeared since the unlink. The result is -1 on
    // failure, which Fd takes as not valid.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Writes the whole range at an explicit offset or returns false. A call may write less than asked,
// so the loop moves on by what was written; requests are capped at 1 GiB, so 2.5 GiB takes at
// least three calls. An interrupted call is repeated, and a write of zero bytes counts as failure
// because it would otherwise loop forever.
bool write_full(int fd, const void* data, std::uint64_t bytes, std::uint64_t offset) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (bytes > 0) {
        const ssize_t w = ::pwrite(fd, p, static_cast<std::size_t>(std::min<std::uint64_t>(bytes, 1u << 30)),
                                   static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (w == 0)
            return false;
        p += w;
        bytes -= static_cast<std::uint64_t>(w);
        offset += static_cast<std::uint64_t>(w);
    }
    return true;
}

// Counterpart of write_full. It leaves the descriptor's file position alone, so the caller can
// take chunks in whatever order it needs; on false the target may be partly filled.
bool read_full(int fd, void* data, std::uint64_t bytes, std::uint64_t offset) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (bytes > 0) {
        const ssize_t r = ::pread(fd, p, static_cast<std::size_t>(std::min<std::uint64_t>(bytes, 1u << 30)),
                                  static_cast<off_t>(offset));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (r == 0)
            return false; // the file is shorter than the chunk table says
        p += r;
        bytes -= static_cast<std::uint64_t>(r);
        offset += static_cast<std::uint64_t>(r);
    }
    return true;
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Pyramid builds run behind interactive work; a failure to lower the
// priority is of no consequence.
void lower_thread_priority() {
    // On Linux a thread id given to PRIO_PROCESS affects that thread alone, so the caller's
    // interactive threads keep their priority.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    // getpriority can return -1 as a valid priority, so errno is cleared first and is what tells
    // an error from a value. A higher number means a lower priority, and a thread already at 10 or
    // above is left as it is.
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0 && current < 10)
        (void)::setpriority(PRIO_PROCESS, tid, 10);
}

// Expects a non-null exception pointer, as std::current_exception() gives inside a handler.
// Rethrowing is the way to get back at the exception's type and message.
std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown error";
    }
}

// One flushed buffer in the bucket file: count records starting at a byte offset. A bucket is
// spread over many of these, mixed with chunks of other buckets.
struct BucketChunk {
    std::uint32_t bucket = 0;
    std::uint64_t offset = 0;
    std::uint32_t count = 0;
};

// State shared by the threads of one build.
struct BuildState {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> failed{false};
    std::mutex error_lock;
    std::string first_error;

    // Keeps the first message, since later ones are often consequences of it. The flag is raised
    // after the text is stored, so whoever sees failed finds a message there.
    void set_error(const std::string& message) {
        {
            std::lock_guard lock(error_lock);
            if (first_error.empty())
                first_error = message;
        }
        failed = true;
    }
    // Workers poll this between units of work; cancel and failure stop them in the same way, and
    // the caller tells the two apart after joining.
    bool stopping() const { return cancelled.load() || failed.load(); }

    // Wakes the calling thread when a worker ends.
    std::mutex done_lock;
    std::condition_variable done_signal;
    std::uint32_t finished = 0;
    // The count changes under the lock the caller waits with, so the last worker cannot slip in
    // between the caller's test and its sleep.
    void finish_one() {
        {
            std::lock_guard lock(done_lock);
            ++finished;
        }
        done_signal.notify_all();
    }
};

// Joins every started thread on the way out, also when the build leaves by an
// exception; the stop flag makes the workers end quickly.
class ThreadGroup {
public:
    ThreadGroup(BuildState& state, std::condition_variable* budget_signal = nullptr)
        : state_(state), budget_signal_(budget_signal) {}
    // After a normal join() no thread is joinable and the flag stays untouched; setting it
    // regardless would make a successful build look cancelled. Otherwise the stop flag goes up
    // before joining, because the workers use locals of the builder that are about to be
    // destroyed. The budget signal is for writers that sleep while waiting for memory.
    ~ThreadGroup() {
        if (!threads_.empty() && std::any_of(threads_.begin(), threads_.end(), [](auto& t) { return t.joinable(); })) {
            state_.cancelled = true;
            if (budget_signal_)
                budget_signal_->notify_all();
            join();
        }
    }
    template <class F>
    void start(F&& f) { threads_.emplace_back(std::forward<F>(f)); }
    void join() {
        for (std::thread& t : threads_)
            if (t.joinable())
                t.join();
    }

private:
    BuildState& state_;
    std::condition_variable* budget_signal_;
    std::vector<std::thread> threads_;
};

} // namespace

// Derives thread counts, block sizes and buffers from the point count and the thread count, where
// 0 threads is taken as 1. With 16 threads this gives 8 readers and 6 writers, with 4 threads 4
// and 3.
PyramidBuildPlan plan_display_pyramid_build(std::uint64_t points, unsigned hardware_threads) {
    const std::uint64_t hw = std::max(1u, hardware_threads);
    PyramidBuildPlan plan;
    plan.bucket_level = 5;
    // Picks the coarsest grid that averages at most 3 million points a bucket. For 50 million
    // points, level 2 holds 16 x 3 = 48 million and is too small, so level 3 with 64 buckets is
    // taken. Above 768 million points level 5 with 1024 buckets stays, whatever the average.
    // Uneven clouds can still have much larger buckets, which the memory budget deals with.
    for (std::uint32_t level = 1; level <= 4; ++level) {
        if (points <= (1ull << (2 * level)) * 3'000'000ull) {
            plan.bucket_level = level;
            break;
        }
    }
    plan.bucket_count = 1u << (2 * plan.bucket_level);
    plan.readers = static_cast<std::uint32_t>(std::min<std::uint64_t>(hw, 8));
    plan.writers = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(hw - 1, 1), 6));
    // About 200,000 points a block, but no more than eight blocks a reader, so fast readers can
    // take over work from slow ones. 50 million points with 8 readers would give 251 blocks and
    // are held to 64, of 781,250 points each. The size is rounded up so that the blocks cover the
    // last point.
    plan.blocks = std::max<std::uint64_t>(1, std::min<std::uint64_t>(points / 200'000 + 1, 8ull * plan.readers));
    plan.block_size = (points + plan.blocks - 1) / plan.blocks;
    // Integer division makes the sample land between 1.5 and 3 million records for larger clouds:
    // 2,999,999 points have stride 1 and are all taken, 3,000,000 have stride 2 and give 1.5
    // million. The lower bound of 1 keeps the later modulo from dividing by zero.
    plan.sample_stride = std::max<std::uint64_t>(points / 1'500'000, 1);
    // Gives each reader about 24 MB of buffers, shared over all buckets: 1024 buckets get 976
    // records each. With 64 buckets the share would be 15,625 records and is cut to 4096.
    const double capacity = 24'000'000.0 / (plan.bucket_count * 24.0);
    plan.buffer_capacity = static_cast<std::uint32_t>(std::clamp(capacity, 512.0, 4096.0));
    return plan;
}

// The bucket file and the data file exist side by side until the level pass is over, so two full
// copies of the records are counted, plus 5 percent of one copy. 100 million points need about
// 4.92 GB.
std::uint64_t display_pyramid_space_needed(std::uint64_t points) {
    return static_cast<std::uint64_t>(static_cast<double>(points) * 24.0 * 2.05);
}

std::string display_pyramid_space_error(std::uint64_t points) {
    // Cutting off the fraction and adding one shows 4.92 as 5 GB, and a tiny cloud as 1 GB instead
    // of 0.
    const auto gigabytes = static_cast<std::uint64_t>(static_cast<double>(points) * 24.0 * 2.05 / 1e9) + 1;
    return "Not enough free disk space (about " + std::to_string(gigabytes) +
           " GB) or no writable folder for the display pyramid.";
}

// Runs the whole build on the calling thread plus its workers and returns true once the index is
// in place. On false, error holds the message and the files this build made are removed. Both
// callbacks are optional and run on the calling thread; a progress callback that returns false
// asks for a cancel.
bool build_display_pyramid(const fs::path& source, std::string& error, const PyramidProgress& progress,
                           const PyramidOverview& overview) {
    // Names are set as the build goes; the cleanup removes what exists.
    fs::path index_path, data_path, bucket_path, temporary_path;
    // data_path is set before the file is created, so the path alone cannot tell the cleanup
    // whether this build made that file.
    bool data_created = false;
    BuildState state;
    // The read pass fills 0 to 0.48 and the level pass 0.5 to 0.98. A false answer just raises the
    // flag; the workers stop at their next check and the cancel is reported after the join.
    const auto report = [&](double fraction, const char* text) {
        if (!progress)
            return;
        if (!progress(std::clamp(fraction, 0.0, 1.0), text))
            state.cancelled = true;
    };
    // Returns false so that callers can leave with one statement. Paths that are still empty are
    // skipped, and a path whose file does not exist yet does no harm.
    const auto fail = [&](const std::string& message, bool with_data) {
        if (!bucket_path.empty())
            remove_quietly(bucket_path);
        if (!temporary_path.empty())
            remove_quietly(temporary_path);
        if (with_data && data_created)
            remove_quietly(data_path);
        error = message;
        return false;
    };

    try {
        // 1. What the pair will be tied to.
        LasHeaderInfo header;
        if (!read_las_header_cached(source, header, error))
            return false;
        const std::uint64_t points = header.point_count;
        // An empty cloud would have no buckets with content, and the progress fractions below
        // divide by the point count.
        if (points == 0) {
            error = "The point cloud has no points.";
            return false;
        }
        std::error_code ec;
        // Size and time are taken before any point is read. If the source is changed during the
        // build, the index carries the old values and no longer matches it.
        const std::uint64_t source_size = fs::file_size(source, ec);
        if (ec) {
            error = "Cannot read source size.";
            return false;
        }
        const std::int64_t source_time = file_time_ticks(source).value_or(0);

        // 2. The per-user cache folder: nothing but the indexes its own format
        //    defines is written beside a source, so a shared or read-only data
        //    folder stays as it was.
        const std::uint64_t need = display_pyramid_space_needed(points);
        {
            const fs::path candidate = display_pyramid_cache_index_path(source);
            const fs::path folder = candidate.parent_path();
            if (ensure_private_pyramid_directory(folder)) {
                fs::path probe = candidate;
                probe += ".probe";
                // Creating a real file shows whether the folder takes writes, which its permission
                // bits alone do not settle.
                Fd probe_fd(create_exclusive(probe, 0600));
                if (probe_fd.valid()) {
                    probe_fd.close();
                    remove_quietly(probe);
                    // If the free space cannot be read, the folder is accepted, and a full disk
                    // then shows up as a failed write.
                    const fs::space_info space = fs::space(folder, ec);
                    if (ec || space.available >= need + kSpaceHeadroom)
                        index_path = candidate;
                }
            }
        }
        if (index_path.empty()) {
            error = display_pyramid_space_error(points);
            return false;
        }

        // 3. The old index goes before anything else is written.
        data_path = display_pyramid_data_path(index_path);
        fs::path bucket_name = data_path;
        bucket_name += ".part";
        fs::path temporary_name = index_path;
        temporary_name += ".tmp";
        // From here to the final rename there is no index, so a build that is killed halfway
        // cannot leave an old index pointing at new data.
        remove_quietly(index_path);

        // 4. Layout of the work.
        const PyramidBuildPlan plan = plan_display_pyramid_build(points, static_cast<unsigned>(worker_count()));
        const PyramidGrid grid = make_pyramid_grid(header);
        const std::uint32_t level = plan.bucket_level;
        const std::uint32_t side = 1u << level;
        const std::uint32_t bucket_count = plan.bucket_count;

        // 5. The bucket file.
        report(0.0, "Reading source points");
        Fd bucket_fd(create_exclusive(bucket_name, 0600));
        if (!bucket_fd.valid()) {
            error = "Cannot create the temporary pyramid file.";
            return false;
        }
        // Set after the file was created, so that fail removes it from now on; the returns above
        // have nothing to clean up.
        bucket_path = bucket_name;
        temporary_path = temporary_name;

        // 6. Read pass.
        std::mutex bucket_lock;
        // End of the bucket file and, with bucket_chunks, guarded by bucket_lock.
        std::uint64_t bucket_offset = 0;
        std::vector<BucketChunk> bucket_chunks;
        // Readers claim blocks by raising this counter, so a block goes to exactly one of them
        // without a lock.
        std::atomic<std::uint64_t> next_block{0};
        std::atomic<std::uint64_t> points_read{0};
        // Sized in advance with one slot a block. A slot is written just by the reader that
        // claimed the block, so no lock is needed, and slot order is file order whichever thread
        // was faster.
        std::vector<std::vector<PyramidRecord>> samples(plan.blocks);

        // Appends a reader's buffer to the shared file. Offset, write and chunk entry stay under
        // one lock, so chunks do not overlap and are listed by rising offset. Clearing keeps the
        // buffer's capacity for the next round.
        const auto flush = [&](std::uint32_t bucket, std::vector<PyramidRecord>& buffer) {
            if (buffer.empty())
                return;
            const std::uint64_t bytes = buffer.size() * kRecordBytes;
            std::lock_guard lock(bucket_lock);
            if (!write_full(bucket_fd.get(), buffer.data(), bytes, bucket_offset))
                state.set_error("Writing the display pyramid failed (disk full?).");
            else
                bucket_chunks.push_back({bucket, bucket_offset, static_cast<std::uint32_t>(buffer.size())});
            bucket_offset += bytes;
            buffer.clear();
        };

        // Each reader thread opens the source itself, because seeking moves a reader's own
        // position. Exceptions are caught here, since one that leaves a thread function ends the
        // process.
        const auto reader_body = [&]() {
            lower_thread_priority();
            try {
                las::LasReader reader;
                if (!reader.open_reader(source)) {
                    state.set_error("Could not open the source for the display pyramid.");
                } else {
                    const std::uint8_t format = reader.header().point_data_format;
                    std::vector<std::vector<PyramidRecord>> buffers(bucket_count);
                    // Grid coordinates are treated as 24-bit values whose top bits give the bucket
                    // cell. At level 3 the shift is 21, so a coordinate of 11,000,000 falls in
                    // column 5.
                    const unsigned shift = 24 - level;
                    while (!state.stopping()) {
                        const std::uint64_t block = next_block.fetch_add(1);
                        if (block >= plan.blocks)
                            break;
                        const std::uint64_t begin = block * plan.block_size;
                        const std::uint64_t end = std::min(begin + plan.block_size, points);
                        if (begin >= end)
                            continue;
                        if (!reader.seek_point(begin)) {
                            state.set_error("Seek failed while reading the source.");
                            break;
                        }
                        std::vector<PyramidRecord>& sample = samples[block];
                        sample.reserve((end - begin) / plan.sample_stride + 1);
                        std::uint64_t pending = 0;
                        for (std::uint64_t i = begin; i < end; ++i) {
                            if (!reader.read_point()) {
                                state.set_error("Read failed while building the display pyramid.");
                                break;
                            }
                            const PyramidRecord record = pyramid_record_from_las(reader.point(), format);
                            // The clamp keeps a coordinate at or beyond the far edge in the last
                            // cell; without it the index could run past the buffers. Buckets are
                            // numbered row by row: at side 8, column 5 in row 2 is bucket 21.
                            const std::uint32_t column = std::min(grid.quantize_x(record.x) >> shift, side - 1);
                            const std::uint32_t row = std::min(grid.quantize_y(record.y) >> shift, side - 1);
                            const std::uint32_t bucket = column + side * row;
                            std::vector<PyramidRecord>& buffer = buffers[bucket];
                            // Reserved on first use, so buckets a reader does not meet cost it no
                            // memory.
                            if (buffer.capacity() == 0)
                                buffer.reserve(plan.buffer_capacity);
                            buffer.push_back(record);
                            if (buffer.size() >= plan.buffer_capacity)
                                flush(bucket, buffer);
                            // Tests the index in the whole file, not in the block, so the sample
                            // spacing runs on evenly across block borders.
                            if (i % plan.sample_stride == 0)
                                sample.push_back(record);
                            if (++pending == kProgressStride) {
                                points_read += pending;
                                pending = 0;
                                if (state.stopping())
                                    break;
                            }
                        }
                        points_read += pending;
                    }
                    // Buffers that did not fill up still hold points; without this flush they
                    // would be missing from the pyramid.
                    for (std::uint32_t b = 0; b < bucket_count; ++b)
                        flush(b, buffers[b]);
                    reader.close_reader();
                }
            } catch (...) {
                state.set_error("Display pyramid read pass failed: " + exception_text(std::current_exception()));
            }
            // Stands outside the try block so that a failed reader is counted as well; otherwise
            // the poll loop would wait for it forever.
            state.finish_one();
        };

        {
            ThreadGroup readers(state);
            for (std::uint32_t r = 0; r < plan.readers; ++r)
                readers.start(reader_body);
            // 7. Poll, report and join.
            while (true) {
                report(static_cast<double>(points_read.load()) * 0.48 / static_cast<double>(points),
                       "Reading and bucketing source points");
                std::unique_lock lock(state.done_lock);
                // Gives false on a timeout, which leads to the next report. The lock is taken
                // after the report, so a slow progress callback does not hold up finishing
                // workers.
                if (state.done_signal.wait_for(lock, kPollInterval, [&] { return state.finished == plan.readers; }))
                    break;
            }
            readers.join();
        }
        // Closed before the flags are tested, since the writers reopen the file by its path and a
        // late write error shows here.
        const bool bucket_closed = bucket_fd.close();
        // Cancel is tested before failure, so a user who stopped the build gets that message even
        // if a worker also failed.
        if (state.cancelled)
            return fail("Display pyramid build cancelled.", false);
        if (state.failed)
            return fail(state.first_error.empty() ? "Display pyramid read pass failed." : state.first_error, false);
        if (!bucket_closed)
            return fail("Writing the display pyramid failed (disk full?).", false);

        // 8. The early sample, in file order.
        if (overview) {
            std::size_t total = 0;
            for (const auto& s : samples)
                total += s.size();
            std::vector<PyramidRecord> all;
            all.reserve(total);
            for (auto& s : samples) {
                all.insert(all.end(), s.begin(), s.end());
                // Swapping with an empty vector frees a block's sample at once; clear() would keep
                // the memory, and both copies would exist in full.
                std::vector<PyramidRecord>().swap(s);
            }
            overview(std::move(all));
        }
        samples.clear();
        samples.shrink_to_fit();

        // 9. Buckets, largest first, each with its chunks in flush order.
        std::vector<std::uint64_t> bucket_points(bucket_count, 0);
        std::vector<std::vector<BucketChunk>> chunks_of(bucket_count);
        for (const BucketChunk& chunk : bucket_chunks) {
            bucket_points[chunk.bucket] += chunk.count;
            chunks_of[chunk.bucket].push_back(chunk);
        }
        std::vector<std::uint32_t> order(bucket_count);
        std::iota(order.begin(), order.end(), 0u);
        // Starting with the largest buckets leaves small ones for the end, where they spread well
        // over the writers. Ties keep bucket order, and empty buckets come last.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return bucket_points[a] > bucket_points[b]; });
        const std::uint64_t largest = bucket_points[order.front()];
        std::string memory_error;
        // Asked before the data file is created: if the largest bucket fits, no other bucket needs
        // a bigger array.
        if (!check_allocation(largest * kRecordBytes, "the largest display pyramid bucket", &memory_error))
            return fail(memory_error, false);

        Fd data_fd(create_exclusive(data_path, 0644));
        if (!data_fd.valid())
            return fail("Cannot create the display pyramid data file.", false);
        data_created = true;

        // 10. Level pass.
        const std::uint64_t budget = std::max(largest * kRecordBytes + kBudgetSlack, kMemoryBudget);
        std::mutex budget_lock;
        std::condition_variable budget_signal;
        std::uint64_t budget_in_use = 0;
        // Guards the end of the data file and the collected runs, which have to change together.
        std::mutex data_lock;
        std::uint64_t data_offset = 0;
        std::vector<PyramidNodeRun> all_runs;
        std::atomic<std::uint64_t> next_bucket{0};
        std::atomic<std::uint64_t> points_written{0};
        // The count still holds the readers. They have all been joined, so it can be reset without
        // the lock.
        state.finished = 0;

        // Loads whole buckets under the memory budget, lets the tree builder arrange the records
        // in place and appends them in one piece. Exceptions are kept inside the thread, as in the
        // read pass.
        const auto writer_body = [&]() {
            lower_thread_priority();
            try {
                // An own descriptor for each writer, open for reading, as the one used for filling
                // the file was for writing and is closed by now.
                Fd in(::open(bucket_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
                if (!in.valid()) {
                    state.set_error("Cannot reopen the temporary pyramid file.");
                } else {
                    // Kept across buckets so that a writer can reuse its working memory.
                    PyramidTreeScratch scratch;
                    std::vector<PyramidNodeRun> runs;
                    while (!state.stopping()) {
                        const std::uint64_t position = next_bucket.fetch_add(1);
                        if (position >= order.size())
                            break;
                        const std::uint32_t bucket = order[position];
                        const std::uint64_t count = bucket_points[bucket];
                        if (count == 0)
                            continue;
                        const std::uint64_t bytes = count * kRecordBytes;
                        {
                            std::unique_lock lock(budget_lock);
                            // A bucket may always enter when nothing else is loaded, so no size
                            // can block for good. The stop test is part of the condition because
                            // otherwise a writer could sleep on after the others have ended.
                            budget_signal.wait(lock, [&] {
                                return budget_in_use == 0 || budget_in_use + bytes <= budget || state.stopping();
                            });
                            if (state.stopping())
                                break;
                            budget_in_use += bytes;
                        }
                        // Wakes all waiters, because they wait for different amounts and the one
                        // woken alone might still not fit. Every way out after the reservation has
                        // to call this exactly once.
                        const auto release = [&] {
                            {
                                std::lock_guard lock(budget_lock);
                                budget_in_use -= bytes;
                            }
                            budget_signal.notify_all();
                        };
                        try {
                            std::vector<PyramidRecord> array(count);
                            std::uint64_t at = 0;
                            bool read_ok = true;
                            // Chunks are read back in flush order and packed without gaps; their
                            // counts add up to the bucket's total, which is the size of the array.
                            for (const BucketChunk& chunk : chunks_of[bucket]) {
                                if (!read_full(in.get(), array.data() + at, chunk.count * kRecordBytes,
                                               chunk.offset)) {
                                    read_ok = false;
                                    break;
                                }
                                at += chunk.count;
                            }
                            if (!read_ok) {
                                state.set_error("Temporary pyramid read failed.");
                                release();
                                break;
                            }
                            runs.clear();
                            build_pyramid_node_tree(array.data(), count, grid, level, runs, scratch);
                            {
                                // Runs are recorded after their records were written, and under
                                // the same lock, so data_offset is still the start of this bucket.
                                std::lock_guard lock(data_lock);
                                if (!write_full(data_fd.get(), array.data(), bytes, data_offset)) {
                                    state.set_error("Writing the display pyramid failed (disk full?).");
                                } else {
                                    for (PyramidNodeRun& run : runs) {
                                        // Turns a record index within the bucket into a byte
                                        // offset in the data file. With 24-byte records, a bucket
                                        // at offset 2400 and a run at record 10 give 2640.
                                        run.position = data_offset + kRecordBytes * run.position;
                                        all_runs.push_back(run);
                                    }
                                    data_offset += bytes;
                                }
                            }
                            points_written += count;
                        } catch (...) {
                            // Gives the reservation back before the error is passed on to the
                            // outer handler, which no longer knows its size.
                            release();
                            throw;
                        }
                        // The array went out of scope with the try block, so its memory is free
                        // before another writer is let in.
                        release();
                    }
                }
            } catch (...) {
                state.set_error("Display pyramid build failed: " + exception_text(std::current_exception()));
            }
            state.finish_one();
        };

        {
            ThreadGroup writers(state, &budget_signal);
            for (std::uint32_t w = 0; w < plan.writers; ++w)
                writers.start(writer_body);
            // 11. Poll, report, wake writers waiting for memory when stopping.
            while (true) {
                report(0.5 + static_cast<double>(points_written.load()) * 0.48 / static_cast<double>(points),
                       "Building multi-resolution levels");
                // Taking and dropping budget_lock first closes a gap: a writer may have tested the
                // flags just before they were raised and not be asleep yet. Once the lock has been
                // free, that writer is waiting and hears the signal.
                if (state.stopping()) {
                    { std::lock_guard lock(budget_lock); }
                    budget_signal.notify_all();
                }
                std::unique_lock lock(state.done_lock);
                if (state.done_signal.wait_for(lock, kPollInterval, [&] { return state.finished == plan.writers; }))
                    break;
            }
            writers.join();
        }
        // The index must never describe data that is not on the disk yet.
        const bool data_synced = state.stopping() || ::fdatasync(data_fd.get()) == 0;
        // The close is done in any case and its result kept, because a write error may surface
        // here.
        const bool data_closed = data_fd.close();
        if (state.cancelled)
            return fail("Display pyramid build cancelled.", true);
        if (state.failed)
            return fail(state.first_error.empty() ? "Display pyramid build failed." : state.first_error, true);
        if (!data_synced || !data_closed)
            return fail("Writing the display pyramid failed (disk full?).", true);

        // 12. Nodes and chunks from the runs of all buckets.
        remove_quietly(bucket_path);
        // An empty path tells fail that the file is gone. Removing it now gives back its disk
        // space before the index is written.
        bucket_path.clear();
        report(0.99, "Writing pyramid index");
        // Buckets reach the data file in the order writers finish, and a node may have runs from
        // several buckets. Sorting by key brings a node's runs together, and by position puts
        // neighbouring runs next to each other so they can be merged.
        std::sort(all_runs.begin(), all_runs.end(), [](const PyramidNodeRun& a, const PyramidNodeRun& b) {
            return a.key != b.key ? a.key < b.key : a.position < b.position;
        });
        std::vector<PyramidNodeEntry> nodes;
        std::vector<PyramidChunkEntry> chunks;
        std::uint32_t deepest = 0;
        for (std::size_t i = 0; i < all_runs.size();) {
            const PyramidNodeKey key = all_runs[i].key;
            const std::size_t first_chunk = chunks.size();
            std::uint64_t total = 0;
            for (; i < all_runs.size() && all_runs[i].key == key; ++i) {
                const PyramidNodeRun& run = all_runs[i];
                if (run.count == 0)
                    continue;
                if (chunks.size() > first_chunk) {
                    PyramidChunkEntry& last = chunks.back();
                    // Runs that touch in the file become one chunk: 100 records of 24 bytes at
                    // offset 2400 end at 4800, so a run starting at 4800 is added. The limit keeps
                    // the sum within the 32-bit count. Comparing with first_chunk before this
                    // keeps a run from joining the chunk of the previous node.
                    if (last.offset + kRecordBytes * last.point_count == run.position &&
                        static_cast<std::uint64_t>(last.point_count) + run.count < 4'294'967'295ull) {
                        last.point_count += run.count;
                        total += run.count;
                        continue;
                    }
                }
                chunks.push_back({run.position, run.count});
                total += run.count;
            }
            // A key with nothing but empty runs has added no chunk and gets no node.
            if (total == 0)
                continue;
            nodes.push_back({key, total, static_cast<std::uint32_t>(first_chunk),
                             static_cast<std::uint32_t>(chunks.size() - first_chunk)});
            deepest = std::max(deepest, pyramid_key_level(key));
        }
        // Node and chunk positions are stored in 32 bits. The casts above are good only if this
        // holds, and nothing uses their results before it is tested.
        if (nodes.size() > UINT32_MAX || chunks.size() > UINT32_MAX)
            return fail("Display pyramid build failed: too many nodes.", true);

        // 13. The index, under its temporary name, then into place.
        PyramidIndexHeader h;
        h.source_size = source_size;
        h.source_time = source_time;
        h.point_count = points;
        h.point_data_format = header.point_data_format;
        h.scale_x = header.scale_x;
        h.scale_y = header.scale_y;
        h.scale_z = header.scale_z;
        h.offset_x = header.offset_x;
        h.offset_y = header.offset_y;
        h.offset_z = header.offset_z;
        h.origin_x = grid.origin_x;
        h.origin_y = grid.origin_y;
        h.s_xy = grid.s_xy;
        h.min_z = header.min_z;
        h.max_z = header.max_z;
        h.node_count = static_cast<std::uint32_t>(nodes.size());
        h.chunk_count = static_cast<std::uint32_t>(chunks.size());
        h.deepest_level = deepest;
        h.data_bytes = data_offset;
        // The index is laid out in memory as header, nodes in key order, then chunks, so it can be
        // written with one call.
        std::vector<std::uint8_t> bytes(kPyramidHeaderBytes + kPyramidNodeEntryBytes * nodes.size() +
                                        kPyramidChunkEntryBytes * chunks.size());
        encode_pyramid_header(h, bytes.data());
        std::uint8_t* out = bytes.data() + kPyramidHeaderBytes;
        for (const PyramidNodeEntry& n : nodes) {
            // Fields are stored one by one in little-endian order, so the file does not depend on
            // struct padding or the machine. A node's first_chunk counts chunk entries, not bytes.
            las::detail::store_le<std::uint64_t>(out, n.key);
            las::detail::store_le<std::uint64_t>(out + 8, n.point_count);
            las::detail::store_le<std::uint32_t>(out + 16, n.first_chunk);
            las::detail::store_le<std::uint32_t>(out + 20, n.chunk_count);
            out += kPyramidNodeEntryBytes;
        }
        for (const PyramidChunkEntry& c : chunks) {
            las::detail::store_le<std::uint64_t>(out, c.offset);
            las::detail::store_le<std::uint32_t>(out + 8, c.point_count);
            out += kPyramidChunkEntryBytes;
        }
        Fd index_fd(create_exclusive(temporary_path, 0644));
        if (!index_fd.valid())
            return fail("Cannot write the pyramid index.", true);
        // Synced before the rename, so that the final name does not go to an index whose contents
        // have not reached the disk.
        const bool written = write_full(index_fd.get(), bytes.data(), bytes.size(), 0) && ::fsync(index_fd.get()) == 0;
        if (!index_fd.close() || !written)
            return fail("Writing the pyramid index failed.", true);
        // The rename replaces the name in one step, so a reader finds either no index or the full
        // one. The errno text is built before fail runs, whose removals could change errno.
        if (::rename(temporary_path.c_str(), index_path.c_str()) != 0)
            return fail(std::string("Could not finalise the pyramid index: ") + std::strerror(errno), true);
        temporary_path.clear();
        report(1.0, "Display pyramid ready");
        return true;
    } catch (...) {
        // Descriptors and thread groups declared inside the try block are gone by now, so the
        // workers have ended and the files are closed before the cleanup removes them.
        return fail("Display pyramid build failed: " + exception_text(std::current_exception()), true);
    }
}

} // namespace tarvik
