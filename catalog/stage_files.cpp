/*
 * Saves stage results as binary files, loads them back, and builds the names they are found by.
 * The stage writers go through write_stage, which hands a temporary stream to a callback that puts
 * the magic, the counts and the raw elements. Readers check the magic and the count against the
 * bytes left before they allocate, and fill the caller's object last. Vector files carry no
 * element type, so each has to be read by the counterpart of the function that wrote it.
 */
#include "catalog/stage_files.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <string_view>
#include <type_traits>

#include "runtime/atomic_file.h"
#include "runtime/signature_hash.h"
#include "runtime/platform.h"

namespace tarvik {

namespace fs = std::filesystem;

static_assert(std::endian::native == std::endian::little, "stage files are written from little-endian memory");
// The stage files hold the resident record as it lies in memory.
static_assert(sizeof(Point) == 48);
// Points are dumped as raw memory, so two fields that swapped places would keep the size at 48 and
// still let older files load, with values in the wrong fields. Pinning these offsets turns such a
// change into a compile error.
static_assert(offsetof(Point, tree_id) == 12 && offsetof(Point, intensity) == 16 &&
              offsetof(Point, classification) == 18 && offsetof(Point, red) == 19 && offsetof(Point, has_rgb) == 22 &&
              offsetof(Point, return_number) == 23 && offsetof(Point, flags) == 25 &&
              offsetof(Point, scanner_channel) == 27 && offsetof(Point, scan_angle) == 28 &&
              offsetof(Point, gps_time) == 32 && offsetof(Point, point_source_id) == 40 &&
              offsetof(Point, source_index) == 44);

namespace {

// Bytes 42 and 43 lie between point_source_id at 40 and source_index at 44 and belong to no field.
constexpr std::size_t kPointPaddingOffset = 42;
constexpr std::size_t kPointsPerBlock = 65536;

// Writes one value at exactly its own width, so a u32 magic followed by a u64 count takes 12 bytes
// with no padding. The argument's type decides the layout, hence the casts of size() at the
// callers.
template <typename T>
void put(std::ofstream& out, const T& value)
{
    out.write(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
bool get(std::ifstream& in, T& value)
{
    return static_cast<bool>(in.read(reinterpret_cast<char*>(&value), sizeof value));
}

// Creates the folders (throwing when that fails, as the tile's error handling
// expects), then writes through a temporary sibling.
bool write_stage(const fs::path& path, const std::function<void(std::ofstream&)>& body)
{
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    return write_output_atomically(
        path,
        [&](const fs::path& temporary, std::string*) {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            if (!out)
                return false;
            body(out);
            // Buffered bytes may fail only when they are handed to the system, so the flush comes
            // before the stream state is read; a full disk can then give false here instead of
            // passing for a finished file.
            out.flush();
            return static_cast<bool>(out);
        },
        nullptr);
}

template <typename T>
bool write_vector(const fs::path& path, const std::vector<T>& values)
{
    static_assert(std::is_trivially_copyable_v<T>);
    return write_stage(path, [&](std::ofstream& out) {
        put(out, kStageVectorMagic);
        put(out, static_cast<std::uint64_t>(values.size()));
        if (!values.empty())
            out.write(reinterpret_cast<const char*>(values.data()),
                      static_cast<std::streamsize>(values.size() * sizeof(T)));
    });
}

// Bytes left in the stream after the current position; -1 when unknown.
std::int64_t remaining_bytes(std::ifstream& in)
{
    const std::streampos here = in.tellg();
    if (here < 0 || !in.seekg(0, std::ios::end))
        return -1;
    const std::streampos end = in.tellg();
    // The elements are read from this position next, so failing to return to it counts as unknown
    // too.
    if (end < 0 || !in.seekg(here))
        return -1;
    return static_cast<std::int64_t>(end - here);
}

// Reads a count and checks that the file really holds that many elements, so
// that a damaged or foreign file never makes us allocate from its header.
bool read_count(std::ifstream& in, std::size_t element_size, std::uint64_t& count)
{
    if (!get(in, count) || count > kStageMaxCount)
        return false;
    const std::int64_t left = remaining_bytes(in);
    // Dividing the bytes left cannot overflow, as count times size might. A header announcing 1000
    // points of 48 bytes with 47999 bytes left gives 47999 / 48 = 999, so the file is refused. The
    // sign is tested first, because -1 cast to unsigned would pass as a huge size.
    return left >= 0 && count <= static_cast<std::uint64_t>(left) / element_size;
}

template <typename T>
bool read_elements(std::ifstream& in, std::uint64_t count, std::vector<T>& out)
{
    // Filled aside and moved over only after the read succeeded, so a short read leaves the
    // caller's vector untouched. read_count must have bounded the count before, since the
    // allocation here takes it as given.
    std::vector<T> values(static_cast<std::size_t>(count));
    if (count > 0 &&
        !in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(count * sizeof(T))))
        return false;
    out = std::move(values);
    return true;
}

template <typename T>
bool read_vector(const fs::path& path, std::vector<T>& out, std::uint64_t expected)
{
    static_assert(std::is_trivially_copyable_v<T>);
    if (!check_regular_input(path, nullptr))
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::uint32_t magic = 0;
    std::uint64_t count = 0;
    if (!get(in, magic) || magic != kStageVectorMagic || !read_count(in, sizeof(T), count))
        return false;
    // An expected count of 0 switches this test off, so callers that pass 0 have to check the size
    // themselves.
    if (expected != 0 && count != expected)
        return false;
    return read_elements(in, count, out);
}

// DTMGrid and HeightGrid share the stored fields.
template <typename Grid>
bool write_grid(const fs::path& path, const Grid& grid)
{
    // Each field goes out at the width of its type in Grid, and read_grid takes it back into an
    // i32 or a float, so both grid types have to keep those widths. A 10 by 10 grid with a full
    // mask takes 32 bytes of magic and fields, 8 + 400 for the values and 8 + 100 for the mask,
    // 548 in all.
    return write_stage(path, [&](std::ofstream& out) {
        put(out, kStageGridMagic);
        put(out, grid.cols);
        put(out, grid.rows);
        put(out, grid.origin_x);
        put(out, grid.origin_y);
        put(out, grid.cell_size);
        put(out, grid.min_value);
        put(out, grid.max_value);
        put(out, static_cast<std::uint64_t>(grid.values.size()));
        if (!grid.values.empty())
            out.write(reinterpret_cast<const char*>(grid.values.data()),
                      static_cast<std::streamsize>(grid.values.size() * sizeof(float)));
        put(out, static_cast<std::uint64_t>(grid.valid.size()));
        if (!grid.valid.empty())
            out.write(reinterpret_cast<const char*>(grid.valid.data()),
                      static_cast<std::streamsize>(grid.valid.size()));
    });
}

template <typename Grid>
bool read_grid(const fs::path& path, Grid& out)
{
    if (!check_regular_input(path, nullptr))
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::uint32_t magic = 0;
    std::int32_t cols = 0, rows = 0;
    float origin_x = 0, origin_y = 0, cell_size = 0, min_value = 0, max_value = 0;
    if (!get(in, magic) || magic != kStageGridMagic || !get(in, cols) || !get(in, rows) || !get(in, origin_x) ||
        !get(in, origin_y) || !get(in, cell_size) || !get(in, min_value) || !get(in, max_value))
        return false;
    std::uint64_t n = 0, m = 0;
    std::vector<float> values;
    std::vector<std::uint8_t> valid;
    if (!read_count(in, sizeof(float), n) || !read_elements(in, n, values))
        return false;
    if (!read_count(in, 1, m) || !read_elements(in, m, valid))
        return false;
    if (cols <= 0 || rows <= 0 || values.empty())
        return false;
    // The output is first touched here, so every earlier return leaves it as it was. Assigning
    // field by field, rather than replacing the whole grid, keeps members the file does not store,
    // such as the texts of a HeightGrid.
    out.cols = cols;
    out.rows = rows;
    out.origin_x = origin_x;
    out.origin_y = origin_y;
    out.cell_size = cell_size;
    out.min_value = min_value;
    out.max_value = max_value;
    out.values = std::move(values);
    out.valid = std::move(valid);
    return true;
}

} // namespace

bool write_stage_bytes(const fs::path& path, const std::vector<std::uint8_t>& values)
{
    return write_vector(path, values);
}

bool write_stage_floats(const fs::path& path, const std::vector<float>& values) { return write_vector(path, values); }

bool write_stage_floats(const fs::path& path, const std::vector<std::uint32_t>& values)
{
    return write_vector(path, values);
}

bool write_stage_u64(const fs::path& path, const std::vector<std::uint64_t>& values)
{
    return write_vector(path, values);
}

bool write_stage_points(const fs::path& path, const std::vector<Point>& points)
{
    return write_stage(path, [&](std::ofstream& out) {
        put(out, kStageVectorMagic);
        put(out, static_cast<std::uint64_t>(points.size()));
        // Copied block by block so that the padding bytes go out as zeros
        // instead of whatever the memory held.
        std::vector<char> block;
        // Stops at the first failed write, which write_stage then reports. 70000 points go out as
        // one block of 65536 and one of 4464.
        for (std::size_t first = 0; first < points.size() && out; first += kPointsPerBlock) {
            const std::size_t n = std::min(kPointsPerBlock, points.size() - first);
            block.resize(n * sizeof(Point));
            std::memcpy(block.data(), points.data() + first, n * sizeof(Point));
            // Only the copy is changed; with the padding cleared, the same field values give the
            // same bytes in every run.
            for (std::size_t i = 0; i < n; ++i)
                std::memset(block.data() + i * sizeof(Point) + kPointPaddingOffset, 0, 2);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    });
}

bool write_stage_triangles(const fs::path& path, const std::vector<TerrainTriangle>& triangles)
{
    return write_vector(path, triangles);
}

bool write_stage_grid(const fs::path& path, const DTMGrid& grid) { return write_grid(path, grid); }

bool write_stage_grid(const fs::path& path, const HeightGrid& grid) { return write_grid(path, grid); }

bool read_stage_bytes(const fs::path& path, std::vector<std::uint8_t>& out, std::uint64_t expected)
{
    return read_vector(path, out, expected);
}

bool read_stage_floats(const fs::path& path, std::vector<float>& out, std::uint64_t expected)
{
    return read_vector(path, out, expected);
}

bool read_stage_floats(const fs::path& path, std::vector<std::uint32_t>& out, std::uint64_t expected)
{
    return read_vector(path, out, expected);
}

bool read_stage_u64(const fs::path& path, std::vector<std::uint64_t>& out) { return read_vector(path, out, 0); }

bool read_stage_points(const fs::path& path, std::vector<Point>& out, std::uint64_t expected)
{
    return read_vector(path, out, expected);
}

bool read_stage_triangles(const fs::path& path, std::vector<TerrainTriangle>& out)
{
    return read_vector(path, out, 0);
}

bool read_stage_grid(const fs::path& path, DTMGrid& out) { return read_grid(path, out); }

bool read_stage_grid(const fs::path& path, HeightGrid& out) { return read_grid(path, out); }

std::string catalog_stage_key(const std::unordered_map<std::int32_t, std::string>& node_keys,
                              const std::string& tile_signature, std::int32_t node_id)
{
    const auto it = node_keys.find(node_id);
    if (it != node_keys.end())
        return it->second;
    // The separator keeps signature and id apart: without it, signature "a1" with node 2 and
    // signature "a" with node 12 would both hash "a12".
    return signature_hash_hex(tile_signature + "|" + std::to_string(node_id));
}

fs::path catalog_stage_file(const fs::path& tile_cache_folder, const std::string& key, const std::string& stage)
{
    return tile_cache_folder / (stage + "_" + key + ".bin");
}

// Swaps only the leading stage name and keeps the key behind it, so "tree_points_v1_ab.bin"
// becomes "tree_point_labels_v1_ab.bin" in the same folder and both files stay tied to one stage
// key. A name without that beginning comes back unchanged.
fs::path tree_point_labels_file(const fs::path& tree_points_file)
{
    constexpr std::string_view points = kStageTreePoints;
    std::string name = tree_points_file.filename().string();
    if (name.compare(0, points.size(), points) == 0)
        name.replace(0, points.size(), kStageTreePointLabels);
    return tree_points_file.parent_path() / name;
}

fs::path grid_metrics_done_marker(const fs::path& tile_cache_folder, const std::string& key)
{
    return tile_cache_folder / (std::string(kGridMetricsMarkerStage) + "_" + key + ".done");
}

fs::path grid_metrics_tile_csv(const fs::path& folder, std::uint64_t tile_id)
{
    return folder / ("tile_" + std::to_string(tile_id) + ".csv");
}

// Since grid_metrics_stage_cached looks only at whether the two files exist, the marker has to be
// written after the table is complete. Creating the folder can throw, while a failed write returns
// false.
bool write_grid_metrics_done_marker(const fs::path& marker, const std::string& key)
{
    if (marker.has_parent_path())
        fs::create_directories(marker.parent_path());
    return write_file_atomically(marker, key, nullptr);
}

bool grid_metrics_stage_cached(const fs::path& marker, const fs::path& tile_csv)
{
    // With an error code, a missing file or folder gives false instead of an exception. The
    // marker's content is not read; its name carries the key, so a marker of another key does not
    // match.
    std::error_code ec;
    return fs::is_regular_file(marker, ec) && fs::is_regular_file(tile_csv, ec);
}

fs::path voxel_metrics_tile_csv(const fs::path& folder, std::uint64_t tile_id)
{
    return folder / ("tile_" + std::to_string(tile_id) + "_voxel_metrics.csv");
}

} // namespace tarvik
