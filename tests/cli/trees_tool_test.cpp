// The tree segmentation tool: option parsing, the crown hull and GeoJSON, the
// labelled rewrite, and whole runs on separated cone trees over flat ground
// (heights already normalised) and on the MixedConifer sample.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli/normalize_tool.h"
#include "cli/console_output.h"
#include "cli/tool_entry.h"
#include "cli/trees_tool.h"
#include "cli_test_util.h"
#include "pointcloud/las/extra_bytes.h"
#include "pointcloud/las/las_format.h"
#include "runtime/worker_pool.h"
#include "support/sample_file.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::capture_console;
using test::CommandLine;
using test::run_cli_tool;
using Hull = std::vector<std::pair<double, double>>;

// These are 37 columns, hence the 36 commas expected in each row of the MixedConifer table. A
// column added here changes that count, and the tests that read id, x, y and HMAX by position
// depend on the first four.
const char* const kMetricsHeader =
    "tree_id,x,y,HMAX,HMEAN,HSD,HVAR,HSKEW,HKUR,H5TH,H15TH,H20TH,H25TH,H30TH,H50TH,H70TH,H80TH,H90TH,H95TH,H99TH,"
    "CBH,CL,CRAT,CRAD,CPA,crown_diameter_major,crown_diameter_minor,CV,CSA,CDEN,CRT,CFI,CTI,CSR,condition,"
    "cbh_method,crown_geometry_method";

// Holds this thread's worker count for a scope.
struct WorkerCount {
    // The old value is saved in the initialiser, before the body overwrites it. The destructor
    // puts it back even when an ASSERT leaves the test early.
    explicit WorkerCount(int workers) : saved(thread_worker_override) { thread_worker_override = workers; }
    ~WorkerCount() { thread_worker_override = saved; }
    int saved;
};

bool parse_trees(const CommandLine& line, TreeCliOptions& options, std::string& error) {
    return parse_tree_cli(line.argc(), line.argv(), options, error);
}

// A file that cannot be opened gives an empty string, so the comparison fails with a readable
// message.
std::string first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

TEST(TreeCliParse, DefaultsAndSharedOptions) {
    TreeCliOptions options;
    std::string error;
    ASSERT_TRUE(parse_trees(CommandLine{"--tool", "trees", "--input", "/d/plot7.LAZ"}, options, error)) << error;
    EXPECT_EQ(options.method, "li2012");
    // The default name stays in the input's folder and is built from the stem, "_trees_", the
    // method and the lower-cased extension: plot7.LAZ becomes plot7_trees_li2012.laz.
    EXPECT_EQ(options.output, fs::path("/d/plot7_trees_li2012.laz"));
    EXPECT_FLOAT_EQ(options.li2012.li_dt1, 1.3f);
    EXPECT_FLOAT_EQ(options.li2012.li_dt2, 1.8f);
    EXPECT_FLOAT_EQ(options.li2012.li_search_radius, 2.2f);
    EXPECT_EQ(options.dalponte2016.dalponte_treetop_window, 9);
    EXPECT_EQ(options.dalponte2016.dalponte_smoothing_window, 1);
    EXPECT_FLOAT_EQ(options.chm_resolution, 1.0f);

    TreeCliOptions set;
    // The tool name li2012 does not fix the method: --method AMS3D overrides it and is
    // lower-cased, in the stored word and in the output name. Options of several methods are
    // accepted side by side on one line.
    ASSERT_TRUE(parse_trees(CommandLine{"--input", "p.las", "--tool", "li2012", "--method", "AMS3D", "--hmin", "3",
                                        "--R", "0", "--Zu", "12", "--no-lower-points", "--all-points", "--fast-voxel",
                                        "0.5", "--max-iterations", "12", "--merge-distance", "1.5",
                                        "--crown-diameter-ratio", "0.3", "--metrics-csv", "m.csv"},
                            set, error))
        << error;
    EXPECT_EQ(set.method, "ams3d");
    EXPECT_EQ(set.output, fs::path("p_trees_ams3d.las"));
    // One --hmin reaches the minimum heights of Li2012, Dalponte and AMS3D. The Silva value is not
    // touched by it and stays at 2.
    EXPECT_FLOAT_EQ(set.li2012.li_min_height, 3.0f);
    EXPECT_FLOAT_EQ(set.dalponte2016.dalponte_min_tree_height, 3.0f);
    EXPECT_FLOAT_EQ(set.ams3d.ferraz_min_tree_height, 3.0f);
    EXPECT_FLOAT_EQ(set.silva2016.silva_min_tree_height, 2.0f);
    // Zero is a valid search radius, unlike the zero spacing threshold that the refusal test
    // passes with --dt1.
    EXPECT_FLOAT_EQ(set.li2012.li_search_radius, 0.0f);
    EXPECT_FLOAT_EQ(set.li2012.li_upper_height, 12.0f);
    EXPECT_FALSE(set.li2012.li_include_lower_points);
    // --all-points lifts the restriction to vegetation, while the separate switch for class 6
    // stems keeps its value.
    EXPECT_FALSE(set.li2012.li_vegetation_only);
    EXPECT_TRUE(set.li2012.li_include_class6_stems);
    EXPECT_FLOAT_EQ(set.li2012.li_optimization_voxel, 0.5f);
    EXPECT_EQ(set.ams3d.ferraz_max_iterations, 12);
    EXPECT_FLOAT_EQ(set.ams3d.ferraz_mode_merge_distance, 1.5f);
    EXPECT_FLOAT_EQ(set.ams3d.ferraz_crown_diameter_to_tree_height, 0.3f);
    EXPECT_EQ(set.metrics_csv, fs::path("m.csv"));
}

// The option is stored for both methods whichever one runs. With silva2016 an even window goes up
// to the next odd number in the Silva field, 4 to 5 and 0 to 1, while 7 stays; the Dalponte field
// keeps the number as typed. With dalponte2016 neither field is changed.
TEST(TreeCliParse, TreetopWindowIsMadeOddOnlyForSilva) {
    const struct {
        const char* method;
        const char* window;
        int silva;
        int dalponte;
    } cases[] = {
        {"SILVA2016", "4", 5, 4}, {"silva2016", "0", 1, 0}, {"silva2016", "7", 7, 7},
        {"dalponte2016", "4", 4, 4}, {"dalponte2016", "0", 0, 0},
    };
    for (const auto& c : cases) {
        TreeCliOptions options;
        std::string error;
        ASSERT_TRUE(parse_trees(CommandLine{"--tool", "trees", "--input", "p.las", "--method", c.method,
                                            "--treetop-window", c.window},
                                options, error))
            << error;
        EXPECT_EQ(options.silva2016.silva_treetop_window, c.silva) << c.method << " " << c.window;
        EXPECT_EQ(options.dalponte2016.dalponte_treetop_window, c.dalponte) << c.method << " " << c.window;
    }
}

