/*
 * Splits a LAS or LAZ cloud into individual trees and writes a copy of it whose records carry the
 * tree number of their point. parse_tree_cli fills and checks the options; run_tree_cli reads
 * coordinates and classes into a TreeWork, lets the chosen method label the points, measures the
 * trees when a CSV or GeoJSON is wanted, and finally reads the input again to copy its records
 * with the labels stored in them. Labels and records are matched by index alone, so the arrays
 * must stay in file order from the first read to the rewrite.
 */
#include "cli/trees_tool.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>
#include <unordered_map>

#include "canopy/chm_engine.h"
#include "canopy/segmentation_bridge.h"
#include "canopy/tree_ams3d.h"
#include "canopy/tree_analysis.h"
#include "canopy/tree_dalponte2016.h"
#include "canopy/tree_li2012.h"
#include "canopy/tree_silva2016.h"
#include "cli/cli_length_units.h"
#include "cli/cli_options.h"
#include "cli/cli_point_cloud.h"
#include "cli/console_output.h"
#include "cli/exit_codes.h"
#include "cli/parallel_xyz_reader.h"
#include "pointcloud/crs_reprojection.h"
#include "pointcloud/las/extra_bytes.h"
#include "pointcloud/las/las_format.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "pointcloud/las_output_rules.h"
#include "pointcloud/point.h"
#include "pointcloud/parallel_block_reader.h"
#include "pointcloud/record_block_scan.h"
#include "runtime/atomic_file.h"
#include "runtime/number_text.h"
#include "runtime/platform.h"
#include "runtime/worker_pool.h"
#include "terrain/dtm_grid.h"
#include "terrain/height_grid.h"
#include "workflow/parameter_lengths.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

// From this point count on, read_tree_input takes the parallel reader with its own context; below
// it, the block scan is tried first.
constexpr std::uint64_t kParallelReadThreshold = 2000000;
// Used by the sequential read; the first progress text appears at point 0.
constexpr std::uint64_t kReadProgressStep = 1000000;

// A failure text and, on an error line of its own, the reader's or writer's
// reason when it gave one (a damaged header names its field there).
std::string with_cause(const char* text, const std::string& cause) {
    return cause.empty() ? std::string(text) : std::string(text) + "\nERROR: " + cause;
}

// What one run holds between its phases.
struct TreeWork {
    std::vector<float> coordinates; // x, y, z per point, x and y shifted by the centre
    // One entry per point. The segmentation methods take the point count from this vector's
    // length, so it must not be shortened before they have run.
    std::vector<std::uint8_t> classes;
    // Subtracted in double before the coordinates are narrowed to float. Near 5400000 neighbouring
    // floats lie 0.5 apart, so 5400000.12 stored directly would become 5400000.0; less a nearby
    // centre it keeps its decimals. Whatever writes world coordinates has to add the centre back.
    double center_x = 0.0;
    double center_y = 0.0;
    double scale_x = 0.0; // the source's, for coordinates written as text
    double scale_y = 0.0;
    // Tree number per point in file order; 0 means the point belongs to no tree.
    std::vector<std::uint32_t> labels;
    // What the method returned, until measure_trees replaces it for the side files.
    std::vector<TarvikTreeAttribute> trees;
};

// A segmentation method of the tool: fills labels (and, where the method
// measures them, trees) or returns false with a message.
using TreeToolRunner = bool (*)(const TreeCliOptions& options, TreeWork& work, std::string& error);

// One row of the method table: the lower-case word given with --method and the function that runs
// it.
struct TreeToolMethod {
    const char* word;
    TreeToolRunner run;
};

// Has the parameter order of the segmentation callbacks and reorders the arguments for
// cli_write_progress.
void print_percent(int percent, const std::string& message) { cli_write_progress("", message, percent); }

// Point records of the working arrays; the other fields keep their defaults.
std::vector<Point> work_points(const TreeWork& work, bool with_classes) {
    // The count comes from classes, which has one entry per point, while coordinates has three.
    const std::size_t n = work.classes.size();
    std::string memory_error;
    // There is no error text to hand back from here, so a refused allocation leaves as the
    // exception the vector itself would throw.
    if (!check_allocation(static_cast<std::uint64_t>(n) * sizeof(Point), "the tree-detection points", &memory_error))
        throw std::bad_alloc();
    std::vector<Point> points(n);
    const int workers = worker_count();
    // A stretch writes just the elements from `from` up to `to`, and point i depends on nothing
    // but the input arrays at i, so the workers need no lock.
    for_each_stretch(n, fixed_stretch_count(n, 65536, workers), workers,
                     [&](std::size_t, std::size_t from, std::size_t to) {
                         for (std::size_t i = from; i < to; ++i) {
                             Point& p = points[i];
                             p.x = work.coordinates[3 * i];
                             p.y = work.coordinates[3 * i + 1];
                             p.z = work.coordinates[3 * i + 2];
                             // The CHM-based methods and AMS3D ask for the classes; measure_trees
                             // does not, and its points keep the default classification.
                             if (with_classes)
                                 p.classification = work.classes[i];
                         }
                     });
    return points;
}

// Turns a method's signed labels into the unsigned ones of the work record. On a wrong length it
// leaves work.labels untouched and returns false with both counts in the message.
bool take_labels(const std::vector<std::int32_t>& labels, std::size_t points, TreeWork& work, std::string& error) {
    // A label list of another length would put trees on the wrong points.
    if (labels.size() != points) {
        error = "The segmentation returned " + std::to_string(labels.size()) + " labels for " +
                std::to_string(points) + " points.";
        return false;
    }
    // Zero and negative labels both become 0, "no tree". A plain cast would turn -1 into
    // 4294967295, which run_tree_cli would then report as the highest tree number.
    work.labels.resize(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i)
        work.labels[i] = labels[i] > 0 ? static_cast<std::uint32_t>(labels[i]) : 0u;
    return true;
}

// The canopy height model the CHM-based methods segment: the highest point of
// each cell with a 0.5 m subcircle.
HeightGrid tree_tool_chm(const std::vector<Point>& points, float resolution, float subcircle, const TreeWork& work) {
    ChmParams params;
    // The work frame is the input's coordinates less the centre: world zero
    // lies at minus the centre.
    params.anchor_x = -work.center_x;
    // With a centre of 500500 the anchor is -500500, so the cell edges fall where they would in
    // the file's own coordinates and do not move with the centre.
    params.anchor_y = -work.center_y;
    params.method = 1;
    params.method_id = "p2r-subcircle";
    // Written so that a resolution that is not a number falls back to the floor.
    params.resolution = resolution > 0.05f ? resolution : 0.05f;
    // The radius is passed on as given; run_tree_cli has already put it and the resolution through
    // the length conversion.
    params.subcircle_radius = subcircle;
    return run_chm(points, true, params, print_percent);
}

bool chm_is_empty(const HeightGrid& chm) { return chm.cols <= 0 || chm.rows <= 0 || chm.values.empty(); }

