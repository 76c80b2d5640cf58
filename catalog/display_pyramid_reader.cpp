/*
 * Turns a rectangle and a point budget into records taken from a quadtree stored on disk. The
 * index has to be loaded first; its checks let later reads size their buffers from the node
 * entries. A query walks node keys from the root, chooses whole levels and perhaps part of the
 * next, fetches the chosen nodes and filters their records. Fetches go through one mutex-guarded
 * cache shared by the process and reach the data file only on a miss. Query threads share the
 * loaded pyramid without a lock because querying never changes it.
 */
#include "catalog/display_pyramid_reader.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <system_error>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "pointcloud/las/detail/byte_io.h"
#include "runtime/platform.h"
#include "runtime/worker_pool.h"

namespace tarvik {

namespace fs = std::filesystem;
using las::detail::load_le;

namespace {

// Records are read from disk straight into PyramidRecord objects, so the struct's layout and size
// are also the file format.
constexpr std::uint64_t kRecordBytes = sizeof(PyramidRecord);
constexpr std::uint64_t kNodeCacheLimit = 805'306'368; // 768 MiB

std::atomic<std::uint64_t> next_pyramid_id{1};

// Owns one descriptor, hence no copying: a second owner would close it twice. Reads name their own
// offset and leave the descriptor's file position alone.
class FileReader {
public:
    explicit FileReader(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~FileReader() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    bool valid() const { return fd_ >= 0; }
    // Size of the open file; -1 when it cannot be read.
    std::int64_t size() const {
        struct stat st {};
        return ::fstat(fd_, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
    }
    // All or nothing for the caller: a short read continues where it stopped, and end of file
    // before the last byte returns false with the buffer partly filled.
    bool read(void* data, std::uint64_t bytes, std::uint64_t offset) const {
        auto* p = static_cast<std::uint8_t*>(data);
        while (bytes > 0) {
            // A single call asks for at most 1 GiB, so a 2.5 GiB request takes at least three
            // calls.
            const ssize_t r = ::pread(fd_, p, static_cast<std::size_t>(std::min<std::uint64_t>(bytes, 1u << 30)),
                                      static_cast<off_t>(offset));
            // An interrupted call transferred nothing, so the same range is asked for again.
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            p += r;
            bytes -= static_cast<std::uint64_t>(r);
            offset += static_cast<std::uint64_t>(r);
        }
        return true;
    }

private:
    int fd_;
};

// Recently read nodes of every pyramid of the process, most recent first.
class NodeCache {
public:
    static NodeCache& instance() {
        static NodeCache cache;
        return cache;
    }

    // The result shares ownership of the vector, so a later eviction cannot free points that a
    // caller is still using.
    PyramidNodePoints find(std::uint64_t pyramid, PyramidNodeKey key) {
        std::lock_guard lock(lock_);
        const auto it = entries_.find({pyramid, key});
        if (it == entries_.end())
            return nullptr;
        // Splicing relinks the list node without copying it, so the iterator stored in the entry
        // stays valid.
        recent_.splice(recent_.begin(), recent_, it->second.position);
        return it->second.points;
    }

    // Keeps what another thread inserted meanwhile; returns the cached vector.
    PyramidNodePoints insert(std::uint64_t pyramid, PyramidNodeKey key, PyramidNodePoints points) {
        std::lock_guard lock(lock_);
        const Key k{pyramid, key};
        if (const auto it = entries_.find(k); it != entries_.end())
            return points;
        recent_.push_front(k);
        bytes_ += points->size() * kRecordBytes;
        entries_.emplace(k, Entry{points, recent_.begin()});
        // Evicts from the old end of the list. The size test keeps the newest node even if it
        // alone exceeds the limit. At 24 bytes a record, a node of 40,000 records counts as
        // 960,000 bytes, so 838 of them fit.
        while (bytes_ > kNodeCacheLimit && entries_.size() > 1) {
            // A copy, not a reference, because pop_back destroys the list element while the key is
            // still needed for the lookup.
            const Key oldest = recent_.back();
            recent_.pop_back();
            const auto it = entries_.find(oldest);
            bytes_ -= it->second.points->size() * kRecordBytes;
            entries_.erase(it);
        }
        return points;
    }

    std::uint64_t bytes() {
        std::lock_guard lock(lock_);
        return bytes_;
    }

    void clear() {
        std::lock_guard lock(lock_);
        entries_.clear();
        recent_.clear();
        bytes_ = 0;
    }

private:
    // Node keys repeat from one pyramid to the next, so the pyramid's id is part of the identity.
    struct Key {
        std::uint64_t pyramid;
        PyramidNodeKey node;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            return std::hash<std::uint64_t>()(k.node ^ (k.pyramid * 0x9E3779B97F4A7C15ull));
        }
    };
    struct Entry {
        PyramidNodePoints points;
        std::list<Key>::iterator position;
    };

    std::mutex lock_;
    // The list and the map hold the same keys, and bytes_ is the sum over the map's entries. All
    // three change together under lock_.
    std::list<Key> recent_;
    std::unordered_map<Key, Entry, KeyHash> entries_;
    std::uint64_t bytes_ = 0;
};

// A node chosen by a query: its position in the pyramid's node table and the fraction of its
// records to take, where 1.0 means all.
struct Visit {
    std::uint32_t level;
    std::uint32_t node;
    double weight;
};

} // namespace

// The id is fixed at construction, not when an index is loaded, so a rebuilt pyramid needs a new
// object to get cache entries of its own.
DisplayPyramid::DisplayPyramid() : id(next_pyramid_id.fetch_add(1)) {}

// Everything is decoded into locals and checked first; a failure at any test leaves the caller's
// pyramid as it was.
bool read_display_pyramid_index(DisplayPyramid& pyramid, const fs::path& index_path, const fs::path& source_path,
                                std::string& error) {
    const FileReader index(index_path);
    if (!index.valid()) {
        error = "Pyramid index not found.";
        return false;
    }
    std::array<std::uint8_t, kPyramidHeaderBytes> head{};
    PyramidIndexHeader h;
    if (!index.read(head.data(), head.size(), 0) || !decode_pyramid_header(head.data(), h) ||
        h.version != kPyramidVersion) {
        error = "Unsupported pyramid index.";
        return false;
    }

    std::error_code ec;
    const std::uint64_t size = fs::file_size(source_path, ec);
    const std::int64_t source_size = ec ? -1 : static_cast<std::int64_t>(size);
    const std::int64_t source_time = file_time_ticks(source_path).value_or(0);
    // Both values must be equal, not merely older than the pyramid, so a source replaced by an
    // earlier copy with another time is refused too.
    if (source_size != static_cast<std::int64_t>(h.source_size) || source_time != h.source_time) {
        error = "The source changed after the pyramid was built.";
        return false;
    }

    const fs::path data_path = display_pyramid_data_path(index_path);
    const std::uint64_t data_size = fs::file_size(data_path, ec);
    // A data file longer than the header promises is accepted; chunks are held to the promised
    // size further down.
    if (ec || data_size < h.data_bytes) {
        error = "Pyramid data file is missing or truncated.";
        return false;
    }

    // The tables must be in the file before anything is sized by their counts.
    const std::uint64_t table_bytes =
        kPyramidNodeEntryBytes * std::uint64_t(h.node_count) + kPyramidChunkEntryBytes * std::uint64_t(h.chunk_count);
    // Taken from the open descriptor, so it describes the same file the tables are read from.
    const std::int64_t index_size = index.size();
    if (index_size < 0 || static_cast<std::uint64_t>(index_size) < kPyramidHeaderBytes + table_bytes) {
        error = "Pyramid index is truncated.";
        return false;
    }
    std::vector<std::uint8_t> tables(table_bytes);
    if (!index.read(tables.data(), tables.size(), kPyramidHeaderBytes)) {
        error = "Pyramid index is truncated.";
        return false;
    }

    // A header can be consistent while the tables are damaged: every node must
    // own a range inside the chunk table whose counts add up to its own, and
    // every chunk must lie inside the data the header promises.
    const auto damaged = [&] {
        error = "Unsupported pyramid index.";
        return false;
    };
    // The side length is halved per level and used as a divisor in queries, so zero, negative and
    // non-finite values are refused.
    if (!std::isfinite(h.s_xy) || !(h.s_xy > 0.0) || h.deepest_level > static_cast<std::uint32_t>(kPyramidMaxLevel))
        return damaged();
    std::vector<PyramidChunkEntry> chunks(h.chunk_count);
    // The chunk table lies behind the node table but is decoded first, because checking a node
    // adds up the counts of its chunks.
    const std::uint8_t* in = tables.data() + kPyramidNodeEntryBytes * std::uint64_t(h.node_count);
    for (PyramidChunkEntry& c : chunks) {
        c.offset = load_le<std::uint64_t>(in);
        c.point_count = load_le<std::uint32_t>(in + 8);
        in += kPyramidChunkEntryBytes;
        // The offset is tested first so that the subtraction cannot wrap. With 1,000 data bytes
        // and offset 760, 10 records of 24 bytes just fit and 11 do not.
        if (c.offset > h.data_bytes || kRecordBytes * c.point_count > h.data_bytes - c.offset)
            return damaged();
    }
    std::vector<PyramidNodeEntry> nodes(h.node_count);
    in = tables.data();
    for (PyramidNodeEntry& n : nodes) {
        n.key = load_le<std::uint64_t>(in);
        n.point_count = load_le<std::uint64_t>(in + 8);
        n.first_chunk = load_le<std::uint32_t>(in + 16);
        n.chunk_count = load_le<std::uint32_t>(in + 20);
        in += kPyramidNodeEntryBytes;
        // The range end is computed in 64 bits; in 32 bits a large first_chunk could wrap round
        // and pass.
        if (pyramid_key_level(n.key) > static_cast<std::uint32_t>(kPyramidMaxLevel) ||
            std::uint64_t(n.first_chunk) + n.chunk_count > chunks.size())
            return damaged();
        std::uint64_t sum = 0;
        for (std::uint32_t c = 0; c < n.chunk_count; ++c)
            sum += chunks[n.first_chunk + c].point_count;
        if (sum != n.point_count)
            return damaged();
    }

    // Nothing below reports an error, so the pyramid is filled in one go.
    pyramid.point_count = h.point_count;
    pyramid.point_data_format = h.point_data_format;
    pyramid.scale_x = h.scale_x;
    pyramid.scale_y = h.scale_y;
    pyramid.scale_z = h.scale_z;
    pyramid.offset_x = h.offset_x;
    pyramid.offset_y = h.offset_y;
    pyramid.offset_z = h.offset_z;
    pyramid.origin_x = h.origin_x;
    pyramid.origin_y = h.origin_y;
    pyramid.s_xy = h.s_xy;
    pyramid.min_z = h.min_z;
    pyramid.max_z = h.max_z;
    pyramid.node_count = h.node_count;
    pyramid.deepest_level = h.deepest_level;
    pyramid.data_path = data_path;
    // Maps keys to positions in the node table. If a key occurred twice, the later position would
    // win.
    pyramid.node_index.clear();
    pyramid.node_index.reserve(2 * std::size_t(h.node_count));
    for (std::uint32_t i = 0; i < h.node_count; ++i)
        pyramid.node_index[nodes[i].key] = i;
    pyramid.nodes = std::move(nodes);
    pyramid.chunks = std::move(chunks);
    return true;
}

// The key names the cache entry while the node entry says what to read, so both must describe the
// same node. No lock is held during file access; two threads that miss the same node may both read
// it.
bool read_display_pyramid_node(const DisplayPyramid& pyramid, PyramidNodeKey key, const PyramidNodeEntry& node,
                               PyramidNodePoints& out, std::string& error) {
    NodeCache& cache = NodeCache::instance();
    if (PyramidNodePoints hit = cache.find(pyramid.id, key)) {
        out = std::move(hit);
        return true;
    }
    const FileReader data(pyramid.data_path);
    if (!data.valid()) {
        error = "Cannot open the display pyramid data file.";
        return false;
    }
    auto points = std::make_shared<std::vector<PyramidRecord>>(node.point_count);
    std::uint64_t at = 0;
    for (std::uint32_t c = 0; c < node.chunk_count; ++c) {
        const std::uint64_t index = std::uint64_t(node.first_chunk) + c;
        // Never past the tables nor past the node's vector, whatever the entry says.
        if (index >= pyramid.chunks.size() || pyramid.chunks[index].point_count > node.point_count - at) {
            error = "Display pyramid read failed.";
            return false;
        }
        const PyramidChunkEntry& chunk = pyramid.chunks[index];
        // Chunks may lie anywhere in the data file; placing each one behind the previous makes the
        // node contiguous in memory.
        if (!data.read(points->data() + at, kRecordBytes * chunk.point_count, chunk.offset)) {
            error = "Display pyramid read failed.";
            return false;
        }
        at += chunk.point_count;
    }
    // Changes nothing when the chunk counts add up to the node's count, as index loading requires;
    // otherwise it drops the unfilled tail.
    points->resize(at);
    out = cache.insert(pyramid.id, key, std::move(points));
    return true;
}

// Works in four steps: find the nodes that meet the rectangle, choose levels by estimated yield,
// read the chosen nodes, then test each record exactly.
bool query_display_pyramid(const DisplayPyramid& pyramid, double x0, double y0, double x1, double y1,
                           std::uint64_t budget, std::vector<PyramidRecord>& out, std::string& error) {
    out.clear();
    // An empty pyramid or inverted rectangle is a successful query without points. Equal bounds
    // pass, since the rectangle is closed.
    if (pyramid.nodes.empty() || x0 > x1 || y0 > y1)
        return true;

    // Nodes whose squares meet the rectangle, with the points each level is
    // expected to give there.
    struct Pending {
        std::uint32_t level;
        std::uint64_t column, row;
    };
    std::vector<Pending> stack{{0, 0, 0}};
    std::vector<Visit> visits;
    std::array<std::uint64_t, kPyramidMaxLevel + 1> expected{};
    std::uint32_t deepest = 0;
    while (!stack.empty()) {
        const Pending p = stack.back();
        stack.pop_back();
        const auto found = pyramid.node_index.find(pyramid_node_key(p.level, p.column, p.row));
        // A missing node ends the descent there, as the tree builder records a node before any of
        // its children.
        if (found == pyramid.node_index.end())
            continue;
        // The side halves at every level: with s_xy 1,024, level 3 has squares of 128, and column
        // 5 starts 640 right of the origin.
        const double t = pyramid.s_xy / static_cast<double>(1ull << p.level);
        const double left = pyramid.origin_x + static_cast<double>(p.column) * t;
        const double bottom = pyramid.origin_y + static_cast<double>(p.row) * t;
        const double right = left + t;
        const double top = bottom + t;
        // Squares that merely touch the rectangle are kept, because a record exactly on the edge
        // belongs to the result.
        if (left > x1 || right < x0 || bottom > y1 || top < y0)
            continue;
        visits.push_back({p.level, found->second, 1.0});
        deepest = std::max(deepest, p.level);
        // Share of the square's area inside the rectangle. If 64 by 32 of a 128 by 128 square is
        // covered, that is 0.125, and a node of 40,000 points is expected to give 5,001.
        const double coverage = std::clamp(
            (std::min(x1, right) - std::max(x0, left)) * (std::min(y1, top) - std::max(y0, bottom)) / (t * t), 0.0,
            1.0);
        const std::uint64_t points = pyramid.nodes[found->second].point_count;
        // A node cannot give more than it holds; without this cap a budget of
        // every point would still fall short on the deepest level.
        expected[p.level] +=
            std::min(static_cast<std::uint64_t>(static_cast<double>(points) * coverage) + 1, points);
        // Stops at the last level that the expected array has room for.
        if (p.level < static_cast<std::uint32_t>(kPyramidMaxLevel)) {
            const std::uint32_t k = p.level + 1;
            stack.push_back({k, 2 * p.column, 2 * p.row});
            stack.push_back({k, 2 * p.column, 2 * p.row + 1});
            stack.push_back({k, 2 * p.column + 1, 2 * p.row});
            stack.push_back({k, 2 * p.column + 1, 2 * p.row + 1});
        }
    }
    if (visits.empty())
        return true;

    // Whole levels while they fit; level 0 always.
    std::uint64_t sum = expected[0];
    std::uint32_t full = 0;
    while (full < deepest && sum + expected[full + 1] <= budget) {
        sum += expected[full + 1];
        ++full;
    }
    std::vector<Visit> selected;
    for (const Visit& v : visits)
        if (v.level <= full)
            selected.push_back(v);
    // Level 0 may already exceed the budget, so sum must be below it before the unsigned
    // subtraction.
    if (full < deepest && sum < budget && expected[full + 1] > 0) {
        // In the example above, 20,000 * 0.995 / 60,000 gives about 0.33. Nodes are read whole
        // however few records are kept, so a level with a weight under 0.15 is left out.
        const double w = static_cast<double>(budget - sum) * 0.995 / static_cast<double>(expected[full + 1]);
        if (w >= 0.15)
            for (const Visit& v : visits)
                if (v.level == full + 1)
                    selected.push_back({v.level, v.node, std::min(w, 1.0)});
    }

    // Read the nodes, on up to four threads when there are enough of them.
    std::vector<PyramidNodePoints> slots(selected.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex error_lock;
    std::string first_error;
    const auto read_slots = [&] {
        // After a failure the other threads finish the node in hand and take no more.
        while (!failed) {
            const std::size_t i = next.fetch_add(1);
            if (i >= selected.size())
                break;
            const PyramidNodeEntry& node = pyramid.nodes[selected[i].node];
            std::string message;
            if (!read_display_pyramid_node(pyramid, node.key, node, slots[i], message)) {
                std::lock_guard lock(error_lock);
                // Only the thread that flips the flag stores its message, so a later failure
                // cannot replace the first.
                if (!failed.exchange(true))
                    first_error = message;
            }
        }
    };
    const int hardware = worker_count();
    if (selected.size() < 6 || hardware < 2) {
        read_slots();
    } else {
        const int threads = std::min(hardware, 4);
        std::vector<std::thread> helpers;
        helpers.reserve(static_cast<std::size_t>(threads - 1));
        // A system_error must not leave this block: destroying helpers that are still joinable
        // would end the process.
        try {
            for (int t = 1; t < threads; ++t)
                helpers.emplace_back(read_slots);
        } catch (const std::system_error&) {
            // Fewer helpers than asked: the ones started and the caller do the work.
        }
        read_slots();
        // The helpers use this function's locals by reference, so all must be joined before the
        // slots are read or the function returns.
        for (std::thread& t : helpers)
            t.join();
    }
    if (failed) {
        error = first_error;
        return false;
    }

    // Gather the points inside the rectangle; a partial level is thinned evenly.
    std::size_t total = 0;
    for (const PyramidNodePoints& s : slots)
        total += s->size();
    out.reserve(total);
    for (std::size_t i = 0; i < selected.size(); ++i) {
        const double weight = selected[i].weight;
        // Restarts for every node and spreads the kept records evenly. With weight 0.4 it runs 0.9
        // skip, 1.3 keep, 0.7 skip, 1.1 keep, 0.5 skip, and so keeps two records in five.
        double accumulator = 0.5;
        for (const PyramidRecord& r : *slots[i]) {
            if (weight < 1.0) {
                accumulator += weight;
                if (accumulator < 1.0)
                    continue;
                accumulator -= 1.0;
            }
            const double x = r.x * pyramid.scale_x + pyramid.offset_x;
            const double y = r.y * pyramid.scale_y + pyramid.offset_y;
            if (x0 <= x && x <= x1 && y0 <= y && y <= y1)
                out.push_back(r);
        }
    }
    // The yields were estimates and level 0 is taken regardless, so the result can exceed the
    // budget. A budget of 0 skips this cut and returns level 0 uncut.
    if (budget > 0 && out.size() > budget) {
        const std::size_t gathered = out.size();
        const double stride = static_cast<double>(gathered) / static_cast<double>(budget);
        // Thins in place: the stride is above 1, so the source index is never behind j and no
        // record is overwritten before its use. Ten records cut to four keep indices 0, 2, 5 and
        // 7.
        for (std::uint64_t j = 0; j < budget; ++j)
            out[j] = out[std::min<std::size_t>(static_cast<std::size_t>(static_cast<double>(j) * stride),
                                               gathered - 1)];
        out.resize(budget);
    }
    return true;
}

// Vectors that were evicted but are still held by callers are not counted.
std::uint64_t display_pyramid_node_cache_bytes() { return NodeCache::instance().bytes(); }

void clear_display_pyramid_node_cache() { NodeCache::instance().clear(); }

} // namespace tarvik