TEST(TreeCliParse, RefusalsNameTheProblem) {
    // The first row shows that the Li2012 ranges are checked even when ams3d is the chosen method.
    // "./p.las" is recognised as the input p.las, so the paths are not compared as plain text. In
    // the last row help wins over a method that would otherwise be refused.
    const std::pair<CommandLine, std::string> cases[] = {
        {CommandLine{"--tool", "trees", "--input", "p.las", "--dt1", "0", "--method", "ams3d"},
         "Li2012 parameters are outside their valid ranges."},
        {CommandLine{"--tool", "trees", "--input", "p.las", "--lower-attach-radius", "0"},
         "Li2012 parameters are outside their valid ranges."},
        {CommandLine{"--tool", "trees", "--input", "p.las", "--method", "foo"},
         "--method must be li2012, silva2016, dalponte2016 or ams3d."},
        {CommandLine{"--tool", "trees", "--input", "p.las", "--output", "t.xyz"},
         "Output must use the .las extension for uncompressed LAS or .laz for compressed LAZ."},
        {CommandLine{"--tool", "trees", "--input", "plot.txt"}, "Input must be a .las or .laz file."},
        {CommandLine{"--tool", "trees"}, "--input is required."},
        {CommandLine{"--tool", "tree", "--input", "p.las"}, "Use --tool trees."},
        {CommandLine{"--tool", "trees", "--input", "p.las", "--hmin"}, "Missing value after --hmin"},
        {CommandLine{"--tool", "trees", "--input", "p.las", "--th-seed", "x"},
         "Invalid value for --th-seed: \"x\" (expected a number from 0 to 1)"},
        {CommandLine{"--tool", "trees", "--input", "p.las", "--treetop-window", "x"},
         "Invalid value for --treetop-window: \"x\" (expected a whole number >= 0)"},
        {CommandLine{"--tool", "trees", "--input", "p.las", "--chm-resolution", "0"},
         "Invalid value for --chm-resolution: \"0\" (expected a number > 0)"},
        {CommandLine{"--tool", "trees", "--input", "p.las", "--output", "./p.las"}, "Output must differ from input."},
        {CommandLine{"--tool", "trees", "--method", "foo", "-h"}, "help"},
    };
    for (const auto& [line, message] : cases) {
        TreeCliOptions options;
        std::string error;
        EXPECT_FALSE(parse_trees(line, options, error)) << message;
        EXPECT_EQ(error, message);
    }
}

TEST(TreeCliEntry, BothNamesReachTheTreeTool) {
    const CliProgramNameScope desktop("Tarvik"); // the entry this test runs
    const std::string usage = cli_usage_for_program(kTreesUsage);
    // Both names must print the same usage and give the same refusal, so neither has a parser with
    // wording of its own.
    for (const char* name : {"trees", "li2012"}) {
        const test::Captured help = capture_console([&] { return run_cli_tool(CommandLine{"--tool", name, "--help"}); });
        EXPECT_EQ(help.code, 0);
        EXPECT_EQ(help.out, usage);
        EXPECT_EQ(help.err, "");
        // The method is refused while parsing, before the input is opened, so p.las need not
        // exist. Such refusals exit with 2, failures during a run with 1.
        const test::Captured bad =
            capture_console([&] { return run_cli_tool(CommandLine{"--tool", name, "--input", "p.las", "--method", "x"}); });
        EXPECT_EQ(bad.code, 2);
        EXPECT_EQ(bad.err, std::string("ERROR: --method must be li2012, silva2016, dalponte2016 or ams3d.\n\n") +
                               usage);
    }
}