// The CHM-based methods segment the work points on their own P2R CHM;
// segment(points, chm) runs the method. The points and the CHM are dropped
// before the labels are taken.
template <class Segment>
bool run_chm_based_method(const TreeCliOptions& options, TreeWork& work, const char* method_name, Segment&& segment,
                          std::string& error) {
    // Declared outside the block so that it outlives the points and the CHM, whose memory is
    // released at the closing brace.
    TreeDetectionOutput out;
    {
        const std::vector<Point> points = work_points(work, true);
        const HeightGrid chm = tree_tool_chm(points, options.chm_resolution, options.chm_subcircle, work);
        // With no cells there is nothing to segment, so the run ends with a message naming the
        // method and `segment` is not called.
        if (chm_is_empty(chm)) {
            error = std::string(method_name) + " internal P2R CHM is empty";
            return false;
        }
        out = segment(points, chm);
    }
    // The trees are moved before the labels are checked. If take_labels then refuses, the work
    // record holds trees without matching labels, so a caller must stop on false, as run_tree_cli
    // does.
    work.trees = std::move(out.trees);
    return take_labels(out.labels, work.classes.size(), work, error);
}

// Supplies the Silva call for run_chm_based_method, which does the rest: building the points and
// the CHM, and taking over the result.
bool run_silva2016_method(const TreeCliOptions& options, TreeWork& work, std::string& error) {
    return run_chm_based_method(
        options, work, "Silva2016",
        [&](const std::vector<Point>& points, const HeightGrid& chm) {
            // The terrain grid handed over is empty: z is used as it was read, which is why the
            // usage text asks for a normalized cloud.
            return segment_trees_silva2016(points, chm, DTMGrid{}, true, options.silva2016, print_percent);
        },
        error);
}

// Differs from the Silva runner in the segmentation call, its option record and the name used in
// messages.
bool run_dalponte2016_method(const TreeCliOptions& options, TreeWork& work, std::string& error) {
    return run_chm_based_method(
        options, work, "Dalponte2016",
        [&](const std::vector<Point>& points, const HeightGrid& chm) {
            return segment_trees_dalponte2016(points, chm, DTMGrid{}, true, options.dalponte2016, print_percent);
        },
        error);
}

// Works on the points themselves, so no CHM is built and there is no empty-CHM failure.
bool run_ams3d_method(const TreeCliOptions& options, TreeWork& work, std::string& error) {
    TreeDetectionOutput out;
    {
        // The inner block ends the life of the points before take_labels allocates the label
        // vector, which lowers the peak memory use.
        const std::vector<Point> points = work_points(work, true);
        out = segment_trees_ams3d(points, DTMGrid{}, true, options.ams3d, print_percent);
    }
    work.trees = std::move(out.trees);
    return take_labels(out.labels, work.classes.size(), work, error);
}

// Has its own point type and already yields unsigned labels, so it goes through neither
// work_points nor take_labels and repeats their memory and length checks itself.
bool run_li2012_method(const TreeCliOptions& options, TreeWork& work, std::string& error) {
    const std::size_t n = work.classes.size();
    std::string memory_error;
    if (!check_allocation(static_cast<std::uint64_t>(n) * sizeof(LiPoint), "the Li 2012 input points",
                          &memory_error))
        throw std::bad_alloc();
    std::vector<LiPoint> points(n);
    for (std::size_t i = 0; i < n; ++i)
        points[i] = LiPoint{work.coordinates[3 * i], work.coordinates[3 * i + 1], work.coordinates[3 * i + 2]};
    // This method reports steps done out of a total, where the others report a percentage, so the
    // share is worked out here.
    const LiProgress progress = [](std::int32_t done, std::int32_t total, const std::string& message) {
        cli_write_progress("", message, cli_percent_of(done, total));
    };
    // The classes are passed beside the points because the LiPoint built above is given nothing
    // but x, y and z.
    work.labels = segment_trees_li2012(tree_seg_params_from(options.li2012), points, &work.classes, progress);
    // The method yields labels alone; clearing keeps the work record from holding trees that do
    // not belong to them.
    work.trees.clear();
    // A list of another length would put trees on the wrong points, since labels are matched by
    // index.
    if (work.labels.size() != n) {
        error = "The segmentation returned " + std::to_string(work.labels.size()) + " labels for " +
                std::to_string(n) + " points.";
        return false;
    }
    return true;
}

// The trees measured from their labelled points, for the side files. Small
// crowns still get a row; a segment too small to measure has no position or
// height, so it gets none (a row of zeros would put a tree at the centre of
// the cloud). `segments` receives the number of labelled segments, so that
// the log can name the ones left out.
std::vector<TarvikTreeAttribute> measure_trees(const TreeWork& work, std::size_t& segments) {
    // Measures from the labels, whatever method made them, so the side files hold the same kind of
    // values for each method. The classes are left at their default.
    const std::vector<Point> points = work_points(work, false);
    TreeAnalysisParams params;
    // Also the limit of the filter below, so both steps agree on what is too small.
    params.min_points = 3;
    std::vector<TarvikTreeAttribute> trees = analyze_segmented_trees(points, work.labels, DTMGrid{}, true, params);
    // Points per label. With labels 1, 1, 1, 2, 2, 0 it holds 1 with three points and 2 with two,
    // so segments is 2 and tree 2 is dropped afterwards.
    std::unordered_map<std::uint32_t, std::size_t> sizes;
    for (const std::uint32_t label : work.labels)
        if (label != 0)
            ++sizes[label];
    segments = sizes.size();
    // Drops trees with fewer points than min_points, and trees whose number labels no point at
    // all.
    std::erase_if(trees, [&](const TarvikTreeAttribute& tree) {
        const auto found = sizes.find(tree.tree_id);
        return found == sizes.end() || found->second < static_cast<std::size_t>(params.min_points);
    });
    return trees;
}

// A new method needs a row here, and its word in the usage text and in the two error messages that
// list the methods.
const TreeToolMethod kTreeToolMethods[] = {
    {"li2012", run_li2012_method},
    {"silva2016", run_silva2016_method},
    {"dalponte2016", run_dalponte2016_method},
    {"ams3d", run_ams3d_method},
};

// The comparison is exact, so the word must be in lower case already; parse_tree_cli sees to that.
// The pointer leads into the static table and stays valid; null means an unknown word.
const TreeToolMethod* find_tree_tool_method(std::string_view word) {
    for (const TreeToolMethod& m : kTreeToolMethods)
        if (word == m.word)
            return &m;
    return nullptr;
}

// What the walk fills: the options record and the tool name checked after it.
struct TreeCommandLine {
    // Both pointers lead into the caller's record, so parsed values land there directly and the
    // record must outlive this object.
    explicit TreeCommandLine(TreeCliOptions& o) : options(&o), li(&o.li2012) {}

    TreeCliOptions* options;
    Li2012Params* li;
    // Starts empty, so leaving out --tool fails the check in parse_tree_cli like a wrong name
    // does.
    std::string tool;
};

using L = TreeCommandLine;
using O = TreeCliOptions;

