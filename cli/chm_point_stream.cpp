/*
 * Reads LAS/LAZ points and feeds them to CHM algorithms in input and record order, whatever the
 * number of threads. The streaming call first opens the inputs to plan blocks of consecutive
 * records; reader threads then decode blocks ahead into buffers while the calling thread waits for
 * the next block in order, hands its points on and recycles its buffer. The block list, spare
 * buffers and progress counters sit in one shared structure, whose mutex and two condition
 * variables hold the readers within a window of the calling thread. Algorithms run on the calling
 * thread alone. A separate path reads one whole file into a vector under the same point rules.
 */
#include "cli/chm_point_stream.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "pointcloud/las/las_reader.h"
#include "pointcloud/parallel_block_reader.h"
#include "runtime/platform.h"
#include "runtime/worker_pool.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Caps the planned block size, and with it the buffers. The cap applies before rounding to LAZ
// chunks, so a rounded block can be somewhat larger.
constexpr std::uint64_t kMaxBlockPoints = 500'000;

// Zero or a negative request means the program's worker count; the result is at least 1.
int effective_threads(int threads) { return std::max(1, threads > 0 ? threads : worker_count()); }

// Rethrows the stored exception to reach its text, so the pointer must not be null.
std::string describe_exception(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// One input as planned before the readers start.
struct InputPlan {
    bool opened = false;
    las::LasHeader header;
    // Stays 0 when the header could not be read. Block boundaries are derived from it, so a reader
    // that reopens the input must find the same count.
    std::uint64_t count = 0;
};

// A stretch of one input's points, decoded by one reader.
struct Block {
    std::size_t input = 0;
    // Half-open range of record indexes within the input; equal values mark the placeholder for an
    // input that could not be opened.
    std::uint64_t first = 0, end = 0;
    // Filled by the reader.
    std::unique_ptr<ChmStreamPoint[]> points;
    std::uint64_t decoded = 0; // records read
    bool opened = true;        // the reader could open the input
    std::string error;         // empty when every record of the block was read
    // Written and read under the shared mutex. The reader fills the other fields before setting
    // it, so the calling thread may read them without the lock once it has seen true.
    bool ready = false;
};

// Readers take blocks in order, never more than `window` ahead of the block
// the calling thread hands on; buffers go back to a free list so that their
// pages are touched once, by a reader.
struct Shared {
    // Complete before the first reader starts and not resized afterwards, which keeps references
    // to its elements valid and lets readers check its size.
    std::vector<Block> blocks;
    // Length of the largest planned block, so that a recycled buffer fits whichever block takes it
    // next.
    std::uint64_t buffer_points = 0;
    std::mutex mutex;
    std::condition_variable ready_signal;
    std::condition_variable space_signal;
    std::size_t next = 0;
    // Blocks the calling thread has finished with; raising it is what lets waiting readers go on.
    std::size_t consumed = 0;
    std::size_t window = 2;
    bool abort = false;
    std::vector<std::unique_ptr<ChmStreamPoint[]>> free_buffers;
};

// Holds a reader open on the input of the previous block.
struct ReaderState {
    // The largest value matches no input index, so the first block always opens its file.
    std::size_t input = static_cast<std::size_t>(-1);
    las::LasReader reader;
    bool usable = false;
};

// Decodes the block's records into `out`, counting them as it goes. On failure it leaves the
// reason in the block, and the records counted so far remain valid.
void decode_block(const std::vector<fs::path>& inputs, const std::vector<InputPlan>& plans, Block& block,
                  ChmStreamPoint* out, ReaderState& state) {
    const InputPlan& plan = plans[block.input];
    if (state.input != block.input) {
        state.reader.close_reader();
        state.input = block.input;
        state.usable = state.reader.open_reader(inputs[block.input]);
        if (!state.usable) {
            block.opened = false;
            block.error = state.reader.get_error();
            return;
        }
        // The blocks were cut from the planned count; a file that changed since then would no
        // longer match their ranges.
        if (state.reader.point_count() != plan.count) {
            state.usable = false;
            block.error = "point count changed while reading";
            return;
        }
    }
    // An earlier block of this input already failed to open or match here, so the file is not
    // tried again.
    if (!state.usable) {
        block.opened = false;
        block.error = "could not open";
        return;
    }
    las::LasReader& reader = state.reader;
    // Consecutive blocks of one input often reach the same reader; it then stands at the right
    // record already and the seek is saved.
    if (reader.current_index() != block.first && !reader.seek_point(block.first)) {
        block.error = reader.get_error();
        return;
    }
    const las::LasHeader& header = reader.header();
    for (std::uint64_t i = block.first; i < block.end; ++i) {
        if (!reader.read_point()) {
            block.error = reader.get_error().empty() ? "read failed" : reader.get_error();
            return;
        }
        out[i - block.first] = make_chm_stream_point(reader.point(), header);
        ++block.decoded;
    }
}

// Decodes block k into a buffer (taken from the free list or made here, so the
// thread that fills it touches it first).
void fill_block(const std::vector<fs::path>& inputs, const std::vector<InputPlan>& plans, Shared& shared,
                std::size_t k, ReaderState& state) {
    Block& block = shared.blocks[k];
    if (block.end == block.first) {
        // The input's header could not be read: nothing to decode.
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            block.ready = true;
        }
        shared.ready_signal.notify_all();
        return;
    }
    std::unique_ptr<ChmStreamPoint[]> buffer;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (!shared.free_buffers.empty()) {
            buffer = std::move(shared.free_buffers.back());
            shared.free_buffers.pop_back();
        }
    }
    try {
        if (!buffer) {
            // Left unwritten until the reader fills it, so that its pages can be huge ones.
            buffer = std::make_unique_for_overwrite<ChmStreamPoint[]>(shared.buffer_points);
            advise_huge_pages(buffer.get(), shared.buffer_points * sizeof(ChmStreamPoint));
        }
        // Runs without the lock: block k belongs to this reader alone until it is marked ready.
        decode_block(inputs, plans, block, buffer.get(), state);
    } catch (...) {
        // Nothing may escape a reader: the block counts as failed where it stopped.
        block.error = describe_exception(std::current_exception());
        // The reader may have stopped in an unknown state, so forgetting its input makes the next
        // block reopen the file.
        state.input = static_cast<std::size_t>(-1);
    }
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        block.points = std::move(buffer);
        block.ready = true;
    }
    // Signalled for failed blocks too; otherwise the calling thread would wait for this one
    // forever.
    shared.ready_signal.notify_all();
}

