/*
 * Builds a catalog plan straight from a set of LAS files, using nothing but their headers. The
 * header rectangles are moved into the local frame first, the overlaps between pairs of them then
 * decide the buffer, and at last the rectangles and that buffer are written into the plan as a
 * single row of tiles. The steps share only the list of files, whose order becomes the order of
 * tile ids and columns.
 */
#include "catalog/own_tiles_plan.h"

#include <algorithm>
#include <cmath>

#include "pointcloud/las_header_cache.h"
#include "pointcloud/load_transform.h"
#include "runtime/number_text.h"

namespace tarvik {

namespace {

double longer_side(const OwnTileFile& f)
{
    return std::max(f.max_x - f.min_x, f.max_y - f.min_y);
}

// The element at index n / 2 of the ascending list (the upper median).
double upper_median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    // The list must not be empty, which own_tiles_buffer checks before both calls. For {1, 3, 5,
    // 9} index 4 / 2 = 2 gives 5, so the result is one of the given values and not a mean of two.
    return values[values.size() / 2];
}

} // namespace

bool read_own_tile_files(const std::vector<std::filesystem::path>& paths, const PointCloudLoadTransform& transform,
                         std::vector<OwnTileFile>& files, std::string& error)
{
    files.clear();
    // Collected apart from `files`, so that a header failing halfway leaves the caller with an
    // empty list and not the first few tiles.
    std::vector<OwnTileFile> read;
    read.reserve(paths.size());
    for (const std::filesystem::path& path : paths) {
        LasHeaderInfo header;
        std::string why;
        if (!read_las_header_cached(path, header, why)) {
            error = "Could not read header for " + path.string() + ": " + why;
            return false;
        }
        const double x0 = (header.min_x + transform.shift_x) * transform.scale;
        const double x1 = (header.max_x + transform.shift_x) * transform.scale;
        const double y0 = (header.min_y + transform.shift_y) * transform.scale;
        const double y1 = (header.max_y + transform.shift_y) * transform.scale;
        // A negative scale swaps the corners, so they are ordered again: with scale -1 the range
        // 10 to 20 becomes -20 to -10.
        read.push_back({path, std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1),
                        header.point_count});
    }
    files = std::move(read);
    return true;
}

std::vector<double> own_tile_overlaps(const std::vector<OwnTileFile>& files)
{
    std::vector<double> measured;
    for (std::size_t i = 0; i < files.size(); ++i)
        for (std::size_t j = i + 1; j < files.size(); ++j) {
            const OwnTileFile& a = files[i];
            const OwnTileFile& b = files[j];
            // Ranges 0 to 110 and 100 to 210 share 110 - 100 = 10; files that lie apart give a
            // negative value.
            const double w = std::min(a.max_x, b.max_x) - std::max(a.min_x, b.min_x);
            const double h = std::min(a.max_y, b.max_y) - std::max(a.min_y, b.min_y);
            if (!(w > 0.0) || !(h > 0.0))
                continue;
            // A long thin strip says which way the pair meets; anything squarer
            // is a corner contact or one file covering the other.
            if (h / 2.0 > w)
                measured.push_back(w);
            else if (w / 2.0 > h)
                measured.push_back(h);
        }
    return measured;
}

OwnTilesBuffer own_tiles_buffer(const std::vector<OwnTileFile>& files, bool manual, double manual_value,
                                double recommended)
{
    if (manual)
        return {std::max(manual_value, 0.0), "manual override"};
    const std::vector<double> overlaps = own_tile_overlaps(files);
    if (overlaps.empty() || files.empty())
        return {recommended,
                "no overlap detected between files -- using the standard recommended analysis-context buffer instead"};
    std::vector<double> sides;
    sides.reserve(files.size());
    for (const OwnTileFile& f : files)
        sides.push_back(longer_side(f));
    // Tiles that only touch still overlap by a rounding of their coordinates;
    // an overlap has to be a visible fraction of a tile to count as a buffer.
    const double threshold = std::max(1.0, 0.002 * upper_median(sides));
    const double overlap = upper_median(overlaps);
    // With sides around 1000 the threshold is 2; with sides around 250 the floor of 1 replaces
    // 0.5. An overlap equal to the threshold is accepted.
    if (overlap >= threshold)
        return {overlap, "reliably detected tile overlap -- median of " + std::to_string(overlaps.size()) +
                             " neighbor-pair measurements"};
    return {recommended, "detected overlap " + format_fixed(overlap, 2) + " m is below the " +
                             format_fixed(threshold, 2) +
                             " m reliability threshold -- using the recommended analysis-context buffer instead"};
}

void plan_from_own_tiles(const std::vector<OwnTileFile>& files, double buffer, CatalogPlan& plan)
{
    plan.tiles.clear();
    plan.rows = 1;
    plan.cols = static_cast<std::int32_t>(files.size());
    plan.buffer = buffer;
    double sideSum = 0.0;
    std::uint64_t total = 0, largest = 0, active = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const OwnTileFile& f = files[i];
        CatalogPlanTile tile;
        // Ids start at 1 while columns start at 0, so the first file is tile 1 in column 0.
        tile.id = static_cast<std::uint32_t>(i + 1);
        tile.row = 0;
        tile.col = static_cast<std::uint32_t>(i);
        tile.min_x = f.min_x;
        tile.min_y = f.min_y;
        tile.max_x = f.max_x;
        tile.max_y = f.max_y;
        tile.points = f.points;
        tile.state = kTilePending;
        tile.state_text = "Waiting";
        tile.occupancy = 0;
        tile.populated = true;
        tile.morton = catalog_tile_morton(tile.col, 0);
        plan.tiles.push_back(std::move(tile));
        sideSum += longer_side(f);
        total += f.points;
        largest = std::max(largest, f.points);
        active += f.points > 0 ? 1 : 0;
    }
    plan.tile_size = files.empty() ? 0.0 : sideSum / static_cast<double>(files.size());
    plan.planned_tile_size = plan.tile_size;
    plan.source_points = total;
    plan.active_tiles = active;
    plan.max_tile_points = largest;
    // Files without points are left out of the mean: 0, 100 and 300 points give 400 / 2 = 200.
    plan.mean_tile_points = active > 0 ? static_cast<double>(total) / static_cast<double>(active) : 0.0;
}

} // namespace tarvik