// The announced defaults of some Li 2012 and Dalponte values differ from the
// working ones; the text is kept as users have always seen it. Options that
// several methods share fill each method's record.
constexpr CliOption<L> kTreeOptions[] = {
    cli_usage_lines<L>(
        "Tarvik individual-tree segmentation v0.1.8.11\n"
        "\n"
        "Individual-tree segmentation:\n"
        "  TarvikCLI --tool trees --method li2012|silva2016|dalponte2016|ams3d --input normalized.laz --output "
        "trees.laz [parameters]\n"
        "\n"
        "Methods: li2012 (default), silva2016 (Silva et al. 2016 seed + Voronoi), dalponte2016 (Dalponte & Coomes "
        "2016\n"
        "  region growing on the CHM), ams3d (Ferraz et al. 2016 adaptive mean shift 3D on the points)\n"),
    cli_value<&L::tool>({.names = {"--tool"}}),
    cli_value<&L::options, &O::input>({.names = {"--input", "-i"}}),
    cli_value<&L::options, &O::output>({.names = {"--output", "-o"}}),
    cli_value<&L::options, &O::method>({.names = {"--method"}}),
    cli_value<&L::options, &O::chm_resolution>(
        {.names = {"--chm-resolution"},
         .help = "Silva2016: --chm-resolution 1.0 (P2R + 0.5 m subcircle) --max-cr-factor 0.6 --exclusion 0.3 "
                 "--treetop-window 5\n",
         .range = cli_above(0.0)}),
    cli_value<&L::options, &O::silva2016, &Silva2016Params::silva_max_cr_factor>({.names = {"--max-cr-factor"},
                                                                                  .range = cli_above(0.0)}),
    cli_value<&L::options, &O::silva2016, &Silva2016Params::silva_exclusion>({.names = {"--exclusion"},
                                                                              .range = cli_from_to(0.0, 1.0)}),
    cli_value<&L::options, &O::silva2016, &Silva2016Params::silva_treetop_window>({.names = {"--treetop-window"},
                                                                                   .range = cli_at_least(0)}),
    cli_value<&L::options, &O::dalponte2016, &DalponteParams::dalponte_treetop_window>(
        {.names = {"--treetop-window"}}),
    cli_value<&L::options, &O::dalponte2016, &DalponteParams::dalponte_smoothing_window>(
        {.names = {"--smoothing-window"},
         .help = "Dalponte2016: --chm-resolution 1.0 --treetop-window 5 --smoothing-window 3 --th-seed 0.55 --th-cr "
                 "0.60 --max-crown-radius 20 --hmin 2\n",
         .range = cli_at_least(0)}),
    cli_value<&L::options, &O::dalponte2016, &DalponteParams::dalponte_th_seed>({.names = {"--th-seed"},
                                                                                 .range = cli_from_to(0.0, 1.0)}),
    cli_value<&L::options, &O::dalponte2016, &DalponteParams::dalponte_th_cr>({.names = {"--th-cr"},
                                                                               .range = cli_from_to(0.0, 1.0)}),
    cli_value<&L::options, &O::dalponte2016, &DalponteParams::dalponte_max_crown_radius>(
        {.names = {"--max-crown-radius"}, .range = cli_above(0.0)}),
    cli_value<&L::options, &O::ams3d, &FerrazParams::ferraz_crown_diameter_to_tree_height>(
        {.names = {"--crown-diameter-ratio"},
         .help = "AMS3D: --hmin 2 --crown-diameter-ratio 0.25 --crown-length-ratio 0.5 --max-iterations 30 "
                 "--merge-distance 0.75\n",
         .range = cli_above(0.0)}),
    cli_value<&L::options, &O::ams3d, &FerrazParams::ferraz_crown_length_to_tree_height>(
        {.names = {"--crown-length-ratio"}, .range = cli_above(0.0)}),
    cli_value<&L::options, &O::ams3d, &FerrazParams::ferraz_max_iterations>({.names = {"--max-iterations"},
                                                                             .range = cli_at_least(1)}),
    cli_value<&L::options, &O::ams3d, &FerrazParams::ferraz_mode_merge_distance>({.names = {"--merge-distance"},
                                                                                  .range = cli_at_least(0.0)}),
    cli_usage_lines<L>("\n"
                       "Li2012 parameters:\n"),
    cli_value<&L::li, &Li2012Params::li_dt1>(
        {.names = {"--dt1"}, .help = "  --dt1 <m>              Horizontal threshold below/equal Zu (default 1.5)\n"}),
    cli_value<&L::li, &Li2012Params::li_dt2>(
        {.names = {"--dt2"}, .help = "  --dt2 <m>              Horizontal threshold above Zu (default 2.0)\n"}),
    cli_value<&L::li, &Li2012Params::li_search_radius>(
        {.names = {"--R", "--search-radius"},
         .help = "  --R <m>                Local-maximum search radius, 0 skips the test (default 2)\n"}),
    cli_value<&L::li, &Li2012Params::li_upper_height>(
        {.names = {"--Zu", "--upper-height"},
         .help = "  --Zu <m>               Height separating dt1 and dt2 (default 15)\n"}),
    cli_value<&L::li, &Li2012Params::li_min_height>(
        {.names = {"--hmin"}, .help = "  --hmin <m>             Minimum tree-point height (default 2)\n"}),
    cli_value<&L::options, &O::dalponte2016, &DalponteParams::dalponte_min_tree_height>({.names = {"--hmin"}}),
    cli_value<&L::options, &O::ams3d, &FerrazParams::ferraz_min_tree_height>({.names = {"--hmin"}}),
    cli_value<&L::li, &Li2012Params::li_speed_up>(
        {.names = {"--speed-up"}, .help = "  --speed-up <m>         Maximum expected crown radius (default 10)\n"}),
    cli_value<&L::li, &Li2012Params::li_optimization_voxel>(
        {.names = {"--optimization-voxel", "--fast-voxel"},
         .help = "  --optimization-voxel <m>  Optional optimization voxel, 0 = exact full points (default 0)\n"}),
    cli_value<&L::li, &Li2012Params::li_lower_attach_radius>(
        {.names = {"--lower-attach-radius"},
         .help = "  --lower-attach-radius <m> Radius for attaching lower crown/stem points (default 1.0)\n"}),
    cli_flag<false, &L::li, &Li2012Params::li_include_lower_points>(
        {.names = {"--no-lower-points"}, .help = "  --no-lower-points      Do not attach points below hmin\n"}),
    cli_flag<false, &L::li, &Li2012Params::li_include_class6_stems>(
        {.names = {"--no-class6-stems"},
         .help = "  --no-class6-stems      Do not use class 6 as possible stem points\n"}),
    cli_flag<false, &L::li, &Li2012Params::li_vegetation_only>(
        {.names = {"--all-points"},
         .help = "  --all-points           Do not restrict processing to LAS vegetation classes 3/4/5\n"}),
    cli_value<&L::options, &O::metrics_csv>(
        {.names = {"--metrics-csv"}, .help = "  --metrics-csv <file>   Export tree/crown metrics CSV\n"}),
    cli_value<&L::options, &O::crowns_geojson>(
        {.names = {"--crowns-geojson"},
         .help = "  --crowns-geojson <file> Export convex-hull crown polygons as GeoJSON\n"
                 "                         (CRS: its EPSG code, else its WKT in the crs member, as GDAL reads it)\n"}),
    cli_length_units_option<&L::options, &O::length_units>(
        "  --length-units metres|file  Unit of the lengths given (default metres: converted to the file's units "
        "from its CRS)\n"),
    cli_usage_lines<L>("  --help                 Show this help\n"
                       "\n"
                       "Output: tree IDs are written to LAS point_source_ID. Unassigned points receive 0.\n"),
};

