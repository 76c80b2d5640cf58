/*
 * Builds, stores and reloads a small sample of points that stands for all sources of a catalog.
 * Writing gives each source a share of the target, collects its points by one of three ways of
 * reading, thins the total if it is too large and saves it as fixed-size records. The readers
 * append to the catalog's overview_points, which the final thinning and the file writer then use.
 * Loading checks the file's size against its record count before it reserves memory. Encoder and
 * decoder have to agree on every byte offset.
 */
#include "catalog/overview_cache.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numeric>
#include <span>

#include "catalog/detail/source_frame.h"
#include "lod/point_lod_index.h"
#include "pointcloud/copc_reader.h"
#include "pointcloud/las/detail/byte_io.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_conversion.h"
#include "pointcloud/spatial_index.h"
#include "pointcloud/spatial_las_reader.h"
#include "runtime/atomic_file.h"
#include "runtime/platform.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;
using las::detail::load_le;
using las::detail::store_le;

// Records written or read per stream call.
constexpr std::uint64_t kRecordsPerBlock = 65'536;

// The callback stops the work by returning false; without a callback the work cannot be cancelled.
bool cancelled(const CatalogProgress& progress, double fraction, const std::string& text, std::string& error) {
    if (!progress || progress(fraction, text))
        return false;
    error = "Overview cache cancelled.";
    return true;
}

// Points gather in a local vector, so a failed read adds nothing to the overview. Its failure ends
// the whole build, unlike that of a source without a usable index.
bool read_copc_share(StreamingProjectCatalog& catalog, std::uint32_t g, std::uint64_t share, std::string& error) {
    const CatalogSource& source = catalog.sources[g];
    const LasHeaderInfo& h = source.header;
    CopcReadRequest request;
    request.max_points = share;
    const double area = (h.max_x - h.min_x) * (h.max_y - h.min_y);
    // Spacing at which the share would just cover the extent: 10,000 points over 1,000 by 1,000
    // units give 10. The limits keep tiny or flat extents from asking for a spacing near zero.
    request.resolution = std::max(std::sqrt(std::max(area, 1.0) / static_cast<double>(share)), 0.05);
    detail::set_frame(request, catalog.transform);
    std::vector<Point> points;
    bool has_colour = false;
    if (!read_copc_points(source.path, request, points, has_colour, error))
        return false;
    detail::finish_frame(points, 0, catalog.transform, g);
    catalog.overview_points.insert(catalog.overview_points.end(), points.begin(), points.end());
    return true;
}

