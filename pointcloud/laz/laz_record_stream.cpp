#include "pointcloud/las/point_record_stream.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "pointcloud/laz/detail/laz_common.h"
#include "pointcloud/laz/laz_chunk_codec.h"
#include "pointcloud/laz/laz_stream.h"
#include "runtime/platform.h"
#include "runtime/worker_pool.h"

namespace tarvik::laz {

namespace {

void fail(std::string* error, std::string message) {
    if (error)
        *error = std::move(message);
}

bool read_chunk_bytes(std::FILE* file, const LazChunk& chunk, std::vector<std::uint8_t>& bytes, std::string* error) {
    // The table only promises that a chunk fits in the file; a damaged one may
    // claim most of a large file for a single chunk.
    if (chunk.byte_count > (std::uint64_t(64) << 20) && chunk.byte_count > bytes.size() &&
        !check_allocation(chunk.byte_count, "a LAZ chunk", error))
        return false;
    bytes.resize(static_cast<std::size_t>(chunk.byte_count));
    if (fseeko(file, static_cast<off_t>(chunk.offset), SEEK_SET) != 0 ||
        std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        fail(error, "A LAZ chunk cannot be read (the file is truncated).");
        return false;
    }
    return true;
}

// Runs body(0) .. body(count - 1) with up to `workers` threads: the caller
// takes items itself while pool threads join in as they come free. On a
// machine whose pool is busy elsewhere the caller thus goes on at the pace of
// one thread instead of waiting for the pool; it waits only for items already
// taken by a pool thread. Pool jobs that start after every item is taken find
// nothing left and end without touching the caller's data.
void run_items(std::size_t count, int workers, const std::function<void(std::size_t)>& body) {
    struct Shared {
        std::atomic<std::size_t> next{0};
        std::size_t count = 0;
        std::size_t finished = 0;
        std::mutex mutex;
        std::condition_variable done;
        std::function<void(std::size_t)> body;
        std::exception_ptr exception;
    };
    auto shared = std::make_shared<Shared>();
    shared->count = count;
    shared->body = body;
    auto work = [](Shared& s) {
        for (std::size_t i; (i = s.next.fetch_add(1)) < s.count;) {
            std::exception_ptr failure;
            try {
                s.body(i);
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(s.mutex);
            if (failure && !s.exception)
                s.exception = failure;
            if (++s.finished == s.count)
                s.done.notify_all();
        }
    };
    const std::size_t helpers = std::min<std::size_t>(count, static_cast<std::size_t>(std::max(1, workers))) - 1;
    if (!is_pool_thread)
        for (std::size_t h = 0; h < helpers && count > 1; ++h)
            TaskScheduler::instance().enqueue([shared, work] { work(*shared); });
    work(*shared);
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->done.wait(lock, [&] { return shared->finished == shared->count; });
    if (shared->exception)
        std::rethrow_exception(shared->exception);
}

// Chunks decoded ahead of a sequential reader are held at most this size.
constexpr std::uint64_t kReadAheadBytes = std::uint64_t(48) << 20;
// Raw records waiting for the parallel encoder are held at most this size.
constexpr std::uint64_t kWriteBatchBytes = std::uint64_t(48) << 20;

// Chunks of at most `limit_bytes` of records, and no more than `wanted`.
std::size_t chunks_within(std::uint64_t wanted, std::uint64_t chunk_bytes, std::uint64_t limit_bytes) {
    const std::uint64_t fit = chunk_bytes > 0 ? std::max<std::uint64_t>(1, limit_bytes / chunk_bytes) : wanted;
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min(wanted, fit)));
}

// Reads the records of a LAZ point block in file order or by seeking. A run of
// sequential reads that crosses chunk borders has the following chunks decoded
// together on the worker pool; the run doubles the chunks it decodes ahead at
// each border up to one per worker, so a short read decodes little it does
// not use and a whole-file read soon keeps every worker busy.
class LazRecordReader final : public las::PointRecordReader {
public:
    LazRecordReader(std::FILE* file, LazPointBlock block, const las::LazStreamInfo& info, int workers)
        : file_(file), block_(std::move(block)), record_length_(info.record_length), point_count_(info.point_count),
          workers_(std::max(1, workers)), decoder_(ChunkDecoder::create(block_.vlr, info.record_length)) {}
    ~LazRecordReader() override {
        if (file_)
            std::fclose(file_);
    }