// Built at compile time from the option table in two steps: its size first, then the text. Help
// lines therefore appear in the order of the table entries, and moving an entry moves its help.
constexpr auto kTreeUsageText = cli_usage_text<cli_usage_size(kTreeOptions)>(kTreeOptions);

} // namespace

// Points into the constant array above, which has static storage, so it is valid for the whole
// run.
const char* const kTreesUsage = kTreeUsageText.data();

namespace {

// The Li 2012 entries of the option table carry no range of their own, so their limits are
// enforced here. The search radius and the optimization voxel may be 0, which switches them off;
// the others must be positive. A value that is not a number fails each of these comparisons and is
// refused.
bool li2012_in_range(const Li2012Params& p) {
    return p.li_dt1 > 0.0f && p.li_dt2 > 0.0f && p.li_search_radius >= 0.0f && p.li_upper_height > 0.0f &&
           p.li_min_height > 0.0f && p.li_speed_up > 0.0f && p.li_optimization_voxel >= 0.0f &&
           p.li_lower_attach_radius > 0.0f;
}

// The newer LAS point formats give the class a byte of its own. In the older ones it shares a byte
// with three flags and takes the low five bits: a byte of 34 is class 2 with the flag worth 32
// set, and 34 & 31 gives 2.
std::uint8_t record_class(const las::LasPoint& p) {
    return p.extended_point_type != 0 ? p.extended_classification : static_cast<std::uint8_t>(p.classification & 31u);
}

// Reads every point into the working arrays, record by record.
bool read_points_sequentially(const fs::path& input, std::uint64_t count, TreeWork& work, std::string& error) {
    // Opens the file afresh and starts at the first record, so values left by a failed parallel
    // attempt are overwritten from index 0 on.
    las::LasReader reader;
    if (!reader.open_reader(input)) {
        error = with_cause("Could not open input", reader.get_error());
        return false;
    }
    const las::LasHeader& h = reader.header();
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!reader.read_point()) {
            error = with_cause("Read failure", reader.get_error());
            return false;
        }
        const las::LasPoint& p = reader.point();
        // Scale, offset and centre are applied in double and the result is narrowed last. A stored
        // 123456789 with scale 0.01 and offset 0 is 1234567.89; less a centre of 1234500 it is
        // 67.89, which a float holds to far better than a centimetre.
        work.coordinates[3 * i] = static_cast<float>(p.x * h.scale_x + h.offset_x - work.center_x);
        work.coordinates[3 * i + 1] = static_cast<float>(p.y * h.scale_y + h.offset_y - work.center_y);
        // Only x and y are shifted. Heights are small enough for a float as they are, and the
        // methods need them unshifted for limits such as the minimum tree height.
        work.coordinates[3 * i + 2] = static_cast<float>(p.z * h.scale_z + h.offset_z);
        work.classes[i] = record_class(p);
        // The carriage return lets the next count overwrite this one on a terminal.
        if (i % kReadProgressStep == 0)
            cli_write_stderr("Reading: " + std::to_string(i) + "/" + std::to_string(count) + "\r");
    }
    return true;
}

// Reads every point into the working arrays on the workers, each decoding
// whole blocks of records (LAZ chunks) and storing them at their own
// indices: the values the sequential read stores. False when the file cannot
// be read so (then the sequential read names the cause).
bool read_points_in_blocks(const fs::path& input, std::uint64_t count, int workers, TreeWork& work) {
    las::LasReader reader;
    // The arrays were sized for `count`; a file that now reports another number of points would
    // not match them.
    if (!reader.open_reader(input) || reader.point_count() != count)
        return false;
    const las::LasHeader& h = reader.header();
    const std::uint8_t format = h.point_data_format;
    const std::uint16_t length = h.point_data_record_length;
    // The distance between decoded records in a block comes from the reader's record info, while
    // unpack_point is given the length stated in the header.
    const std::uint64_t stride = reader.records_info().record_length;
    // Filled by the scan but not passed on; on failure the sequential read that follows supplies
    // the error text.
    std::string message;
    return scan_indexed_record_blocks(
        reader, {PointRun{0, count}}, workers,
        [&](int, std::uint64_t first, const std::uint8_t* records, std::uint64_t n) {
            // Local to the call, so workers that run this at the same time do not share a point.
            las::LasPoint p;
            for (std::uint64_t k = 0; k < n; ++k) {
                las::unpack_point(records + k * stride, format, length, p);
                // The index in the whole file. For a block starting at record 50000, k = 7 gives
                // point 50007: coordinates 150021 to 150023 and class 50007. Blocks do not
                // overlap, so neither do the writes.
                const std::uint64_t i = first + k;
                work.coordinates[3 * i] = static_cast<float>(p.x * h.scale_x + h.offset_x - work.center_x);
                work.coordinates[3 * i + 1] = static_cast<float>(p.y * h.scale_y + h.offset_y - work.center_y);
                work.coordinates[3 * i + 2] = static_cast<float>(p.z * h.scale_z + h.offset_z);
                work.classes[i] = record_class(p);
            }
        },
        message);
}

