#pragma once
// The individual-tree segmentation tool: detects trees in one height-normalised
// LAS/LAZ file with one of four published methods and writes a copy of the
// file whose points carry their tree's identifier in point_source_ID, with an
// optional tree metrics table and crown polygons.
//
//   Tarvik --tool trees --method li2012|silva2016|dalponte2016|ams3d --input normalized.laz [--output trees.laz]

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "pointcloud/length_units.h"
#include "canopy/tree_attributes.h"
#include "canopy/tree_detection_params.h"
#include "cli/cli_args.h"

namespace tarvik {

struct TreeCliOptions {
    std::filesystem::path input;
    std::filesystem::path output;         // filled by the parser when not given
    std::filesystem::path metrics_csv;    // empty = no table
    std::filesystem::path crowns_geojson; // empty = no crown polygons
    std::string method = "li2012";        // lower case once parsed
    Li2012Params li2012;
    Silva2016Params silva2016;
    DalponteParams dalponte2016;
    FerrazParams ams3d;
    float chm_resolution = 1.0f; // metres, for the CHM-based methods
    float chm_subcircle = 0.5f;  // metres; not an option
    LengthUnits length_units = LengthUnits::Metres; // the unit of every length above
};

extern const char* const kTreesUsage;

// Fills `options` (holding its defaults) from the argument vector. False with
// the message in `error` ("help" for --help or -h).
bool parse_tree_cli(int argc, CliArgv argv, TreeCliOptions& options, std::string& error);
// The run; 0 on success, 1 on failure ("ERROR: " line on standard error).
int run_tree_cli(const TreeCliOptions& options);

// The crown polygons as a GeoJSON FeatureCollection, one Polygon per tree of
// the list: the convex hull of the tree's points at or above its crown base.
// A tree whose crown points span no area (fewer than three not on one line)
// has no polygon; `left_out` (when given) counts those trees. `coordinates`
// holds x, y, z per point in the frame shifted by (center_x, center_y);
// `labels` one tree id per point (0 = none). An empty path writes nothing and
// succeeds. The folder is not created; the file appears only when written
// completely. The collection names the source's CRS in its `crs` member
// (geojson_crs_member). With the source's scales (above 0) every vertex is
// written at them, and the ring is convex as those texts read.
bool write_crowns_geojson(const std::filesystem::path& path, const std::vector<float>& coordinates,
                          const std::vector<std::uint32_t>& labels, const std::vector<TarvikTreeAttribute>& trees,
                          double center_x, double center_y, const std::string& crs = {}, double scale_x = 0.0,
                          double scale_y = 0.0, std::size_t* left_out = nullptr);

// Andrew's monotone chain: the hull vertices counter-clockwise, the first not
// repeated, collinear vertices dropped. Fewer than three distinct points are
// returned as they are (after sorting and removing duplicates when there were
// at least three).
std::vector<std::pair<double, double>> convex_hull_2d(std::vector<std::pair<double, double>> points);

// The labelled copy: every record of `input` unchanged but for its
// point_source_ID, which takes the low 16 bits of its label. When a label does
// not fit 16 bits, each record also carries the whole label in a 32-bit
// "tree_id" Extra Bytes attribute, so that no tree loses its identity. The
// output appears only when complete. `assigned` counts the records with a
// non-zero label.
bool write_tree_labels_las(const std::filesystem::path& input, const std::filesystem::path& output,
                           const std::vector<std::uint32_t>& labels, std::uint64_t& assigned, std::string& error);

} // namespace tarvik