TEST(ConvexHull2d, MonotoneChainCases) {
    // From three points on, the hull starts at the smallest x, then the smallest y, and runs
    // counter-clockwise without repeating its first vertex. Points on an edge are dropped: in the
    // square, (1,0) and (1,2) go along with the inner (1,1). Two points come back unsorted, so
    // that start order does not hold for them. Fewer than three vertices mean there is no area.
    const struct {
        const char* name;
        Hull points;
        Hull hull;
    } cases[] = {
        {"square with inner, edge and repeated points",
         {{1, 1}, {0, 0}, {2, 0}, {1, 0}, {2, 2}, {0, 2}, {0, 0}, {1, 2}},
         {{0, 0}, {2, 0}, {2, 2}, {0, 2}}},
        {"collinear points keep their extremes", {{3, 3}, {1, 1}, {2, 2}, {0, 0}}, {{0, 0}, {3, 3}}},
        {"one point repeated", {{5, 5}, {5, 5}, {5, 5}}, {{5, 5}}},
        {"two points stay as given", {{4, 1}, {0, 0}}, {{4, 1}, {0, 0}}},
        {"triangle counter-clockwise", {{0, 0}, {0, 4}, {4, 0}}, {{0, 0}, {4, 0}, {0, 4}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(convex_hull_2d(c.points), c.hull) << c.name;
}

// The rings of a crowns file, by feature, as written.
std::vector<std::string> polygon_rings(const std::string& text) {
    std::vector<std::string> rings;
    // Ends after two of the three opening brackets, so the cut below starts with the bracket of
    // the first vertex.
    const std::string start = R"("coordinates":[[)";
    for (std::size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
        const std::size_t begin = at + start.size();
        // A polygon closes with "]]]}}". The search matches from the second bracket on, so the
        // first one stays in the ring and the last vertex is complete. This relies on one ring per
        // polygon and on the geometry being the last member of its feature.
        rings.push_back(text.substr(begin, text.find("]]}}", begin) - begin));
    }
    return rings;
}

// Each written vertex opens one bracket, and the repeated closing vertex counts as well: a closed
// triangle gives 4.
std::size_t vertex_count(const std::string& ring) { return static_cast<std::size_t>(std::count(ring.begin(), ring.end(), '[')); }

TEST(CrownsGeoJson, ConvexHullsOnlyAndTreesWithoutAreaLeftOutAndCounted) {
    test::TempDir dir;
    // Tree 1: a square crown above its base of 5 m plus a stem point below it;
    // tree 2: only collinear crown points; tree 3: no points; tree 4: two
    // crown points; label 9 has no tree.
    const std::vector<float> xyz = {0, 0, 10, 2, 0, 10, 2, 2, 10, 0, 2, 10, 1, 1, 1,
                                    10, 0, 8, 11, 1, 8, 12, 2, 8,
                                    30, 30, 10, 40, 40, 9, 41, 40, 9};
    // One label for each xyz triple, in the same order: five for tree 1, three for tree 2, one for
    // the unknown 9 and two for tree 4, which makes 11 labels for 33 coordinates.
    const std::vector<std::uint32_t> labels = {1, 1, 1, 1, 1, 2, 2, 2, 9, 4, 4};
    std::vector<TarvikTreeAttribute> trees(4);
    trees[0].tree_id = 1;
    trees[0].CBH = 5.0f;
    // As a float this is about 23.3999996; the file must show the short form 23.4 all the same.
    trees[0].HMAX = 23.4f;
    trees[0].CL = 5.0f;
    // Written as a diameter, twice the radius: 1.5 becomes 3.
    trees[0].CRAD = 1.5f;
    trees[1].tree_id = 2;
    trees[1].x = 11.0f;
    trees[1].y = 1.0f;
    // Trees 2 to 4 have radii as well, and trees 3 and 4 positions to go with them, so a circle
    // could be drawn from the attributes. The expected file shows that none is.
    trees[1].CRAD = 0.1f;
    trees[2].tree_id = 3;
    trees[2].x = 20.0f;
    trees[2].y = 20.0f;
    trees[2].CRAD = 2.0f;
    trees[3].tree_id = 4;
    trees[3].x = 40.5f;
    trees[3].y = 40.0f;
    trees[3].CRAD = 1.0f;
    const fs::path path = dir / "c.geojson";
    // Starts at a value that cannot result from four trees, so a count that is not written shows
    // up.
    std::size_t left_out = 99;
    // The two origins are added to the local coordinates, so the point (2, 0) appears as
    // [1002,2000].
    ASSERT_TRUE(write_crowns_geojson(path, xyz, labels, trees, 1000.0, 2000.0, {}, 0.0, 0.0, &left_out));
    // The earlier fallback (a circle after the one or two hull vertices) made
    // self-intersecting rings; such trees now have no polygon at all.
    EXPECT_EQ(test::read_text_file(path),
              R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"tree_id":1,"height":23.4,"crown_height":5,"crown_diameter":3},"geometry":{"type":"Polygon","coordinates":[[[1000,2000],[1002,2000],[1002,2002],[1000,2002],[1000,2000]]]}}]})");
    // Trees 2, 3 and 4 are counted. The point labelled 9 belongs to no attribute row and adds
    // nothing.
    EXPECT_EQ(left_out, 3u);

    // An empty path means that no crowns file was asked for, and that counts as success.
    EXPECT_TRUE(write_crowns_geojson(fs::path(), xyz, labels, trees, 0, 0));
    // A missing folder makes the write fail and is not created. The metrics table behaves
    // differently: its folder is made when needed.
    EXPECT_FALSE(write_crowns_geojson(dir / "missing" / "c.geojson", xyz, labels, trees, 0, 0));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(CrownsGeoJson, RingIsConvexAsItsWrittenVerticesRead) {
    // Single-precision frame values a little off the source's 0.01 grid: the
    // hull is taken on the values the texts read back as, so a point just
    // outside an edge in the frame, but on it at the written decimals, is not
    // a vertex, and every vertex is written at the scale.
    test::TempDir dir;
    // The third point lies 0.0001 below the lower edge. Shifted by 4000000 it is 3999999.9999,
    // which at 0.01 is written as 4000000, on the line between the first two corners, so it must
    // not become a vertex. The last point is inside the rectangle.
    const std::vector<float> xyz = {0.0f, 0.0f, 10, 4.0f, 0.0f, 10, 2.0f, -0.0001f, 10, 4.0f, 3.0f, 10,
                                    0.0f, 3.0f, 10, 1.30f, 1.70f, 10};
    // Parentheses give six labels with the value 7; braces would make a list of the two numbers 6
    // and 7.
    const std::vector<std::uint32_t> labels(6, 7);
    std::vector<TarvikTreeAttribute> trees(1);
    trees[0].tree_id = 7;
    // All six points are at z = 10, above this base, so each of them takes part in the hull.
    trees[0].CBH = 2.0f;
    const fs::path path = dir / "c.geojson";
    std::size_t left_out = 99;
    ASSERT_TRUE(write_crowns_geojson(path, xyz, labels, trees, 500000.0, 4000000.0, {}, 0.01, 0.01, &left_out));
    EXPECT_EQ(left_out, 0u);
    const std::vector<std::string> rings = polygon_rings(test::read_text_file(path));
    ASSERT_EQ(rings.size(), 1u);
    // Four corners and the first one again to close the ring; the point just below the edge is
    // gone.
    EXPECT_EQ(rings[0], "[500000,4000000],[500004,4000000],[500004,4000003],[500000,4000003],[500000,4000000]");
}

las::LasHeader cone_header(std::uint8_t format) {
    // Point formats from 6 on belong to LAS 1.4 and keep class and return numbers in wider fields,
    // so the version and the fields set by cone_point both hang on this test.
    const bool extended = format >= 6;
    las::LasHeader header;
    header.version_minor = extended ? 4 : 2;
    header.point_data_format = format;
    header.point_data_record_length = static_cast<std::uint16_t>(las::point_format_size(format));
    // cone_point turns coordinates into integers with this same scale and these offsets. Changing
    // one without the other would move the cloud.
    header.scale_x = header.scale_y = header.scale_z = 0.01;
    header.offset_x = 500000.0;
    header.offset_y = 4000000.0;
    return header;
}

las::LasPoint cone_point(double x, double y, double z, std::uint8_t cls, bool extended, std::size_t index) {
    las::LasPoint p;
    // Rounds instead of truncating: 500010.6 - 500000 is slightly below 10.6 in binary, so a plain
    // cast would give 1059 where 1060 is meant.
    p.x = static_cast<std::int32_t>(std::lround((x - 500000.0) * 100));
    p.y = static_cast<std::int32_t>(std::lround((y - 4000000.0) * 100));
    p.z = static_cast<std::int32_t>(std::lround(z * 100));
    // Intensity, time and user data follow from the index, so swapped or damaged records are
    // noticed. Index 300 gives intensity 300, time 303.5 and user data 49. The remainders keep the
    // values within 16 and 8 bits.
    p.intensity = static_cast<std::uint16_t>(index % 60000);
    p.gps_time = 3.5 + static_cast<double>(index);
    p.user_data = static_cast<std::uint8_t>(index % 251);
    // Not zero, so a ground point that reads 0 after a run proves that the tool has overwritten
    // the field.
    p.point_source_id = 77;
    p.return_number = p.number_of_returns = 1;
    // The extended formats read their class from a field of its own, so the class goes into
    // exactly one of the two.
    if (extended) {
        p.extended_point_type = 1;
        p.extended_classification = cls;
        p.extended_return_number = p.extended_number_of_returns = 1;
    } else {
        p.classification = cls;
    }
    return p;
}

// Centre in world coordinates, apex height above ground and radius, all in metres.
struct Cone {
    double x, y, height, radius;
};

// Flat ground (class 2, z = 0) over 40 x 40 m and three separated class-5
// cones; z is the height above ground. `tree` holds each point's cone (1-based, 0 = ground).
struct ConeCloud {
    // Both vectors grow together, so an index means the same point in each. The checks on the
    // output rely on this and on the tool keeping the order of records.
    std::vector<las::LasPoint> points;
    std::vector<int> tree;
};