// Takes the point count, bounds and scale from the header, allocates the arrays at full size and
// then picks a reader. The two parallel ways may fail without a message; the sequential read is
// the fallback and the one that reports the cause.
bool read_tree_input(const fs::path& input, TreeWork& work, std::string& error) {
    std::uint64_t count = 0;
    {
        // This reader serves for the header alone; the block closes it before the point readers
        // open the file again.
        las::LasReader reader;
        if (!reader.open_reader(input)) {
            error = with_cause("Could not open input", reader.get_error());
            return false;
        }
        const las::LasHeader& h = reader.header();
        count = h.point_count();
        // An empty cloud has no trees to find, and an empty copy would only hide that.
        if (count == 0) {
            error = "The input holds no points.";
            return false;
        }
        // Whole metres keep the shifted coordinates exact to the file's scale.
        work.center_x = std::round((h.min_x + h.max_x) * 0.5);
        // The bounds come from the header and need not be exact: the centre merely shifts the work
        // frame and is added back on output. Bounds of 500000 and 500999 have the middle 500499.5,
        // which rounds to 500500.
        work.center_y = std::round((h.min_y + h.max_y) * 0.5);
        // Kept for write_crowns_geojson, which writes its vertices at the source's scale.
        work.scale_x = h.scale_x;
        work.scale_y = h.scale_y;
    }
    std::string memory_error;
    // Testing against max_size first keeps the later count * 3 from overflowing. A point takes 13
    // bytes: three floats of 4 and one class byte, so ten million points need 130 MB.
    if (count > work.coordinates.max_size() / 3 ||
        !check_allocation(count * 13, "the tree tool's coordinates and classes", &memory_error)) {
        error = "Not enough memory";
        return false;
    }
    try {
        // Full size from the start, because the readers store by index and do not append.
        work.coordinates.assign(static_cast<std::size_t>(count) * 3, 0.0f);
        work.classes.assign(static_cast<std::size_t>(count), 0);
    } catch (const std::bad_alloc&) {
        error = "Not enough memory";
        return false;
    }
    const int workers = worker_count();
    if (count >= kParallelReadThreshold && workers > 1) {
        LasXyzClassReadContext context;
        // The arrays are moved into the context and back, which costs no copy. They must come back
        // after a failure too, since the sequential read then writes into them.
        context.coordinates = std::move(work.coordinates);
        context.classes = std::move(work.classes);
        context.center_x = work.center_x;
        context.center_y = work.center_y;
        // The reader returns true on failure, the opposite of the other readers here.
        const bool failed = read_las_xyz_class_parallel(input, count, workers, context);
        work.coordinates = std::move(context.coordinates);
        work.classes = std::move(context.classes);
        if (!failed)
            return true;
    } else if (workers > 1 && read_points_in_blocks(input, count, workers, work)) {
        return true;
    }
    // Reached with a single worker, or after whichever parallel way was tried has failed.
    return read_points_sequentially(input, count, work, error);
}

// "%.15g" without the process locale.
void append_number(std::string& out, double value) {
    // Room to spare: 15 digits with sign, point and exponent stay far below 64 characters, so the
    // conversion cannot run out of space.
    char buffer[64];
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
    // to_chars writes no terminating zero; r.ptr marks where the text ends.
    out.append(buffer, r.ptr);
}

// The whole "tree_id" attribute: where it sits in the extra bytes and the
// header that describes it.
struct TreeIdAttribute {
    // 0 stands for "no attribute". A real offset cannot be 0, because the extra bytes lie behind
    // the standard fields of the record.
    std::uint32_t offset = 0; // from the start of the record
    bool appended = false;    // the records grow by four bytes
};

// Makes room for the full 32-bit tree number by changing `header` and reports where the number
// goes in a record. An attribute of that name and type already present is reused; otherwise four
// bytes are added at the end and the extra-bytes description is rebuilt. On false neither `header`
// nor `attribute` has been changed.
bool add_tree_id_attribute(las::LasHeader& header, TreeIdAttribute& attribute, std::string& error) {
    const std::uint32_t base = las::point_format_size(header.point_data_format);
    std::vector<las::ExtraBytesField> fields = las::parse_extra_bytes_fields(header);
    for (const las::ExtraBytesField& f : fields) {
        // Type 6 is an unsigned 32-bit integer, which is what store_u32 writes. A field of this
        // name with another type does not match and is kept beside the new one. On a match the
        // record length stays as it is and the old values are overwritten.
        if (f.name == "tree_id" && f.data_type == 6) {
            attribute.offset = base + f.byte_offset;
            return true;
        }
    }
    const std::uint32_t extra = header.extra_bytes_per_point();
    std::uint32_t described = 0;
    for (const las::ExtraBytesField& f : fields)
        described += f.total_size();
    // Refuses a description that claims more bytes than the records have, and a record too long
    // for the header's 16-bit length: 65531 + 4 still fits, 65532 + 4 does not.
    if (described > extra || header.point_data_record_length + 4u > 65535u) {
        error = "Could not add the tree_id attribute to the output records.";
        return false;
    }
    // Bytes no entry describes keep their place in front of the new attribute.
    while (described < extra) {
        las::ExtraBytesField filler;
        filler.data_type = 0;
        // For data type 0 the options byte holds the number of undocumented bytes, so one entry
        // covers at most 255. With 300 undescribed bytes the loop adds two entries, of 255 and 45.
        filler.options = static_cast<std::uint8_t>(std::min<std::uint32_t>(extra - described, 255));
        filler.byte_offset = described;
        described += filler.options;
        fields.push_back(filler);
    }
    las::ExtraBytesField tree_id;
    tree_id.data_type = 6; // unsigned 32-bit
    tree_id.name = "tree_id";
    tree_id.description = "tree identifier";
    // Behind all extra bytes already there, so the existing ones keep their offsets and the source
    // record can be copied unchanged.
    tree_id.byte_offset = extra;
    fields.push_back(tree_id);
    // Generic, because it is applied to both the ordinary and the extended variable-length
    // records.
    const auto is_description = [](const auto& record) {
        return record.user_id == las::kSpecUserId && record.record_id == las::kExtraBytesRecordId;
    };
    // The old description has to go from both lists before the new one is added; otherwise the
    // file would carry two that disagree about the record.
    std::erase_if(header.vlrs, is_description);
    std::erase_if(header.evlrs, is_description);
    header.vlrs.push_back(las::make_extra_bytes_vlr(fields));
    header.point_data_record_length = static_cast<std::uint16_t>(header.point_data_record_length + 4);
    // For point format 3, whose standard part is 34 bytes, with no extra bytes before, the number
    // sits at offset 34 and the record grows to 38 bytes.
    attribute.offset = base + extra;
    attribute.appended = true;
    return true;
}

// LAS is little-endian. Writing byte by byte gives that order on any host and works at odd
// addresses, which packed records contain.
void store_u16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v & 0xFFu);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}

// Low byte first: 70000 is 0x00011170 and is stored as 70 11 01 00 in hexadecimal.
void store_u32(std::uint8_t* at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k)
        at[k] = static_cast<std::uint8_t>((v >> (8 * k)) & 0xFFu);
}

// How one axis of a crown vertex is computed and written (see
// write_crowns_geojson): in steps of `unit` from `base` steps when the scale
// gives a decimal count, else as the frame value plus the centre.
struct CrownVertexFrame {
    double center = 0.0;
    double unit = 0.0; // 0: no usable scale
    // A whole number, so differences taken from it are whole numbers as well.
    double base = 0.0; // the centre in steps
    double scale = 0.0;

    // The value the hull is computed on. With a usable unit it is a whole number of steps, which
    // keeps the cross products of the hull free of rounding for crowns of ordinary size; without
    // one it is the plain frame value.
    double local(float frame_value) const {
        if (unit <= 0.0)
            return static_cast<double>(frame_value);
        // With centre 500500, unit 0.01 and a frame value of 12.344, the sum is 50051234.4 steps,
        // rounded to 50051234; less the base of 50050000 that leaves 1234.
        return std::round((center + static_cast<double>(frame_value)) / unit) - base;
    }
    // Undoes local() and must be given its result: 1234 from a base of 50050000 is written as
    // 500512.34. In the two cases without a unit the value is still a frame value, so the centre
    // is added directly.
    void append(std::string& out, double value) const {
        if (unit > 0.0)
            out += format_coordinate((base + value) * unit, scale);
        else if (scale > 0.0)
            out += format_coordinate(center + value, scale);
        else
            append_number(out, center + value);
    }
};