    bool read(std::uint8_t* record, std::string* error) override {
        if (next_ >= point_count_) {
            fail(error, "No more LAZ points (all " + std::to_string(point_count_) + " were read).");
            return false;
        }
        if (!failed_.empty()) {
            fail(error, failed_);
            return false;
        }
        if (next_ >= ahead_first_point_ && next_ < ahead_end_point_) {
            std::memcpy(record, ahead_.data() + (next_ - ahead_first_point_) * record_length_, record_length_);
            ++next_;
            return true;
        }
        if (!chunk_loaded_ || next_ >= chunk_end_) {
            // Reaching the end of the chunks in hand, read from their first
            // point without a seek, continues a sequential run; a read that
            // started inside a chunk (an index's short interval) goes on one
            // chunk at a time until it has read a whole one.
            const bool sequential = next_ == chunk_end_ && (chunk_loaded_ || (next_ > 0 && ahead_end_point_ == next_));
            run_chunks_ = sequential && from_start_ ? std::min<std::size_t>(run_chunks_ * 2, max_ahead()) : 1;
            from_start_ = true;
            const std::size_t chunk = chunk_of_point(block_.chunks, next_);
            if (run_chunks_ > 1 && workers_ > 1) {
                if (!decode_ahead(chunk, run_chunks_, error))
                    return false;
                return read(record, error);
            }
            if (!load_chunk(chunk, error))
                return false;
        }
        std::string message;
        if (!decoder_->next(record, &message)) {
            failed_ = chunk_message(chunk_index_, message);
            fail(error, failed_);
            return false;
        }
        ++next_;
        return true;
    }

    bool seek(std::uint64_t index, std::string* error) override {
        if (index > point_count_) {
            fail(error, "Cannot seek to LAZ point " + std::to_string(index) + " of " + std::to_string(point_count_) + ".");
            return false;
        }
        failed_.clear();
        run_chunks_ = 1;
        from_start_ = false;
        if (index == point_count_) {
            next_ = index;
            chunk_loaded_ = false;
            drop_ahead();
            return true;
        }
        if (index >= ahead_first_point_ && index < ahead_end_point_) {
            next_ = index;
            return true;
        }
        drop_ahead();
        const std::size_t chunk = chunk_of_point(block_.chunks, index);
        if (!chunk_loaded_ || chunk != chunk_index_ || index < next_) {
            if (!load_chunk(chunk, error))
                return false;
        }
        // Points of a chunk depend on their predecessors: decode up to the target.
        std::vector<std::uint8_t> scratch(record_length_);
        while (next_ < index) {
            std::string message;
            if (!decoder_->next(scratch.data(), &message)) {
                failed_ = chunk_message(chunk_index_, message);
                fail(error, failed_);
                return false;
            }
            ++next_;
        }
        return true;
    }

private:
    std::string chunk_message(std::size_t index, const std::string& message) const {
        return "LAZ chunk " + std::to_string(index + 1) + " of " + std::to_string(block_.chunks.size()) + ": " +
               message;
    }

    std::size_t max_ahead() const {
        const LazChunk& first = block_.chunks.front();
        return chunks_within(static_cast<std::uint64_t>(workers_), first.point_count * record_length_,
                             kReadAheadBytes);
    }

    void drop_ahead() {
        ahead_first_point_ = ahead_end_point_ = 0;
    }