// `steps` returns a side: 160 puts them 25 cm apart.
ConeCloud write_cones(const fs::path& path, std::uint8_t format, int steps = 160) {
    const bool extended = format >= 6;
    // The centres are at least 19 m apart and the radii add up to 7.5 m at most, so more than 11 m
    // of open ground separates any two crowns.
    const Cone cones[] = {{500010.6, 4000010.4, 16.0, 3.5}, {500030.3, 4000012.6, 20.0, 4.0},
                          {500018.4, 4000030.3, 13.0, 3.0}};
    ConeCloud cloud;
    const double spacing = 40.0 / steps;
    for (int iy = 0; iy < steps; ++iy)
        for (int ix = 0; ix < steps; ++ix) {
            // Returns sit in the middle of their cells: with 160 steps the spacing is 0.25 m and
            // the first return is 0.125 m from the corner.
            const double x = 500000.0 + 0.5 * spacing + ix * spacing;
            const double y = 4000000.0 + 0.5 * spacing + iy * spacing;
            int inside = 0;
            double z = 0.0;
            for (int c = 0; c < 3; ++c) {
                const double d = std::hypot(x - cones[c].x, y - cones[c].y);
                if (d < cones[c].radius) {
                    inside = c + 1;
                    // The surface falls in a straight line to 40 percent of the height at the rim:
                    // the 16 m cone has 16 at its centre, 11.2 halfway out and 6.4 at the edge.
                    z = cones[c].height * (1.0 - 0.6 * d / cones[c].radius);
                }
            }
            if (inside != 0) {
                // The crown surface and, under it, a return from the ground.
                cloud.points.push_back(cone_point(x, y, z, 5, extended, cloud.points.size()));
                cloud.tree.push_back(inside);
            }
            // The index is the current size, so after a crown return the ground return gets the
            // next number and no two records share one.
            cloud.points.push_back(cone_point(x, y, 0.0, 2, extended, cloud.points.size()));
            cloud.tree.push_back(0);
        }
    // One return from each apex, so that every crown has a single highest cell.
    for (int c = 0; c < 3; ++c) {
        cloud.points.push_back(cone_point(cones[c].x, cones[c].y, cones[c].height, 5, extended, cloud.points.size()));
        cloud.tree.push_back(c + 1);
    }
    las::LasHeader header = cone_header(format);
    // The old 32-bit count is filled for both kinds of format; the extended ones get the newer
    // count as well.
    header.legacy_point_count = static_cast<std::uint32_t>(cloud.points.size());
    if (extended)
        header.extended_point_count = cloud.points.size();
    header.min_x = 500000.12;
    header.max_x = 500039.88;
    header.min_y = 4000000.12;
    header.max_y = 4000039.88;
    header.max_z = 20.0;
    // The extension alone decides whether the file is compressed, so callers choose LAZ by the
    // name they pass.
    test::write_las_file(path, header, cloud.points, path.extension() == ".laz");
    return cloud;
}

// On one worker record by record, on three a window of decoded blocks at a
// time: the same records either way.
TEST(TreeLabelsRewrite, OnlyPointSourceIdChangesAndWideLabelsKeepTheirIdentity) {
    for (const auto& [format, workers] : {std::pair{std::uint8_t{1}, 1}, std::pair{std::uint8_t{6}, 1},
                                          std::pair{std::uint8_t{1}, 3}, std::pair{std::uint8_t{6}, 3}}) {
        SCOPED_TRACE("point format " + std::to_string(format) + ", workers " + std::to_string(workers));
        // The object needs a name: an unnamed temporary would restore the old worker count at the
        // end of this statement.
        const WorkerCount scope(workers);
        test::TempDir dir;
        const fs::path input = dir / "in.laz";
        const ConeCloud cloud = write_cones(input, format);
        const std::size_t n = cloud.points.size();
        std::vector<std::uint32_t> labels(n, 0);
        // The three labels cover the cases of a 16-bit field: 5 fits, 65536 has low 16 bits of 0
        // and would read as no tree, and 70001 would read as 4465.
        labels[1] = 5;
        labels[2] = 65536;
        labels[3] = 70001;

        // Narrow labels: the records keep their layout.
        std::vector<std::uint32_t> narrow = labels;
        // Leaves 5 as the only label, hence one assigned point and no need for a wider field.
        narrow[2] = narrow[3] = 0;
        std::uint64_t assigned = 0;
        std::string error;
        ASSERT_TRUE(write_tree_labels_las(input, dir / "narrow.las", narrow, assigned, error)) << error;
        EXPECT_EQ(assigned, 1u);
        las::LasHeader header;
        std::vector<las::LasPoint> points;
        test::read_las_file(dir / "narrow.las", header, points);
        EXPECT_EQ(header.point_data_record_length, las::point_format_size(format));
        EXPECT_TRUE(las::parse_extra_bytes_fields(header).empty());

        // A label above 65535 makes every record 4 bytes longer to hold the full number. The .laz
        // name must also give a compressed file.
        ASSERT_TRUE(write_tree_labels_las(input, dir / "wide.laz", labels, assigned, error)) << error;
        EXPECT_EQ(assigned, 3u);
        bool compressed = false;
        test::read_las_file(dir / "wide.laz", header, points, &compressed);
        EXPECT_TRUE(compressed);
        ASSERT_EQ(points.size(), n);
        EXPECT_EQ(header.point_data_record_length, las::point_format_size(format) + 4);
        const std::vector<las::ExtraBytesField> fields = las::parse_extra_bytes_fields(header);
        ASSERT_EQ(fields.size(), 1u);
        EXPECT_EQ(fields[0].name, "tree_id");
        EXPECT_EQ(fields[0].data_type, 6);
        for (std::size_t i = 0; i < n; ++i) {
            las::LasPoint expected = cloud.points[i];
            // The source ID keeps the low 16 bits only, even when the full label is stored in the
            // extra bytes.
            expected.point_source_id = static_cast<std::uint16_t>(labels[i] & 0xFFFFu);
            ASSERT_EQ(points[i].extra_bytes.size(), 4u);
            const std::vector<std::uint8_t>& b = points[i].extra_bytes;
            // The extra bytes hold the label with the lowest byte first: 70001 is 0x11171, stored
            // as 71, 11, 01, 00.
            EXPECT_EQ(static_cast<std::uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24), labels[i]) << i;
            // The source records have no extra bytes, so these are removed before the rest is
            // compared.
            points[i].extra_bytes.clear();
            EXPECT_TRUE(test::same_except_class(points[i], expected)) << i;
            EXPECT_EQ(points[i].point_source_id, expected.point_source_id) << i;
        }
        // The point with label 65536 has a tree although its source ID is 0; only the tree_id
        // field tells it from an unlabelled point.
        EXPECT_EQ(points[2].point_source_id, 0);

        // One label too few must be refused, and no output may be left that looks like a finished
        // copy.
        EXPECT_FALSE(write_tree_labels_las(input, dir / "short.las", std::vector<std::uint32_t>(n - 1, 1), assigned,
                                           error));
        EXPECT_FALSE(fs::exists(dir / "short.las"));
    }
}