// A negative result from scale_decimals leaves unit at 0, which switches local() and append()
// together to the plain frame values. Two decimals give a unit of 0.01.
CrownVertexFrame crown_vertex_frame(double center, double scale) {
    CrownVertexFrame frame;
    frame.center = center;
    frame.scale = scale;
    const int decimals = scale_decimals(scale);
    if (decimals >= 0) {
        frame.unit = std::pow(10.0, -decimals);
        frame.base = std::round(center / frame.unit);
    }
    return frame;
}

} // namespace

// Fills `options` from the command line and then checks it, returning false with a message at the
// first problem. `options` may be partly filled by then. Checks that need the method name come
// after it has been put in lower case.
bool parse_tree_cli(int argc, CliArgv argv, TreeCliOptions& options, std::string& error) {
    TreeCommandLine line(options);
    if (!cli_read_options(kTreeOptions, argc, argv, line, error))
        return false;
    const std::string& tool = line.tool;
    // "li2012" is accepted as a tool name too, but it does not set the method; that comes from
    // --method or its default.
    if (tool != "trees" && tool != "li2012") {
        error = "Use --tool trees.";
        return false;
    }
    // ASCII letters alone are changed, without the locale. The lower-case word is kept in the
    // options, so the table lookup, the default file name and the log all use it.
    for (char& c : options.method)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (find_tree_tool_method(options.method) == nullptr) {
        error = "--method must be li2012, silva2016, dalponte2016 or ams3d.";
        return false;
    }
    // A window with an odd number of cells has a centre cell. The option table lets
    // --treetop-window 0 through, and this is where it is raised for this method.
    if (options.method == "silva2016") {
        options.silva2016.silva_treetop_window = odd_window_at_least_one(options.silva2016.silva_treetop_window);
        options.silva2016.silva_smoothing_window = odd_window_at_least_one(options.silva2016.silva_smoothing_window);
    }
    if (options.input.empty()) {
        error = "--input is required.";
        return false;
    }
    // A kind of 0 means neither .las nor .laz.
    if (las_extension_kind(options.input) == 0) {
        error = "Input must be a .las or .laz file.";
        return false;
    }
    // Relies on the checked, lower-case method name: the suffix for li2012 is _trees_li2012.
    if (options.output.empty())
        options.output = default_las_output_path(options.input, "_trees_" + options.method);
    if (!cli_check_las_output_extension(options.output, error))
        return false;
    // Checked for every method, not just li2012. --hmin also fills the Li record, so --hmin 0 is
    // refused here with --method ams3d as well.
    if (!li2012_in_range(options.li2012)) {
        error = "Li2012 parameters are outside their valid ranges.";
        return false;
    }
    // The rewrite reads the input while it writes the output.
    if (cli_paths_name_same_file(options.input, options.output)) {
        error = "Output must differ from input.";
        return false;
    }
    return true;
}

// Builds the hull in two sweeps over the sorted points, first the lower chain from left to right,
// then the upper chain back. The result runs counter-clockwise and does not repeat its first
// point. Fewer than three result points mean that the input spans no area.
std::vector<std::pair<double, double>> convex_hull_2d(std::vector<std::pair<double, double>> points) {
    using P = std::pair<double, double>;
    if (points.size() < 3)
        return points;
    // By x, then y. Both sweeps depend on this order, and it puts equal points side by side, as
    // std::unique needs.
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    if (points.size() < 3)
        return points;
    // Positive when p lies to the left of the line from a to b. For a (0,0), b (2,0) and p (2,2)
    // it is 2 * 2 - 0 * 2 = 4, a left turn.
    const auto cross = [](const P& a, const P& b, const P& p) {
        return (b.first - a.first) * (p.second - a.second) - (b.second - a.second) * (p.first - a.first);
    };
    std::vector<P> hull;
    // More than both chains together can hold, so the vector does not reallocate.
    hull.reserve(points.size() * 2);
    for (const P& p : points) {
        // Drops the last point while it makes a right turn or lies on the line to p. The "or
        // equal" keeps points in the middle of an edge out of the hull.
        while (hull.size() >= 2 && cross(hull[hull.size() - 2], hull.back(), p) <= 0.0)
            hull.pop_back();
        hull.push_back(p);
    }
    // The lower chain is fixed from here on: a point may be popped only while at least one point
    // of the upper chain stands behind it.
    const std::size_t lower = hull.size() + 1;
    // The first i used is the second-last point, because the last one already ends the lower
    // chain. Testing before the decrement lets the loop reach index 0 without the unsigned counter
    // wrapping.
    for (std::size_t i = points.size() - 1; i-- > 0;) {
        const P& p = points[i];
        while (hull.size() >= lower && cross(hull[hull.size() - 2], hull.back(), p) <= 0.0)
            hull.pop_back();
        hull.push_back(p);
    }
    // The upper sweep ends on the starting point, which the hull already holds at its front. For
    // points on one line, such as (0,0), (1,1), (2,2), two points remain, and write_crowns_geojson
    // takes that as no area.
    hull.pop_back();
    return hull;
}

