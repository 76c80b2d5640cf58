/*
 * Reads chosen stretches of point records on several threads and passes them to a consumer
 * callback. The runs are first held to the file's point count and cut into pieces: fixed blocks
 * for plain LAS, whole chunks for LAZ. Slots then claim pieces from a shared counter, fill their
 * own buffers, check the records and call the sink. A failure is noted in a shared record that
 * stops further pieces from starting, and its message becomes the caller's error. Blocks may
 * already have reached the sink by then, so results gathered before a false return are partial.
 */
#include "pointcloud/record_block_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "pointcloud/laz/laz_chunk_codec.h"
#include "pointcloud/laz/laz_stream.h"
#include "runtime/platform.h"
#include "runtime/worker_pool.h"

namespace tarvik {

namespace {

// Records of plain LAS read in one go by one thread.
constexpr std::uint64_t kPlainBlockRecords = 65536;

// A stretch of records inside one piece of work (a LAZ chunk or a plain block):
// `offset` counts from the piece's first record.
struct Segment {
    std::uint64_t offset = 0;
    std::uint64_t count = 0;
};

// One unit of work for a slot. Segment offsets are relative to `first_point`, so a record's index
// in the file is first_point + offset + k.
struct Piece {
    std::size_t chunk = 0;         // LAZ: index of the chunk
    std::uint64_t first_point = 0; // the piece's first record in the file
    std::uint64_t length = 0;      // records the piece spans
    std::vector<Segment> segments;
};

// pread takes its own offset and leaves the file position alone, so all slots can share one
// descriptor. It may return fewer bytes than asked, hence the loop; end of file before `size`
// bytes counts as failure.
bool read_exact(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Runs held to the file's count, empty ones dropped.
std::vector<PointRun> held_runs(const std::vector<PointRun>& runs, std::uint64_t count) {
    std::vector<PointRun> out;
    for (PointRun run : runs) {
        // Clamping `first` before `count` keeps the subtraction from wrapping below zero. With 100
        // points, {90, 20} becomes {90, 10}, while {120, 5} becomes {100, 0} and is dropped.
        run.first = std::min(run.first, count);
        run.count = std::min(run.count, count - run.first);
        if (run.count > 0)
            out.push_back(run);
    }
    return out;
}

// The first failure in file order wins, so the message does not depend on
// which thread met it first.
struct FirstFailure {
    std::mutex mutex;
    // Atomic so that slots can poll it between pieces without taking the mutex, which guards
    // `piece` and `message`.
    std::atomic<bool> failed{false};
    // Starts at the largest value, so the first failure noted is always stored.
    std::size_t piece = static_cast<std::size_t>(-1);
    std::string message;
    void note(std::size_t at, std::string text) {
        std::lock_guard<std::mutex> lock(mutex);
        if (at < piece) {
            piece = at;
            message = std::move(text);
        }
        failed = true;
    }
};

// Checks the records of every segment of `piece` (decoded into `records`) and
// hands them on.
bool deliver(const las::LasReader& reader, const Piece& piece, const std::uint8_t* records, int slot,
             const IndexedRecordBlockSink& sink, std::string& error) {
    const std::uint16_t length = reader.records_info().record_length;
    for (const Segment& s : piece.segments) {
        const std::uint8_t* at = records + s.offset * length;
        // A whole segment is checked before the sink sees any of it, so a bad record holds back
        // its segment and the later ones of the piece, but not segments already delivered.
        for (std::uint64_t k = 0; k < s.count; ++k)
            if (!reader.record_position_ok(at + k * length, piece.first_point + s.offset + k, &error))
                return false;
        // The pointer leads into the slot's buffer, which the next piece overwrites; a sink must
        // copy whatever it wants to keep.
        sink(slot, piece.first_point + s.offset, at, s.count);
    }
    return true;
}

// `Work` supplies start(), which makes the buffers of one slot, and piece(), which handles one
// index with them. There are no more slots than pieces: 2 pieces with 8 workers give 2 slots.
// Claiming through the counter instead of fixed shares lets a slot with quick pieces take more of
// them.
template <typename Work>
void run_slots(std::size_t pieces, int workers, FirstFailure& failure, const Work& work) {
    std::atomic<std::size_t> next{0};
    const int slots = std::max(1, static_cast<int>(std::min<std::size_t>(pieces, static_cast<std::size_t>(workers))));
    parallel_for(
        static_cast<std::uint64_t>(slots), slots,
        [&](std::uint64_t begin, std::uint64_t end) {
            for (std::uint64_t slot = begin; slot < end; ++slot) {
                auto state = work.start();
                // The increment hands each index to one slot only. The failure flag is read before
                // a piece starts, so a piece already running goes on to its end.
                for (std::size_t i = next++; i < pieces && !failure.failed.load(); i = next++)
                    work.piece(state, static_cast<int>(slot), i);
            }
        },
        1);
}

} // namespace

// Drops the point index and forwards the rest, so both forms share the same checks and error
// messages.
bool scan_record_blocks(const las::LasReader& reader, const std::vector<PointRun>& runs, int workers,
                        const RecordBlockSink& sink, std::string& error) {
    return scan_indexed_record_blocks(
        reader, runs, workers,
        [&sink](int slot, std::uint64_t, const std::uint8_t* records, std::uint64_t count) { sink(slot, records, count); },
        error);
}

bool scan_indexed_record_blocks(const las::LasReader& reader, const std::vector<PointRun>& runs_in, int workers,
                                const IndexedRecordBlockSink& sink, std::string& error) {
    const las::LazStreamInfo& info = reader.records_info();
    if (!reader.is_open()) {
        error = "The reader is not open.";
        return false;
    }
    const std::vector<PointRun> runs = held_runs(runs_in, info.point_count);
    // Nothing to read is a success, and the sink is not called.
    if (runs.empty())
        return true;
    if (info.record_length == 0) {
        error = "The point record length is 0.";
        return false;
    }
    const int threads = workers > 0 ? workers : worker_count();
    FirstFailure failure;

    if (!reader.is_compressed()) {
        std::vector<Piece> pieces;
        // A run starting at 10 with 70000 records gives two pieces: 65536 records at 10 and 4464
        // at 65546. Each piece is covered by a single segment at offset 0.
        for (const PointRun& run : runs)
            for (std::uint64_t at = run.first; at < run.first + run.count; at += kPlainBlockRecords) {
                const std::uint64_t n = std::min(kPlainBlockRecords, run.first + run.count - at);
                pieces.push_back(Piece{0, at, n, {Segment{0, n}}});
            }
        const int fd = ::open(info.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = "Could not open " + info.path.string() + " for reading.";
            return false;
        }
        struct Work {
            const las::LasReader& reader;
            const std::vector<Piece>& pieces;
            const IndexedRecordBlockSink& sink;
            FirstFailure& failure;
            int fd;
            std::uint64_t offset;
            std::uint16_t length;
            std::vector<std::uint8_t> start() const { return std::vector<std::uint8_t>(); }
            void piece(std::vector<std::uint8_t>& bytes, int slot, std::size_t i) const {
                const Piece& p = pieces[i];
                bytes.resize(static_cast<std::size_t>(p.length * length));
                std::string message;
                // Records have a fixed length, so a piece's byte position follows directly: with
                // point data at 375 and 34-byte records, point 65536 starts at 375 + 65536 * 34 =
                // 2228599.
                if (!read_exact(fd, offset + p.first_point * length, bytes.data(), bytes.size())) {
                    failure.note(i, "Could not read point " + std::to_string(p.first_point) +
                                        ": the file is truncated.");
                    return;
                }
                if (!deliver(reader, p, bytes.data(), slot, sink, message))
                    failure.note(i, std::move(message));
            }
        } work{reader, pieces, sink, failure, fd, info.point_data_offset, info.record_length};
        run_slots(pieces.size(), threads, failure, work);
        ::close(fd);
        if (failure.failed) {
            error = failure.message;
            return false;
        }
        return true;
    }

    std::FILE* file = nullptr;
    laz::LazPointBlock block;
    if (!laz::open_laz_point_block(info, &file, block, &error))
        return false;
    // Each run cut at the chunk borders, gathered per chunk.
    std::vector<Piece> pieces;
    // Maps a chunk to its entry in `pieces`, the largest value meaning none yet. Runs that touch
    // the same chunk thus share one piece and the chunk is decoded once. The positions hold only
    // until `pieces` is sorted below.
    std::vector<std::size_t> piece_of_chunk(block.chunks.size(), static_cast<std::size_t>(-1));
    for (const PointRun& run : runs) {
        std::uint64_t at = run.first;
        const std::uint64_t end = run.first + run.count;
        while (at < end) {
            const std::size_t c = block.chunks.empty() ? 0 : laz::chunk_of_point(block.chunks, at);
            // Also keeps the loop moving: with `at` inside the chunk, `n` is at least 1 and the
            // subtraction cannot wrap.
            const bool held = c < block.chunks.size() && at >= block.chunks[c].first_point &&
                              at < block.chunks[c].first_point + block.chunks[c].point_count;
            if (!held) {
                std::fclose(file);
                error = "The LAZ chunk table does not hold point " + std::to_string(at) + ".";
                return false;
            }
            const laz::LazChunk& chunk = block.chunks[c];
            // With chunks of 50000 points, the run {40000, 20000} becomes offset 40000, count
            // 10000 in the first chunk and offset 0, count 10000 in the second.
            const std::uint64_t n = std::min(end, chunk.first_point + chunk.point_count) - at;
            if (piece_of_chunk[c] == static_cast<std::size_t>(-1)) {
                piece_of_chunk[c] = pieces.size();
                pieces.push_back(Piece{c, chunk.first_point, chunk.point_count, {}});
            }
            pieces[piece_of_chunk[c]].segments.push_back(Segment{at - chunk.first_point, n});
            at += n;
        }
    }
    // File order, so that the first failure named is the first in the file.
    std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.chunk < b.chunk; });