void reader_loop(const std::vector<fs::path>& inputs, const std::vector<InputPlan>& plans, Shared& shared) {
    ReaderState state;
    for (;;) {
        std::size_t k = 0;
        {
            std::unique_lock<std::mutex> lock(shared.mutex);
            // With a window of 10 and 3 blocks consumed, blocks up to index 12 may be taken; index
            // 13 waits until a fourth is consumed.
            shared.space_signal.wait(lock, [&] {
                return shared.abort || shared.next >= shared.blocks.size() ||
                       shared.next < shared.consumed + shared.window;
            });
            if (shared.abort || shared.next >= shared.blocks.size())
                return;
            k = shared.next++;
        }
        fill_block(inputs, plans, shared, k, state);
    }
}

// Each failure adds a warning, but the failed path stays that of the first one.
void note_failure(ChmStreamResult& result, const fs::path& path, const std::string& warning) {
    result.warnings.push_back(warning);
    if (result.complete) {
        result.complete = false;
        result.failed_path = path.string();
    }
}

} // namespace

// Returns the height through `z` in double precision as well, so that the caller's keep test sees
// it before rounding to float. A stored x of 1234567 with scale 0.01 and offset 500000 gives
// 512345.67.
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

ChmStreamPoint make_chm_stream_point(const las::LasPoint& record, const las::LasHeader& header) {
    // A return number of 0 marks a dropped point. Kept points have at least 1, so the record keeps
    // its slot in the buffer and the calling thread can skip it.
    ChmStreamPoint p{};
    const double z = static_cast<double>(record.z) * header.scale_z + header.offset_z;
    if (!chm_point_kept(z))
        return p;
    p.x = record.x;
    p.y = record.y;
    p.z = static_cast<float>(z);
    const std::uint8_t r = record.extended_return_number != 0 ? record.extended_return_number : record.return_number;
    p.return_number = r == 0 ? 1 : r;
    return p;
}