// A LAZ of several chunks, yet smaller than the chunked parallel read takes:
// on more than one worker its records are decoded block by block into the
// working arrays, and the labelled copy is decoded and written a window of
// blocks at a time (two windows on two workers). One or two workers give the
// same copy and table.
TEST(TreeCliRun, BlockReadAndWindowedCopyDoNotDependOnTheWorkers) {
    test::TempDir dir;
    const fs::path input = dir / "dense.laz";
    const ConeCloud cloud = write_cones(input, 6, 500);
    // Guards the purpose of the test: 500 steps give 250000 ground returns plus the crown returns,
    // and with fewer chunks the windowed copy would not be exercised.
    ASSERT_GT(cloud.points.size(), 5u * las::kDefaultLazChunkSize);
    for (const std::string method : {"silva2016", "dalponte2016"}) {
        SCOPED_TRACE(method);
        std::vector<std::string> copies;
        std::vector<std::string> tables;
        for (const int workers : {1, 2}) {
            const WorkerCount scope(workers);
            // Method and worker count are part of the name, so no run overwrites a file that is
            // compared later.
            const fs::path output = dir / (method + std::to_string(workers) + ".laz");
            const fs::path table = dir / (method + std::to_string(workers) + ".csv");
            const test::Captured run = capture_console([&] {
                return run_cli_tool(CommandLine{"--tool", "trees", "--method", method, "--input", input.string(),
                                            "--output", output.string(), "--metrics-csv", table.string()});
            });
            ASSERT_EQ(run.code, 0) << run.err;
            EXPECT_NE(run.err.find("\nComplete. Trees="), std::string::npos) << run.err;
            copies.push_back(test::read_text_file(output));
            tables.push_back(test::read_text_file(table));
        }
        // Two empty files would compare equal, so the comparison below means something only once
        // this holds.
        ASSERT_FALSE(copies[0].empty());
        // The cones are found: the table holds more than its header.
        EXPECT_GT(std::count(tables[0].begin(), tables[0].end(), '\n'), 3);
        // Compared as a plain condition, so that a difference does not print two whole binary
        // files; the tables are text and can be shown.
        EXPECT_TRUE(copies[1] == copies[0]);
        EXPECT_EQ(tables[1], tables[0]);
    }
}

// Each cone's points carry one identifier of their own; ground points none.
void expect_one_id_per_cone(const ConeCloud& cloud, const std::vector<las::LasPoint>& points) {
    // The loop uses the position in the output to look up the cone, so the sizes have to agree
    // first.
    ASSERT_EQ(points.size(), cloud.points.size());
    // For every cone, how many of its points carry which identifier.
    std::map<int, std::map<std::uint16_t, int>> ids_by_cone;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (cloud.tree[i] == 0)
            EXPECT_EQ(points[i].point_source_id, 0) << i;
        else
            ++ids_by_cone[cloud.tree[i]][points[i].point_source_id];
    }
    std::set<std::uint16_t> seen;
    for (const auto& [cone, ids] : ids_by_cone) {
        // Takes the identifier that most of the cone's points carry, so a few stray returns at the
        // rim do not fail the test. With 500 points on id 2 and 3 on id 0, the cone counts as tree
        // 2.
        const auto top = std::max_element(ids.begin(), ids.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
        EXPECT_NE(top->first, 0) << "cone " << cone;
        // The insert reports false when another cone already claimed this identifier, which would
        // mean two crowns merged into one tree.
        EXPECT_TRUE(seen.insert(top->first).second) << "cone " << cone << " shares its id";
    }
    EXPECT_EQ(seen.size(), 3u);
}

struct TreeRun {
    test::Captured console;
    std::vector<las::LasPoint> points;
    // This and the assigned count are taken from the records read back, so the closing line of the
    // tool is checked against its file and not against itself.
    std::uint32_t largest_id = 0;
    std::size_t assigned = 0;
};

// Runs the tool and reads its labelled copy back; checks what every method
// owes: the banner, the default output name, the records unchanged but for
// point_source_ID, ground without a tree, and a closing line that adds up.
TreeRun run_trees(const fs::path& input, const ConeCloud& cloud, const std::string& method_word,
                  std::vector<std::string> extra = {}) {
    std::string method = method_word;
    // The tool reports and names files with the lower-case word, while the command line gets the
    // word as the caller wrote it. The unsigned char parameter matters because tolower is
    // undefined for negative values.
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::tolower(c); });
    std::vector<std::string> args = {"Tarvik", "--tool", "trees", "--input", input.string(), "--method", method_word};
    args.insert(args.end(), extra.begin(), extra.end());
    // These pointers refer to the strings in args, so args must be complete before the loop and
    // must not change until the run is over.
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    TreeRun result;
    result.console = capture_console([&] {
        bool handled = false;
        return run_cli_if_requested(static_cast<int>(argv.size()), argv.data(), handled);
    });
    EXPECT_EQ(result.console.code, 0) << result.console.err;
    // After a failed run there may be no copy to read; the empty result then makes the caller's
    // own checks fail too.
    if (result.console.code != 0)
        return result;
    // Rebuilt here from the input name with a fixed .laz ending, so callers must pass a .laz
    // input: p.laz with li2012 gives p_trees_li2012.laz.
    const fs::path output = input.parent_path() / (input.stem().string() + "_trees_" + method + ".laz");
    const std::string& err = result.console.err;
    EXPECT_EQ(err.rfind("Tarvik individual-tree segmentation v0.1.8.11\nMethod: " + method + "\nInput: " +
                            input.string() + "\nOutput: " + output.string() + "\n",
                        0),
              0u)
        << err;
    las::LasHeader header;
    las::LasHeader source_header;
    std::vector<las::LasPoint> source;
    test::read_las_file(input, source_header, source);
    test::read_las_file(output, header, result.points);
    EXPECT_EQ(header.point_data_format, source_header.point_data_format);
    EXPECT_EQ(header.point_data_record_length, source_header.point_data_record_length);
    EXPECT_EQ(result.points.size(), source.size());
    std::size_t changed = 0;
    std::size_t labelled_ground = 0;
    // Bounded by both sizes, because the EXPECT above only notes a difference and lets the test go
    // on.
    for (std::size_t i = 0; i < result.points.size() && i < source.size(); ++i) {
        const las::LasPoint& p = result.points[i];
        las::LasPoint expected = source[i];
        // Takes over the one field that may differ, so that any other difference counts as a
        // change. The two class fields are compared separately below.
        expected.point_source_id = p.point_source_id;
        if (!test::same_except_class(p, expected) || p.classification != expected.classification ||
            p.extended_classification != expected.extended_classification)
            ++changed;
        if (cloud.tree[i] == 0 && p.point_source_id != 0)
            ++labelled_ground;
        result.assigned += p.point_source_id != 0 ? 1 : 0;
        result.largest_id = std::max<std::uint32_t>(result.largest_id, p.point_source_id);
    }
    EXPECT_EQ(changed, 0u) << "records changed beyond point_source_ID";
    EXPECT_EQ(labelled_ground, 0u) << "ground points with a tree";
    // Uses the largest identifier as the number of trees, which holds only if the tool numbers
    // them from 1 without gaps. The two point counts must add up to the size of the file.
    const std::string tail = "\nComplete. Trees=" + std::to_string(result.largest_id) + " Assigned points=" +
                             std::to_string(result.assigned) +
                             " Unassigned=" + std::to_string(result.points.size() - result.assigned) + "\n";
    // The size is tested first: on a shorter text the subtraction would wrap around and substr
    // would throw.
    EXPECT_TRUE(err.size() >= tail.size() && err.substr(err.size() - tail.size()) == tail) << err;
    return result;
}