// Collects the crown points of each tree, takes their convex hull and writes one polygon per tree
// as a GeoJSON feature. An empty path means that the file was not asked for and counts as success.
bool write_crowns_geojson(const fs::path& path, const std::vector<float>& coordinates,
                          const std::vector<std::uint32_t>& labels, const std::vector<TarvikTreeAttribute>& trees,
                          double center_x, double center_y, const std::string& crs, double scale_x,
                          double scale_y, std::size_t* left_out) {
    // Reset before the first return, so the caller reads 0 even when no file is written.
    if (left_out != nullptr)
        *left_out = 0;
    if (path.empty())
        return true;
    // From tree number to position in `trees`. If a number occurs twice, emplace keeps the first
    // position and the later tree gets no points.
    std::unordered_map<std::uint32_t, std::size_t> tree_index;
    for (std::size_t t = 0; t < trees.size(); ++t)
        tree_index.emplace(trees[t].tree_id, t);
    // A vertex is written at the source's scale; the hull is built on the
    // values those texts read back as, counted in steps of the last written
    // decimal from the centre, so that its turns are decided exactly and the
    // ring a reader gets is the convex ring computed. Without a usable scale
    // the single-precision frame values are used as they are.
    const CrownVertexFrame frame_x = crown_vertex_frame(center_x, scale_x);
    const CrownVertexFrame frame_y = crown_vertex_frame(center_y, scale_y);
    std::vector<std::vector<std::pair<double, double>>> crown_points(trees.size());
    // Bounds the loop by the shorter of the two arrays, so neither is read past its end.
    const std::size_t n = std::min(coordinates.size() / 3, labels.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (labels[i] == 0)
            continue;
        const auto found = tree_index.find(labels[i]);
        // Labels without a measured tree, such as the segments measure_trees dropped, are passed
        // over.
        if (found == tree_index.end())
            continue;
        const float z = coordinates[3 * i + 2];
        // Leaves out points more than 0.0001 below the tree's CBH. With a CBH of 5, a point at 4.9
        // is left out and one at 5 is kept. The negated form also keeps the points when CBH is not
        // a number.
        if (!(static_cast<double>(trees[found->second].CBH) > static_cast<double>(z) + 0.0001))
            crown_points[found->second].emplace_back(frame_x.local(coordinates[3 * i]),
                                                     frame_y.local(coordinates[3 * i + 1]));
    }

    // Nothing is added between the CRS text and "features", so geojson_crs_member has to return
    // either nothing or a member with its own trailing comma.
    std::string out = R"({"type":"FeatureCollection",)" + geojson_crs_member(crs) + R"("features":[)";
    // Hull values are not world coordinates; the two frames turn them back into text, x and y each
    // with its own scale.
    const auto vertex = [&](const std::pair<double, double>& v) {
        out += '[';
        frame_x.append(out, v.first);
        out += ',';
        frame_y.append(out, v.second);
        out += ']';
    };
    // Commas go by the features written, not by t: the first tree may be skipped, and a comma in
    // front of the first feature would be invalid JSON.
    bool first = true;
    for (std::size_t t = 0; t < trees.size(); ++t) {
        const TarvikTreeAttribute& tree = trees[t];
        // Moving hands the point buffer to the hull function, so each tree's points are released
        // as soon as its ring is known.
        const std::vector<std::pair<double, double>> ring = convex_hull_2d(std::move(crown_points[t]));
        // Crown points on one spot or one line span no area: a polygon of
        // them would be invalid, so the tree has none and is counted.
        if (ring.size() < 3) {
            if (left_out != nullptr)
                ++*left_out;
            continue;
        }
        if (!first)
            out += ',';
        first = false;
        out += R"({"type":"Feature","properties":{"tree_id":)";
        out += std::to_string(tree.tree_id);
        // The measures are single precision: their shortest text, not the
        // digits their widening to double makes up (32.02, not 32.0200004577637).
        out += R"(,"height":)";
        out += format_float(tree.HMAX);
        out += R"(,"crown_height":)";
        out += format_float(tree.CL);
        out += R"(,"crown_diameter":)";
        out += format_float(2.0f * tree.CRAD);
        out += R"(},"geometry":{"type":"Polygon","coordinates":[[)";
        for (std::size_t k = 0; k < ring.size(); ++k) {
            if (k > 0)
                out += ',';
            vertex(ring[k]);
        }
        out += ',';
        // A GeoJSON ring must end on its first vertex, which convex_hull_2d leaves out.
        vertex(ring.front());
        out += "]]}}";
    }
    out += "]}";
    // The file is written once the whole text stands in memory. No reason for a failure is
    // collected, so the caller can name just the file.
    return write_file_atomically(path, out, nullptr);
}

// Copies the input record by record and changes nothing in a record but the point source ID and,
// when needed, the tree_id attribute. `assigned` receives the number of non-zero labels; it is
// counted before the records are written, so it has meaning only when the function returns true.
bool write_tree_labels_las(const fs::path& input, const fs::path& output, const std::vector<std::uint32_t>& labels,
                           std::uint64_t& assigned, std::string& error) {
    assigned = 0;
    las::LasReader reader;
    if (!reader.open_reader(input)) {
        error = with_cause("Could not reopen input", reader.get_error());
        return false;
    }
    const std::uint64_t count = reader.point_count();
    // Checked again because the file is opened anew here and may no longer hold the number of
    // points the labels were made for.
    if (labels.size() != count) {
        error = "The input holds " + std::to_string(count) + " points but " + std::to_string(labels.size()) +
                " labels were given.";
        return false;
    }
    las::LasHeader header = reader.header();
    // Taken before add_tree_id_attribute can lengthen the records: this is how many bytes to copy
    // from a source record.
    const std::uint16_t source_length = header.point_data_record_length;
    // The point source ID has 16 bits, so tree numbers above 65535 need the extra attribute. The
    // empty test comes first, because the maximum of an empty range must not be dereferenced.
    const bool wraps = !labels.empty() && *std::max_element(labels.begin(), labels.end()) > 65535u;
    TreeIdAttribute tree_id;
    if (wraps && !add_tree_id_attribute(header, tree_id, error))
        return false;
    las::LasWriter writer;
    // After the attribute was added, so that the writer works with the final record length.
    if (!writer.set_header(header)) {
        error = "Could not copy header";
        return false;
    }
    std::string extension_error;
    const bool compress = las_output_compressed(output, extension_error);
    if (!extension_error.empty()) {
        error = extension_error;
        return false;
    }
    if (!writer.open_writer(output, compress)) {
        error = with_cause("Could not open output", writer.get_error());
        return false;
    }
    // Where the point source ID starts in a record: byte 18 in formats 0 to 5, byte 20 in the
    // extended formats from 6 on.
    const std::size_t source_offset = las::is_extended_point_format(header.point_data_format) ? 20 : 18;
    const std::size_t output_length = header.point_data_record_length;
    // The output record of source record `at` with its label.
    const auto labelled = [&](const std::uint8_t* source, std::uint64_t at, std::uint8_t* record) {
        std::memcpy(record, source, source_length);
        const std::uint32_t label = labels[at];
        // Keeps the low 16 bits: tree 70000 appears here as 4464, and the full number goes into
        // tree_id. Up to 65535 the value is the tree number itself.
        store_u16(record + source_offset, static_cast<std::uint16_t>(label & 0xFFFFu));
        // The offset is non-zero just when some label exceeds 65535. All records then get the full
        // number, including those with small labels or 0.
        if (tree_id.offset != 0)
            store_u32(record + tree_id.offset, label);
    };
    for (const std::uint32_t label : labels)
        if (label != 0)
            ++assigned;
    const int workers = std::max(worker_count(), 1);
    if (workers > 1) {
        // A window of whole blocks (LAZ chunks) is decoded and labelled by
        // the workers, then written in file order: two blocks per worker,
        // within 64 MiB unless one block is larger.
        const std::uint64_t stride = reader.records_info().record_length;
        const std::uint64_t chunk = laz_fixed_chunk_size(reader.header());
        // Without a fixed chunk size the work is cut into blocks of 65536 records.
        const std::uint64_t block = chunk > 0 ? chunk : 65536;
        // Example: chunks of 50000 records of 38 bytes make 1.9 MB a block, so 35 fit in 64 MiB;
        // with 8 workers the clamp gives 16 blocks, or 800000 records at a time. The lower limit
        // of 1 keeps the loop going when one block alone exceeds 64 MiB.
        const std::uint64_t blocks =
            std::clamp<std::uint64_t>((std::uint64_t{64} << 20) / (block * std::max<std::uint64_t>(output_length, 1)),
                                      1, 2 * static_cast<std::uint64_t>(workers));
        // No larger than the file needs, and at least 1, so that the loop below moves forward.
        const std::uint64_t window = std::min<std::uint64_t>(std::max<std::uint64_t>(count, 1), block * blocks);
        std::vector<std::uint8_t> records(static_cast<std::size_t>(window * output_length), 0);
        // The window is a whole number of blocks unless it covers the entire file, so each one
        // starts on a chunk boundary and no chunk is decoded for two windows.
        for (std::uint64_t first = 0; first < count; first += window) {
            const std::uint64_t n = std::min(window, count - first);
            std::string message;
            if (!scan_indexed_record_blocks(
                    reader, {PointRun{first, n}}, workers,
                    [&](int, std::uint64_t at, const std::uint8_t* block_records, std::uint64_t block_count) {
                        // `at` counts from the start of the file and `first` is subtracted to find
                        // the place in the window. Source and target step by different lengths,
                        // because the output records may be four bytes longer.
                        for (std::uint64_t k = 0; k < block_count; ++k)
                            labelled(block_records + k * stride, at + k,
                                     records.data() + (at + k - first) * output_length);
                    },
                    message)) {
                error = with_cause("Read failure in output pass", message);
                return false;
            }
            // Writing happens on this thread after the scan has returned, which keeps the records
            // in file order.
            for (std::uint64_t i = 0; i < n; ++i)
                if (!writer.write_record(records.data() + i * output_length)) {
                    error = with_cause("Write failure", writer.get_error());
                    return false;
                }
        }
    } else {
        // One buffer serves for all records; `labelled` fills it anew each time.
        std::vector<std::uint8_t> record(output_length, 0);
        for (std::uint64_t i = 0; i < count; ++i) {
            if (!reader.read_record()) {
                error = with_cause("Read failure in output pass", reader.get_error());
                return false;
            }
            labelled(reader.record().data(), i, record.data());
            if (!writer.write_record(record.data())) {
                error = with_cause("Write failure", writer.get_error());
                return false;
            }
        }
    }
    // Success is reported only after the file has been closed without error.
    if (!writer.close_writer()) {
        error = with_cause("Write failure", writer.get_error());
        return false;
    }
    return true;
}

