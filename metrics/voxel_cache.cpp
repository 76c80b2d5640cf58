/*
 * Stores a map of voxel accumulators in one binary file and loads it back one partition at a time.
 * The file starts with four 32-bit header fields and an index of 64 offset and count pairs,
 * followed by the records grouped by partition. Writing and reading share encode_record and
 * decode_record, which must list the same fields in the same order. Loading merges records into
 * the caller's map, so several files can be accumulated into one result. Failures are reported
 * through a false return, with a message where the function takes an error string.
 */
#include "metrics/voxel_cache.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>
#include <system_error>
#include <vector>

#include "runtime/atomic_file.h"
#include "runtime/platform.h"

namespace tarvik {

namespace {

// Ceilings for counts and lengths declared in a file. The reader tests them before it loops or
// allocates; the writer does not apply them.
constexpr std::uint64_t kMaxRecordCount = 1'000'000'000ull;
constexpr std::uint32_t kMaxVoteEntries = 65536;
constexpr std::uint32_t kMaxSeries = 65536;
constexpr std::uint32_t kMaxSeriesNameBytes = 1048576;
constexpr std::uint64_t kMaxSeriesValues = 1'000'000'000ull;

// Little-endian encoding into a byte buffer, independent of the host order.
class ByteWriter {
public:
    // Holds a reference and appends, so the buffer must outlive the writer and keeps whatever it
    // already contained.
    explicit ByteWriter(std::string& buffer) : buffer_(buffer) {}
    void u32(std::uint32_t v)
    {
        char b[4];
        for (int i = 0; i < 4; ++i)
            b[i] = static_cast<char>((v >> (8 * i)) & 0xffu);
        buffer_.append(b, 4);
    }
    void u64(std::uint64_t v)
    {
        char b[8];
        for (int i = 0; i < 8; ++i)
            b[i] = static_cast<char>((v >> (8 * i)) & 0xffu);
        buffer_.append(b, 8);
    }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    // Stores the exact bit pattern, so a double comes back unchanged, including the 1e300 extremes
    // of an empty accumulator.
    void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
    void bytes(const std::string& s) { buffer_.append(s); }

private:
    std::string& buffer_;
};

// Reads from a stream while keeping count of the bytes the stream still holds,
// so that no declared length can make the reader allocate more than exists.
class ByteReader {
public:
    ByteReader(std::istream& in, std::uint64_t remaining) : in_(in), remaining_(remaining) {}
    bool raw(void* out, std::size_t size)
    {
        // Refuses the read before touching the stream, and remaining_ drops only after a full
        // read. The count therefore stays a valid bound for the length checks in decode_record.
        if (size > remaining_)
            return false;
        if (!in_.read(static_cast<char*>(out), static_cast<std::streamsize>(size)))
            return false;
        remaining_ -= size;
        return true;
    }
    bool u32(std::uint32_t& v)
    {
        unsigned char b[4];
        if (!raw(b, 4))
            return false;
        // Starts at the highest byte and shifts it up, undoing ByteWriter: the bytes 01 02 00 00
        // become 0x0201, which is 513.
        v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | b[i];
        return true;
    }
    bool u64(std::uint64_t& v)
    {
        unsigned char b[8];
        if (!raw(b, 8))
            return false;
        v = 0;
        for (int i = 7; i >= 0; --i)
            v = (v << 8) | b[i];
        return true;
    }
    bool i32(std::int32_t& v)
    {
        std::uint32_t u = 0;
        if (!u32(u))
            return false;
        v = static_cast<std::int32_t>(u);
        return true;
    }
    bool i64(std::int64_t& v)
    {
        std::uint64_t u = 0;
        if (!u64(u))
            return false;
        v = static_cast<std::int64_t>(u);
        return true;
    }
    bool f64(double& v)
    {
        std::uint64_t u = 0;
        if (!u64(u))
            return false;
        v = std::bit_cast<double>(u);
        return true;
    }
    std::uint64_t remaining() const { return remaining_; }

private:
    std::istream& in_;
    std::uint64_t remaining_;
};

// Measures from the current position to the end and puts the position back. A stream that cannot
// report its position yields 0, which makes a ByteReader built on it refuse every non-empty read.
std::uint64_t bytes_left(std::istream& in)
{
    const std::streampos here = in.tellg();
    if (here == std::streampos(-1))
        return 0;
    in.seekg(0, std::ios::end);
    const std::streampos end = in.tellg();
    in.seekg(here);
    if (end == std::streampos(-1) || end < here)
        return 0;
    return static_cast<std::uint64_t>(end - here);
}

// Appends one record without clearing the buffer first. The fixed part is 15 eight-byte values, or
// 120 bytes; the votes and series follow, each list led by its count, and the 80 bytes of the
// shape close the record. A record with no votes and no series therefore takes 120 + 4 + 4 + 80 =
// 208 bytes. A change to this layout must be matched in decode_record.
void encode_record(std::string& buffer, const VoxelKey& key, const VoxelAccumulator& a)
{
    ByteWriter w(buffer);
    w.i64(key.ix);
    w.i64(key.iy);
    w.i64(key.iz);
    w.i64(key.class_key);
    w.u64(a.count);
    w.u64(a.ground_count);
    w.u64(a.vegetation_count);
    w.u64(a.building_count);
    w.f64(a.z_mean);
    w.f64(a.z_m2);
    w.f64(a.z_min);
    w.f64(a.z_max);
    w.f64(a.intensity_sum);
    w.f64(a.size_xy);
    w.f64(a.size_z);
    w.u32(static_cast<std::uint32_t>(a.class_votes.size()));
    for (const auto& [value, votes] : a.class_votes) {
        w.i32(value);
        w.u64(votes);
    }
    // std::map orders names by byte value, the order the file requires.
    w.u32(static_cast<std::uint32_t>(a.variables.attributes.size()));
    for (const auto& [name, series] : a.variables.attributes) {
        w.u32(static_cast<std::uint32_t>(name.size()));
        w.bytes(name);
        w.u64(series.size());
        for (const double v : series)
            w.f64(v);
    }
    const VoxelPcaAccumulator& s = a.shape;
    w.u64(s.n);
    for (const double v : {s.mean_x, s.mean_y, s.mean_z, s.c_xx, s.c_xy, s.c_xz, s.c_yy, s.c_yz, s.c_zz})
        w.f64(v);
}

// Mirrors encode_record field by field. On false, the key and accumulator may be partly filled and
// the stream stands somewhere inside the record, so the caller must drop both.
bool decode_record(ByteReader& r, VoxelKey& key, VoxelAccumulator& a)
{
    if (!r.i64(key.ix) || !r.i64(key.iy) || !r.i64(key.iz) || !r.i64(key.class_key))
        return false;
    a.key = key;
    if (!r.u64(a.count) || !r.u64(a.ground_count) || !r.u64(a.vegetation_count) || !r.u64(a.building_count))
        return false;
    for (double* v : {&a.z_mean, &a.z_m2, &a.z_min, &a.z_max, &a.intensity_sum, &a.size_xy, &a.size_z}) {
        if (!r.f64(*v))
            return false;
    }
    std::uint32_t votes = 0;
    // A vote takes 12 bytes, 4 for the class value and 8 for its count. With 100 bytes left, 8
    // votes can still fit and 9 are refused before the loop starts.
    if (!r.u32(votes) || votes > kMaxVoteEntries || std::uint64_t(votes) * 12 > r.remaining())
        return false;
    a.class_votes.clear();
    for (std::uint32_t i = 0; i < votes; ++i) {
        std::int32_t value = 0;
        std::uint64_t count = 0;
        if (!r.i32(value) || !r.u64(count))
            return false;
        a.class_votes[value] = count;
    }
    std::uint32_t series_count = 0;
    // Here 12 bytes is the smallest possible series: a 4-byte name length and an 8-byte value
    // count, with an empty name and no values.
    if (!r.u32(series_count) || series_count > kMaxSeries || std::uint64_t(series_count) * 12 > r.remaining())
        return false;
    a.variables.attributes.clear();
    for (std::uint32_t i = 0; i < series_count; ++i) {
        std::uint32_t length = 0;
        if (!r.u32(length) || length > kMaxSeriesNameBytes || length > r.remaining())
            return false;
        std::string name(length, '\0');
        if (length > 0 && !r.raw(name.data(), length))
            return false;
        std::uint64_t values = 0;
        // Dividing the remaining bytes avoids the overflow that multiplying a declared 64-bit
        // count by 8 could cause. The test must come before the vector is sized.
        if (!r.u64(values) || values > kMaxSeriesValues || values > r.remaining() / 8)
            return false;
        std::vector<double> series(static_cast<std::size_t>(values));
        for (double& v : series) {
            if (!r.f64(v))
                return false;
        }
        a.variables.attributes[name] = std::move(series);
    }
    VoxelPcaAccumulator& s = a.shape;
    if (!r.u64(s.n))
        return false;
    for (double* v : {&s.mean_x, &s.mean_y, &s.mean_z, &s.c_xx, &s.c_xy, &s.c_xz, &s.c_yy, &s.c_yz, &s.c_zz}) {
        if (!r.f64(*v))
            return false;
    }
    return true;
}

} // namespace

void clear_voxel_cache_index(VoxelCacheIndex& index)
{
    for (VoxelCacheIndexEntry& entry : index)
        entry = VoxelCacheIndexEntry{};
}

std::uint32_t voxel_cache_partition(const VoxelKey& key)
{
    // Keeps the low 6 bits, giving 0 to 63; a hash ending in 0xC5 goes to partition 5. The result
    // is used directly as an index into the partition arrays.
    return static_cast<std::uint32_t>(voxel_key_hash(key) & 63u);
}

void write_voxel_accumulator_record(std::ostream& out, const VoxelKey& key, const VoxelAccumulator& accumulator)
{
    std::string buffer;
    encode_record(buffer, key, accumulator);
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
}

bool read_voxel_accumulator_record(std::istream& in, VoxelKey& key, VoxelAccumulator& accumulator)
{
    // Needs a seekable stream, since the byte limit comes from bytes_left. After success the
    // stream stands just behind the record, so consecutive records can be read with repeated
    // calls.
    ByteReader reader(in, bytes_left(in));
    return decode_record(reader, key, accumulator);
}

bool write_voxel_accumulator_cache(const std::filesystem::path& path, const VoxelAccumulatorMap& map,
                                   std::string& error)
{
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) {
            error = std::filesystem::filesystem_error("create_directories", parent, ec).what();
            return false;
        }
    }
    // Holds pointers into the map instead of copies of the accumulators. They stay valid because
    // the map is not modified during the write.
    std::array<std::vector<const VoxelAccumulatorMap::value_type*>, kVoxelCachePartitions> partitions;
    for (const auto& entry : map)
        partitions[voxel_cache_partition(entry.first)].push_back(&entry);
    for (auto& list : partitions) {
        // The iteration order of an unordered_map is unspecified. Sorting by key makes the record
        // order depend only on the content of the map.
        std::sort(list.begin(), list.end(),
                  [](const auto* a, const auto* b) { return voxel_key_less(a->first, b->first); });
    }

    // Writes go to a temporary path, and commit_output_file is reached only once the stream has
    // closed without error, so a failed write does not reach the target path.
    const std::filesystem::path temporary = temporary_output_path(path);
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) {
        error = "could not create voxel accumulator cache";
        return false;
    }
    std::string buffer;
    ByteWriter header(buffer);
    header.u32(kVoxelCacheMagic);
    header.u32(kVoxelCacheVersion);
    header.u32(kVoxelCachePartitions);
    header.u32(0);
    // Reserves the index with zeros, because offsets are known only after the records are encoded.
    // The records then start at 16 + 64 * 16 = 1040 bytes, which kVoxelCacheHeaderBytes has to
    // match.
    buffer.append(64 * 16, '\0');
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    VoxelCacheIndex index;
    clear_voxel_cache_index(index);
    std::uint64_t offset = kVoxelCacheHeaderBytes;
    for (std::uint32_t k = 0; k < kVoxelCachePartitions; ++k) {
        // An empty partition gets a count of 0 and the same offset as the partition after it, or
        // the end of the file if none follows.
        index[k].offset = offset;
        index[k].count = partitions[k].size();
        for (const auto* entry : partitions[k]) {
            buffer.clear();
            encode_record(buffer, entry->first, entry->second);
            out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            offset += buffer.size();
        }
    }
    buffer.clear();
    ByteWriter index_writer(buffer);
    for (const VoxelCacheIndexEntry& entry : index) {
        index_writer.u64(entry.offset);
        index_writer.u64(entry.count);
    }
    // Goes back over the four header fields to fill in the reserved index.
    out.seekp(16);
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    out.seekp(0, std::ios::end);
    out.close();
    // Tested after close, because buffered bytes may fail to reach the disk only then. Stream
    // errors persist, so this one test also covers the earlier writes and seeks.
    if (!out) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        error = "voxel accumulator cache write failed";
        return false;
    }
    std::string commit_error;
    if (!commit_output_file(temporary, path, &commit_error)) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        error = "could not commit voxel accumulator cache: " + commit_error;
        return false;
    }
    return true;
}