TEST(TreeCliRun, EachConeGetsItsOwnTree) {
    test::TempDir dir;
    const fs::path input = dir / "p.laz";
    const ConeCloud cloud = write_cones(input, 1);
    // These three methods must find exactly three trees. Silva2016 is run by the test with the
    // word in capitals, which asks for three or more.
    for (const char* method : {"li2012", "dalponte2016", "ams3d"}) {
        SCOPED_TRACE(method);
        const TreeRun run = run_trees(input, cloud, method);
        EXPECT_EQ(run.largest_id, 3u);
        expect_one_id_per_cone(cloud, run.points);
    }
}

TEST(TreeCliRun, SideFilesDescribeTheMeasuredTrees) {
    test::TempDir dir;
    const fs::path input = dir / "p.laz";
    const ConeCloud cloud = write_cones(input, 1);
    // The folder "tables" does not exist yet, so the tool has to create it before it writes the
    // metrics.
    const fs::path csv = dir / "tables" / "m.csv";
    const fs::path crowns = dir / "c.geojson";
    const TreeRun run =
        run_trees(input, cloud, "li2012", {"--metrics-csv", csv.string(), "--crowns-geojson", crowns.string()});
    ASSERT_EQ(run.largest_id, 3u);

    std::ifstream table(csv);
    std::string line;
    ASSERT_TRUE(std::getline(table, line));
    EXPECT_EQ(line, kMetricsHeader);
    std::vector<std::string> rows;
    while (std::getline(table, line))
        rows.push_back(line);
    ASSERT_EQ(rows.size(), 3u);
    // Each row stands at its cone, in world coordinates, with its apex height.
    const std::map<int, std::pair<double, double>> apex = {
        {16, {500010.6, 4000010.4}}, {20, {500030.3, 4000012.6}}, {13, {500018.4, 4000030.3}}};
    // Rows are matched to cones by their rounded height, 13, 16 or 20, so the order in which trees
    // are numbered does not matter.
    for (const std::string& row : rows) {
        std::istringstream cells(row);
        std::string id, x, y, hmax;
        std::getline(cells, id, ',');
        std::getline(cells, x, ',');
        std::getline(cells, y, ',');
        std::getline(cells, hmax, ',');
        const int height = static_cast<int>(std::lround(std::stod(hmax)));
        ASSERT_EQ(apex.count(height), 1u) << row;
        // The tree position may lie up to 1.5 m from the apex, far less than the distance between
        // two cones.
        EXPECT_NEAR(std::stod(x), apex.at(height).first, 1.5) << row;
        EXPECT_NEAR(std::stod(y), apex.at(height).second, 1.5) << row;
        // The text from the point to the end has 4 characters, the point and three decimals, as in
        // 500010.600.
        EXPECT_EQ(x.size() - x.find('.'), 4u) << row;
    }
    const std::string geojson = test::read_text_file(crowns);
    EXPECT_EQ(geojson.rfind(R"({"type":"FeatureCollection","features":[)", 0), 0u);
    const std::vector<std::string> rings = polygon_rings(geojson);
    ASSERT_EQ(rings.size(), 3u);
    for (const std::string& ring : rings) {
        // A triangle is the smallest crown with an area, and closing it repeats one vertex, so 4
        // is the lower limit.
        EXPECT_GE(vertex_count(ring), 4u);
        // Cuts out the first vertex with its brackets; a closed ring must end in the very same
        // text.
        const std::string first = ring.substr(0, ring.find(']') + 1);
        EXPECT_EQ(ring.substr(ring.size() - first.size()), first) << "ring not closed";
    }
}

// A lone return high above open ground makes a segment of its own that is too
// small to measure: the labelled copy keeps its id, but the side files get no
// row or crown for it (its defaults would put a tree of height 0 at the
// centre of the cloud).
TEST(TreeCliRun, SegmentsTooSmallToMeasureGetNoRowOrCrown) {
    test::TempDir dir;
    const fs::path input = dir / "p.laz";
    // Called for its points; the file it writes goes to another name, because the input proper is
    // written below with one more return.
    ConeCloud cloud = write_cones(dir / "cones.laz", 1);
    // The return is more than 15 m from the rim of the nearest cone, too far to be counted as part
    // of its crown.
    cloud.points.push_back(cone_point(500036.0, 4000036.0, 9.0, 5, false, cloud.points.size()));
    // Gets a number of its own, since run_trees reports a labelled point with tree 0 as ground
    // that was given a tree.
    cloud.tree.push_back(4);
    las::LasHeader header = cone_header(1);
    // The header is filled again because the count now includes the lone return.
    header.legacy_point_count = static_cast<std::uint32_t>(cloud.points.size());
    header.min_x = 500000.12;
    header.max_x = 500039.88;
    header.min_y = 4000000.12;
    header.max_y = 4000039.88;
    header.max_z = 20.0;
    test::write_las_file(input, header, cloud.points, true);

    const fs::path csv = dir / "m.csv";
    const fs::path crowns = dir / "c.geojson";
    const TreeRun run =
        run_trees(input, cloud, "li2012", {"--metrics-csv", csv.string(), "--crowns-geojson", crowns.string()});
    // Four segments in the copy against three rows and three crowns further down is the difference
    // under test.
    ASSERT_EQ(run.largest_id, 4u);
    std::ifstream table(csv);
    std::string line;
    ASSERT_TRUE(std::getline(table, line));
    std::size_t rows = 0;
    while (std::getline(table, line)) {
        ++rows;
        std::istringstream cells(line);
        std::string id, x, y, hmax;
        std::getline(cells, id, ',');
        std::getline(cells, x, ',');
        std::getline(cells, y, ',');
        std::getline(cells, hmax, ',');
        // The lowest cone is 13 m high, so this limit rejects both the 9 m return and a row left
        // at height 0.
        EXPECT_GT(std::stod(hmax), 10.0) << line;
        EXPECT_GT(std::stod(x), 500000.0) << line;
    }
    EXPECT_EQ(rows, 3u);
    EXPECT_EQ(polygon_rings(test::read_text_file(crowns)).size(), 3u);
}