// The .tkx of a source when it loads and still describes the file.
bool load_matching_index(const CatalogSource& source, SpatialIndex& index) {
    std::string ignored;
    try {
        return fs::exists(source.index_path) && load_spatial_index(index, source.index_path, ignored) &&
               spatial_index_matches_source(index, source.path);
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

// Few index cells: one bounded rectangle read over the whole extent spreads
// the share better than one point per cell.
bool read_rect_share(StreamingProjectCatalog& catalog, std::uint32_t g, const SpatialIndex& index,
                     std::uint64_t share) {
    const CatalogSource& source = catalog.sources[g];
    SpatialLasReader reader;
    std::string error;
    if (!reader.open(source.path, &index, error))
        return false;
    LaxRectangleReadOptions request;
    request.min_x = source.header.min_x;
    request.min_y = source.header.min_y;
    request.max_x = source.header.max_x;
    request.max_y = source.header.max_y;
    request.attribute_bits = 15;
    request.use_index = true;
    request.clip = true;
    request.point_budget = share;
    detail::set_frame(request, catalog.transform);
    std::vector<Point> points;
    if (!reader.read_rect(request, points, false, error))
        return false;
    detail::finish_frame(points, 0, catalog.transform, g);
    catalog.overview_points.insert(catalog.overview_points.end(), points.begin(), points.end());
    return true;
}

// One point per sampled position. The positions are visited in file order so
// that a compressed chunk is decoded once however many samples it holds; the
// points still join the overview in the sample's order.
void read_sampled_positions(StreamingProjectCatalog& catalog, std::uint32_t g,
                            const std::vector<std::uint64_t>& positions) {
    las::LasReader reader;
    // A source that cannot be opened contributes no points and raises no error.
    if (!reader.open_reader(catalog.sources[g].path))
        return;
    // Holds indices into positions, sorted by file position. For positions 900, 5 and 300 the
    // visit order is 1, 2, 0, while the points are still appended as 900, 5, 300.
    std::vector<std::size_t> visit(positions.size());
    std::iota(visit.begin(), visit.end(), std::size_t{0});
    std::stable_sort(visit.begin(), visit.end(),
                     [&](std::size_t a, std::size_t b) { return positions[a] < positions[b]; });
    std::vector<Point> read(positions.size());
    std::vector<std::uint8_t> ok(positions.size(), 0);
    for (std::size_t k : visit) {
        const std::uint64_t at = positions[k];
        // Neighbouring positions need no seek, since the reader already stands there after the
        // previous read. A failed seek or read loses only that sample.
        if (reader.current_index() != at && !reader.seek_point(at))
            continue;
        if (!reader.read_point())
            continue;
        las_record_to_point(read[k], reader.point(), reader.header(), catalog.transform);
        read[k].source_index = g;
        ok[k] = 1;
    }
    reader.close_reader();
    // Samples that failed hold default points, so the ok flags decide what is appended.
    for (std::size_t k = 0; k < read.size(); ++k)
        if (ok[k])
            catalog.overview_points.push_back(read[k]);
}

} // namespace

// Packs the fields without padding into bytes 0 to 41, which puts gps_time at the odd-looking
// offset 30. The tree_id is not stored. A change here needs the same change in
// decode_overview_record and makes existing caches unreadable.
void encode_overview_record(const Point& p, std::uint8_t* r) {
    store_le<float>(r, p.x);
    store_le<float>(r + 4, p.y);
    store_le<float>(r + 8, p.z);
    store_le<std::uint16_t>(r + 12, p.intensity);
    r[14] = p.classification;
    r[15] = p.red;
    r[16] = p.green;
    r[17] = p.blue;
    r[18] = p.has_rgb ? 1 : 0;
    r[19] = p.return_number;
    r[20] = p.number_of_returns;
    r[21] = p.flags;
    r[22] = p.user_data;
    r[23] = p.scanner_channel;
    store_le<std::uint16_t>(r + 24, p.point_source_id);
    store_le<float>(r + 26, p.scan_angle);
    store_le<double>(r + 30, p.gps_time);
    store_le<std::uint32_t>(r + 38, p.source_index);
}

Point decode_overview_record(const std::uint8_t* r) {
    Point p;
    p.x = load_le<float>(r);
    p.y = load_le<float>(r + 4);
    p.z = load_le<float>(r + 8);
    p.tree_id = 0;
    p.intensity = load_le<std::uint16_t>(r + 12);
    p.classification = r[14];
    p.red = r[15];
    p.green = r[16];
    p.blue = r[17];
    // Only the lowest bit counts; the others are ignored.
    p.has_rgb = r[18] & 1;
    p.return_number = r[19];
    p.number_of_returns = r[20];
    p.flags = r[21];
    p.user_data = r[22];
    p.scanner_channel = r[23];
    p.point_source_id = load_le<std::uint16_t>(r + 24);
    p.scan_angle = load_le<float>(r + 26);
    p.gps_time = load_le<double>(r + 30);
    p.source_index = load_le<std::uint32_t>(r + 38);
    return p;
}

// A share proportional to the source's size, but at least 64 points. With a target of 1,000,000
// and 50,000,000 points in total, a source of 2,000,000 gets 40,000, and one of 1,000 gets 64
// instead of 20. Because of that minimum, the shares can add up to more than the target.
std::uint64_t overview_source_share(std::uint64_t source_points, std::uint64_t target, std::uint64_t total_points) {
    // The maximum with 1 prevents a division by zero for a catalog without points, and doubles
    // avoid overflow of the 64-bit product.
    const double c = static_cast<double>(std::max<std::uint64_t>(total_points, 1));
    const double m = std::floor(static_cast<double>(source_points) * static_cast<double>(target) / c);
    return std::max<std::uint64_t>(static_cast<std::uint64_t>(m), 64);
}

bool write_overview_file(const fs::path& path, const std::vector<Point>& points, std::string& error) {
    bool opened = false;
    // Writes to the path it is handed, not to the final one, and reports success only if the
    // stream is still good. The opened flag lets the caller tell a failed creation from a failed
    // write.
    auto write = [&](const fs::path& temporary, std::string*) {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        opened = true;
        std::uint8_t head[kOverviewCacheHeaderBytes];
        std::memcpy(head, kOverviewCacheMagic, 4);
        store_le<std::uint64_t>(head + 4, points.size());
        out.write(reinterpret_cast<const char*>(head), sizeof head);
        std::vector<std::uint8_t> block;
        // Stops early once the stream has failed. For 150,000 points the blocks hold 65,536,
        // 65,536 and 18,928 records.
        for (std::size_t first = 0; first < points.size() && out; first += kRecordsPerBlock) {
            const std::size_t count = std::min<std::size_t>(kRecordsPerBlock, points.size() - first);
            block.resize(count * kOverviewRecordBytes);
            for (std::size_t k = 0; k < count; ++k)
                encode_overview_record(points[first + k], block.data() + k * kOverviewRecordBytes);
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
        }
        // Closing flushes the buffer, so the stream is tested only afterwards; a full disk may
        // first show up here.
        out.close();
        return static_cast<bool>(out);
    };
    if (write_output_atomically(path, write, nullptr))
        return true;
    error = opened ? "Could not write .tkc overview cache." : "Could not create .tkc overview cache.";
    return false;
}

// Replaces the overview points even when it later fails or is cancelled, as the old ones are
// cleared at the start. With no sources it succeeds and writes no file.
bool write_overview_cache(StreamingProjectCatalog& catalog, const fs::path& path, std::uint64_t target_points,
                          std::string& error, const CatalogProgress& progress) {
    std::vector<Point>& overview = catalog.overview_points;
    overview.clear();
    if (catalog.sources.empty())
        return true;
    const std::uint64_t target = std::max(target_points, kOverviewMinimumTarget);
    const double n = static_cast<double>(catalog.sources.size());
    for (std::size_t i = 0; i < catalog.sources.size(); ++i) {
        const CatalogSource& source = catalog.sources[i];
        const auto g = static_cast<std::uint32_t>(i);
        // Reports the fraction of sources already finished: before the third of four it is 0.5.
        if (cancelled(progress, static_cast<double>(i) / n,
                      "Building adaptive display cache: " + source.path.filename().string(), error))
            return false;
        const std::uint64_t share = overview_source_share(source.header.point_count, target, catalog.total_points);
        if (source.cloud_optimized) {
            if (!read_copc_share(catalog, g, share, error))
                return false;
            continue;
        }
        SpatialIndex index;
        // A source without a matching index is left out of the overview instead of being read in
        // full.
        if (!load_matching_index(source, index))
            continue;
        const std::vector<std::uint64_t> positions = index.sample_runs(share);
        // A share of 30,000 tries the rectangle read below 10,000 positions; from a share of
        // 150,000 on, the bound stays at 50,000. If the rectangle read fails, the sampled
        // positions are used after all.
        if (positions.size() < std::min<std::uint64_t>(share / 3, 50'000) &&
            read_rect_share(catalog, g, index, share))
            continue;
        read_sampled_positions(catalog, g, positions);
    }
    if (overview.size() > target) {
        // The order holds indices into overview, so the vector must stay unchanged until the copy
        // is complete. Only the first target entries of that order survive.
        const std::vector<LodPointIndex> order = PointLodIndex::sortOrder(std::span<const Point>(overview));
        std::vector<Point> thinned;
        thinned.reserve(target);
        for (std::uint64_t k = 0; k < target; ++k)
            thinned.push_back(overview[order[k]]);
        // overview is a reference to the catalog's own vector, so this also replaces the points
        // the catalog shows.
        overview = std::move(thinned);
    }
    if (!write_overview_file(path, overview, error))
        return false;
    // The return value is ignored: the file is already written, so cancelling has no effect any
    // more.
    if (progress)
        progress(1.0, "Adaptive display cache ready");
    return true;
}

bool StreamingProjectCatalog::read_overview_cache(const fs::path& path, std::string& error) {
    if (!check_regular_input(path, &error))
        return false;
    std::ifstream in(path, std::ios::binary);
    char magic[4];
    if (!in || !in.read(magic, 4) || std::memcmp(magic, kOverviewCacheMagic, 4) != 0) {
        error = "Invalid Tarvik .tkc cache.";
        return false;
    }
    std::uint8_t count_bytes[8];
    std::uint64_t count = 0;
    if (in.read(reinterpret_cast<char*>(count_bytes), 8))
        count = load_le<std::uint64_t>(count_bytes);
    // Bounds the memory a damaged count could ask for. Failures up to this point leave the current
    // overview in place; later ones leave it empty.
    if (count > kOverviewCacheMaxRecords) {
        error = "Tarvik .tkc cache is unreasonable in size.";
        return false;
    }
    overview_points.clear();
    // Nothing is sized by the count until the file is known to hold its records.
    std::error_code ec;
    const std::uintmax_t file_bytes = fs::file_size(path, ec);
    // Divides instead of multiplying, so a huge count cannot overflow. The header test comes first
    // to keep the subtraction from wrapping. Room for nine and a half records counts as nine, so a
    // count of 10 is refused.
    if (count > 0 && (ec || file_bytes < kOverviewCacheHeaderBytes ||
                      (file_bytes - kOverviewCacheHeaderBytes) / kOverviewRecordBytes < count)) {
        error = "Truncated Tarvik .tkc cache.";
        return false;
    }
    overview_points.reserve(count);
    std::vector<std::uint8_t> block;
    for (std::uint64_t first = 0; first < count; first += kRecordsPerBlock) {
        const std::uint64_t n = std::min(kRecordsPerBlock, count - first);
        block.resize(n * kOverviewRecordBytes);
        // The file can still shrink or fail after the size check; the records decoded so far are
        // then dropped so that no partial overview remains.
        if (!in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()))) {
            overview_points.clear();
            error = "Truncated Tarvik .tkc cache.";
            return false;
        }
        for (std::uint64_t k = 0; k < n; ++k)
            overview_points.push_back(decode_overview_record(block.data() + k * kOverviewRecordBytes));
    }
    return true;
}

} // namespace tarvik