    // Each slot has its own decoder, because decoding a chunk carries state from record to record;
    // begin() starts it on the next chunk.
    struct SlotState {
        std::unique_ptr<laz::ChunkDecoder> decoder;
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint8_t> records;
    };
    struct Work {
        const las::LasReader& reader;
        const laz::LazPointBlock& block;
        const std::vector<Piece>& pieces;
        const IndexedRecordBlockSink& sink;
        FirstFailure& failure;
        int fd;
        std::uint16_t length;
        SlotState start() const { return SlotState{laz::ChunkDecoder::create(block.vlr, length), {}, {}}; }
        void piece(SlotState& state, int slot, std::size_t i) const {
            const Piece& p = pieces[i];
            const laz::LazChunk& chunk = block.chunks[p.chunk];
            const std::string where =
                "LAZ chunk " + std::to_string(p.chunk + 1) + " of " + std::to_string(block.chunks.size()) + ": ";
            std::string message;
            // The byte count comes from the chunk table, so a damaged file could ask for a huge
            // buffer. Only chunks above 64 MiB that exceed the buffer's current size are put to
            // the allocation check.
            if (chunk.byte_count > (std::uint64_t(64) << 20) && chunk.byte_count > state.bytes.size() &&
                !check_allocation(chunk.byte_count, "a LAZ chunk", &message)) {
                failure.note(i, where + message);
                return;
            }
            state.bytes.resize(static_cast<std::size_t>(chunk.byte_count));
            if (!read_exact(fd, chunk.offset, state.bytes.data(), state.bytes.size())) {
                failure.note(i, where + "A LAZ chunk cannot be read (the file is truncated).");
                return;
            }
            // Only as far as the last record asked for.
            std::uint64_t upto = 0;
            // Decoding runs in order from the chunk's first record, so records ahead of a segment
            // are decoded too. Segments {100, 50} and {400, 25} need 425 records; the rest of the
            // chunk is left alone.
            for (const Segment& s : p.segments)
                upto = std::max(upto, s.offset + s.count);
            state.records.resize(static_cast<std::size_t>(upto * length));
            if (!state.decoder->begin(state.bytes.data(), state.bytes.size(), chunk.point_count, &message)) {
                failure.note(i, where + message);
                return;
            }
            for (std::uint64_t k = 0; k < upto; ++k)
                if (!state.decoder->next(state.records.data() + k * length, &message)) {
                    failure.note(i, where + message);
                    return;
                }
            // Reached only once all needed records are decoded, so a chunk that fails to decode
            // delivers nothing.
            if (!deliver(reader, p, state.records.data(), slot, sink, message))
                failure.note(i, std::move(message));
        }
    } work{reader, block, pieces, sink, failure, fileno(file), info.record_length};
    run_slots(pieces.size(), threads, failure, work);
    // Closing the stream also closes the descriptor the slots read through, so it has to follow
    // run_slots.
    std::fclose(file);
    if (failure.failed) {
        error = failure.message;
        return false;
    }
    return true;
}

} // namespace tarvik