TEST(TreeCliRun, MethodWordInCapitalsRunsThatMethod) {
    test::TempDir dir;
    const fs::path input = dir / "p.laz";
    const ConeCloud cloud = write_cones(input, 6);
    const TreeRun run = run_trees(input, cloud, "SILVA2016");
    // A lower bound, so a crown split in two does not fail the test. What matters is that
    // run_trees found the banner and the output under the lower-case name.
    EXPECT_GE(run.largest_id, 3u);
    EXPECT_GT(run.assigned, 0u);
}

// Two million ground returns at 5 cm with three cones among them: large
// enough for the chunked parallel read, which must give the same copy as the
// record-by-record read.
TEST(TreeCliRun, ParallelReadOfALargeFileGivesTheSameCopy) {
    test::TempDir dir;
    const fs::path input = dir / "big.las";
    {
        las::LasHeader header = cone_header(1);
        header.min_x = 500000.0;
        header.max_x = 500099.95;
        header.min_y = 4000000.0;
        header.max_y = 4000049.95;
        header.max_z = 18.0;
        las::LasWriter writer;
        ASSERT_TRUE(writer.set_header(header)) << writer.get_error();
        ASSERT_TRUE(writer.open_writer(input, false)) << writer.get_error();
        const Cone cones[] = {{500020.3, 4000025.2, 18.0, 4.0}, {500050.6, 4000024.7, 14.0, 3.0},
                              {500080.2, 4000025.4, 16.0, 3.5}};
        std::size_t index = 0;
        // 1000 rows of 2000 returns cover 100 by 50 m. The index is advanced in the inner loop, so
        // it runs on across rows.
        for (int iy = 0; iy < 1000; ++iy)
            for (int ix = 0; ix < 2000; ++ix, ++index) {
                const double x = 500000.0 + ix * 0.05;
                const double y = 4000000.0 + iy * 0.05;
                double z = 0.0;
                std::uint8_t cls = 2;
                // A crown return takes the place of the ground return here and is not added to it,
                // so the file has exactly two million records, the total expected in the progress
                // text.
                for (const Cone& c : cones) {
                    const double d = std::hypot(x - c.x, y - c.y);
                    if (d < c.radius) {
                        z = c.height * (1.0 - 0.6 * d / c.radius);
                        cls = 5;
                    }
                }
                writer.set_point(cone_point(x, y, z, cls, false, index));
                ASSERT_TRUE(writer.write_point()) << writer.get_error();
            }
        // Closing has to succeed before the tool opens the file, since records still held by the
        // writer would be missing from it.
        ASSERT_TRUE(writer.close_writer()) << writer.get_error();
    }
    std::string copies[2];
    for (const int workers : {1, 2}) {
        thread_worker_override = workers;
        const fs::path output = dir / ("trees_" + std::to_string(workers) + ".las");
        const test::Captured run = capture_console([&] {
            return run_cli_tool(CommandLine{"--tool", "trees", "--input", input.string(), "--output", output.string()});
        });
        // Reset before the first check, because a failing ASSERT leaves the function and later
        // tests would run with this worker count.
        thread_worker_override = 0;
        ASSERT_EQ(run.code, 0) << run.err;
        // The space after the 3 keeps a count such as 30 from matching.
        EXPECT_NE(run.err.find("\nComplete. Trees=3 "), std::string::npos) << run.err;
        // Only the record-by-record read reports its progress.
        EXPECT_EQ(run.err.find("Reading: 1000000/2000000\r") != std::string::npos, workers == 1) << workers;
        // The worker counts 1 and 2 become the indices 0 and 1.
        copies[workers - 1] = test::read_text_file(output);
    }
    // Compares the sizes first, which gives a short message; the contents follow as a plain
    // condition, so two large files are not printed.
    EXPECT_EQ(copies[0].size(), copies[1].size());
    EXPECT_TRUE(copies[0] == copies[1]);
}