bool check_voxel_accumulator_cache(const std::filesystem::path& path)
{
    if (!check_regular_input(path, nullptr))
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // The limit of 16 covers exactly the four header fields. A true result says nothing about the
    // index or the records, which are checked when a partition is read.
    ByteReader reader(in, 16);
    std::uint32_t magic = 0, version = 0, partitions = 0, reserved = 0;
    return reader.u32(magic) && reader.u32(version) && reader.u32(partitions) && reader.u32(reserved) &&
           magic == kVoxelCacheMagic && version == kVoxelCacheVersion && partitions == kVoxelCachePartitions;
}

bool read_voxel_accumulator_partition(const std::filesystem::path& path, std::uint32_t partition,
                                      VoxelAccumulatorMap& map, std::string& error)
{
    if (partition >= kVoxelCachePartitions) {
        error = "invalid voxel cache partition";
        return false;
    }
    if (!check_regular_input(path, &error))
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "could not open voxel accumulator cache";
        return false;
    }
    // Taken while the stream is at the start, so this is the size of the whole file, which the
    // offset check below relies on.
    const std::uint64_t size = bytes_left(in);
    ByteReader header(in, size);
    std::uint32_t magic = 0, version = 0, partitions = 0, reserved = 0;
    if (!header.u32(magic) || !header.u32(version) || !header.u32(partitions) || !header.u32(reserved) ||
        magic != kVoxelCacheMagic || version != kVoxelCacheVersion || partitions != kVoxelCachePartitions) {
        error = "invalid or incompatible voxel accumulator cache";
        return false;
    }
    VoxelCacheIndex index;
    // Reads the index in full although one entry is used, so a file cut off within the index is
    // rejected whichever partition is requested.
    for (VoxelCacheIndexEntry& entry : index) {
        if (!header.u64(entry.offset) || !header.u64(entry.count)) {
            error = "truncated voxel accumulator cache index";
            return false;
        }
    }
    const VoxelCacheIndexEntry entry = index[partition];
    if (entry.count > kMaxRecordCount) {
        error = "invalid voxel accumulator record count";
        return false;
    }
    // An offset equal to the size is accepted, since empty partitions at the end of the file point
    // there.
    if (entry.offset > size || !in.seekg(static_cast<std::streamoff>(entry.offset))) {
        error = "invalid voxel accumulator partition offset";
        return false;
    }
    // A fresh reader is needed because the seek bypassed the byte count of the header reader.
    ByteReader reader(in, size - entry.offset);
    for (std::uint64_t i = 0; i < entry.count; ++i) {
        VoxelKey key;
        VoxelAccumulator record;
        if (!decode_record(reader, key, record)) {
            error = "truncated voxel accumulator record";
            return false;
        }
        // A voxel already in the map is merged, not replaced, so loading the same partition twice
        // into one map counts its points twice. If a later record fails to decode, the records
        // merged before it remain in the map.
        VoxelAccumulator& target = map[key];
        // Set explicitly because the merge returns early for a record with a count of 0 and would
        // leave a new entry with the default key.
        target.key = key;
        merge_voxel_accumulators(target, record);
    }
    return true;
}

} // namespace tarvik
