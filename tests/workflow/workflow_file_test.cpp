/*
 * Checks the text format in which workflow graphs are saved and loaded: the exact records, older
 * layouts, escapes, refused input and failed writes. Most tests write bytes to a temporary folder,
 * load them into a graph and compare nodes, links, messages or the text of a second save.
 * saved_text and rich_graph supply the material, and record_fields and join_fields take single
 * records apart and put them together again. Two rules run through the tests: a graph that is
 * saved, loaded and saved again gives the same bytes, and a load that fails leaves the graph it
 * was called on unchanged.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "workflow/parameter_text_trees.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

using T = WorkflowTaskType;
namespace fs = std::filesystem;

// Binary mode keeps CR LF pairs as they are, which byte comparisons depend on. A file that cannot
// be opened yields an empty string, not a failure.
std::string read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_bytes(const fs::path& path, const std::string& bytes)
{
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the caller loads it. Content already there is cut away first.
    std::ofstream(path, std::ios::binary) << bytes;
}

// The bytes a graph saves to.
std::string saved_text(const WorkflowGraph& g, const test::TempDir& dir)
{
    // The file stays behind under this fixed name, and several tests load it from there
    // afterwards. Each further call with the same folder overwrites it, so such a load has to come
    // before another graph is saved.
    const fs::path path = dir / "probe.tfw";
    std::string error;
    EXPECT_TRUE(g.save(path, error)) << error;
    return read_bytes(path);
}

// Fields of a record, split at the commas outside quoted texts.
std::vector<std::string> record_fields(const std::string& line)
{
    // Starting with one empty field keeps back() valid from the first character on. A line with n
    // separating commas gives n + 1 fields, and an empty line gives one empty field.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // A backslash takes the next character with it, so an escaped quote does not end the text:
        // "a\",b" remains one field. Quotes and backslashes are kept, which lets join_fields
        // rebuild the original line.
        if (quoted && c == '\\' && i + 1 < line.size()) {
            fields.back() += c;
            fields.back() += line[++i];
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        if (c == ',' && !quoted)
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

// count is an upper limit; with fewer fields all of them are joined.
std::string join_fields(const std::vector<std::string>& fields, std::size_t count)
{
    std::string line;
    for (std::size_t i = 0; i < count && i < fields.size(); ++i)
        line += (i ? "," : "") + fields[i];
    return line;
}

// A line break at the end adds no empty line: "a\nb\n" gives two lines. A carriage return would
// remain part of its line.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A graph whose nodes hold values away from every default.
WorkflowGraph rich_graph()
{
    WorkflowGraph g;
    // The positions include many digits, a tiny negative number and a very large one. Fixed
    // decimals would lose some of them: with six, -1e-7 would be written as zero.
    const auto input = g.add_node(T::InputLas, 0.123456789f, -1e-7f);
    const auto ground = g.add_node(T::GroundFiltering, 100.25f, 3.0f);
    const auto dtm = g.add_node(T::Dtm, 1e20f, 2.0f);
    const auto hn = g.add_node(T::HeightNormalization, -5.5f, 7.0f);
    const auto chm = g.add_node(T::Chm, 0, 0);
    const auto trees = g.add_node(T::TreeDetection, 0, 0);
    const auto grid = g.add_node(T::GridMetrics, 0, 0);
    const auto model = g.add_node(T::AreaBasedModeling, 0, 0);
    const auto cloud = g.add_node(T::CloudMetrics, 0, 0);
    // Naming std::pair in the first element fixes the type for the braces that follow. The list
    // holds eleven links, each of which connect has to accept.
    for (auto [from, to] : {std::pair{input, ground}, {ground, dtm}, {ground, hn}, {dtm, hn}, {hn, chm}, {hn, trees},
                            {chm, trees}, {hn, grid}, {hn, cloud}, {cloud, model}, {grid, model}})
        EXPECT_TRUE(g.connect(from, to));

    // The reference is taken after the last add_node, so no later insertion can move the node it
    // refers to. The settings go on this first node; the other eight add types, positions and
    // links.
    WorkflowNode& n = *g.find_node(input);
    // The name holds a comma, quotes and backslashes. It ends in a backslash followed by the
    // letter n, which must not come back as a line break.
    n.name = "Plot, \"north\" \\ C:\\data\\n";
    n.resolution = 1234.567;
    n.buffer = 0.1;
    n.threshold = -123.4567;
    n.method = 7;
    n.enabled = false;
    n.catalog_capable = false;
    n.chm_method = "spikefree";
    n.pitfree_thresholds = "0,1.5,3";
    n.subcircle_radius = 0.123456789012345;
    // This lies below the smallest normal double, about 2.2e-308, where number parsers may report
    // a range error although the value can be represented.
    n.tin_max_edge = 1e-310; // a denormal survives too
    n.pitfree_base_max_edge = 2.0 / 3.0;
    n.pitfree_upper_max_edge = 1e300;
    n.idw_k = 64;
    n.idw_power = 1.1;
    n.idw_max_radius = 0.0;
    n.retain_highest_first_return = false;
    n.refresh_views = false;
    n.input_file = "/data/tiles/a b.laz";
    n.polygon_file = "p.gpkg";
    n.polygon_name_attribute = "NAME";
    n.output_directory = "/out/\u00e4\u00f6";
    n.show_tile_products = true;
    n.show_final_product = false;
    n.replace_tile_display = false;
    // A line feed, a CR LF pair and a written-out backslash and n occur together. All three have
    // to stay distinct while the record remains on a single line.
    n.node_settings = "canopy_cover = cover(2)\nupper = p95 - p50\r\nlast\\n";
    n.ground.csf_cloth_resolution = 0.75f;
    n.dtm.idw_k = 7;
    // Negating the value keeps it away from the default whichever way the default is set.
    n.normalization.use_ground_mask = !n.normalization.use_ground_mask;
    n.tree_detection.method = 2;
    n.tree_detection.forestseg.yang_sigma = 0.1234567890123;
    n.spikefree_freeze_distance = 2.25;
    n.spikefree_height_buffer = 0.75;
    n.tool_state_json = "{\"geometry\":1,\n \"name\":\"x\"}";
    n.grid_metrics.grid_size = 12.5f;
    n.cloud_metrics.compute_intensity = !n.cloud_metrics.compute_intensity;
    n.noise.noise_class = 18;
    n.tree_analysis.min_points = 12;
    n.calibration_source = 1;
    n.calibration_spreadsheet = "plots.xlsx";
    n.spreadsheet_join_field = "PLOT";
    n.plot_polygon_file = "plots.gpkg";
    n.plot_polygon_layer = "layer";
    n.plot_id_field = "ID";
    n.plot_crs = "EPSG:3067";
    n.response_columns = "volume,basal_area";
    n.variable_selection = 2;
    n.modeling_approach = 4;
    n.cross_validation = 1;
    n.cv_folds = 5;
    n.stand_polygon_file = "stands.shp";
    n.stand_polygon_layer = "stands";
    n.stand_id_field = "STAND";
    n.stand_crs = "EPSG:25832";
    n.stand_summaries = true;
    n.density_per_hectare = true;
    n.vif_threshold = 7.5;
    n.entry_significance = 0.01;
    n.removal_significance = 0.2;
    n.max_predictors = 4;
    n.predictors = "p95,cover";
    n.plugin_id = "org.example.tool";
    n.plugin_parameters = "{\"k\": [1, 2]}";
    n.vertical_domain = 1;
    n.clip_to_lidar_support = false;
    n.lidar_support_buffer = 3.5;
    n.lidar_support_flag = false;
    n.smooth_input_dtm = true;
    n.smoothing_algorithm = 3;
    n.smoothing_window = 7;
    n.smoothing_passes = 4;
    n.bilateral_elevation_sigma = 0.001;
    n.neighborhood_radius = 9;
    n.sun_azimuth = 123.456789;
    n.sun_elevation = 89.9;
    n.z_factor = 0.01;
    n.ambient_light = 0.95;
    n.contrast_gamma = 2.5;
    n.multidirectional_hillshade = true;
    // Run state is not part of the file.
    n.run_state = 3;
    n.progress = 100.0f;
    n.snapshot.reused = true;
    return g;
}

TEST(WorkflowFile, DefaultNodeRecord)
{
    test::TempDir dir;
    WorkflowGraph g;
    g.add_node(T::InputLas, 0, 0);
    const std::vector<std::string> lines = lines_of(saved_text(g, dir));
    // One header line and one node line; a graph without links adds nothing more.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "TARVIKFLOW,15");
    const std::string head = "NODE,1,0,0,0,1,1,1,15,0.5,0,\"Input LAS/LAZ\",\"pitfree\",\"0,2,5,10,15\",0.15,0,0,1.5,10,2,"
                             "50,1,1,";
    EXPECT_EQ(lines[1].substr(0, head.size()), head);
    const std::vector<std::string> fields = record_fields(lines[1]);
    // The count includes the NODE tag. It is asserted because the slice below starts at index 60
    // and needs that many fields; 83 - 60 leaves the 23 values of the tail.
    ASSERT_EQ(fields.size(), 83u);
    // The tail: modelling defaults, plug-in, vertical domain, LiDAR support and surface products.
    EXPECT_EQ(join_fields(std::vector<std::string>(fields.begin() + 60, fields.end()), 23),
              "5,0.05,0.1,10,\"\",\"\",\"{}\",0,1,2,1,0,1,3,1,0.5,1,315,45,1,0.15,0.9,0");
}

TEST(WorkflowFile, SaveLoadSaveIsByteIdentical)
{
    test::TempDir dir;
    const WorkflowGraph original = rich_graph();
    const std::string first = saved_text(original, dir);

    WorkflowGraph loaded;
    loaded.add_node(T::Contours, 0, 0); // replaced by the load
    // The node, the notice and the error text are set beforehand, so the checks after the load
    // show that it replaces or clears them instead of adding to them.
    loaded.load_notice = "old notice";
    std::string error = "stale";
    ASSERT_TRUE(loaded.load(dir / "probe.tfw", error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(loaded.load_notice, "");
    // This call overwrites probe.tfw with the loaded graph. Equal bytes alone would also result if
    // a setting were dropped both times, so the values are compared with the original below.
    EXPECT_EQ(saved_text(loaded, dir), first);

    ASSERT_EQ(loaded.nodes.size(), original.nodes.size());
    for (std::size_t i = 0; i < original.nodes.size(); ++i) {
        EXPECT_EQ(loaded.nodes[i].id, original.nodes[i].id);
        EXPECT_EQ(loaded.nodes[i].type, original.nodes[i].type);
        EXPECT_EQ(loaded.nodes[i].name, original.nodes[i].name);
    }
    ASSERT_EQ(loaded.links.size(), original.links.size());
    for (std::size_t i = 0; i < original.links.size(); ++i) {
        EXPECT_EQ(loaded.links[i].from_node, original.links[i].from_node);
        EXPECT_EQ(loaded.links[i].to_node, original.links[i].to_node);
        EXPECT_EQ(loaded.links[i].from_port, original.links[i].from_port);
        EXPECT_EQ(loaded.links[i].to_port, original.links[i].to_port);
    }
    // The nine nodes have the ids 1 to 9, so the next free one is 10. The number is not stored as
    // such in the file and has to be worked out by the load.
    EXPECT_EQ(loaded.next_node_id, 10u);

    // Numbers come back exactly, texts whole (line breaks included), and the
    // run state is reset.
    const WorkflowNode& a = original.nodes[0];
    const WorkflowNode& b = loaded.nodes[0];
    EXPECT_EQ(b.x, a.x);
    EXPECT_EQ(b.y, a.y);
    EXPECT_EQ(loaded.nodes[2].x, 1e20f);
    EXPECT_EQ(b.resolution, 1234.567);
    EXPECT_EQ(b.buffer, 0.1);
    EXPECT_EQ(b.threshold, -123.4567);
    EXPECT_EQ(b.subcircle_radius, a.subcircle_radius);
    EXPECT_EQ(b.tin_max_edge, a.tin_max_edge);
    EXPECT_EQ(b.pitfree_base_max_edge, 2.0 / 3.0);
    EXPECT_EQ(b.sun_azimuth, 123.456789);
    EXPECT_EQ(b.node_settings, a.node_settings);
    EXPECT_EQ(b.tool_state_json, a.tool_state_json);
    EXPECT_EQ(b.output_directory, a.output_directory);
    EXPECT_FALSE(b.enabled);
    EXPECT_FALSE(b.catalog_capable);
    EXPECT_EQ(b.ground.csf_cloth_resolution, 0.75f);
    EXPECT_EQ(b.dtm.idw_k, 7);
    EXPECT_EQ(b.tree_detection.method, 2);
    EXPECT_EQ(b.grid_metrics.grid_size, 12.5f);
    EXPECT_EQ(b.noise.noise_class, 18);
    EXPECT_EQ(b.tree_analysis.min_points, 12);
    EXPECT_EQ(b.cv_folds, 5);
    EXPECT_TRUE(b.density_per_hectare);
    EXPECT_EQ(b.plugin_parameters, a.plugin_parameters);
    EXPECT_EQ(b.vertical_domain, 1);
    EXPECT_TRUE(b.multidirectional_hillshade);
    EXPECT_EQ(b.contrast_gamma, 2.5);
    EXPECT_EQ(b.run_state, 0);
    EXPECT_EQ(b.progress, 0.0f);
    EXPECT_FALSE(b.snapshot.reused);

    // Every record sits on one line.
    EXPECT_EQ(lines_of(first).size(), 1 + original.nodes.size() + original.links.size());
}

TEST(WorkflowFile, MetricGroupsAndStrataSurviveSaveAndLoad)
{
    test::TempDir dir;
    WorkflowGraph g;
    const auto cloud = g.add_node(T::CloudMetrics, 0, 0);
    const auto grid = g.add_node(T::GridMetrics, 0, 140);
    // Written by the earlier format too: a default node has no new keys.
    EXPECT_EQ(saved_text(g, dir).find("group_"), std::string::npos);
    // Both searches have to run before the settings below change, while the two nodes still hold
    // their defaults.
    EXPECT_EQ(saved_text(g, dir).find("height_strata"), std::string::npos);

    WorkflowNode& c = *g.find_node(cloud);
    c.cloud_metrics.metric_groups.l_moments = true;
    c.cloud_metrics.metric_groups.echo = false;
    c.cloud_metrics.metric_groups.height_breaks = {0.0, 1.3, 4.0};
    c.cloud_metrics.metric_groups.voxel_size = 0.25;
    // The quotes in the first name must come back as part of it. The two layers share the bound
    // 3.0, so neither may be lost or merged when the list is read.
    c.cloud_metrics.strata = {{"shrubs \"low\"", 0.5, 3.0}, {"canopy", 3.0, 60.0}};
    WorkflowNode& r = *g.find_node(grid);
    r.grid_metrics.metric_groups.kde = true;
    r.grid_metrics.metric_groups.kde_bandwidth = 0.8;
    r.grid_metrics.strata = {{"all", 0.0, 100.0}};
    const std::string first = saved_text(g, dir);

    WorkflowGraph loaded;
    std::string error;
    ASSERT_TRUE(loaded.load(dir / "probe.tfw", error)) << error;
    const WorkflowNode& lc = *loaded.find_node(cloud);
    EXPECT_TRUE(lc.cloud_metrics.metric_groups.l_moments);
    EXPECT_FALSE(lc.cloud_metrics.metric_groups.echo);
    // basic was not touched above, so it has to come back switched on beside the groups that were
    // changed.
    EXPECT_TRUE(lc.cloud_metrics.metric_groups.basic);
    EXPECT_EQ(lc.cloud_metrics.metric_groups.height_breaks, (std::vector<double>{0.0, 1.3, 4.0}));
    EXPECT_EQ(lc.cloud_metrics.metric_groups.voxel_size, 0.25);
    ASSERT_EQ(lc.cloud_metrics.strata.size(), 2u);
    EXPECT_EQ(lc.cloud_metrics.strata[0].name, "shrubs \"low\"");
    EXPECT_EQ(lc.cloud_metrics.strata[0].lower, 0.5);
    EXPECT_EQ(lc.cloud_metrics.strata[1].upper, 60.0);
    const WorkflowNode& lr = *loaded.find_node(grid);
    EXPECT_TRUE(lr.grid_metrics.metric_groups.kde);
    EXPECT_EQ(lr.grid_metrics.metric_groups.kde_bandwidth, 0.8);
    ASSERT_EQ(lr.grid_metrics.strata.size(), 1u);
    EXPECT_EQ(lr.grid_metrics.strata[0].name, "all");
    EXPECT_EQ(lr.grid_metrics.strata[0].upper, 100.0);
    // The second save also covers the settings that are not compared one by one above, such as
    // their order in the text.
    EXPECT_EQ(saved_text(loaded, dir), first);
}

TEST(WorkflowFile, ReadsEarlierFormats)
{
    // Each case is a whole file with the graph it must produce. Legacy records have the name right
    // after the two flags, and what follows it is skipped. Later ones put four numbers before the
    // name. A link may come before its nodes, so links can be resolved only once all nodes are
    // read. Port names follow from the node types, not from the stored text: "whatever" becomes
    // cloud. Retired types turn into current ones, 12 into 2, 17 into 9, 18 into 10 and 22 into 7.
    const struct {
        const char* what;
        std::string text;
        std::vector<std::string> nodes; // "id:type:name"
        std::vector<std::string> links; // "from:from_port->to:to_port"
        // One more than the highest id kept, not the number of nodes: ids 1 and 3 give 4, and ids
        // 5 and 9 give 10. The indented NODE line with id 4 is skipped and does not count.
        std::uint32_t next_id;
    } cases[] = {
        {"legacy header with 8-field records",
         "TARVIK_WORKFLOW 1.0\nNODE,1,0,10.5,20,1,1,\"Input\"\nNODE,3,2,0,0,0,1,\"Ground\",ignored,1,2\n"
         "LINK,1,3\n",
         {"1:0:Input", "3:2:Ground"}, {"1:cloud->3:cloud"}, 4},
        {"legacy header, CR LF line ends",
         "TARVIK_WORKFLOW\r\nNODE,2,8,0,0,1,1,\"Old CHM\"\r\n\r\n", {"2:8:Old CHM"}, {}, 3},
        {"another version number",
         "TARVIKFLOW,9\nNODE,5,1,0,0,1,1,2.5,15,0.5,0,\"Noise\"\nNODE,9,2,0,0,1,1,1,15,0.5,0,\"Ground\"\n"
         "LINK,5,9,\"cloud\",\"cloud\"\n",
         {"5:1:Noise", "9:2:Ground"}, {"5:cloud->9:cloud"}, 10},
        {"text after the magic, blank lines, other tags and an indented tag",
         "TARVIKFLOWxyz\n\nCOMMENT,1\n NODE,4,0,0,0,1,1,1,15,0.5,0,\"skipped\"\nNODE,1,0,0,0,1,1,1,15,0.5,0,\"In\"\n",
         {"1:0:In"}, {}, 2},
        {"record that stops inside group A",
         "TARVIKFLOW,15\nNODE,1,0,0,0,1,1,1,15,0.5,0,\"In\",\"pitfree\"\n", {"1:0:In"}, {}, 2},
        {"link before its nodes, stored port names ignored",
         "TARVIKFLOW,15\nLINK,1,2,\"whatever\",\"\"\nNODE,1,0,0,0,1,1,1,15,0.5,0,\"In\"\n"
         "NODE,2,9,0,0,1,1,1,15,0.5,1,\"Trees\"\n",
         {"1:0:In", "2:9:Trees"}, {"1:cloud->2:cloud"}, 3},
        {"retired types migrate",
         "TARVIKFLOW,15\nNODE,1,12,0,0,1,1,1,15,0.5,0,\"G\"\nNODE,2,17,0,0,1,1,1,15,0.5,1,\"T\"\n"
         "NODE,3,18,0,0,1,1,1,15,0.5,0,\"M\"\nNODE,4,22,0,0,1,1,1,15,0.5,0,\"Grid\"\n",
         {"1:2:G", "2:9:T", "3:10:M", "4:7:Grid"}, {}, 5},
        {"CHM links from a DTM are dropped, canopy links become chm or cloud",
         "TARVIKFLOW,15\nNODE,1,0,0,0,1,1,1,15,0.5,0,\"In\"\nNODE,2,3,0,0,1,1,1,15,0.5,0,\"DTM\"\n"
         "NODE,3,8,0,0,1,1,0.5,15,0.5,0,\"CHM\"\nNODE,4,9,0,0,1,1,1,15,0.5,0,\"Trees\"\n"
         "LINK,2,3,\"dtm\",\"dtm\"\nLINK,3,4,\"chm\",\"canopy\"\nLINK,1,4,\"cloud\",\"canopy\"\n",
         {"1:0:In", "2:3:DTM", "3:8:CHM", "4:9:Trees"}, {"3:chm->4:chm", "1:cloud->4:cloud"}, 5},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        const fs::path path = dir / "case.tfw";
        write_bytes(path, c.text);
        // A fresh graph for each case keeps ids and notices of one file out of the next.
        WorkflowGraph g;
        std::string error;
        ASSERT_TRUE(g.load(path, error)) << c.what << ": " << error;
        std::vector<std::string> nodes, links;
        for (const WorkflowNode& n : g.nodes)
            nodes.push_back(std::to_string(n.id) + ":" + std::to_string(static_cast<int>(n.type)) + ":" + n.name);
        for (const WorkflowLink& l : g.links)
            links.push_back(std::to_string(l.from_node) + ":" + l.from_port + "->" + std::to_string(l.to_node) + ":" +
                            l.to_port);
        EXPECT_EQ(nodes, c.nodes) << c.what;
        EXPECT_EQ(links, c.links) << c.what;
        EXPECT_EQ(g.next_node_id, c.next_id) << c.what;
        // Migrated types and dropped links are not announced; the notice stays empty for them.
        EXPECT_EQ(g.load_notice, "") << c.what;
    }
}

TEST(WorkflowFile, OldSettingsAreRepairedOnLoad)
{
    test::TempDir dir;
    const fs::path path = dir / "old.tfw";
    write_bytes(path, "TARVIK_WORKFLOW\nNODE,1,8,0,0,1,1,\"CHM\"\nNODE,2,2,0,0,1,1,\"Ground\"\n"
                      "NODE,3,94,0,0,1,1,\"Geometry Classification\"\n");
    WorkflowGraph g;
    std::string error;
    ASSERT_TRUE(g.load(path, error)) << error;
    // A legacy CHM keeps the node defaults, not those of a new CHM node.
    EXPECT_EQ(g.nodes[0].resolution, 1.0);
    EXPECT_EQ(g.nodes[0].chm_method, "pitfree");
    // A ground node without a parameter text takes its cell sizes from the resolution.
    EXPECT_EQ(g.nodes[1].ground.csf_cloth_resolution, 1.0f);
    EXPECT_EQ(g.nodes[1].ground.pmf_cell_size, 1.0f);
    EXPECT_EQ(g.nodes[1].ground.smrf_cell, 1.0f);
    // The stored title of this type 94 node is replaced on load.
    EXPECT_EQ(g.nodes[2].name, "Classification");

    // Current format: a CHM at resolution 0 with "p2r"; a ground node with
    // resolution 2.5 but no ground text; a blank tree-detection record.
    WorkflowGraph h;
    const auto chm = h.add_node(T::Chm, 0, 0);
    const auto ground = h.add_node(T::GroundFiltering, 0, 0);
    const auto trees = h.add_node(T::TreeDetection, 0, 0);
    const auto other = h.add_node(T::InputLas, 0, 0);
    h.find_node(chm)->resolution = 0.0;
    h.find_node(chm)->subcircle_radius = 0.01;
    h.find_node(chm)->chm_method = "p2r";
    h.find_node(ground)->resolution = 2.5;
    // Both nodes get the same blank values, but only one is a tree-detection node. The other is
    // the control that shows the replacement depends on the node type.
    for (const auto id : {trees, other}) {
        TreeDetectionParams& t = h.find_node(id)->tree_detection;
        t.method = 5;
        t.silva2016.silva_smoothing_window = 0;
        t.silva2016.silva_treetop_window = 0;
        t.silva2016.silva_min_tree_height = 0.0f;
        t.silva2016.silva_max_crown_radius = 0.0f;
        t.li2012.li_dt1 = t.li2012.li_dt2 = t.li2012.li_search_radius = 0.0f;
        t.dalponte2016.dalponte_max_crown_radius = 0.0f;
        t.watershed.watershed_max_crown_radius = 0.0f;
        t.regiongrow.regiongrow_max_crown_radius = 0.0f;
        t.ferraz2016.ferraz_max_iterations = 0;
        t.forestseg.yang_gaussian_window = 0;
        t.forestseg.yang_sigma = 0.0;
    }
    std::string text = saved_text(h, dir);
    // Empty the ground text of the ground node (field 32).
    std::vector<std::string> lines = lines_of(text);
    std::vector<std::string> fields = record_fields(lines[2]);
    // Two quotes stand for an empty text. The field has to remain in place, or every value after
    // it would move up by one.
    fields[31] = "\"\"";
    lines[2] = join_fields(fields, fields.size());
    text.clear();
    for (const std::string& line : lines)
        text += line + "\n";
    write_bytes(path, text);
    ASSERT_TRUE(g.load(path, error)) << error;
    // At resolution 0 three CHM values are replaced together: 0 by 1, 0.01 by 0.15, and "p2r" by
    // "p2r-subcircle". At resolution 0.5, further down, the same 0.01 and "p2r" are kept.
    EXPECT_EQ(g.nodes[0].resolution, 1.0);
    EXPECT_EQ(g.nodes[0].subcircle_radius, 0.15);
    EXPECT_EQ(g.nodes[0].chm_method, "p2r-subcircle");
    // The cell sizes follow the resolution stored in the record, 2.5, and not the default of 1.
    EXPECT_EQ(g.nodes[1].ground.csf_cloth_resolution, 2.5f);
    EXPECT_EQ(g.nodes[1].ground.smrf_cell, 2.5f);
    TreeDetectionParams defaults;
    // The chosen method survives while the blanked values return to their defaults, so the
    // comparison object needs method 5 as well.
    defaults.method = 5;
    EXPECT_EQ(tree_params_to_text(g.nodes[2].tree_detection), tree_params_to_text(defaults));
    EXPECT_NE(tree_params_to_text(g.nodes[3].tree_detection), tree_params_to_text(defaults)); // not a tree node

    // A CHM at a usable resolution keeps "p2r".
    h.find_node(chm)->resolution = 0.5;
    write_bytes(path, saved_text(h, dir));
    ASSERT_TRUE(g.load(path, error)) << error;
    EXPECT_EQ(g.nodes[0].chm_method, "p2r");
    EXPECT_EQ(g.nodes[0].subcircle_radius, 0.01);
}

TEST(WorkflowFile, RemovedToolsAreListed)
{
    test::TempDir dir;
    const fs::path path = dir / "removed.tfw";
    // Types 30 and 90 are the removed ones. Links 1 to 2 and 2 to 3 touch node 2 and go with it,
    // even though the first stands before that node in the file. Only the link from 1 to 3 is
    // left.
    write_bytes(path, "TARVIKFLOW,15\nNODE,1,0,0,0,1,1,1,15,0.5,0,\"In\"\nLINK,1,2\n"
                      "NODE,2,30,0,0,1,1,1,15,0.5,0,\"X\"\nNODE,3,1,0,0,1,1,1,15,0.5,0,\"Noise\"\nLINK,2,3\n"
                      "LINK,1,3\nNODE,7,90,0,0,1,1,1,15,0.5,0,\"\"\n");
    WorkflowGraph g;
    std::string error;
    ASSERT_TRUE(g.load(path, error)) << error;
    ASSERT_EQ(g.nodes.size(), 2u);
    ASSERT_EQ(g.links.size(), 1u);
    EXPECT_EQ(g.links[0].from_node, 1u);
    EXPECT_EQ(g.links[0].to_node, 3u);
    // Removed nodes do not count towards the next id: 3 is the highest one kept, although the file
    // also has a node 7.
    EXPECT_EQ(g.next_node_id, 4u);
    // Names are listed in file order, and an empty name is shown as "unnamed tool".
    EXPECT_EQ(g.load_notice, "2 tool(s) not part of Tarvik (airborne LiDAR only) were removed from this workflow: "
                             "X, unnamed tool.");

    write_bytes(path, "TARVIKFLOW,15\nNODE,4,30,0,0,1,1,1,15,0.5,0,\"X\"\n");
    // The load goes into the graph filled above. A file whose only node is removed still loads,
    // leaves no nodes and starts the ids at 1 again.
    ASSERT_TRUE(g.load(path, error)) << error;
    EXPECT_TRUE(g.nodes.empty());
    EXPECT_EQ(g.next_node_id, 1u);
    EXPECT_EQ(g.load_notice,
              "1 tool(s) not part of Tarvik (airborne LiDAR only) were removed from this workflow: X.");
}

TEST(WorkflowFile, RefusedFilesLeaveTheGraphAsItWas)
{
    test::TempDir dir;
    WorkflowGraph probe;
    probe.add_node(T::InputLas, 0, 0);
    std::vector<std::string> default_fields = record_fields(lines_of(saved_text(probe, dir))[1]);
    // Index 35 is the 36th field, counting the tag. The rest is a complete default record, so only
    // this value can cause the refusal.
    default_fields[35] = "abc"; // spike-free freeze distance
    const std::string bad_spikefree = join_fields(default_fields, 83);

    const std::string node1 = "NODE,1,1,0,0,1,1,1,15,0.5,0,\"A\"\n";
    const std::string node2 = "NODE,2,1,0,0,1,1,1,15,0.5,0,\"B\"\n";
    // Each text has one reason to be refused. The id 4294967295 is the largest a 32-bit number
    // holds, so no next id could follow it. 1e308 fits a double but not a float, and 1e999 fits
    // neither. A final "LINK,1,2" without a line break looks complete but could be the start of
    // "LINK,1,23". A repeated link fails because the input of B is already taken, and a repeated
    // id fails even when its second node is of a removed type.
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"", "Not a TarvikFlow file"},
        {"tarvikflow,15\n" + node1, "Not a TarvikFlow file"},
        {"\nTARVIKFLOW,15\n" + node1, "Not a TarvikFlow file"},
        {"TARVIKFLOW,15\nNODE,1,103,0,0,1,1,1,15,0.5,0,\"X\"\n", "Workflow contains an unsupported task type"},
        {"TARVIKFLOW,15\nNODE,1,-1,0,0,1,1,1,15,0.5,0,\"X\"\n", "Workflow contains an unsupported task type"},
        {"TARVIKFLOW,15\nNODE,x,1,0,0,1,1,1,15,0.5,0,\"X\"\n", "Invalid TarvikFlow NODE record"},
        {"TARVIKFLOW,15\nNODE,-1,1,0,0,1,1,1,15,0.5,0,\"X\"\n", "Invalid TarvikFlow NODE record"},
        {"TARVIKFLOW,15\nNODE,1,1,0,0,1,1,1,15,0.5,0,\"X\n", "Invalid TarvikFlow NODE record"},
        {"TARVIKFLOW,15\nNODE,1,1,0,0,1,1,\"X\"\n", "Invalid TarvikFlow NODE record"},
        {"TARVIKFLOW,15\nNODE\n", "Invalid TarvikFlow NODE record"},
        {"TARVIKFLOW,15\nNODE,4294967295,1,0,0,1,1,1,15,0.5,0,\"X\"\n", "Invalid TarvikFlow NODE record"},
        // Positions and head numbers no node can hold.
        {"TARVIKFLOW,15\nNODE,1,1,nan,0,1,1,1,15,0.5,0,\"X\"\n", "Invalid TarvikFlow NODE record"},
        {"TARVIKFLOW,15\nNODE,1,1,0,1e308,1,1,1,15,0.5,0,\"X\"\n", "Invalid TarvikFlow NODE record"},
        {"TARVIKFLOW,15\nNODE,1,1,0,-inf,1,1,1,15,0.5,0,\"X\"\n", "Invalid TarvikFlow NODE record"},
        {"TARVIKFLOW,15\nNODE,1,1,0,0,1,1,nan,15,0.5,0,\"X\"\n", "Invalid TarvikFlow NODE record"},
        {"TARVIKFLOW,15\nNODE,1,1,0,0,1,1,1,1e999,0.5,0,\"X\"\n", "Invalid TarvikFlow NODE record"},
        // Cut short: the last line has no line break.
        {"TARVIKFLOW,15", "The workflow file is cut short: its last line ends without a line break"},
        {"TARVIKFLOW,15\n" + node1 + "NODE,2,1,0,0,1,1,1,15,0.5,0,\"B\"",
         "The workflow file is cut short: its last line ends without a line break"},
        {"TARVIKFLOW,15\n" + node1 + node2 + "LINK,1,2", "The workflow file is cut short: its last line ends without a line break"},
        {"TARVIK_WORKFLOW\nNODE,1,0,0,0,1,1\n", "Invalid legacy NODE record"},
        {"TARVIKFLOW,15\n" + bad_spikefree + "\n", "Invalid CHM spike-free parameters"},
        {"TARVIKFLOW,15\n" + node1 + "LINK,1\n", "Invalid LINK record in workflow"},
        {"TARVIKFLOW,15\n" + node1 + "LINK,a,1\n", "Invalid LINK record in workflow"},
        {"TARVIKFLOW,15\n" + node1 + "LINK,1,5\n", "Invalid workflow connection: Connection references a missing node."},
        {"TARVIKFLOW,15\n" + node1 + node2 + "LINK,1,2\nLINK,1,2\n",
         "Invalid workflow connection: No compatible unconnected input on 'B'."},
        {"TARVIKFLOW,15\n" + node1 + "NODE,2,2,0,0,1,1,1,15,0.5,0,\"G\"\nNODE,3,1,0,0,1,1,1,15,0.5,0,\"N\"\n"
                                     "LINK,1,2\nLINK,2,3\nLINK,3,1,\"cloud\",\"cloud\"\n",
         "Invalid workflow connection: Workflow contains a cycle."},
        {"TARVIKFLOW,15\n" + node1 + node1, "Workflow contains duplicate node id 1"},
        {"TARVIKFLOW,15\n" + node1 + "NODE,1,30,0,0,1,1,1,15,0.5,0,\"Gone\"\n", "Workflow contains duplicate node id 1"},
    };

    // A full graph with links and a notice is used, since an empty one could hardly show a partial
    // change.
    WorkflowGraph g = rich_graph();
    g.load_notice = "kept";
    const std::string before = saved_text(g, dir);
    // The same graph goes through all cases, so the comparison after the loop covers every one of
    // them.
    for (const auto& c : cases) {
        const fs::path path = dir / "bad.tfw";
        write_bytes(path, c.text);
        std::string error;
        EXPECT_FALSE(g.load(path, error)) << c.text;
        EXPECT_EQ(error, c.message) << c.text;
    }
    std::string error;
    EXPECT_FALSE(g.load(dir / "missing.tfw", error));
    EXPECT_EQ(error, "Unable to open workflow file");
    // A folder gets the same message as a missing file.
    EXPECT_FALSE(g.load(dir.path(), error));
    EXPECT_EQ(error, "Unable to open workflow file");

    EXPECT_EQ(saved_text(g, dir), before);
    // The notice and the next id are not part of the saved text, so they are checked separately.
    EXPECT_EQ(g.load_notice, "kept");
    EXPECT_EQ(g.next_node_id, 10u);
}

TEST(WorkflowFile, TextFieldEscapes)
{
    test::TempDir dir;
    const fs::path path = dir / "escapes.tfw";
    // Earlier writers doubled a literal backslash, so "\\n" stays a backslash
    // and an n; "\n" is a line break; any other escaped character stands for itself.
    write_bytes(path, "TARVIKFLOW,15\nNODE,1,0,0,0,1,1,1,15,0.5,0,\"a\\\\nb\\n\\r\\x\\\"\",\"p2r\"\n");
    WorkflowGraph g;
    std::string error;
    ASSERT_TRUE(g.load(path, error)) << error;
    // Read from the left, the doubled backslash gives one backslash and leaves the n after it
    // plain. Then come a line feed, a carriage return, an x without its backslash and a quote.
    EXPECT_EQ(g.nodes[0].name, std::string("a\\nb\n\rx\""));
    EXPECT_EQ(g.nodes[0].chm_method, "p2r");

    // An unquoted text runs to the next blank.
    write_bytes(path, "TARVIKFLOW,15\nNODE,1,0,0,0,1,1,1,15,0.5,0,plain,\"p2r\" rest\n");
    ASSERT_TRUE(g.load(path, error)) << error;
    EXPECT_EQ(g.nodes[0].name, "plain,\"p2r\"");
    // The name took in the comma and the quoted "p2r", so no text is left for chm_method and it
    // keeps its default.
    EXPECT_EQ(g.nodes[0].chm_method, "pitfree");
}

TEST(WorkflowFile, FailedSaveKeepsTheOldFile)
{
    test::TempDir dir;
    const WorkflowGraph g = rich_graph();
    std::string error;
    // The parent folder does not exist, and save has to report that instead of creating it.
    EXPECT_FALSE(g.save(dir / "no_such_folder" / "w.tfw", error));
    EXPECT_EQ(error, "Unable to create workflow file");

    // The target is a folder that cannot be replaced: nothing in it changes
    // and no temporary file is left behind.
    const fs::path folder = dir / "taken.tfw";
    fs::create_directory(folder);
    // A folder with content cannot be deleted by a plain remove, and the file gives the test
    // something whose loss would show.
    write_bytes(folder / "inside.txt", "keep");
    EXPECT_FALSE(g.save(folder, error));
    EXPECT_EQ(error, "Failed while writing workflow file");
    EXPECT_EQ(read_bytes(folder / "inside.txt"), "keep");
    // Counts whatever lies beside the target; each comparison adds 0 or 1, so a leftover of any
    // name is noticed.
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        entries += entry.path().filename() != "taken.tfw";
    EXPECT_EQ(entries, 0u);

    // A save over a longer file replaces it whole.
    const fs::path file = dir / "w.tfw";
    write_bytes(file, std::string(100000, 'x'));
    WorkflowGraph small;
    small.add_node(T::InputLas, 0, 0);
    error = "stale";
    ASSERT_TRUE(small.save(file, error));
    EXPECT_EQ(error, "");
    // saved_text writes the same graph under another name. Any of the 100000 old characters left
    // behind would make the two texts differ.
    EXPECT_EQ(read_bytes(file), saved_text(small, dir));
    EXPECT_EQ(read_bytes(file).substr(0, 14), "TARVIKFLOW,15\n");
}

TEST(WorkflowFile, NumbersDoNotDependOnTheLocale)
{
    test::TempDir dir;
    const WorkflowGraph g = rich_graph();
    const std::string expected = saved_text(g, dir);
    // The result is copied into a string because a later setlocale call may overwrite the buffer
    // it points to.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    // A failed setlocale changes nothing, so the test can be skipped here without restoring
    // anything.
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
        GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
    char probe[16];
    // Shows that the locale really writes a decimal comma. Without this proof the equal texts
    // below would mean nothing.
    std::snprintf(probe, sizeof probe, "%.1f", 2.5);
    // With a decimal comma, 1234.567 would be written as 1234,567 and split into two fields,
    // because commas also separate the values of a record.
    const std::string written = saved_text(g, dir);
    WorkflowGraph loaded;
    std::string error;
    const bool ok = loaded.load(dir / "probe.tfw", error);
    // The locale is restored before the checks, since a failing ASSERT leaves the function at once
    // and later tests in the process would then run with the German one.
    std::setlocale(LC_ALL, before.c_str());
    EXPECT_EQ(std::string(probe), "2,5");
    EXPECT_EQ(written, expected);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(loaded.nodes[0].resolution, 1234.567);
    EXPECT_EQ(saved_text(loaded, dir), expected);
}

TEST(WorkflowFile, FilesCutInsideALineAreRefusedAndCutsAtLineEndsLoad)
{
    // Every cut of the saved default-like graph: inside a line it fails with
    // the graph untouched; after a whole line it loads the lines before it.
    test::TempDir dir;
    const std::string full = saved_text(rich_graph(), dir);
    const fs::path path = dir / "cut.tfw";
    std::size_t whole = 0, refused = 0;
    // The loop stops one byte short of the full text, so each case is a real cut.
    for (std::size_t length = 1; length < full.size(); ++length) {
        const bool line_end = full[length - 1] == '\n';
        if (!line_end && length % 11 != 0)
            continue; // every line end, and a sample of the cuts inside lines
        write_bytes(path, full.substr(0, length));
        // A fresh graph per cut, holding one node that rich_graph does not use, makes an unwanted
        // change easy to see.
        WorkflowGraph probe;
        probe.add_node(T::Contours, 1.0f, 2.0f);
        std::string error;
        const bool loaded = probe.load(path, error);
        if (line_end) {
            ++whole;
            // Every cut at a line end can load because the saved node lines come before the link
            // lines. A link read without its nodes would be refused.
            EXPECT_TRUE(loaded) << length << ": " << error;
        } else {
            ++refused;
            EXPECT_FALSE(loaded) << length;
            ASSERT_EQ(probe.nodes.size(), 1u);
            EXPECT_EQ(probe.nodes[0].type, T::Contours);
        }
    }
    // The lower bounds make sure that both branches ran. The saved text has 21 lines, and the loop
    // leaves out the end of the last one.
    EXPECT_GT(whole, 2u);
    EXPECT_GT(refused, 20u);
}

TEST(WorkflowFile, NonRegularFilesAndHugeFilesAreRefusedBeforeTheyAreRead)
{
    test::TempDir dir;
    const test::NonRegularFiles special(dir.path(), "tfw", "/dev/zero");
    // The special entries have to exist, otherwise the loop could pass without having tested
    // anything.
    ASSERT_TRUE(special.ready);
    for (const auto& c : special.entries) {
        WorkflowGraph g;
        std::string error;
        EXPECT_FALSE(g.load(c.path, error)) << c.kind;
        // A folder keeps the general message, while the other kinds are named in theirs together
        // with the path.
        if (std::string(c.kind) == "folder")
            EXPECT_EQ(error, "Unable to open workflow file");
        else
            EXPECT_EQ(error, "The input " + c.path.string() + " is a " + c.kind + ", not a regular file.");
    }
    // Past the bound: a sparse file of 65 MiB whose first line is the magic.
    const fs::path huge = dir / "huge.tfw";
    write_bytes(huge, "TARVIKFLOW,15\n");
    // 65 MiB are 68157440 bytes, one MiB more than the limit of 67108864. resize_file fills the
    // added part with zeros.
    fs::resize_file(huge, (65ull << 20));
    WorkflowGraph g;
    std::string error;
    EXPECT_FALSE(g.load(huge, error));
    EXPECT_NE(error.find("more than the 67108864 a file of this kind may hold"), std::string::npos) << error;
    // Without the magic the first bytes are enough to refuse it.
    const fs::path other = dir / "other.tfw";
    write_bytes(other, "PK\x03\x04");
    fs::resize_file(other, (65ull << 20));
    EXPECT_FALSE(g.load(other, error));
    // This one is over the limit as well, yet the message concerns the first line, so that check
    // has to come before the one on size.
    EXPECT_EQ(error, "Not a TarvikFlow file");
}

TEST(WorkflowFile, TruncatedFilesLoadOrFailCleanly)
{
    test::TempDir dir;
    const std::string full = saved_text(rich_graph(), dir);
    const fs::path path = dir / "cut.tfw";
    WorkflowGraph g;
    g.add_node(T::Contours, 1.0f, 2.0f);
    std::size_t loaded = 0;
    // A prime step cuts every kind of field somewhere.
    for (std::size_t length = 0; length <= full.size(); length += 37) {
        write_bytes(path, full.substr(0, length));
        // Each cut works on a copy, so a load that succeeds does not change the starting point of
        // the next.
        WorkflowGraph probe = g;
        std::string error;
        if (probe.load(path, error)) {
            ++loaded;
            EXPECT_EQ(error, "");
            std::string order_error;
            // The order contains every node only if the links form no cycle, so this tests the
            // loaded graph as a whole.
            EXPECT_EQ(probe.topological_order(order_error).size(), probe.nodes.size());
        } else {
            EXPECT_FALSE(error.empty());
            ASSERT_EQ(probe.nodes.size(), 1u);
            EXPECT_EQ(probe.nodes[0].type, T::Contours);
            // One node was added to g, so an unchanged copy still has 2 as its next id.
            EXPECT_EQ(probe.next_node_id, 2u);
        }
    }
    // The loop starts with an empty file, which is refused. A later cut can load when a multiple
    // of 37 falls right behind a line break, so this count depends on the exact length of the
    // saved lines.
    EXPECT_GT(loaded, 0u);
}

} // namespace
} // namespace tarvik