    // Decodes chunks [first, first + wanted) with the pool into ahead_. The
    // records before a chunk that fails stay readable, as they do when the
    // chunks are decoded one by one.
    bool decode_ahead(std::size_t first, std::size_t wanted, std::string* error) {
        chunk_loaded_ = false;
        drop_ahead();
        // Variable chunks differ in size: the stretch stops at the byte limit.
        std::size_t count = 0;
        std::uint64_t points = 0;
        while (count < std::min(wanted, block_.chunks.size() - first) &&
               (count == 0 || (points + block_.chunks[first + count].point_count) * record_length_ <= kReadAheadBytes))
            points += block_.chunks[first + count++].point_count;
        const std::uint64_t total = points * record_length_;
        if (total > ahead_.size() && !check_allocation(total, "the decoded LAZ chunks", error)) {
            failed_ = error ? *error : "Not enough memory for the decoded LAZ chunks.";
            return false;
        }
        if (ahead_.size() < total)
            ahead_.resize(static_cast<std::size_t>(total));
        ahead_bytes_.resize(count);
        std::vector<std::string> messages(count);
        std::size_t readable = count;
        for (std::size_t k = 0; k < count; ++k) {
            if (!read_chunk_bytes(file_, block_.chunks[first + k], ahead_bytes_[k], &messages[k])) {
                readable = k;
                break;
            }
        }
        const std::uint64_t base = block_.chunks[first].first_point;
        // A decoder per place in the stretch, kept for the next stretches.
        while (ahead_decoders_.size() < readable)
            ahead_decoders_.push_back(ChunkDecoder::create(block_.vlr, record_length_));
        run_items(readable, workers_, [&](std::size_t k) {
            ChunkDecoder& decoder = *ahead_decoders_[k];
            const LazChunk& chunk = block_.chunks[first + k];
            const std::vector<std::uint8_t>& bytes = ahead_bytes_[k];
            decode_chunk(decoder, bytes.data(), bytes.size(), chunk.point_count, record_length_,
                         ahead_.data() + (chunk.first_point - base) * record_length_, &messages[k]);
        });
            // The decoded stretch ends before the first chunk that failed; reading
        // on starts the next stretch at that chunk, which fails with its message.
        std::size_t good = 0;
        while (good < readable && messages[good].empty())
            ++good;
        ahead_first_point_ = base;
        ahead_end_point_ = good > 0 ? block_.chunks[first + good - 1].first_point + block_.chunks[first + good - 1].point_count
                                    : base;
        chunk_end_ = ahead_end_point_;
        if (good == 0) {
            failed_ = chunk_message(first, messages[0]);
            fail(error, failed_);
            return false;
        }
        return true;
    }

    bool load_chunk(std::size_t index, std::string* error) {
        drop_ahead();
        chunk_loaded_ = false;
        chunk_index_ = index;
        const LazChunk& chunk = block_.chunks[index];
        std::string message;
        if (!read_chunk_bytes(file_, chunk, bytes_, &message) ||
            !decoder_->begin(bytes_.data(), bytes_.size(), chunk.point_count, &message)) {
            failed_ = chunk_message(index, message);
            fail(error, failed_);
            return false;
        }
        next_ = chunk.first_point;
        chunk_end_ = chunk.first_point + chunk.point_count;
        chunk_loaded_ = true;
        return true;
    }

    std::FILE* file_;
    LazPointBlock block_;
    std::uint16_t record_length_;
    std::uint64_t point_count_;
    int workers_;
    std::unique_ptr<ChunkDecoder> decoder_;
    std::vector<std::uint8_t> bytes_;
    std::size_t chunk_index_ = 0;
    std::uint64_t next_ = 0, chunk_end_ = 0;
    bool chunk_loaded_ = false;
    std::string failed_;
    // Records of the chunks decoded ahead: points [ahead_first_point_, ahead_end_point_).
    std::vector<std::uint8_t> ahead_;
    std::vector<std::vector<std::uint8_t>> ahead_bytes_;
    std::vector<std::unique_ptr<ChunkDecoder>> ahead_decoders_;
    std::uint64_t ahead_first_point_ = 0, ahead_end_point_ = 0;
    std::size_t run_chunks_ = 1;
    bool from_start_ = true; // the chunks in hand were read from their first point
};

// Writes records as LAZ chunks in file order. With fixed chunks and more than
// one worker, the raw records of a chunk per worker are gathered
// and compressed together on the pool, each chunk by its own encoder, then
// written in order: every chunk starts from a fresh coder state either way, so
// the bytes equal those of one encoder working through them one by one.
class LazRecordWriter final : public las::PointRecordWriter {
public:
    LazRecordWriter(std::FILE* file, const LaszipVlr& vlr, std::uint16_t record_length, std::uint64_t start,
                    int workers)
        : file_(file), vlr_(vlr), record_length_(record_length), start_(start), workers_(std::max(1, workers)),
          encoder_(ChunkEncoder::create(vlr, record_length)) {
        if (workers_ > 1 && !vlr_.variable_chunks())
            batch_chunks_ = chunks_within(static_cast<std::uint64_t>(workers_),
                                          std::uint64_t(vlr_.chunk_size) * record_length_, kWriteBatchBytes);
    }