// Finishes the conversion with the same x and y formula as make_chm_point; the height was already
// scaled by the reader. Pass the header of the input the point came from.
chm::Point chm_point_of(const ChmStreamPoint& point, const las::LasHeader& header) {
    chm::Point p;
    p.x = static_cast<double>(point.x) * header.scale_x + header.offset_x;
    p.y = static_cast<double>(point.y) * header.scale_y + header.offset_y;
    p.z = point.z;
    p.return_number = point.return_number;
    p.scale_x = header.scale_x;
    p.scale_y = header.scale_y;
    p.offset_x = header.offset_x;
    p.offset_y = header.offset_y;
    return p;
}

// Appends to `points` and leaves what is already there. If a read fails midway, the points before
// it stay and the error is set.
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
        // Counts dropped points too, so it compares with the expected record count, not with the
        // vector's growth.
        ++outcome.read;
        double z = 0.0;
        const chm::Point p = make_chm_point(reader.point(), header, z);
        if (chm_point_kept(z))
            points.push_back(p);
    }
    reader.close_reader();
    return outcome;
}

bool read_checked_las_header(const fs::path& path, las::LasHeader& header, std::string& error) {
    las::LasReader reader;
    if (!reader.open_reader(path)) {
        error = reader.get_error();
        return false;
    }
    header = reader.header();
    return true;
}

// Aims at four blocks per thread, then rounds to the nearest whole number of LAZ chunks, at least
// one. For 10,000,000 points, 8 threads and chunks of 50,000: 32 parts give 312,500, rounded to
// 300,000. Whole chunks matter because LAZ decoding starts at a chunk's beginning.
std::uint64_t chm_block_size(std::uint64_t count, int threads, std::uint64_t chunk) {
    const std::uint64_t parts = static_cast<std::uint64_t>(std::max(1, 4 * threads));
    std::uint64_t size = std::clamp<std::uint64_t>((count + parts - 1) / parts, 1, kMaxBlockPoints);
    if (chunk > 0)
        size = std::max<std::uint64_t>(1, (size + chunk / 2) / chunk) * chunk;
    return size;
}