// Runs the whole tool and returns 0 or kExitFailed. The side files are written before the labelled
// cloud, so they can exist even when the last step fails.
int run_tree_cli(const TreeCliOptions& given) {
    cli_write_banner("individual-tree segmentation");
    cli_write_stderr("Method: " + given.method + "\nInput: " + given.input.string() +
                     "\nOutput: " + given.output.string() + "\n");
    // A copy, because the lengths are converted in place.
    TreeCliOptions options = given;
    {
        const LengthConversion lengths = cli_las_lengths(options.input, options.length_units);
        // All records are converted, whatever the method, so each one is in the file's units by
        // the time a runner reads it. This has to happen once only: a second pass would scale the
        // values again.
        tree_lengths_to_file(options.li2012, lengths);
        tree_lengths_to_file(options.silva2016, lengths);
        tree_lengths_to_file(options.dalponte2016, lengths);
        tree_lengths_to_file(options.ams3d, lengths);
        lengths.x_in_place(options.chm_resolution);
        lengths.x_in_place(options.chm_subcircle);
    }
    const auto fail = [](const std::string& message) {
        cli_write_error(message);
        return kExitFailed;
    };
    // Looked up again because this function takes any option record, including one that
    // parse_tree_cli has not checked.
    const TreeToolMethod* method = find_tree_tool_method(options.method);
    if (method == nullptr)
        return fail("--method must be li2012, silva2016, dalponte2016 or ams3d.");

    // Targets that cannot be replaced are refused before the segmentation runs,
    // not after the first products were written.
    std::string error;
    // An empty path means that this side file is not wanted.
    for (const fs::path& target : {options.output, options.metrics_csv, options.crowns_geojson})
        if (!target.empty() && !check_output_target(target, &error))
            return fail(error);

    TreeWork work;
    if (!read_tree_input(options.input, work, error))
        return fail(error);
    if (!method->run(options, work, error))
        return fail(error);

    // The labelled cloud does not need the measurements, so they are skipped when neither side
    // file is asked for.
    if (!options.metrics_csv.empty() || !options.crowns_geojson.empty()) {
        std::size_t segments = 0;
        work.trees = measure_trees(work, segments);
        // The minimum keeps the unsigned difference from wrapping should there ever be more trees
        // than segments.
        cli_write_stderr("\nTrees measured: " + std::to_string(work.trees.size()) + " of " + std::to_string(segments) +
                         " segments; " + std::to_string(segments - std::min(segments, work.trees.size())) +
                         " of fewer than 3 points have no table row or crown polygon\n");
        // Also called when just the GeoJSON was requested, so it has to accept an empty path.
        if (!write_tree_metrics_csv(options.metrics_csv, work.trees, work.center_x, work.center_y, 1.0, &error))
            return fail("Could not write tree metrics CSV " + options.metrics_csv.string() +
                        (error.empty() ? "" : ": " + error));
        std::size_t left_out = 0;
        if (!write_crowns_geojson(options.crowns_geojson, work.coordinates, work.labels, work.trees, work.center_x,
                                  work.center_y, cli_source_crs({options.input}), work.scale_x, work.scale_y,
                                  &left_out))
            return fail("Could not write crown GeoJSON " + options.crowns_geojson.string());
        if (!options.crowns_geojson.empty())
            cli_write_stderr("Crown polygons: " + std::to_string(work.trees.size() - left_out) + "; " +
                             std::to_string(left_out) +
                             " trees whose crown points span no area (fewer than 3 not on one line) have none\n");
    }
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    // The rewrite needs nothing but the labels and allocates buffers of its own, so nothing below
    // may use these three arrays.
    std::vector<float>().swap(work.coordinates);
    std::vector<std::uint8_t>().swap(work.classes);
    std::vector<TarvikTreeAttribute>().swap(work.trees);

    // The highest label, which equals the number of trees when they are numbered from 1 without
    // gaps. The empty test guards the dereference.
    const std::uint32_t tree_count =
        work.labels.empty() ? 0u : *std::max_element(work.labels.begin(), work.labels.end());
    // The same limit at which write_tree_labels_las adds the tree_id attribute.
    if (tree_count > 65535u)
        cli_write_stderr("WARNING: more than 65535 trees detected; point_source_ID values will wrap.\n");

    std::uint64_t assigned = 0;
    if (!write_tree_labels_las(options.input, options.output, work.labels, assigned, error))
        return fail(error);
    // There is one label per point, so this is also the point count, and the unassigned points are
    // the rest.
    const std::uint64_t total = work.labels.size();
    cli_write_stderr("\nComplete. Trees=" + std::to_string(tree_count) + " Assigned points=" +
                     std::to_string(assigned) + " Unassigned=" + std::to_string(total - assigned) + "\n");
    return 0;
}

} // namespace tarvik