    bool write(const std::uint8_t* record, std::string* error) override {
        if (finished_) {
            fail(error, "The LAZ writer is already finished.");
            return false;
        }
        if (batch_chunks_ > 1) {
            const std::uint64_t batch_bytes = batch_chunks_ * std::uint64_t(vlr_.chunk_size) * record_length_;
            // Pages of the reserve that a short file never fills are never touched.
            if (pending_.capacity() < batch_bytes)
                pending_.reserve(static_cast<std::size_t>(batch_bytes));
            pending_.insert(pending_.end(), record, record + record_length_);
            if (pending_.size() >= batch_bytes)
                return flush_pending(error);
            return true;
        }
        encoder_->add(record);
        if (!vlr_.variable_chunks() && encoder_->count() >= vlr_.chunk_size)
            return flush_chunk(error);
        return true;
    }

    bool finish(std::string* error) override {
        if (finished_)
            return true;
        if (!pending_.empty() && !flush_pending(error))
            return false;
        if (encoder_->count() > 0 && !flush_chunk(error))
            return false;
        finished_ = true;
        const off_t table_pos = ftello(file_);
        const std::vector<std::uint8_t> table = encode_chunk_table(chunks_, vlr_.variable_chunks());
        std::uint8_t word[8];
        detail::store<std::int64_t>(word, static_cast<std::int64_t>(table_pos));
        if (table_pos < 0 || std::fwrite(table.data(), 1, table.size(), file_) != table.size() ||
            fseeko(file_, static_cast<off_t>(start_), SEEK_SET) != 0 || std::fwrite(word, 1, 8, file_) != 8 ||
            fseeko(file_, 0, SEEK_END) != 0) {
            fail(error, std::string("Writing the LAZ chunk table failed: ") + std::strerror(errno));
            return false;
        }
        return true;
    }

private:
    bool flush_chunk(std::string* error) {
        LazChunk chunk;
        chunk.point_count = encoder_->count();
        bytes_.clear();
        encoder_->finish(bytes_);
        chunk.byte_count = bytes_.size();
        if (std::fwrite(bytes_.data(), 1, bytes_.size(), file_) != bytes_.size()) {
            fail(error, std::string("Writing LAZ point data failed: ") + std::strerror(errno));
            return false;
        }
        chunks_.push_back(chunk);
        return true;
    }

    // Compresses the gathered records, a chunk per encoder, with the pool, and
    // writes the chunks in order.
    bool flush_pending(std::string* error) {
        const std::uint64_t points = pending_.size() / record_length_;
        const std::uint64_t per_chunk = vlr_.chunk_size;
        const std::size_t count = static_cast<std::size_t>((points + per_chunk - 1) / per_chunk);
        encoded_.resize(std::max(encoded_.size(), count));
        // An encoder per place in the batch, kept for the next batches (each
        // chunk starts it afresh).
        while (encoders_.size() < count)
            encoders_.push_back(ChunkEncoder::create(vlr_, record_length_));
        run_items(count, workers_, [&](std::size_t k) {
            ChunkEncoder& encoder = *encoders_[k];
            const std::uint64_t from = k * per_chunk;
            const std::uint64_t to = std::min(points, from + per_chunk);
            for (std::uint64_t i = from; i < to; ++i)
                encoder.add(pending_.data() + i * record_length_);
            encoded_[k].clear();
            encoder.finish(encoded_[k]);
        });
        pending_.clear();
        for (std::size_t k = 0; k < count; ++k) {
            const std::vector<std::uint8_t>& bytes = encoded_[k];
            if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
                fail(error, std::string("Writing LAZ point data failed: ") + std::strerror(errno));
                return false;
            }
            LazChunk chunk;
            chunk.point_count = std::min(points - k * per_chunk, per_chunk);
            chunk.byte_count = bytes.size();
            chunks_.push_back(chunk);
        }
        return true;
    }

    std::FILE* file_;
    LaszipVlr vlr_;
    std::uint16_t record_length_;
    std::uint64_t start_;
    int workers_;
    std::unique_ptr<ChunkEncoder> encoder_;
    std::vector<std::uint8_t> bytes_;
    std::vector<LazChunk> chunks_;
    // Chunks gathered before they are compressed together (1: one at a time).
    std::uint64_t batch_chunks_ = 1;
    std::vector<std::uint8_t> pending_;
    std::vector<std::vector<std::uint8_t>> encoded_;
    std::vector<std::unique_ptr<ChunkEncoder>> encoders_;
    bool finished_ = false;
};

} // namespace

