/*
 * Segments a tile's points into trees with the method its code selects, and turns the tiles' tree
 * lists into one numbered list and its CSV text. Detection gives unsigned labels where 0 means no
 * tree, or an empty list with the error text set. Registration visits the tiles in the order
 * given, so the earlier tile's copy of a tree found twice is the one that stays. The table text
 * then takes the tree positions back to source coordinates.
 */
#include "catalog/tile_trees.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "canopy/segmentation_bridge.h"
#include "canopy/tree_ams3d.h"
#include "canopy/tree_chm_watershed.h"
#include "canopy/tree_dalponte2016.h"
#include "canopy/tree_falkowski2006.h"
#include "canopy/tree_li2012.h"
#include "canopy/tree_silva2016.h"
#include "runtime/number_text.h"

namespace tarvik {

namespace {

// Zero and negative labels both become 0, so -1, 0, 7 gives 0, 0, 7.
std::vector<std::uint32_t> labels_from(const std::vector<std::int32_t>& labels)
{
    std::vector<std::uint32_t> out(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i)
        out[i] = labels[i] > 0 ? static_cast<std::uint32_t>(labels[i]) : 0u;
    return out;
}

// At most 6 significant digits, without trailing zeros, never locale-bound.
std::string six_digits(double value)
{
    // The longest results, such as -1.23457e-308, take far fewer than 64 characters, so the
    // conversion's error code needs no check.
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    return std::string(buffer, r.ptr);
}

} // namespace

// Codes out of range run as the nearest end: -3 as 0, 42 as 8. The CHM query and the detection
// both go through this, so they agree on the method.
std::int32_t tile_tree_method(std::int32_t method) { return std::clamp(method, 0, 8); }

std::string tile_tree_plugin_missing_text()
{
#ifdef _WIN32
    const char* const library = "its DLL";
#else
    const char* const library = "its plug-in library (.so)";
#endif
    return std::string("Required plugin is not installed: ") + kAms3dV2TreePluginId +
           ". Open Plugins > Manage Plugins and install " + library + ".";
}

// A code absent from the method table answers false.
bool tile_tree_method_needs_chm(std::int32_t method)
{
    const std::int32_t m = tile_tree_method(method);
    const auto& methods = tree_detection_methods();
    return std::any_of(methods.begin(), methods.end(),
                       [m](const TreeMethodInfo& info) { return info.code == m && info.uses_chm; });
}

std::vector<std::uint32_t> detect_tile_tree_labels(std::int32_t method, const std::vector<Point>& points,
                                                   const HeightGrid& chm, const DTMGrid& dtm, bool normalized,
                                                   const TreeDetectionParams& params,
                                                   const TileTreeProgress& progress, std::string& error)
{
    // The default branch takes any text in here as failure, so a leftover message would discard
    // good labels.
    error.clear();
    switch (tile_tree_method(method)) {
    case 0: return labels_from(segment_trees_silva2016(points, chm, dtm, normalized, params.silva2016, progress).labels);
    case 1: {
        const std::vector<LiPoint> triples = li2012_points(points, dtm, normalized);
        std::vector<std::uint8_t> classes(points.size());
        for (std::size_t i = 0; i < points.size(); ++i)
            classes[i] = points[i].classification;
        return segment_trees_li2012(tree_seg_params_from(params.li2012), triples, &classes,
                                    [&](std::int32_t done, std::int32_t total, const std::string& text) {
                                        if (!progress)
                                            return;
                                        // Widened before multiplying: from 21,474,837 steps on,
                                        // the product no longer fits 32 bits. 30,000,000 of
                                        // 60,000,000 reports 50, and a total of 0 reports 0.
                                        const auto share = static_cast<std::int64_t>(done) * 100;
                                        progress(total > 0 ? static_cast<int>(share / total) : 0, text);
                                    });
    }
    case 2:
        return labels_from(
            segment_trees_dalponte2016(points, chm, dtm, normalized, params.dalponte2016, progress).labels);
    case 3:
        return labels_from(segment_trees_watershed(points, chm, dtm, normalized, params.watershed, progress).labels);
    case 4:
        return labels_from(
            segment_trees_region_growing(points, chm, dtm, normalized, params.regiongrow, progress).labels);
    case 5:
        return labels_from(
            segment_trees_falkowski2006(points, chm, dtm, normalized, params.falkowski2006, progress).labels);
    case 6: return labels_from(segment_trees_ams3d(points, dtm, normalized, params.ferraz2016, progress).labels);
    // This method always ends in the error here, as no plug-in runner is passed in; a caller that
    // has one must use it instead of this call.
    case kTileTreePluginMethod: error = tile_tree_plugin_missing_text(); return {};
    default: {
        TreeDetectionOutput out = run_forestseg(forestseg_method_for(tile_tree_method(method)), points, chm, dtm,
                                                normalized, params.forestseg, error, {});
        if (!error.empty())
            return {};
        return labels_from(out.labels);
    }
    }
}

std::vector<TarvikTreeAttribute> register_tile_trees(const std::vector<std::vector<TarvikTreeAttribute>>& tiles,
                                                     double distance)
{
    // Cells of the distance's size: a tree closer than it lies in one of the
    // nine cells around another's.
    const double cell = distance > 0.0 && std::isfinite(distance) ? distance : 1.0;
    // The tile index lets the search pass over trees of the same tile, which never count as
    // duplicates of each other however close they are.
    struct Entry {
        double x, y;
        std::size_t tile;
    };
    // The row passes through 32 unsigned bits so that a negative one cannot flip the column's
    // half: column 1, row -1 gives 0x00000001FFFFFFFF. Cells that share a key only share a list,
    // since the distance test still decides.
    const auto key = [](std::int64_t cx, std::int64_t cy) {
        return (static_cast<std::uint64_t>(cx) << 32) ^ static_cast<std::uint64_t>(static_cast<std::uint32_t>(cy));
    };
    std::unordered_map<std::uint64_t, std::vector<Entry>> grid;
    std::vector<TarvikTreeAttribute> registered;
    for (std::size_t t = 0; t < tiles.size(); ++t)
        for (const TarvikTreeAttribute& tree : tiles[t]) {
            const double x = tile_tree_x(tree), y = tile_tree_y(tree);
            // Converting a non-finite value to an integer cell is undefined, so such trees are
            // left out.
            if (!std::isfinite(x) || !std::isfinite(y))
                continue;
            // Rounds down, not toward zero: with 1 m cells, -0.5 lies in cell -1 and 0.5 in cell
            // 0.
            const auto cx = static_cast<std::int64_t>(std::floor(x / cell));
            const auto cy = static_cast<std::int64_t>(std::floor(y / cell));
            bool again = false;
            for (std::int64_t dx = -1; dx <= 1 && !again; ++dx)
                for (std::int64_t dy = -1; dy <= 1 && !again; ++dy) {
                    const auto it = grid.find(key(cx + dx, cy + dy));
                    if (it == grid.end())
                        continue;
                    // With a distance of 0.5, a tree 0.4 away in another tile is a repeat, while
                    // one exactly 0.5 away is kept. A distance of zero or below drops nothing.
                    again = std::any_of(it->second.begin(), it->second.end(), [&](const Entry& e) {
                        return e.tile != t && std::hypot(e.x - x, e.y - y) < distance;
                    });
                }
            if (again)
                continue;
            // Only kept trees enter the grid, so a dropped one cannot suppress a third tree near
            // it.
            grid[key(cx, cy)].push_back({x, y, t});
            registered.push_back(tree);
            // Numbered after the push, so ids run from 1 without gaps and replace those the tiles
            // gave.
            registered.back().tree_id = static_cast<std::uint32_t>(registered.size());
        }
    return registered;
}

std::string tile_tree_table_text(const std::vector<TarvikTreeAttribute>& trees,
                                 const PointCloudLoadTransform& transform)
{
    // Keeps the divisions below from dividing by zero. With scale 2 and shift -500000, a stored x
    // of 25 is written as 500012.500.
    const double s = std::max(transform.scale, 1e-15);
    std::string text = "tree_id,x,y,height,crown_area,crown_radius\n";
    for (const TarvikTreeAttribute& t : trees) {
        text += std::to_string(t.tree_id) + "," + format_fixed(t.x / s - transform.shift_x, 3) + "," +
                format_fixed(t.y / s - transform.shift_y, 3) + "," + six_digits(t.HMAX) + "," + six_digits(t.CPA) +
                "," + six_digits(t.CRAD) + "\n";
    }
    return text;
}

} // namespace tarvik