TEST(TreeCliRun, FailuresExitOneAndKeepTheInput) {
    test::TempDir dir;
    const fs::path input = dir / "p.las";
    write_cones(input, 6);
    const std::string before = test::read_text_file(input);
    // Has the signature of a LAS file but no complete header, so it must be refused like a file
    // that does not exist.
    test::write_text_file(dir / "broken.las", "LASF and nothing more");
    test::write_las_file(dir / "empty.las", cone_header(1), {}, false);
    // The first three rows fail on the input itself. In the last one the folder "t" is created for
    // the table, while "nowhere" is not created for the crowns, so the run stops between the two
    // side files.
    const struct {
        CommandLine line;
        std::string message;
    } cases[] = {
        {CommandLine{"--tool", "trees", "--input", (dir / "absent.las").string()}, "ERROR: Could not open input\n"},
        {CommandLine{"--tool", "trees", "--input", (dir / "broken.las").string()}, "ERROR: Could not open input\n"},
        {CommandLine{"--tool", "trees", "--input", (dir / "empty.las").string()},
         "ERROR: The input holds no points.\n"},
        {CommandLine{"--tool", "trees", "--input", input.string(), "--method", "silva2016", "--crowns-geojson",
                     (dir / "nowhere" / "c.geojson").string(), "--metrics-csv", (dir / "t" / "m.csv").string()},
         "ERROR: Could not write crown GeoJSON " + (dir / "nowhere" / "c.geojson").string() + "\n"},
    };
    for (const auto& c : cases) {
        const test::Captured run = capture_console([&] { return run_cli_tool(c.line); });
        EXPECT_EQ(run.code, 1);
        // Searched for and not compared in full, since other lines such as the banner may stand
        // before the error.
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    // The table written before the failing GeoJSON stays; no labelled copy appears.
    EXPECT_EQ(first_line(dir / "t" / "m.csv"), kMetricsHeader);
    // The labelled copy comes after the side files, so a failure there must leave none behind.
    EXPECT_FALSE(fs::exists(dir / "p_trees_silva2016.las"));
    EXPECT_FALSE(fs::exists(dir / "empty_trees_li2012.las"));
    EXPECT_EQ(test::read_text_file(input), before);
}

TEST(TreeCliRun, NormalisedMixedConiferGivesTheTreeTable) {
    TARVIK_REQUIRE_SHARED_FILE(sample, "MixedConifer.laz");
    test::TempDir dir;
    const fs::path normalized = dir / "mc_normalized.laz";
    // The trees tool takes z as height above ground, so the sample is normalised before trees are
    // looked for.
    const test::Captured norm = capture_console([&] {
        return run_cli_tool(CommandLine{"--tool", "normalize", "--input", sample.string(), "--output",
                                    normalized.string()});
    });
    ASSERT_EQ(norm.code, 0) << norm.err;
    const fs::path csv = dir / "trees.csv";
    const fs::path crowns = dir / "crowns.geojson";
    const fs::path output = dir / "mc_trees.laz";
    const test::Captured run = capture_console([&] {
        return run_cli_tool(CommandLine{"--tool", "trees", "--input", normalized.string(), "--output", output.string(),
                                    "--metrics-csv", csv.string(), "--crowns-geojson", crowns.string()});
    });
    ASSERT_EQ(run.code, 0) << run.err;
    // Crown vertices are points of a file stored at 0.01 m: no coordinate
    // needs more than two decimals (single-precision noise such as
    // 481335.829999924 would).
    const std::string geojson = test::read_text_file(crowns);
    const std::size_t first = geojson.find(R"("coordinates":[[[)");
    ASSERT_NE(first, std::string::npos);
    std::size_t numbers = 0;
    for (std::size_t at = first; (at = geojson.find(R"("coordinates":[[[)", at)) != std::string::npos;) {
        // Steps over the 17 characters of the search text, which brings the position to the first
        // number and lets the next search find the following polygon.
        at += 17;
        const std::size_t end = geojson.find("]]]", at);
        ASSERT_NE(end, std::string::npos);
        std::stringstream ring(geojson.substr(at, end - at));
        std::string number;
        while (std::getline(ring, number, ',')) {
            // Splitting at commas leaves pieces such as "[481335.83" or a number with a closing
            // bracket; only the digits, sign and point may remain for counting.
            number.erase(std::remove_if(number.begin(), number.end(), [](char c) { return c == '[' || c == ']'; }),
                         number.end());
            const std::size_t dot = number.find('.');
            // A number without a point passes. Otherwise the digits after it are counted:
            // 481335.83 has 9 characters with the point at index 6, which leaves 2.
            EXPECT_TRUE(dot == std::string::npos || number.size() - dot - 1 <= 2) << number;
            ++numbers;
        }
    }
    // Makes sure the loop has really looked at many coordinates and did not pass for lack of
    // input.
    EXPECT_GT(numbers, 1000u);
    std::ifstream in(csv);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, kMetricsHeader);
    std::size_t rows = 0;
    while (std::getline(in, line)) {
        ++rows;
        // 36 commas make the 37 columns of the header; an empty or missing cell at the end of a
        // row would otherwise go unnoticed.
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), 36) << line;
        // Every row is a measured tree: it has a height.
        const std::size_t hmax = line.find(',', line.find(',', line.find(',') + 1) + 1) + 1;
        // HMAX is the fourth column, reached past three commas; stod stops by itself at the comma
        // that follows it.
        EXPECT_GT(std::stod(line.substr(hmax)), 0.0) << line;
    }
    // The stand holds about two hundred reference trees.
    EXPECT_GT(rows, 50u);
    // A wide band around that figure: it catches a run that finds almost nothing or one that
    // breaks up the crowns, not small changes of the method.
    EXPECT_LT(rows, 600u);
    las::LasHeader header;
    std::vector<las::LasPoint> points;
    test::read_las_file(output, header, points);
    EXPECT_EQ(points.size(), 37657u);
    // The closing line counts segments, which include a few too small to measure.
    std::set<std::uint16_t> ids;
    for (const las::LasPoint& p : points)
        if (p.point_source_id != 0)
            ids.insert(p.point_source_id);
    // Segments without a row are allowed, but a row without a segment is not.
    EXPECT_LE(rows, ids.size());
    EXPECT_NE(run.err.find("\nComplete. Trees=" + std::to_string(ids.size()) + " "), std::string::npos) << run.err;
}

// The demo's chain on its sample (ground, normalisation, default tree
// detection) finds the sample's trees: the roof and the noise returns,
// which the sample classifies as a delivery does, start no tree. Two trees
// either way allow for a crown split or two crowns merged by the method.
TEST(TreeCliRun, DemoSampleChainFindsTheSampleTrees) {
    test::TempDir dir;
    const test::SyntheticCloud cloud = test::make_synthetic_cloud(test::sample_file_options());
    // The expected number of trees at the end is written as 11, so a change of the sample has to
    // be noticed here first.
    ASSERT_EQ(cloud.trees.size(), 11u);
    const fs::path sample = dir / "sample.las";
    std::string error;
    ASSERT_TRUE(test::write_sample_file(cloud, sample, error)) << error;
    const fs::path ground = dir / "sample_ground.las";
    const fs::path normalized = dir / "sample_normalized.laz";
    const fs::path output = dir / "sample_trees.laz";
    // The order is fixed: the ground step writes the classified file that the normalisation reads,
    // and the result of that is the input of the tree run.
    for (const CommandLine& line : {CommandLine{"--tool", "ground", "--input", sample.string(), "--output",
                                                ground.string()},
                                    CommandLine{"--tool", "normalize", "--input", ground.string(), "--output",
                                                normalized.string()}}) {
        const test::Captured step = capture_console([&] { return run_cli_tool(line); });
        ASSERT_EQ(step.code, 0) << step.err;
    }
    const test::Captured run = capture_console([&] {
        return run_cli_tool(CommandLine{"--tool", "trees", "--input", normalized.string(), "--output", output.string()});
    });
    ASSERT_EQ(run.code, 0) << run.err;

    las::LasHeader header;
    std::vector<las::LasPoint> points;
    test::read_las_file(output, header, points);
    std::set<std::uint16_t> trees;
    std::size_t roof_or_noise = 0;
    for (const las::LasPoint& p : points) {
        if (p.point_source_id != 0)
            trees.insert(p.point_source_id);
        // Building and both noise classes must keep a source ID of 0 through the whole chain.
        if (p.classification == test::kClassBuilding || p.classification == test::kClassLowNoise ||
            p.classification == test::kClassHighNoise) {
            ++roof_or_noise;
            // The class is an 8-bit number, which a stream would print as a character without the
            // conversion.
            EXPECT_EQ(p.point_source_id, 0) << "class " << int(p.classification) << " at " << p.x << "," << p.y;
        }
    }
    // Without such points the check in the loop would pass without having tested anything.
    EXPECT_GT(roof_or_noise, 1000u);
    // Accepts 9 to 13 trees.
    EXPECT_NEAR(static_cast<double>(trees.size()), 11.0, 2.0);
    // The reported number must equal the number of different identifiers in the copy, whatever it
    // is within that range.
    EXPECT_NE(run.err.find("\nComplete. Trees=" + std::to_string(trees.size()) + " "), std::string::npos) << run.err;
}

} // namespace
} // namespace tarvik