bool open_laz_point_block(const las::LazStreamInfo& info, std::FILE** file, LazPointBlock& block, std::string* error) {
    *file = nullptr;
    if (!parse_laszip_vlr(info.laszip_vlr.data(), info.laszip_vlr.size(), block.vlr, error))
        return false;
    if (!check_laszip_items(block.vlr, info.point_format, info.record_length, error))
        return false;
    std::FILE* f = std::fopen(info.path.c_str(), "rb");
    if (!f) {
        fail(error, "Cannot open " + info.path.string() + " for reading.");
        return false;
    }
    if (fseeko(f, 0, SEEK_END) != 0) {
        std::fclose(f);
        fail(error, "Cannot read " + info.path.string() + ".");
        return false;
    }
    block.file_size = static_cast<std::uint64_t>(ftello(f));
    if (!read_chunk_table(f, block.file_size, info.point_data_offset, info.point_count, info.record_length, block.vlr,
                          block.chunks, error)) {
        std::fclose(f);
        return false;
    }
    *file = f;
    return true;
}

bool decode_laz_records(const las::LazStreamInfo& info, std::vector<std::uint8_t>& records, std::string* error,
                        int workers) {
    std::FILE* file = nullptr;
    LazPointBlock block;
    if (!open_laz_point_block(info, &file, block, error))
        return false;
    const std::uint64_t total = info.point_count * info.record_length;
    if (info.record_length == 0 || total / info.record_length != info.point_count ||
        !check_allocation(total, "the decoded LAZ points", error)) {
        std::fclose(file);
        if (info.record_length == 0)
            fail(error, "The point record length is 0.");
        return false;
    }
    records.assign(static_cast<std::size_t>(total), 0);

    std::mutex file_mutex;
    std::mutex error_mutex;
    std::atomic<bool> failed{false};
    std::string first_error;
    std::size_t first_failed = block.chunks.size();
    const int threads = workers > 0 ? workers : worker_count();
    parallel_for(
        block.chunks.size(), threads,
        [&](std::uint64_t begin, std::uint64_t end) {
            auto decoder = ChunkDecoder::create(block.vlr, info.record_length);
            std::vector<std::uint8_t> bytes;
            for (std::uint64_t i = begin; i < end && !failed.load(); ++i) {
                const LazChunk& chunk = block.chunks[i];
                std::string message;
                bool ok;
                {
                    std::lock_guard<std::mutex> lock(file_mutex);
                    ok = read_chunk_bytes(file, chunk, bytes, &message);
                }
                ok = ok && decode_chunk(*decoder, bytes.data(), bytes.size(), chunk.point_count, info.record_length,
                                        records.data() + chunk.first_point * info.record_length, &message);
                if (!ok) {
                    std::lock_guard<std::mutex> lock(error_mutex);
                    if (i < first_failed) {
                        first_failed = i;
                        first_error = "LAZ chunk " + std::to_string(i + 1) + " of " +
                                      std::to_string(block.chunks.size()) + ": " + message;
                    }
                    failed = true;
                }
            }
        },
        1);
    std::fclose(file);
    if (failed) {
        records.clear();
        fail(error, first_error);
        return false;
    }
    return true;
}