ChmStreamResult stream_chm_points(const std::vector<fs::path>& inputs, const std::vector<chm::Algorithm*>& algorithms,
                                  const ChmStreamOptions& options) {
    ChmStreamResult result;
    const int threads = effective_threads(options.threads);

    // Headers first: the blocks of every input, in list order. An input whose
    // header cannot be read gets one empty block that carries the failure to
    // its place in the order.
    std::vector<InputPlan> plans(inputs.size());
    Shared shared;
    for (std::size_t f = 0; f < inputs.size(); ++f) {
        InputPlan& plan = plans[f];
        // The reader's checks, not the bare header: a count no chunk table
        // backs would plan billions of blocks before any read fails.
        std::string ignored;
        plan.opened = read_checked_las_header(inputs[f], plan.header, ignored);
        if (!plan.opened) {
            Block failed;
            failed.input = f;
            failed.opened = false;
            shared.blocks.push_back(std::move(failed));
            continue;
        }
        plan.count = plan.header.point_count();
        const std::uint64_t size = options.block_points > 0
                                       ? options.block_points
                                       : chm_block_size(plan.count, threads, laz_fixed_chunk_size(plan.header));
        // The last block takes the remainder: 1,000,000 points in steps of 300,000 make four
        // blocks, the last with 100,000.
        for (std::uint64_t first = 0; first < plan.count; first += size) {
            Block block;
            block.input = f;
            block.first = first;
            block.end = std::min(plan.count, first + size);
            shared.buffer_points = std::max(shared.buffer_points, block.end - block.first);
            shared.blocks.push_back(std::move(block));
        }
    }
    // One thread means no readers: the calling thread decodes each block itself just before
    // handing it on.
    const std::size_t readers = threads > 1 ? std::min<std::size_t>(threads, shared.blocks.size()) : 0;
    shared.window = std::max<std::size_t>(2, 2 * readers + 2);
    std::string error;
    // The window bounds how many buffers exist at once, so this product is the most the blocks can
    // need. On refusal every input is reported as failed and no point is streamed.
    if (!check_allocation(shared.window * shared.buffer_points * sizeof(ChmStreamPoint), "CHM point blocks",
                          &error)) {
        for (const fs::path& path : inputs)
            note_failure(result, path, "could not read " + path.string());
        return result;
    }

    std::vector<std::thread> workers;
    // Sets the flag under the lock so that a reader about to sleep cannot miss it. A reader in the
    // middle of a block finishes it before leaving. Threads must be joined before they are
    // destroyed, or the program terminates.
    auto stop_all = [&] {
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.abort = true;
        }
        shared.space_signal.notify_all();
        for (std::thread& t : workers)
            if (t.joinable())
                t.join();
    };
    try {
        workers.reserve(readers);
        for (std::size_t r = 0; r < readers; ++r)
            workers.emplace_back(reader_loop, std::cref(inputs), std::cref(plans), std::ref(shared));
    } catch (...) {
        stop_all();
        throw;
    }

    std::vector<std::uint8_t> input_failed(inputs.size(), 0);
    std::vector<std::uint64_t> input_delivered(inputs.size(), 0);
    ReaderState own_reader;
    try {
        for (std::size_t k = 0; k < shared.blocks.size(); ++k) {
            Block& block = shared.blocks[k];
            if (readers == 0)
                fill_block(inputs, plans, shared, k, own_reader);
            {
                std::unique_lock<std::mutex> lock(shared.mutex);
                shared.ready_signal.wait(lock, [&] { return block.ready; });
            }
            const std::size_t f = block.input;
            // After an input's first failure its later blocks are discarded, so algorithms receive
            // an unbroken run from its start. Those blocks still pass through the recycling below,
            // which keeps the window moving.
            if (!input_failed[f]) {
                if (block.points) {
                    const las::LasHeader& header = plans[f].header;
                    const ChmStreamPoint* points = block.points.get();
                    for (std::uint64_t i = 0; i < block.decoded; ++i) {
                        if (points[i].return_number == 0)
                            continue;
                        const chm::Point p = chm_point_of(points[i], header);
                        for (chm::Algorithm* algorithm : algorithms)
                            algorithm->add(p);
                        ++result.points_streamed;
                    }
                }
                // Counts dropped points as well, so the warning names a record position: a full
                // block of 300,000 and then 1,200 records give "read stopped at point 301200".
                input_delivered[f] += block.decoded;
                const bool failed = !block.opened || !block.error.empty();
                if (failed) {
                    input_failed[f] = 1;
                    if (!block.opened && input_delivered[f] == 0)
                        note_failure(result, inputs[f], "could not read " + inputs[f].string());
                    else
                        note_failure(result, inputs[f],
                                     "read stopped at point " + std::to_string(input_delivered[f]) + " of " +
                                         std::to_string(plans[f].count) + " in " + inputs[f].string());
                }
            }
            {
                // Returning the buffer and advancing the count under one lock means that a reader
                // released by the new count also finds the buffer.
                std::lock_guard<std::mutex> lock(shared.mutex);
                if (block.points)
                    shared.free_buffers.push_back(std::move(block.points));
                shared.consumed = k + 1;
            }
            shared.space_signal.notify_all();
            // The input ends where the next block belongs to another one or none is left. The
            // callback runs on the calling thread without the lock, for failed inputs too.
            if (options.input_done && (k + 1 == shared.blocks.size() || shared.blocks[k + 1].input != f))
                options.input_done(f + 1);
        }
    } catch (...) {
        // An algorithm that throws ends the run; the readers are stopped first.
        stop_all();
        throw;
    }
    // No abort is needed here: all blocks have been taken, and the signal after the last one wakes
    // any reader still waiting, which then leaves.
    for (std::thread& t : workers)
        t.join();
    return result;
}

} // namespace tarvik