bool encode_laz_records(std::FILE* file, std::uint8_t point_format, std::uint16_t record_length,
                        std::uint32_t chunk_size, const std::uint8_t* records, std::uint64_t count, std::string* error,
                        int workers) {
    LaszipVlr vlr;
    if (!make_laszip_vlr_for_format(point_format, record_length, chunk_size, vlr, error))
        return false;
    if (vlr.variable_chunks()) {
        fail(error, "Parallel LAZ encoding needs a fixed chunk size.");
        return false;
    }
    const off_t start = ftello(file);
    if (start < 0) {
        fail(error, std::string("Writing LAZ point data failed: ") + std::strerror(errno));
        return false;
    }
    const std::uint64_t chunk_count = (count + vlr.chunk_size - 1) / vlr.chunk_size;
    std::vector<LazChunk> chunks(static_cast<std::size_t>(chunk_count));
    // Groups of chunks are encoded in parallel and written in order, so the
    // memory held is one group's output, not the whole file's.
    const int threads = workers > 0 ? workers : worker_count();
    const std::uint64_t group = static_cast<std::uint64_t>(std::max(1, threads)) * 2;
    std::uint8_t word[8];
    detail::store<std::int64_t>(word, -1);
    bool ok = std::fwrite(word, 1, 8, file) == 8;
    for (std::uint64_t first = 0; ok && first < chunk_count; first += group) {
        const std::uint64_t n = std::min(group, chunk_count - first);
        std::vector<std::vector<std::uint8_t>> bytes(static_cast<std::size_t>(n));
        parallel_for(
            n, threads,
            [&](std::uint64_t begin, std::uint64_t end) {
                auto encoder = ChunkEncoder::create(vlr, record_length);
                for (std::uint64_t k = begin; k < end; ++k) {
                    const std::uint64_t chunk = first + k;
                    const std::uint64_t from = chunk * vlr.chunk_size;
                    const std::uint64_t to = std::min<std::uint64_t>(count, from + vlr.chunk_size);
                    for (std::uint64_t i = from; i < to; ++i)
                        encoder->add(records + i * record_length);
                    encoder->finish(bytes[static_cast<std::size_t>(k)]);
                    chunks[static_cast<std::size_t>(chunk)].point_count = to - from;
                    chunks[static_cast<std::size_t>(chunk)].byte_count = bytes[static_cast<std::size_t>(k)].size();
                }
            },
            1);
        for (const auto& b : bytes)
            ok = ok && std::fwrite(b.data(), 1, b.size(), file) == b.size();
    }
    const off_t table_pos = ok ? ftello(file) : -1;
    const std::vector<std::uint8_t> table = encode_chunk_table(chunks, false);
    detail::store<std::int64_t>(word, static_cast<std::int64_t>(table_pos));
    ok = ok && table_pos >= 0 && std::fwrite(table.data(), 1, table.size(), file) == table.size() &&
         fseeko(file, start, SEEK_SET) == 0 && std::fwrite(word, 1, 8, file) == 8 && fseeko(file, 0, SEEK_END) == 0;
    if (!ok)
        fail(error, std::string("Writing LAZ point data failed: ") + std::strerror(errno));
    return ok;
}

} // namespace tarvik::laz

namespace tarvik::las {

std::unique_ptr<PointRecordReader> open_laz_record_reader(const LazStreamInfo& info, std::string* error) {
    std::FILE* file = nullptr;
    laz::LazPointBlock block;
    if (!laz::open_laz_point_block(info, &file, block, error))
        return nullptr;
    return std::make_unique<laz::LazRecordReader>(file, std::move(block), info, worker_count());
}

std::unique_ptr<PointRecordWriter> open_laz_record_writer(std::FILE* file, std::uint8_t point_format,
                                                          std::uint16_t record_length, std::uint32_t chunk_size,
                                                          std::string* error) {
    laz::LaszipVlr vlr;
    if (!file) {
        if (error)
            *error = "No file to write LAZ points to.";
        return nullptr;
    }
    if (!laz::make_laszip_vlr_for_format(point_format, record_length, chunk_size, vlr, error))
        return nullptr;
    const off_t start = ftello(file);
    std::uint8_t placeholder[8];
    // Until the table exists its offset reads as "unknown", which readers
    // treat as a truncated file rather than as a table at offset 0.
    laz::detail::store<std::int64_t>(placeholder, -1);
    if (start < 0 || std::fwrite(placeholder, 1, 8, file) != 8) {
        if (error)
            *error = "Writing LAZ point data failed.";
        return nullptr;
    }
    return std::make_unique<laz::LazRecordWriter>(file, vlr, record_length, static_cast<std::uint64_t>(start),
                                                  worker_count());
}

std::vector<std::uint8_t> make_laszip_vlr(std::uint8_t point_format, std::uint16_t record_length,
                                          std::uint32_t chunk_size) {
    laz::LaszipVlr vlr;
    if (!laz::make_laszip_vlr_for_format(point_format, record_length, chunk_size, vlr, nullptr))
        return {};
    return laz::serialize_laszip_vlr(vlr);
}

} // namespace tarvik::las
