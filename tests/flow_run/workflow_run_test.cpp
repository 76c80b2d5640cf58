// The in-memory workflow run started through the main window's "runTarvikFlow"
// operation, mostly without the workflow editor: products of a real plot against the
// console program's run of the same chain, reuse of unchanged nodes, failures
// that stop the run, and the refusals before any node runs.

#include <gtest/gtest.h>

#include <QAction>
#include <QByteArray>
#include <QCoreApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "canopy/tree_analysis.h"
#include "catalog/streaming_project_catalog.h"
#include "canopy/canopy_gap_files.h"
#include "cli/canopy_gap_tool.h"
#include "cli/cli_point_cloud.h"
#include "cli/products_tool.h"
#include "cli/tool_table.h"
#include "cli/workflow_parity_tool.h"
#include "metrics/grid_metrics.h"
#include "metrics/grid_metrics_output.h"
#include "editor/flow_editor.h"
#include "editor/flow_view.h"
#include "pointcloud/las/las_reader.h"
#include "project/add_point_clouds.h"
#include "project/open_point_clouds.h"
#include "project/project_restore.h"
#include "project/project_state.h"
#include "report/report_figures_v2.h"
#include "report/report_pdf.h"
#include "report/report_raster.h"
#include "report/report_render.h"
#include "report/report_render_v2.h"
#include "report/report_text.h"
#include "report/workflow_report_inputs.h"
#include "runtime/crash_report.h"
#include "scene/scene_model.h"
#include "support/bcts_strip.h"
#include "support/gui/artefacts.h"
#include "support/gui/modal_answerer.h"
#include "support/product_crs.h"
#include "support/raster_cells.h"
#include "support/report_figures.h"
#include "support/test_support.h"
#include "flow_run/processing_report_job.h"
#include "tools/run_frame.h"
#include "flow_run/tool_runner_install.h"
#include "tools/tree_detection_tool.h"
#include "flow_run/workflow_report_products.h"
#include "flow_run/workflow_run.h"
#include "flow_run/workflow_run_rules.h"
#include "flow_run/workflow_tool_nodes.h"
#include "views/map_canvas.h"
#include "window/main_window.h"
#include "window/product_pages.h"
#include "window/streamed_view_result.h"
#include "window/window_rules.h"
#include "workflow/contours_step.h"
#include "workflow/shared_terrain_engine.h"
#include "workflow/terrain_node_run.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using T = WorkflowTaskType;

// --- Decisions without a window --------------------------------------------------------

TEST(WorkflowRunRules, ToolNamesByNodeKind)
{
    const struct {
        T type;
        const char* run;
        const char* dialog;
    } rows[] = {
        {T::InputLas, "", ""},
        {T::NoiseRemoval, "Noise Removal", "Noise Removal"},
        {T::DtmAlias, "DTM", "DTM"},
        {T::HeightNormalizationAlias, "Height Normalization", "Height Normalization"},
        {T::Clip, "Clip", "Clip Point Cloud"},
        {T::ChmTerrain, "CHM", "CHM"},
        {T::TreeDetection, "Individual Tree Detection & Extraction", "Individual Tree Detection & Extraction"},
        {T::LegacyVisualization, "Virtual Forest", "Virtual Forest"},
        {T::PluginTool, "Plugin", ""},
        {T::Curvature, "", ""},
        {T::TerrainRuggedness, "Terrain Ruggedness Index (TRI)", "Terrain Ruggedness Index (TRI)"},
        {T::Contours, "Contours", ""},
        {T::Classification, "Classification", ""},
        {T::VoxelMetrics, "Voxel Metrics", ""},
        {T::InputProduct, "", ""},
        {T::CanopyGap, "Canopy Gap", "Canopy Gap"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(tarvikWorkflowToolName(r.type), QString::fromUtf8(r.run)) << static_cast<int>(r.type);
        EXPECT_EQ(tarvikNodeToolDialogName(r.type), QString::fromUtf8(r.dialog)) << static_cast<int>(r.type);
    }
}

TEST(WorkflowRunRules, ReuseNeedsEqualSignaturesCompleteStateAndAHeldResult)
{
    const std::string a = "a", b = "b";
    const struct {
        const std::string* current;
        const std::string* completed;
        int state;
        bool held;
        bool reuse;
        bool lost;
    } rows[] = {
        {&a, &a, 3, true, true, false},  {&a, &a, 3, false, false, true}, {&a, &b, 3, true, false, false},
        {&a, &a, 1, true, false, false}, {nullptr, &a, 3, true, false, false}, {&a, nullptr, 3, true, false, false},
    };
    for (const auto& r : rows) {
        const NodeReuse d = tarvikDecideNodeReuse(r.current, r.completed, r.state, r.held);
        EXPECT_EQ(d.reuse, r.reuse);
        EXPECT_EQ(d.resultLost, r.lost);
    }
    NodeResultHolding h;
    h.residentPoints = 10;
    h.groundMaskSize = 9;
    EXPECT_FALSE(tarvikNodeResultHeld(T::GroundFiltering, h));
    h.groundMaskSize = 10;
    EXPECT_TRUE(tarvikNodeResultHeld(T::GroundFiltering, h));
    EXPECT_FALSE(tarvikNodeResultHeld(T::HeightNormalizationAlias, h));
    EXPECT_FALSE(tarvikNodeResultHeld(T::DtmAlias, h));
    h.dtmAvailable = true;
    EXPECT_TRUE(tarvikNodeResultHeld(T::Dtm, h));
    EXPECT_TRUE(tarvikNodeResultHeld(T::Chm, h));
}

TEST(WorkflowRunRules, GridMetricsCellLimits)
{
    const struct {
        double width, height;
        GridPreflight::Verdict verdict;
        std::uint64_t cells;
    } rows[] = {
        {2000.0, 1000.0, GridPreflight::Verdict::Run, 2'000'000},
        {2001.0, 1000.0, GridPreflight::Verdict::Ask, 2'001'000},
        {4000.0, 2000.0, GridPreflight::Verdict::Ask, 8'000'000},
        {8'000'001.0, 0.5, GridPreflight::Verdict::Refuse, 8'000'001},
        {0.0, 0.0, GridPreflight::Verdict::Run, 1},
    };
    for (const auto& r : rows) {
        const GridPreflight p = tarvikGridMetricsPreflight(1.0, r.width, r.height);
        EXPECT_EQ(p.verdict, r.verdict) << r.width;
        EXPECT_EQ(p.cells, r.cells) << r.width;
    }
    const GridPreflight p = tarvikGridMetricsPreflight(0.5, 4000.0, 2000.0);
    EXPECT_EQ(p.verdict, GridPreflight::Verdict::Refuse);
    EXPECT_EQ(p.cells, 32'000'000u);
    EXPECT_NEAR(p.suggested, 2.0, 1e-12);
    EXPECT_TRUE(p.text.startsWith(QStringLiteral("Grid Metrics is configured at 0.5 m for an extent of approximately "
                                                 "4000.0 x 2000.0 m.\n\nThat requests about 32000000 raster cells")));
    EXPECT_TRUE(p.text.contains(QStringLiteral("Suggested resolution for this extent: 2.00 m or coarser.")));
    EXPECT_EQ(tarvikGridMetricsPreflight(0.0, 1e9, 1e9).verdict, GridPreflight::Verdict::Run);
    EXPECT_EQ(tarvikGridMetricsPreflight(1e-30, 1e9, 1e9).cells, std::numeric_limits<std::uint64_t>::max());
}

TEST(WorkflowRunRules, FullDataTextsAndInputSelection)
{
    EXPECT_EQ(tarvikFullDataMegabytes(30'000'001), QStringLiteral("1373"));
    EXPECT_TRUE(tarvikFullDataRefusalText(30'000'001, 12).contains(
        QStringLiteral("Estimated compact point-array memory: 1373 MB.")));

    std::vector<bool> current{true, true};
    EXPECT_FALSE(tarvikTakeInputSelection(current, {false}, 2));
    EXPECT_FALSE(tarvikTakeInputSelection(current, {true, true}, 2));
    EXPECT_TRUE(tarvikTakeInputSelection(current, {true, false}, 2));
    EXPECT_EQ(current, (std::vector<bool>{true, false}));

    // Every refusal reaches the log on one line.
    EXPECT_EQ(tarvikFlowRefusalLine(QStringLiteral("TarvikFlow"), QStringLiteral("Cannot run:\n\nno  source.")),
              QStringLiteral("TarvikFlow refused | TarvikFlow | Cannot run: no source."));
    // Too many points to load: only the Catalog is offered.
    const QString tooMany = tarvikStreamedSelectionText(1, 4, 40'000'000, false);
    EXPECT_TRUE(tooMany.contains(QStringLiteral("The loaded files hold too many points (40000000)")));
    EXPECT_FALSE(tooMany.contains(QStringLiteral("Load all points")));
}

TEST(WorkflowRunRules, HeightNormalizationUpstreamFollowsEnabledNodes)
{
    WorkflowGraph g;
    const auto input = g.add_node(T::InputLas, 0, 0);
    const auto hn = g.add_node(T::HeightNormalization, 0, 0);
    const auto noise = g.add_node(T::NoiseRemoval, 0, 0);
    const auto grid = g.add_node(T::GridMetrics, 0, 0);
    ASSERT_TRUE(g.connect(input, hn));
    ASSERT_TRUE(g.connect(hn, noise));
    ASSERT_TRUE(g.connect(noise, grid));
    EXPECT_TRUE(tarvikHeightNormalizedUpstream(g, grid));
    g.find_node(hn)->enabled = false;
    EXPECT_FALSE(tarvikHeightNormalizedUpstream(g, grid));
    g.find_node(hn)->enabled = true;
    g.find_node(noise)->enabled = false;
    EXPECT_FALSE(tarvikHeightNormalizedUpstream(g, grid));
}

// --- Report products without a window ---------------------------------------------------

TEST(WorkflowReportProducts, ClassCensusAndTransectSample)
{
    std::vector<Point> points(3);
    points[0].classification = 2;
    points[1].classification = 5;
    points[2].classification = 2;
    EXPECT_EQ(tarvikClassCensusText(points), "class,count,pct\n2,2,66.6667\n5,1,33.3333\n");
    EXPECT_EQ(tarvikClassCensusText({}), "");

    // y from 0 to 1000: the strip is |y - 500| <= 80.
    const struct {
        std::size_t inStrip, outside, sample;
    } rows[] = {{120'001, 10, 40'001}, {19, 100, 119}, {60'000, 5, 60'000}, {20, 3, 20}};
    for (const auto& r : rows) {
        std::vector<Point> cloud;
        Point low, high;
        low.y = 0.0f;
        high.y = 1000.0f;
        cloud.push_back(low);
        cloud.push_back(high);
        for (std::size_t i = 0; i + 2 < r.outside; ++i) {
            Point p;
            p.y = 900.0f;
            cloud.push_back(p);
        }
        for (std::size_t i = 0; i < r.inStrip; ++i) {
            Point p;
            p.y = 500.0f + static_cast<float>(i % 160) - 80.0f;
            cloud.push_back(p);
        }
        const std::vector<std::size_t> sample = tarvikReportSampleIndices(cloud);
        EXPECT_EQ(sample.size(), r.sample) << r.inStrip;
        EXPECT_TRUE(std::is_sorted(sample.begin(), sample.end()));
    }
    // All points on one y: half-width 1, every point kept.
    EXPECT_EQ(tarvikReportSampleIndices(std::vector<Point>(50)).size(), 50u);
}

TEST(WorkflowReportProducts, CoordinatesKeepEveryDigitOfTheSourceScale)
{
    // A UTM position in a local frame shifted by whole metres.
    ReportCoordinates frame;
    frame.shiftX = -684700.0;
    frame.shiftY = -5123400.0;
    frame.sourceScale = 0.01;
    TarvikTreeAttribute tree;
    tree.tree_id = 7;
    tree.x = 66.39f;
    tree.y = 56.78f;
    tree.HMAX = 21.5f;
    tree.CPA = 12.25f;
    tree.CRAD = 2.0f;
    EXPECT_EQ(tarvikTreeListCsv({tree}, frame),
              "tree_id,x,y,height,crown_area,crown_radius\n7,684766.39,5123456.78,21.5,12.25,2\n");

    std::vector<QtVectorFeature> lines(4);
    lines[0].vertices = {QPointF(66.39, 56.78), QPointF(67.0, 57.5)};
    lines[1].vertices = {QPointF(1.0, 1.0)}; // one vertex: left out
    lines[2].vertices = {QPointF(0.0, 0.0), QPointF(1.0, 0.0), QPointF(1.0, 1.0)};
    lines[3].vertices = {QPointF(2.0, 2.0), QPointF(3.0, 3.0)};
    const std::string json = tarvikContoursGeoJson(lines, frame);
    EXPECT_EQ(json.rfind(R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},)"
                         R"("geometry":{"type":"LineString","coordinates":[[684766.39,5123456.78],[684767,5123457.5]]}})",
                         0),
              0u)
        << json;
    std::size_t features = 0;
    for (std::size_t at = json.find("\"LineString\""); at != std::string::npos; at = json.find("\"LineString\"", at + 1))
        ++features;
    EXPECT_EQ(features, 3u);
    EXPECT_EQ(json.find('\n'), std::string::npos);
    EXPECT_EQ(tarvikContoursGeoJson({}, frame), R"({"type":"FeatureCollection","features":[]})");
}

// --- The run through the window ------------------------------------------------------------

struct FlowWindow {
    TarvikMainWindow window;
    QAction stop;
    QStringList log;
    WorkflowGraph graph;
    std::vector<bool> runningMarks;
    test::TempDir project;

    FlowWindow()
    {
        window.stopAction = &stop;
        window.logListener = [this](const QString& m) { log.append(m); };
        window.projectFolderPath = QString::fromStdString(project.path().string());
        tarvikInstallToolRunner(window);
        // A graph of the test's own instead of the window's editor.
        WorkflowRunSession& s = tarvikWorkflowRunSession(window);
        s.editor = WorkflowRunEditor{};
        s.editor.graph = &graph;
        s.editor.setRunning = [this](bool on) { runningMarks.push_back(on); };
    }
    ~FlowWindow()
    {
        // A report job still running writes into the project and the log.
        waitForReports();
        window.stopAction = nullptr;
    }
    QtSceneModel& scene() { return *window.sceneModel; }
    WorkflowRunSession& session() { return tarvikWorkflowRunSession(window); }
    void run() { window.windowCommands.value(QStringLiteral("runTarvikFlow"))(); }
    QString status() const { return window.statusLabel ? window.statusLabel->text() : QString(); }
    // Until the report jobs the run started have shown their outcome.
    void waitForReports()
    {
        while (window.busyJobs > 0)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    int count(const QString& line) const { return static_cast<int>(log.count(line)); }
    bool loggedStart(const QString& head) const
    {
        for (const QString& l : log)
            if (l.startsWith(head))
                return true;
        return false;
    }
    fs::path products(const char* tool, const char* file) const
    {
        return project.path() / "TarvikFlow" / "Products" / tool / file;
    }
    // Registers a source whose points are not resident yet: the run loads them.
    void source(const fs::path& path, std::uint64_t headerPoints, const PointCloudLoadTransform& transform)
    {
        QtSceneModel& s = scene();
        s.points.clear();
        s.source_paths = {path};
        s.primary_path = path;
        s.point_total = headerPoints;
        s.transform = transform;
        s.shiftX = transform.shift_x;
        s.shiftY = transform.shift_y;
        s.shiftZ = transform.shift_z;
    }
};

// Input -> Ground (PTD) -> DTM (TIN, 1 m) -> Height Normalization -> CHM (p2r),
// with the console chain's settings; the node ids in that order.
// `beforeNormalization` adds nodes of the test's own that come before the
// Height Normalization in the run's order; it is given the ids so far.
std::vector<std::uint32_t> terrainChain(
    WorkflowGraph& g, const std::function<void(const std::vector<std::uint32_t>&)>& beforeNormalization = {})
{
    std::vector<std::uint32_t> ids{g.add_node(T::InputLas, 0, 0)};
    for (const WorkflowNode& model : workflow_parity_chain_nodes()) {
        if (is_height_normalization_task(model.type) && beforeNormalization)
            beforeNormalization(ids);
        const std::uint32_t id = g.add_node(model.type, 0, 0);
        WorkflowNode& node = *g.find_node(id);
        node.name = model.name;
        node.method = model.method;
        node.resolution = model.resolution;
        node.chm_method = model.chm_method;
        node.subcircle_radius = model.subcircle_radius;
        if (is_height_normalization_task(node.type)) {
            // The classified points and the DTM.
            EXPECT_TRUE(g.connect(ids[1], id));
            EXPECT_TRUE(g.connect(ids[2], id));
        } else {
            EXPECT_TRUE(g.connect(ids.back(), id));
        }
        ids.push_back(id);
    }
    return ids;
}

// The GeoTIFF against a grid of the resident frame (world = local - shift).
template <class Grid>
void expectSameRaster(const fs::path& file, const Grid& expected, double shiftX, double shiftY, double shiftZ)
{
    HeightGrid read;
    std::string crs, error;
    ASSERT_TRUE(read_chm_geotiff(file, read, crs, error)) << file << ": " << error;
    ASSERT_EQ(read.cols, expected.cols);
    ASSERT_EQ(read.rows, expected.rows);
    EXPECT_NEAR(read.origin_x, expected.origin_x - shiftX, 1e-3);
    EXPECT_NEAR(read.origin_y, expected.origin_y - shiftY, 1e-3);
    std::size_t differing = 0, valid = 0;
    for (std::size_t i = 0; i < read.values.size(); ++i) {
        const bool a = read.valid[i] != 0, b = expected.valid[i] != 0;
        valid += a ? 1 : 0;
        if (a != b || (a && std::fabs(read.values[i] - (expected.values[i] - shiftZ)) > 1e-3))
            ++differing;
    }
    EXPECT_EQ(differing, 0u) << file;
    EXPECT_GT(valid, read.values.size() / 2) << file;
}

// A registered plot whose points the run loads itself (a copy: reading
// builds index files beside it). A bcts tile is read as its part of the strip
// across the four tiles: its forest on the slope, its header and CRS, on a
// fraction of its points.
struct PlotSource {
    test::TempDir data;
    fs::path input;
    las::LasHeader header;
    PointCloudLoadTransform transform;
    bool ready = false;
    explicit PlotSource(const std::string& name = "MixedConifer.laz")
    {
        fs::path shared = test::shared_data_file(name);
        if (shared.empty())
            return;
        if (shared.parent_path().filename() == "bcts")
            shared = test::shared_bcts_strip() / shared.filename().replace_extension(".las");
        input = data / shared.filename();
        fs::copy_file(shared, input);
        fs::permissions(input, fs::perms::owner_read | fs::perms::owner_write);
        ready = las::read_las_header_block(input, header, nullptr, nullptr);
        transform.shift_x = -std::floor(header.min_x);
        transform.shift_y = -std::floor(header.min_y);
    }
};

#define TARVIK_REQUIRE_PLOT(plot)                                                                              \
    if (!(plot).ready)                                                                                        \
    GTEST_SKIP() << "sample data not found (../shared/data is absent)"

// Registers the plot as the window's source and runs the window's workflow.
void runOnPlot(FlowWindow& f, const PlotSource& plot)
{
    f.source(plot.input, plot.header.point_count(), plot.transform);
    f.run();
}

// Input -> Ground Filtering; the ids of both.
std::pair<std::uint32_t, std::uint32_t> inputAndGround(WorkflowGraph& g)
{
    const std::uint32_t input = g.add_node(T::InputLas, 0, 0);
    const std::uint32_t ground = g.add_node(T::GroundFiltering, 0, 0);
    EXPECT_TRUE(g.connect(input, ground));
    return {input, ground};
}

// Runs the chain over the plot through the window and checks the products
// against the console program's chain on the same points in the same frame.
void runChainAgainstConsole(FlowWindow& f, const PlotSource& plot, const std::vector<std::uint32_t>& ids)
{
    const fs::path& input = plot.input;
    const PointCloudLoadTransform& transform = plot.transform;
    test::ModalAnswerer answers;
    f.source(input, plot.header.point_count(), transform);
    f.scene().dtmParams = workflow_parity_dtm_params();
    f.run();
    EXPECT_TRUE(answers.seen().empty()) << answers.seen().at(0).text.toStdString();
    EXPECT_TRUE(f.status().startsWith(QStringLiteral("TarvikFlow complete: 4 nodes executed, 0 reused, in ")))
        << f.status().toStdString();
    EXPECT_TRUE(f.loggedStart(QStringLiteral("TARVIKFLOW FULL-DATA LOAD | resident=0 | source=")));
    EXPECT_EQ(f.runningMarks, (std::vector<bool>{true, false}));
    for (std::uint32_t id : ids)
        EXPECT_EQ(f.graph.find_node(id)->run_state, 3);

    // The shared engine's chain on the same points in the same frame, each
    // node with the settings a run takes from the cloud (the world lattice,
    // the stored steps of the heights).
    PointCloud console;
    std::string error;
    ASSERT_TRUE(console.load(input, plot.header.point_count(), transform, error)) << error;
    SharedEngineState consoleState;
    for (const WorkflowNode& node : workflow_parity_chain_nodes()) {
        const SharedTerrainSettings settings = shared_terrain_settings_for(
            console, workflow_parity_dtm_params(),
            terrain_node_reads_stored_steps(node.type));
        ASSERT_TRUE(run_shared_terrain_node(node, console.points, consoleState, settings, error, nullptr))
            << node.name << ": " << error;
    }
    std::uint64_t consoleGround = 0;
    for (std::uint8_t b : consoleState.ground_mask)
        consoleGround += b;
    EXPECT_EQ(f.scene().groundPointCount, consoleGround);
    EXPECT_GT(consoleGround, 1000u);

    const fs::path dtm = f.products("DTM", "DTM.tif");
    const fs::path chm = f.products("CHM", "CHM.tif");
    expectSameRaster(dtm, consoleState.dtm, transform.shift_x, transform.shift_y, transform.shift_z);
    expectSameRaster(chm, consoleState.chm, transform.shift_x, transform.shift_y, 0.0);
    for (const fs::path& cloud : {f.products("GroundFiltering", "ground_filtered.laz"),
                                  f.products("HeightNormalization", "height_normalized.laz")}) {
        std::ifstream in(cloud, std::ios::binary);
        char magic[4] = {};
        in.read(magic, 4);
        EXPECT_EQ(std::string(magic, 4), "LASF") << cloud;
    }
    const int sourceEpsg = test::product_epsg(input);
    ASSERT_GT(sourceEpsg, 0);
    for (const fs::path& product : {dtm, chm, f.products("HeightNormalization", "height_normalized.laz")})
        EXPECT_EQ(test::product_epsg(product), sourceEpsg) << product;

    // The layers are drawn from the files the run wrote.
    int dtmLayers = 0, chmLayers = 0;
    for (const RasterLayerRecord& r : f.scene().rasters) {
        dtmLayers += r.name == QLatin1String("DTM") ? 1 : 0;
        chmLayers += r.name == QLatin1String("CHM") ? 1 : 0;
        if (r.name == QLatin1String("CHM"))
            EXPECT_EQ(r.path.toStdString(), chm.string());
        if (r.name == QLatin1String("DTM"))
            EXPECT_EQ(r.path.toStdString(), dtm.string());
    }
    EXPECT_EQ(dtmLayers, 1);
    EXPECT_EQ(chmLayers, 1);

}

// Two DTM and two CHM nodes of different settings in one run: each writes
// its own product, the first of a kind where a workflow of one such node
// writes it, the second in a folder named by its id below; each file is the
// shared engine's surface of its own node, so neither replaced the other.
TEST(WorkflowRun, TwoNodesOfAKindEachWriteTheirOwnProduct)
{
    PlotSource plot;
    TARVIK_REQUIRE_PLOT(plot);
    FlowWindow f;
    WorkflowGraph& g = f.graph;
    const std::vector<WorkflowNode> models = workflow_parity_chain_nodes(); // Ground, DTM, Normalize, CHM
    const auto add = [&g](const WorkflowNode& model, double resolution, const std::string& chmMethod) {
        const std::uint32_t id = g.add_node(model.type, 0, 0);
        WorkflowNode& node = *g.find_node(id);
        node.name = model.name;
        node.method = model.method;
        node.resolution = resolution;
        node.chm_method = chmMethod;
        node.subcircle_radius = model.subcircle_radius;
        return id;
    };
    const std::uint32_t input = g.add_node(T::InputLas, 0, 0);
    const std::uint32_t ground = add(models[0], models[0].resolution, models[0].chm_method);
    const std::uint32_t dtm = add(models[1], 1.0, models[1].chm_method);
    const std::uint32_t dtm2 = add(models[1], 2.0, models[1].chm_method);
    const std::uint32_t heights = add(models[2], models[2].resolution, models[2].chm_method);
    const std::uint32_t chm = add(models[3], 1.0, "p2r-subcircle");
    const std::uint32_t chm2 = add(models[3], 0.5, "p2r");
    ASSERT_TRUE(g.connect(input, ground));
    ASSERT_TRUE(g.connect(ground, dtm));
    ASSERT_TRUE(g.connect(ground, dtm2));
    ASSERT_TRUE(g.connect(ground, heights));
    ASSERT_TRUE(g.connect(dtm2, heights));
    ASSERT_TRUE(g.connect(heights, chm));
    ASSERT_TRUE(g.connect(heights, chm2));
    test::ModalAnswerer answers;
    f.source(plot.input, plot.header.point_count(), plot.transform);
    f.scene().dtmParams = workflow_parity_dtm_params();
    f.run();
    EXPECT_TRUE(answers.seen().empty()) << answers.seen().at(0).text.toStdString();
    ASSERT_TRUE(f.status().startsWith(QStringLiteral("TarvikFlow complete: 6 nodes executed, 0 reused, in ")))
        << f.status().toStdString();

    // The shared engine over the same points, node by node in the run's order.
    PointCloud console;
    std::string error;
    ASSERT_TRUE(console.load(plot.input, plot.header.point_count(), plot.transform, error)) << error;
    SharedEngineState state;
    DTMGrid dtms[2];
    HeightGrid chms[2];
    for (const std::uint32_t id : {ground, dtm, dtm2, heights, chm, chm2}) {
        const WorkflowNode& node = *g.find_node(id);
        const SharedTerrainSettings settings = shared_terrain_settings_for(
            console, workflow_parity_dtm_params(), terrain_node_reads_stored_steps(node.type));
        ASSERT_TRUE(run_shared_terrain_node(node, console.points, state, settings, error, nullptr))
            << node.name << ": " << error;
        if (id == dtm || id == dtm2)
            dtms[id == dtm ? 0 : 1] = state.dtm;
        if (id == chm || id == chm2)
            chms[id == chm ? 0 : 1] = state.chm;
    }
    const PointCloudLoadTransform& t = plot.transform;
    const fs::path dtmFile = f.products("DTM", "DTM.tif");
    const fs::path dtm2File = f.project.path() / "TarvikFlow" / "Products" / "DTM" / std::to_string(dtm2) / "DTM.tif";
    const fs::path chmFile = f.products("CHM", "CHM.tif");
    const fs::path chm2File = f.project.path() / "TarvikFlow" / "Products" / "CHM" / std::to_string(chm2) / "CHM.tif";
    EXPECT_NEAR(dtms[0].cell_size, 1.0, 1e-9);
    EXPECT_NEAR(dtms[1].cell_size, 2.0, 1e-9);
    EXPECT_NEAR(chms[0].cell_size, 1.0, 1e-9);
    EXPECT_NEAR(chms[1].cell_size, 0.5, 1e-9);
    expectSameRaster(dtmFile, dtms[0], t.shift_x, t.shift_y, t.shift_z);
    expectSameRaster(dtm2File, dtms[1], t.shift_x, t.shift_y, t.shift_z);
    expectSameRaster(chmFile, chms[0], t.shift_x, t.shift_y, 0.0);
    expectSameRaster(chm2File, chms[1], t.shift_x, t.shift_y, 0.0);
    for (const fs::path& file : {dtmFile, dtm2File, chmFile, chm2File})
        EXPECT_TRUE(f.loggedStart(QStringLiteral("TarvikFlow output saved: ") + QString::fromStdString(file.string())))
            << file;
}

TEST(WorkflowRun, RealPlotProductsEqualTheConsoleChainAndUnchangedNodesAreReused)
{
    PlotSource plot;
    TARVIK_REQUIRE_PLOT(plot);
    FlowWindow f;
    // Rasters of an earlier Catalog run under the names of merged products:
    // the run reads back only what it wrote itself.
    test::TempDir catalog;
    f.window.catalogOutputFolder = QString::fromStdString(catalog.path().string());
    for (const char* name : {"Products/final_DTM.tif", "Products/final_CHM.tif", "Products/DTM/DTM.tif"}) {
        fs::create_directories((catalog / name).parent_path());
        test::write_text_file(catalog / name, "not a raster");
    }
    const std::vector<std::uint32_t> ids = terrainChain(f.graph);
    runChainAgainstConsole(f, plot, ids);
    if (HasFatalFailure())
        return;
    const fs::path dtm = f.products("DTM", "DTM.tif");
    const fs::path chm = f.products("CHM", "CHM.tif");
    test::ModalAnswerer answers;

    // Nothing changed: every node is reused.
    f.log.clear();
    f.run();
    EXPECT_TRUE(f.status().startsWith(QStringLiteral("TarvikFlow complete: 0 nodes executed, 4 reused")))
        << f.status().toStdString();
    for (const char* name : {"Ground", "DTM", "Normalize", "CHM"})
        EXPECT_EQ(f.count(QStringLiteral("TarvikFlow resume: reused completed upstream node ") +
                          QString::fromLatin1(name)),
                  1)
            << name;

    // A new DTM resolution runs the DTM and what follows it; the ground is reused.
    f.graph.find_node(ids[2])->resolution = 2.0;
    f.run();
    EXPECT_TRUE(f.status().startsWith(QStringLiteral("TarvikFlow complete: 3 nodes executed, 1 reused")))
        << f.status().toStdString();

    // A failing node stops the run with its message and keeps what was written.
    set_shared_ground_classifier([](const std::vector<Point>&, const GroundParams&,
                                    GroundProgressCallback) -> GroundResult {
        throw std::runtime_error("classifier broke");
    });
    f.graph.find_node(ids[1])->method = 1;
    answers.pressButton(QMessageBox::Ok);
    f.log.clear();
    f.run();
    set_shared_ground_classifier({});
    ASSERT_EQ(answers.seen().size(), 1u);
    EXPECT_EQ(answers.seen()[0].title, QStringLiteral("TarvikFlow"));
    EXPECT_EQ(answers.seen()[0].text,
              QStringLiteral("Workflow stopped at Ground\n\nUnexpected processing exception: classifier broke"));
    EXPECT_EQ(f.graph.find_node(ids[1])->run_state, 4);
    EXPECT_EQ(f.graph.find_node(ids[3])->run_state, 3); // later nodes keep their states
    EXPECT_FALSE(f.status().startsWith(QStringLiteral("TarvikFlow complete")));
    EXPECT_FALSE(f.loggedStart(QStringLiteral("TarvikFlow completed successfully")));
    EXPECT_EQ(f.session().completedNodeSignatures.count(ids[1]), 0u);
    EXPECT_TRUE(fs::exists(dtm));
    EXPECT_TRUE(fs::exists(chm));
    EXPECT_FALSE(f.stop.isEnabled());
}

// The cells of two CSV tables: equal headers and row counts, text cells
// equal, numbers within `tolerance` of each other.
// Columns of `actual` named in `extra` are left out first.
void expectSameTable(const fs::path& actual, const fs::path& expected, double tolerance,
                     const std::vector<std::string>& extra = {})
{
    auto rows = [](const fs::path& path) {
        std::vector<std::vector<std::string>> table;
        std::istringstream in(test::read_text_file(path));
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> cells;
            std::istringstream fields(line);
            for (std::string cell; std::getline(fields, cell, ',');)
                cells.push_back(cell);
            table.push_back(std::move(cells));
        }
        return table;
    };
    auto a = rows(actual);
    const auto e = rows(expected);
    ASSERT_FALSE(e.empty()) << expected;
    ASSERT_FALSE(a.empty()) << actual;
    for (const std::string& column : extra) {
        const auto at = std::find(a[0].begin(), a[0].end(), column);
        ASSERT_NE(at, a[0].end()) << column;
        const auto index = at - a[0].begin();
        for (auto& row : a)
            if (static_cast<std::ptrdiff_t>(row.size()) > index)
                row.erase(row.begin() + index);
    }
    ASSERT_EQ(a.size(), e.size()) << actual;
    EXPECT_EQ(a[0], e[0]) << actual;
    std::size_t differing = 0;
    for (std::size_t r = 1; r < a.size(); ++r) {
        ASSERT_EQ(a[r].size(), e[r].size()) << actual << " row " << r;
        for (std::size_t c = 0; c < a[r].size(); ++c) {
            char* endA = nullptr;
            char* endE = nullptr;
            const double va = std::strtod(a[r][c].c_str(), &endA);
            const double ve = std::strtod(e[r][c].c_str(), &endE);
            const bool numbers = !a[r][c].empty() && *endA == '\0' && !e[r][c].empty() && *endE == '\0';
            if (numbers ? !(std::fabs(va - ve) <= tolerance || (std::isnan(va) && std::isnan(ve)))
                        : a[r][c] != e[r][c]) {
                if (++differing < 5)
                    ADD_FAILURE() << actual << " row " << r << " column " << e[0][c] << ": " << a[r][c]
                                  << " != " << e[r][c];
            }
        }
    }
    EXPECT_EQ(differing, 0u) << actual;
}

std::uint32_t addNode(WorkflowGraph& g, T type, std::uint32_t from)
{
    const std::uint32_t id = g.add_node(type, 0, 0);
    EXPECT_TRUE(g.connect(from, id)) << static_cast<int>(type);
    return id;
}

int runConsole(std::vector<std::string> args, int (*tool)(int, CliArgv))
{
    std::vector<const char*> argv{"TarvikCLI"};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    return tool(static_cast<int>(argv.size()), argv.data());
}

// Canopy Gap, Contours and Grid Metrics behind the terrain chain over a real
// plot: the gaps equal the console tool's on the CHM the run wrote, every
// metric gets its raster, and every product carries the source's CRS.
// GDAL's own statistics of band 1 (gdalinfo -stats); `read` false when the
// tool is missing or fails.
struct GdalStats {
    bool read = false;
    double min = 0.0, max = 0.0, mean = 0.0, stddev = 0.0;
};
GdalStats gdalStats(const fs::path& raster)
{
    GdalStats s;
    QProcess process;
    process.start(QStringLiteral("gdalinfo"),
                  {QStringLiteral("-stats"), QStringLiteral("-json"), QString::fromStdString(raster.string())});
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::cerr << "gdalinfo could not be run: the GDAL statistics check is skipped\n";
        return s;
    }
    const QJsonObject band =
        QJsonDocument::fromJson(process.readAllStandardOutput()).object()[QStringLiteral("bands")].toArray().at(0).toObject();
    s.min = band[QStringLiteral("minimum")].toDouble();
    s.max = band[QStringLiteral("maximum")].toDouble();
    s.mean = band[QStringLiteral("mean")].toDouble();
    s.stddev = band[QStringLiteral("stdDev")].toDouble();
    s.read = band.contains(QStringLiteral("mean"));
    return s;
}

TEST(WorkflowRun, ToolNodesBehindTheTerrainChainWriteTheirProducts)
{
    PlotSource plot("Megaplot.laz");
    TARVIK_REQUIRE_PLOT(plot);
    FlowWindow f;
    const std::vector<std::uint32_t> chain = terrainChain(f.graph);
    WorkflowGraph& g = f.graph;
    const std::uint32_t gap = addNode(g, T::CanopyGap, chain[4]);
    g.find_node(gap)->threshold = 5.0;
    g.find_node(gap)->resolution = 1.0;
    g.find_node(gap)->buffer = 10000.0;
    // A second gap node into a folder of its own, polygons without the raster.
    const std::uint32_t gapPolygons = addNode(g, T::CanopyGap, chain[4]);
    test::TempDir ownFolder;
    g.find_node(gapPolygons)->output_directory = (ownFolder / "gaps").string();
    g.find_node(gapPolygons)->plugin_parameters = R"({"gap_create_raster":false})";
    g.find_node(gapPolygons)->show_final_product = false;
    const std::uint32_t contours = addNode(g, T::Contours, chain[2]);
    g.find_node(contours)->resolution = 2.0;
    g.find_node(contours)->threshold = 0.0;
    const std::uint32_t grid = addNode(g, T::GridMetrics, chain[3]);
    g.find_node(grid)->grid_metrics.grid_size = 20.0f;
    g.find_node(grid)->grid_metrics.export_rasters_v2 = true;
    g.find_node(grid)->show_final_product = false;
    const std::uint32_t hillshade = addNode(g, T::Hillshade, chain[2]);
    const std::uint32_t trees = addNode(g, T::TreeDetection, chain[3]);
    EXPECT_TRUE(g.connect(chain[4], trees));
    const std::uint32_t treeMetrics = addNode(g, T::TreeMetrics, trees);
    const std::uint32_t noise = addNode(g, T::NoiseRemoval, chain[3]);
    // The node's own settings: only returns above 29 m are noise.
    g.find_node(noise)->noise.use_spatial = false;
    g.find_node(noise)->noise.use_max_z = true;
    g.find_node(noise)->noise.max_z = 29.0;
    f.session().editor.reportAfterRun = [] { return true; };

    test::ModalAnswerer answers;
    f.source(plot.input, plot.header.point_count(), plot.transform);
    f.scene().dtmParams = workflow_parity_dtm_params();
    f.run();
    EXPECT_TRUE(answers.seen().empty()) << answers.seen().at(0).text.toStdString();
    // The status bar has gone on to the report job; every node but the
    // input ran.
    EXPECT_EQ(f.count(QStringLiteral("TarvikFlow completed successfully. 0 unchanged successful node(s) reused.")), 1);
    EXPECT_EQ(std::count_if(g.nodes.begin(), g.nodes.end(),
                            [](const WorkflowNode& n) { return n.type != T::InputLas && n.run_state == 3; }),
              12);
    for (std::uint32_t id : {gap, contours, grid, hillshade, trees, treeMetrics, noise})
        EXPECT_EQ(g.find_node(id)->run_state, 3) << id;
    const int epsg = test::product_epsg(plot.input);
    ASSERT_GT(epsg, 0);

    // The console tool on the CHM the run wrote.
    test::TempDir console;
    const fs::path chm = f.products("CHM", "CHM.tif");
    ASSERT_EQ(runConsole({"--input", chm.string(), "--output", console.path().string(), "--threshold", "5",
                          "--min-area", "1", "--max-area", "10000"},
                         run_canopy_gap_cli),
              0);
    const fs::path gapFolder = f.project.path() / "TarvikFlow" / "Products" / "CanopyGap";
    EXPECT_TRUE(g.find_node(gap)->output_directory.empty());
    expectSameTable(gapFolder / "canopy_gap_statistics.csv", console / "canopy_gap_statistics.csv", 1e-3);
    HeightGrid ours, theirs;
    std::string crs, error;
    ASSERT_TRUE(read_chm_geotiff(gapFolder / "canopy_gap_ids.tif", ours, crs, error)) << error;
    ASSERT_TRUE(read_chm_geotiff(console / "canopy_gap_ids.tif", theirs, crs, error)) << error;
    ASSERT_EQ(ours.values.size(), theirs.values.size());
    std::size_t gapDiffer = 0;
    for (std::size_t i = 0; i < ours.values.size(); ++i)
        gapDiffer += ours.valid[i] != theirs.valid[i] || (ours.valid[i] && ours.values[i] != theirs.values[i]) ? 1 : 0;
    EXPECT_EQ(gapDiffer, 0u) << ours.cols << "x" << ours.rows << " " << theirs.cols << "x" << theirs.rows;
    EXPECT_NEAR(ours.origin_x, theirs.origin_x, 1e-3);
    EXPECT_NEAR(ours.origin_y, theirs.origin_y, 1e-3);
    EXPECT_GT(test::read_text_file(gapFolder / "canopy_gap_statistics.csv").size(), 200u);
    for (const char* name : {"canopy_gap_ids.tif", "canopy_gaps.gpkg"})
        EXPECT_EQ(test::product_epsg(gapFolder / name), epsg) << name;
    EXPECT_TRUE(f.loggedStart(QStringLiteral("TarvikFlow Canopy Gap: ")));
    EXPECT_TRUE(fs::exists(ownFolder / "gaps" / "canopy_gaps.gpkg"));
    EXPECT_TRUE(fs::exists(ownFolder / "gaps" / "canopy_gap_statistics.csv"));
    EXPECT_FALSE(fs::exists(ownFolder / "gaps" / "canopy_gap_ids.tif"));

    // Contours in the node's own numbered folder, drawn as the "Contours" layer.
    const fs::path gpkg = f.project.path() / "TarvikFlow" / "Products" / "Contours" / std::to_string(contours) /
                          "Contours.gpkg";
    EXPECT_TRUE(fs::exists(gpkg));
    EXPECT_EQ(test::product_epsg(gpkg), epsg);
    EXPECT_EQ(std::count_if(f.scene().vectors.begin(), f.scene().vectors.end(),
                            [](const VectorLayerRecord& l) { return l.name == QLatin1String("Contours"); }),
              1);

    // The report's copies: the hillshade the tool runner made from the node,
    // and no GeoJSON of the contours, whose GeoPackage is the product.
    const fs::path products = f.project.path() / "TarvikFlow" / "Products";
    EXPECT_EQ(test::product_epsg(products / "Hillshade" / "final_Hillshade.tif"), epsg);
    EXPECT_FALSE(fs::exists(products / "Contours" / "TarvikFlow"));
    // The tree list in source coordinates with every digit of the 0.01 scale,
    // the tree table, and the noise node's sample and census.
    EXPECT_FALSE(f.scene().trees.empty());
    const std::string treeList = test::read_text_file(products / "Trees" / "final_individual_trees.csv");
    EXPECT_EQ(treeList.rfind("tree_id,x,y,height,crown_area,crown_radius\n", 0), 0u);
    EXPECT_EQ(treeList.find("e+"), std::string::npos);
    EXPECT_NE(treeList.find(",50177"), std::string::npos); // northings of the plot, whole
    EXPECT_GT(test::read_text_file(products / "TreeMetrics" / "tree_metrics.csv").size(), 100u);
    const std::string census = test::read_text_file(products / "Noise" / "class_counts.csv");
    EXPECT_EQ(census.rfind("class,count,pct\n", 0), 0u);
    const std::size_t noiseRow = census.find("\n7,");
    ASSERT_NE(noiseRow, std::string::npos) << census;
    EXPECT_LT(std::stoi(census.substr(noiseRow + 3)), 100) << census;
    std::ifstream sample(products / "Noise" / "sample_noise.laz", std::ios::binary);
    char magic[4] = {};
    sample.read(magic, 4);
    EXPECT_EQ(std::string(magic, 4), "LASF");
    // The grid node's report page summarises its cells.
    EXPECT_EQ(g.find_node(grid)->snapshot.histogram.size(), 12u);
    // Every node's stage as the report shows it, from the run's own data.
    const WorkflowNode& input = *g.find_node(chain[0]);
    EXPECT_EQ(input.snapshot.source_note, "Selected workflow input");
    EXPECT_FALSE(input.snapshot.figure_png.empty());
    double classified = 0.0;
    for (const auto& bin : input.snapshot.histogram)
        classified += bin.second;
    EXPECT_EQ(classified, static_cast<double>(f.scene().points.size()));
    const WorkflowNode& ground = *g.find_node(chain[1]);
    EXPECT_EQ(ground.snapshot.source_note, "Selected workflow input; node-boundary snapshot");
    EXPECT_GT(ground.snapshot.ground_elevations.size(), 1000u);
    const WorkflowNode& treeNode = *g.find_node(trees);
    ASSERT_EQ(treeNode.snapshot.extra_figures.size(), 2u);
    EXPECT_FALSE(treeNode.snapshot.figure_png.empty());
    // Kept for a look: the plan view, the DTM figure and the tree overview.
    const auto keep = [](const std::string& base64, const char* name) {
        QImage image;
        EXPECT_TRUE(image.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(base64)), "PNG")) << name;
        test::saveArtefact(image, QString::fromLatin1(name));
    };
    keep(input.snapshot.figure_png, "stage_input_plan_view");
    keep(g.find_node(chain[2])->snapshot.figure_png, "stage_dtm_product");
    keep(treeNode.snapshot.extra_figures[0].first, "stage_tree_overview");
    keep(treeNode.snapshot.extra_figures[1].first, "stage_tree_transects");
    // The report page draws every figure the run captured, each once.
    ReportData pageData;
    collect_workflow_report_nodes(g, pageData);
    std::string rendered, pageError;
    ASSERT_TRUE(render_processing_report(pageData, rendered, &pageError)) << pageError;
    std::size_t figures = 0;
    for (const ReportWorkflowNode& node : pageData.workflow_nodes) {
        std::vector<std::string> pngs;
        if (!node.snapshot.figure_png.empty())
            pngs.push_back(node.snapshot.figure_png);
        for (const auto& extra : node.snapshot.extra_figures)
            pngs.push_back(extra.first);
        for (const std::string& png : pngs) {
            EXPECT_NE(rendered.find("<img src=\"data:image/png;base64," + png + "\""), std::string::npos) << node.name;
            ++figures;
        }
    }
    EXPECT_GE(figures, 4u);
    EXPECT_NE(rendered.find("<p>" + html_escape(treeNode.snapshot.extra_figures[0].second) + "</p>"),
              std::string::npos);
    // The DTM's figures and facts agree with GDAL's statistics of the file.
    const fs::path dtmFile = f.products("DTM", "DTM.tif");
    const GdalStats stats = gdalStats(dtmFile);
    if (stats.read) {
        const WorkflowStageSnapshot& dtmStage = g.find_node(chain[2])->snapshot;
        EXPECT_NEAR(dtmStage.min_value, stats.min, 1e-3);
        EXPECT_NEAR(dtmStage.max_value, stats.max, 1e-3);
        EXPECT_NEAR(dtmStage.mean, stats.mean, 1e-3);
        ReportRaster raster;
        ASSERT_TRUE(report_read_geotiff(dtmFile, raster, 480));
        ASSERT_LE(std::max(raster.width, raster.height), 480);
        const ReportRasterStats v2 = report_raster_stats_v2(raster);
        EXPECT_NEAR(v2.min, stats.min, 1e-3);
        EXPECT_NEAR(v2.max, stats.max, 1e-3);
        EXPECT_NEAR(v2.mean, stats.mean, 1e-3);
        EXPECT_NEAR(v2.std_dev, stats.stddev, 1e-3);
        ReportData data;
        data.has_dtm = true;
        data.dtm_path = dtmFile;
        const std::string section = render_report_html_v2(data, "__DTM_STATS_HTML__");
        EXPECT_NE(section.find("<div class=\"label\">Mean</div><div class=\"value\">" +
                               report_format_fixed(stats.mean, 2) + "</div>"),
                  std::string::npos)
            << section;
    }
    // The report names every node, with the workflow file beside it.
    f.waitForReports();
    const fs::path reports = f.project.path() / "TarvikFlow" / "Reports";
    EXPECT_EQ(test::read_text_file(reports / "workflow.tfw").rfind("TARVIKFLOW,15", 0), 0u);
    const std::string page = test::read_text_file(reports / "tarvikflow_and_catalog_processing_report.html");
    for (const WorkflowNode& node : g.nodes)
        EXPECT_NE(page.find(node.name), std::string::npos) << node.name;
    // The report job's page pictures the stages too, tree overview included.
    EXPECT_NE(page.find("id=\"stage-" + std::to_string(trees) + "\""), std::string::npos);
    EXPECT_NE(page.find(treeNode.snapshot.extra_figures[0].first), std::string::npos);
    EXPECT_NE(page.find("height &le; 5.00 m"), std::string::npos);
    // Every node has its time: the input's stage is captured at the start
    // of the run too.
    EXPECT_EQ(page.find("Not recorded"), std::string::npos);
    // The report's figures are the products': the source's header, its CRS
    // and the tallest tree of the tree table the run wrote.
    const double areaHa = (plot.header.max_x - plot.header.min_x) * (plot.header.max_y - plot.header.min_y) / 10000.0;
    EXPECT_EQ(test::report_stat(page, "Points"), report_format_count(plot.header.point_count()));
    EXPECT_EQ(test::report_stat(page, "Area"), report_format_fixed(areaHa, 1) + "ha");
    EXPECT_NE(test::report_identity(page, "Coordinate system").find("EPSG:" + std::to_string(epsg)), std::string::npos)
        << test::report_identity(page, "Coordinate system");
    EXPECT_EQ(page.find("Unknown"), std::string::npos);
    double tallest = 0.0;
    {
        std::istringstream table(test::read_text_file(products / "TreeMetrics" / "tree_metrics.csv"));
        std::string line;
        std::getline(table, line);
        const std::vector<std::string> header = report_split_csv_line(line);
        const auto column = std::find(header.begin(), header.end(), "HMAX") - header.begin();
        ASSERT_LT(static_cast<std::size_t>(column), header.size());
        while (std::getline(table, line))
            if (!line.empty())
                tallest = std::max(tallest, std::stod(report_split_csv_line(line).at(column)));
    }
    ASSERT_GT(tallest, 0.0);
    EXPECT_EQ(test::report_stat(page, "Tallest tree"), report_format_fixed(tallest, 1) + "m");
    if (!find_report_browser().empty()) {
        const fs::path pdf = reports / "tarvikflow_and_catalog_processing_report.pdf";
        EXPECT_EQ(test::read_text_file(pdf).rfind("%PDF", 0), 0u);
        const std::string printed = test::report_pdf_text(pdf, f.project.path());
        if (!printed.empty())
            for (const std::string& figure : {report_format_count(plot.header.point_count()),
                                              "EPSG:" + std::to_string(epsg), report_format_fixed(tallest, 1)})
                EXPECT_NE(printed.find(figure), std::string::npos) << figure;
    }

    // One raster per metric name beside the table; none is displayed.
    const fs::path gridFolder = f.project.path() / "TarvikFlow" / "Products" / "GridMetrics";
    EXPECT_EQ(test::read_text_file(gridFolder / "grid_metrics.csv").rfind("grid_id,col,row,center_x,center_y", 0),
              0u);
    int rasters = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(gridFolder)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("grid_", 0) == 0 && e.path().extension() == ".tif") {
            ++rasters;
            EXPECT_EQ(test::product_epsg(e.path()), epsg) << name;
        }
    }
    EXPECT_GT(rasters, 10);
    EXPECT_EQ(f.count(QStringLiteral("TarvikFlow GridMetrics: exported %1 metric raster(s)").arg(rasters)), 1);
}

// Cloud Metrics and Grid Metrics straight from the input: the plot table
// equals the console plot-products tool's on the same polygons, the grid
// table equals the engine's on the points loaded the console's way, and a
// table that cannot be written stops the run.
TEST(WorkflowRun, MetricNodesEqualTheConsoleTools)
{
    PlotSource plot("Megaplot.laz");
    TARVIK_REQUIRE_PLOT(plot);
    const las::LasHeader& h = plot.header;
    // Two square plots inside the file, named by their "Id"; their edges lie
    // half a scale step off the points, so no point sits on an edge, where the
    // float and double frames could decide it differently.
    const fs::path plots = plot.data / "plots.geojson";
    auto square = [](double x, double y, double side) {
        return "[[[" + std::to_string(x) + "," + std::to_string(y) + "],[" + std::to_string(x + side) + "," +
               std::to_string(y) + "],[" + std::to_string(x + side) + "," + std::to_string(y + side) + "],[" +
               std::to_string(x) + "," + std::to_string(y + side) + "],[" + std::to_string(x) + "," +
               std::to_string(y) + "]]]";
    };
    test::write_text_file(
        plots, R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"Id":"north"},)"
               R"("geometry":{"type":"Polygon","coordinates":)" +
                   square(h.min_x + 20.505, h.min_y + 120.255, 60.0) +
                   R"(}},{"type":"Feature","properties":{"Id":"south"},"geometry":{"type":"Polygon","coordinates":)" +
                   square(h.min_x + 110.755, h.min_y + 30.505, 80.0) + "}}]}");

    FlowWindow f;
    WorkflowGraph& g = f.graph;
    const std::uint32_t input = g.add_node(T::InputLas, 0, 0);
    const std::uint32_t cloud = addNode(g, T::CloudMetrics, input);
    {
        WorkflowNode& cloudNode = *g.find_node(cloud);
        cloudNode.polygon_file = plots.string();
        cloudNode.polygon_name_attribute = "id";
        // The console tool's settings: stored heights, 2 m canopy, exact percentiles.
        CloudMetricsParams& cp = cloudNode.cloud_metrics;
        cp.height_mode = 0;
        cp.canopy_threshold = 2.0;
        cp.exact_percentiles = true;
        cp.percentiles = {1, 5, 10, 20, 25, 30, 40, 50, 60, 70, 75, 80, 90, 95, 98, 99};
    }
    const std::uint32_t grid = addNode(g, T::GridMetrics, input);
    GridMetricsParams& gp = g.find_node(grid)->grid_metrics;
    gp.grid_size = 25.0f;
    gp.minimum_height = -5.0;
    const WorkflowNode gridNode = *g.find_node(grid);

    test::ModalAnswerer answers;
    f.source(plot.input, h.point_count(), plot.transform);
    f.run();
    EXPECT_TRUE(answers.seen().empty()) << answers.seen().at(0).text.toStdString();
    EXPECT_TRUE(f.status().startsWith(QStringLiteral("TarvikFlow complete: 2 nodes executed, 0 reused")))
        << f.status().toStdString();
    EXPECT_TRUE(f.loggedStart(QStringLiteral("Cloud metrics: 2 polygon(s), ")));
    EXPECT_EQ(f.count(QStringLiteral("TarvikFlow GridMetrics: GeoTIFF rasters not requested; grid_metrics.csv only "
                                     "(CSV to Grid in the Raster menu can make rasters from it).")),
              1);

    test::TempDir console;
    ASSERT_EQ(runConsole({"--input-dir", plot.data.path().string(), "--shape", plots.string(), "--output-dir",
                          console.path().string(), "--clip-separate", "0", "--clip-merged", "0"},
                         run_plot_products_cli),
              0);
    const fs::path products = f.project.path() / "TarvikFlow" / "Products";
    expectSameTable(products / "CloudMetrics" / "cloud_metrics.csv", console / "plot_cloudmetrics.csv", 1e-4,
                    {"Id"});

    // The grid engine on the points as the console program loads them.
    PointCloud points;
    std::string error;
    ASSERT_TRUE(points.load(plot.input, h.point_count(), plot.transform, error)) << error;
    GridMetricsParams params = gridNode.grid_metrics;
    params.align_origin_x = plot.transform.shift_x * plot.transform.scale;
    params.align_origin_y = plot.transform.shift_y * plot.transform.scale;
    std::vector<std::string> messages;
    const GridMetricsResult expected = compute_grid_metrics(points.points, params, nullptr, {}, messages, {}, nullptr,
                                                            nullptr, false, &points.transform);
    const fs::path expectedTable = console / "grid_metrics.csv";
    GridMetricsResult world =
        to_world_grid_metrics(expected, -plot.transform.shift_x, -plot.transform.shift_y, plot.transform.scale);
    world.grid_id_column = true;
    ASSERT_TRUE(write_grid_metrics_csv(world, expectedTable, error)) << error;
    EXPECT_EQ(test::read_text_file(products / "GridMetrics" / "grid_metrics.csv"),
              test::read_text_file(expectedTable));

    // Nothing changed: both nodes are reused.
    f.run();
    EXPECT_TRUE(f.status().startsWith(QStringLiteral("TarvikFlow complete: 0 nodes executed, 2 reused")))
        << f.status().toStdString();

    // A table that cannot be written is a failed node, not a silent success.
    fs::remove(products / "CloudMetrics" / "cloud_metrics.csv");
    fs::create_directories(products / "CloudMetrics" / "cloud_metrics.csv");
    g.find_node(cloud)->cloud_metrics.canopy_threshold = 2.5; // a changed setting runs the node again
    answers.pressButton(QMessageBox::Ok);
    f.run();
    ASSERT_EQ(answers.seen().size(), 1u);
    const QString name = QString::fromStdString(g.find_node(cloud)->name);
    EXPECT_TRUE(answers.seen()[0].text.startsWith(QStringLiteral("Workflow stopped at ") + name + QStringLiteral("\n\n")))
        << answers.seen()[0].text.toStdString();
    EXPECT_GT(answers.seen()[0].text.size(), QStringLiteral("Workflow stopped at ").size() + name.size() + 2);
    EXPECT_EQ(g.find_node(cloud)->run_state, 4);
    EXPECT_FALSE(f.status().startsWith(QStringLiteral("TarvikFlow complete")));
}

TEST(WorkflowReportProducts, ContourCopyOnlyWithoutAGeoPackage)
{
    FlowWindow f;
    Point p;
    f.scene().points.assign(3, p);
    VectorLayerRecord layer;
    layer.name = QStringLiteral("Contours");
    layer.features.resize(3);
    for (QtVectorFeature& line : layer.features)
        line.vertices = {QPointF(0.0, 0.0), QPointF(1.0, 1.0)};
    f.scene().vectors.push_back(layer);
    WorkflowNode node;
    node.type = T::Contours;
    const fs::path root = f.project.path() / "TarvikFlow" / "Products";
    tarvikWriteTerrainAnalysisProducts(f.window, node);
    const std::string json = test::read_text_file(root / "Contours" / "TarvikFlow" / "Contours.geojson");
    EXPECT_EQ(std::count(json.begin(), json.end(), 'L'), 3) << json; // three "LineString"
    fs::remove_all(root / "Contours");
    fs::create_directories(root / "Contours" / "7");
    test::write_text_file(root / "Contours" / "7" / "Contours.gpkg", "");
    tarvikWriteTerrainAnalysisProducts(f.window, node);
    EXPECT_FALSE(fs::exists(root / "Contours" / "TarvikFlow"));

    // A noise node's census of the classes present.
    node.type = T::NoiseRemoval;
    f.scene().points[1].classification = 7;
    tarvikWriteTerrainAnalysisProducts(f.window, node);
    EXPECT_EQ(test::read_text_file(root / "Noise" / "class_counts.csv"), "class,count,pct\n0,2,66.6667\n7,1,33.3333\n");
}

// A metric raster that cannot be written fails only itself; Cloud Metrics
// without polygons measures the whole cloud; the geometry nodes run through
// the geometry run; every node that ran loses its edit marks.
TEST(WorkflowRun, RasterFailuresGeometryNodesAndEditMarks)
{
    PlotSource plot("Megaplot.laz");
    TARVIK_REQUIRE_PLOT(plot);
    FlowWindow f;
    WorkflowGraph& g = f.graph;
    const std::uint32_t input = g.add_node(T::InputLas, 0, 0);
    const std::uint32_t grid = addNode(g, T::GridMetrics, input);
    g.find_node(grid)->grid_metrics.grid_size = 50.0f;
    g.find_node(grid)->grid_metrics.export_rasters_v2 = true;
    g.find_node(grid)->show_final_product = false;
    // A custom metric whose name would lead out of the folder.
    g.find_node(grid)->node_settings = "../escaped=mean(Z)";
    addNode(g, T::CloudMetrics, input);
    const std::uint32_t voxels = addNode(g, T::VoxelMetrics, input);
    g.find_node(voxels)->show_final_product = false;
    const std::uint32_t ground = addNode(g, T::GroundFiltering, input);
    const std::uint32_t dtm = addNode(g, T::Dtm, ground);
    const std::uint32_t classes = addNode(g, T::Classification, ground);
    EXPECT_TRUE(g.connect(dtm, classes));
    g.find_node(classes)->show_final_product = false;
    for (WorkflowNode& node : g.nodes) {
        node.modified = true;
        node.needs_update = true;
    }
    // The folder of one metric's raster is taken by a folder of that name.
    const fs::path gridFolder = f.products("GridMetrics", "");
    fs::create_directories(gridFolder / "grid_zmax.tif");

    test::ModalAnswerer answers;
    runOnPlot(f, plot);
    EXPECT_TRUE(answers.seen().empty()) << answers.seen().at(0).text.toStdString();
    EXPECT_TRUE(f.status().startsWith(QStringLiteral("TarvikFlow complete: 6 nodes executed, 0 reused")))
        << f.status().toStdString();
    for (const WorkflowNode& node : g.nodes) {
        EXPECT_EQ(node.run_state, 3) << node.name;
        EXPECT_FALSE(node.modified) << node.name;
        EXPECT_FALSE(node.needs_update) << node.name;
    }

    int rasters = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(gridFolder))
        rasters += e.is_regular_file() && e.path().extension() == ".tif" ? 1 : 0;
    EXPECT_GT(rasters, 5);
    EXPECT_EQ(f.count(QStringLiteral("TarvikFlow GridMetrics: exported %1 metric raster(s)").arg(rasters)), 1);
    EXPECT_TRUE(f.loggedStart(QStringLiteral("TarvikFlow GridMetrics raster zmax: ")));
    EXPECT_EQ(f.count(QStringLiteral("TarvikFlow GridMetrics raster ../escaped: the metric name is not a valid file "
                                     "name")),
              1);
    EXPECT_FALSE(fs::exists(gridFolder.parent_path() / "escaped.tif"));

    const std::string table = test::read_text_file(f.products("CloudMetrics", "cloud_metrics.csv"));
    EXPECT_NE(table.find("Entire loaded cloud"), std::string::npos);
    EXPECT_TRUE(f.loggedStart(QStringLiteral("Cloud metrics: 1 polygon(s), 81590 point(s) counted inside them")));

    EXPECT_TRUE(f.loggedStart(QStringLiteral("Classification: ground=")));
    EXPECT_TRUE(f.loggedStart(QStringLiteral("Voxel Metrics: ")));
    bool savedInMemory = false, voxelCsv = false;
    for (const QString& line : f.log) {
        savedInMemory |= line.startsWith(QStringLiteral("Classification: ")) &&
                         line.endsWith(QStringLiteral(". Save result: in memory only"));
        if (line.startsWith(QStringLiteral("Voxel Metrics: "))) {
            const qsizetype at = line.indexOf(QStringLiteral("Full CSV: "));
            const qsizetype end = line.indexOf(QStringLiteral(". 3D includes"));
            voxelCsv = at > 0 && end > at && fs::exists(line.mid(at + 10, end - at - 10).toStdString());
        }
    }
    EXPECT_TRUE(savedInMemory);
    EXPECT_TRUE(voxelCsv);
}

// A Contours node whose interval cannot lay levels stops the run with the
// engine's message.
TEST(WorkflowRun, ContoursWithoutAnIntervalStopTheRun)
{
    PlotSource plot("Megaplot.laz");
    TARVIK_REQUIRE_PLOT(plot);
    FlowWindow f;
    WorkflowGraph& g = f.graph;
    const auto [input, ground] = inputAndGround(g);
    const std::uint32_t dtm = addNode(g, T::Dtm, ground);
    const std::uint32_t contours = addNode(g, T::Contours, dtm);
    g.find_node(contours)->resolution = 0.0;
    test::ModalAnswerer answers;
    answers.pressButton(QMessageBox::Ok);
    runOnPlot(f, plot);
    ASSERT_EQ(answers.seen().size(), 1u);
    EXPECT_EQ(answers.seen()[0].text,
              QString::fromStdString("Workflow stopped at " + g.find_node(contours)->name + "\n\n" +
                                     kContoursNeedDtmMessage));
    EXPECT_EQ(g.find_node(contours)->run_state, 4);
    EXPECT_EQ(g.find_node(dtm)->run_state, 3);
}

// Density homogenisation changes the resident points; the terrain nodes after
// it work on the thinned cloud with the ground it kept.
TEST(WorkflowRun, TerrainAfterHomogenizationUsesTheThinnedCloud)
{
    PlotSource plot("Megaplot.laz");
    TARVIK_REQUIRE_PLOT(plot);
    FlowWindow f;
    WorkflowGraph& g = f.graph;
    const auto [input, ground] = inputAndGround(g);
    const std::uint32_t thin = addNode(g, T::HomogenizeDensity, ground);
    g.find_node(thin)->threshold = 0.5; // points per square metre
    g.find_node(thin)->resolution = 10.0;
    const std::uint32_t dtm = addNode(g, T::Dtm, thin);
    const std::uint32_t heights = addNode(g, T::HeightNormalization, thin);
    EXPECT_TRUE(g.connect(dtm, heights));
    test::ModalAnswerer answers;
    runOnPlot(f, plot);
    EXPECT_TRUE(answers.seen().empty()) << answers.seen().at(0).text.toStdString();
    EXPECT_TRUE(f.status().startsWith(QStringLiteral("TarvikFlow complete: 4 nodes executed, 0 reused")))
        << f.status().toStdString();
    EXPECT_EQ(g.find_node(heights)->run_state, 3);
    EXPECT_LT(f.scene().points.size(), plot.header.point_count());
    EXPECT_EQ(f.scene().groundMask.size(), f.scene().points.size());
    EXPECT_TRUE(fs::exists(f.products("DTM", "DTM.tif")));
    EXPECT_EQ(g.find_node(dtm)->run_state, 3);
}

TEST(WorkflowRunRules, CanopyGapNodeSettings)
{
    WorkflowNode node;
    node.type = T::CanopyGap;
    node.threshold = 10.0;
    node.resolution = 1.0;
    node.buffer = 50.0;
    const struct {
        int method;
        double scale;
        std::string json;
        double threshold, minArea, maxArea;
        int connectivity;
        bool exclude, statistics, distribution, raster, polygons;
    } rows[] = {
        {4, 1.0, "{}", 10.0, 1.0, 50.0, 4, false, true, true, true, true},
        {8, 2.0, "", 20.0, 4.0, 200.0, 8, false, true, true, true, true},
        {0, 1.0, R"({"gap_exclude_boundary":true,"gap_statistics":false,"gap_size_distribution":false,)"
                 R"("gap_create_raster":false,"gap_create_polygons":false})",
         10.0, 1.0, 50.0, 8, true, false, false, false, false},
        {4, 1.0, "not json", 10.0, 1.0, 50.0, 4, false, true, true, true, true},
    };
    for (const auto& r : rows) {
        node.method = r.method;
        node.plugin_parameters = r.json;
        const CanopyGapNodeSettings s = tarvikCanopyGapNodeSettings(node, r.scale);
        EXPECT_DOUBLE_EQ(s.params.height_threshold, r.threshold) << r.json;
        EXPECT_DOUBLE_EQ(s.params.min_gap_area, r.minArea);
        EXPECT_DOUBLE_EQ(s.params.max_gap_area, r.maxArea);
        EXPECT_EQ(s.params.connectivity, r.connectivity);
        EXPECT_EQ(s.params.exclude_boundary_gaps, r.exclude);
        EXPECT_EQ(s.params.write_statistics, r.statistics);
        EXPECT_EQ(s.params.estimate_size_distribution, r.distribution);
        EXPECT_EQ(s.raster, r.raster);
        EXPECT_EQ(s.polygons, r.polygons);
    }
}

TEST(WorkflowRun, SlopedTerrainTileEqualsTheConsoleChain)
{
    PlotSource plot("bcts/bcts_1.laz");
    TARVIK_REQUIRE_PLOT(plot);
    FlowWindow f;
    runChainAgainstConsole(f, plot, terrainChain(f.graph));
}

// Ground (PTD) -> DTM (TIN, 1 m) -> Height Normalization -> CHM (p2r, 1 m) ->
// Tree Detection (li2012) through the window against the console tools run one
// after the other on a copy of the same file, in the console's frame: the same
// ground, the DTM equal cell for cell, the trees of the written heights, and
// the products published as layers.
int runConsoleTool(const std::vector<std::string>& args)
{
    std::vector<const char*> argv{"TarvikCLI", "--tool"};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    const CliTool* tool = find_cli_tool(cli_tools(), args.at(0), kConsoleProgram);
    EXPECT_NE(tool, nullptr) << args.at(0);
    if (!tool)
        return -1;
    const int argc = static_cast<int>(argv.size());
    return tool->kind == CliToolKind::Options ? run_cli_options_tool(*tool, argc, argv.data())
                                              : tool->run_arguments(argc, argv.data());
}

// The class-2 points, and the distinct non-zero point source ids (the
// console tree tool's tree ids).
struct LasCensus {
    std::uint64_t classTwo = 0;
    std::set<std::uint16_t> treeIds;
};
LasCensus lasCensus(const fs::path& file)
{
    LasCensus census;
    las::LasReader reader;
    EXPECT_TRUE(reader.open_reader(file)) << file;
    const std::uint64_t count = reader.header().point_count();
    for (std::uint64_t i = 0; i < count && reader.read_point(); ++i) {
        const las::LasPoint& p = reader.point();
        const std::uint8_t cls = p.extended_point_type != 0 ? p.extended_classification : (p.classification & 31u);
        census.classTwo += cls == 2 ? 1 : 0;
        if (p.point_source_id != 0)
            census.treeIds.insert(p.point_source_id);
    }
    return census;
}

// Two rasters read by GDAL: the same grid, and every cell no-data in both or
// within `tolerance`, but for at most `allowed` cells; the number apart is
// returned. With `zeroForEmpty`, a cell of ours at exactly 0 where the
// console's is no-data is counted there instead of failing.
std::size_t expectSameCells(const fs::path& ours, const fs::path& console, double tolerance,
                            std::size_t* zeroForEmpty = nullptr, std::size_t allowed = 0)
{
    const test::RasterCells a = test::read_raster_cells(ours);
    const test::RasterCells b = test::read_raster_cells(console);
    const std::size_t unread = std::numeric_limits<std::size_t>::max();
    EXPECT_FALSE(a.values.empty()) << ours;
    EXPECT_FALSE(b.values.empty()) << console;
    EXPECT_EQ(a.cols, b.cols) << ours;
    EXPECT_EQ(a.rows, b.rows) << ours;
    if (a.values.empty() || a.cols != b.cols || a.rows != b.rows || a.values.size() != b.values.size())
        return unread;
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(a.transform[i], b.transform[i], 1e-6) << ours << " geotransform " << i;
    std::size_t differing = 0, valid = 0;
    std::string examples;
    for (std::size_t i = 0; i < a.values.size(); ++i) {
        const bool va = !(a.hasNoData && a.values[i] == static_cast<float>(a.noData)) && std::isfinite(a.values[i]);
        const bool vb = !(b.hasNoData && b.values[i] == static_cast<float>(b.noData)) && std::isfinite(b.values[i]);
        valid += va ? 1 : 0;
        if (zeroForEmpty != nullptr && va && !vb && a.values[i] == 0.0f) {
            ++*zeroForEmpty;
            continue;
        }
        if (va != vb || (va && std::fabs(a.values[i] - b.values[i]) > tolerance)) {
            if (++differing <= 3)
                examples += " cell " + std::to_string(i) + ": " + std::to_string(a.values[i]) +
                            " != " + std::to_string(b.values[i]) + ";";
        }
    }
    EXPECT_LE(differing, allowed) << ours << " against " << console << ":" << examples;
    EXPECT_GT(valid, a.values.size() / 2) << ours;
    return differing;
}

class WorkflowRunAgainstConsoleTools : public ::testing::TestWithParam<const char*> {};

TEST_P(WorkflowRunAgainstConsoleTools, GroundDtmHeightsAndTreesAgainstTheConsoleTools)
{
    PlotSource plot(GetParam());
    TARVIK_REQUIRE_PLOT(plot);
    // The points in the console tools' frame (centred on the file's bounds).
    LasFileInfo info;
    std::string infoError;
    ASSERT_TRUE(inspect_las_file(plot.input, info, infoError)) << infoError;
    plot.transform = cli_centred_transform(info);

    // The console tools with their defaults where the chain leaves them.
    test::TempDir console;
    const std::string in = plot.input.string();
    const fs::path ground = console / "ground.laz", dtm = console / "dtm.tif", normalized = console / "norm.laz",
                   chm = console / "chm.tif", trees = console / "trees.las";
    ASSERT_EQ(runConsoleTool({"ground", "--input", in, "--output", ground.string(), "--method", "ptd"}), 0);
    ASSERT_EQ(runConsoleTool({"dtm", "--input", ground.string(), "--output", dtm.string(), "--method", "tin",
                              "--resolution", "1", "--use-class", "2"}),
              0);
    ASSERT_EQ(runConsoleTool({"normalize", "--input", ground.string(), "--output", normalized.string()}), 0);
    ASSERT_EQ(runConsoleTool({"chm", "--input", normalized.string(), "--output", chm.string(), "--method", "p2r",
                              "--resolution", "1"}),
              0);
    ASSERT_EQ(runConsoleTool({"trees", "--input", normalized.string(), "--output", trees.string(), "--method",
                              "li2012"}),
              0);
    const LasCensus groundCensus = lasCensus(ground);
    const LasCensus treeCensus = lasCensus(trees);
    ASSERT_GT(groundCensus.classTwo, 1000u);
    ASSERT_GT(treeCensus.treeIds.size(), 10u);

    // The same chain as workflow nodes, set as the console tools' defaults:
    // the DTM without the TIN's outside-hull extrapolation, the heights
    // without small negatives clamped to zero.
    FlowWindow f;
    WorkflowGraph& g = f.graph;
    const std::uint32_t input = g.add_node(T::InputLas, 0, 0);
    const std::uint32_t groundNode = addNode(g, T::GroundFiltering, input);
    g.find_node(groundNode)->method = 0;
    const std::uint32_t dtmNode = addNode(g, T::Dtm, groundNode);
    g.find_node(dtmNode)->method = 4;
    g.find_node(dtmNode)->resolution = 1.0;
    g.find_node(dtmNode)->dtm.tin_extrapolate = false;
    const std::uint32_t normalizeNode = addNode(g, T::HeightNormalization, groundNode);
    EXPECT_TRUE(g.connect(dtmNode, normalizeNode));
    g.find_node(normalizeNode)->normalization.clamp_tiny_negative = false;
    const std::uint32_t chmNode = addNode(g, T::Chm, normalizeNode);
    g.find_node(chmNode)->chm_method = "p2r";
    g.find_node(chmNode)->resolution = 1.0;
    g.find_node(chmNode)->subcircle_radius = 0.0;
    const std::uint32_t treeNode = addNode(g, T::TreeDetection, normalizeNode);
    EXPECT_TRUE(g.connect(chmNode, treeNode));
    g.find_node(treeNode)->method = 1;

    test::ModalAnswerer answers;
    runOnPlot(f, plot);
    EXPECT_TRUE(answers.seen().empty()) << answers.seen().at(0).text.toStdString();
    EXPECT_TRUE(f.status().startsWith(QStringLiteral("TarvikFlow complete: 5 nodes executed, 0 reused, in ")))
        << f.status().toStdString();
    for (std::uint32_t id : {groundNode, dtmNode, normalizeNode, chmNode, treeNode})
        EXPECT_EQ(g.find_node(id)->run_state, 3) << id;

    EXPECT_EQ(f.scene().groundPointCount, groundCensus.classTwo);
    // Both rasters on whole metres of the file's coordinates, cell for cell.
    // The one difference is in the rules of the two CHM engines: the
    // window's counts a height below the terrain as 0 m, the console's P2R
    // leaves it out, so a cell whose returns all lie below the terrain is 0
    // in one and empty in the other.
    expectSameCells(f.products("DTM", "DTM.tif"), dtm, 1e-3);
    std::size_t groundOnlyBelow = 0;
    expectSameCells(f.products("CHM", "CHM.tif"), chm, 1e-4, &groundOnlyBelow);
    EXPECT_LE(groundOnlyBelow, 5u);
    const test::RasterCells consoleDtm = test::read_raster_cells(dtm), consoleChm = test::read_raster_cells(chm);
    for (const test::RasterCells* r : {&consoleDtm, &consoleChm}) {
        EXPECT_EQ(r->transform[0], std::round(r->transform[0]));
        EXPECT_EQ(r->transform[1], 1.0);
        EXPECT_EQ(r->transform[3], std::round(r->transform[3]));
    }
    EXPECT_EQ(consoleChm.transform[0], std::floor(info.min_x));
    EXPECT_EQ(consoleChm.transform[3], std::ceil(info.max_y));
    // The heights the run wrote and keeps: those of the console's normalised
    // file, point for point, at the file's 0.01 m steps.
    const fs::path ownHeights = f.products("HeightNormalization", "height_normalized.laz");
    las::LasReader ours, theirs;
    ASSERT_TRUE(ours.open_reader(ownHeights));
    ASSERT_TRUE(theirs.open_reader(normalized));
    ASSERT_EQ(ours.header().point_count(), theirs.header().point_count());
    const las::LasHeader &oh = ours.header(), &th = theirs.header();
    std::uint64_t points = 0, apart = 0;
    while (ours.read_point() && theirs.read_point()) {
        ++points;
        const double mine = ours.point().z * oh.scale_z + oh.offset_z;
        const double console = theirs.point().z * th.scale_z + th.offset_z;
        apart += std::fabs(mine - console) > 1e-6 ? 1 : 0;
    }
    EXPECT_EQ(points, ours.header().point_count());
    EXPECT_EQ(apart, 0u) << apart << " of " << points;
    // Both count the labelled segments; the tree list leaves out segments
    // too small to measure.
    const std::size_t consoleTrees = treeCensus.treeIds.size();
    std::set<std::uint32_t> pointTrees;
    for (std::uint32_t id : f.scene().pointTreeIds)
        if (id != 0)
            pointTrees.insert(id);
    EXPECT_EQ(pointTrees.size(), consoleTrees);
    EXPECT_LE(f.scene().trees.size(), pointTrees.size());
    EXPECT_GT(f.scene().trees.size(), pointTrees.size() * 95 / 100);
    for (const TarvikTreeAttribute& tree : f.scene().trees)
        EXPECT_TRUE(pointTrees.count(tree.tree_id) && tree_was_measured(tree)) << tree.tree_id;
    std::cout << GetParam() << ": ground " << groundCensus.classTwo << ", trees " << consoleTrees << " (console), "
              << pointTrees.size() << " (workflow, " << f.scene().trees.size()
              << " measured), heights apart at " << apart << " of " << points
              << " points, CHM cells empty in the console's and 0 in the window's: " << groundOnlyBelow << "\n";

    // Published: one DTM and one CHM layer drawn from the files the run
    // wrote, and the tree layers.
    for (const char* name : {"DTM", "CHM"}) {
        const auto layers = std::count_if(f.scene().rasters.begin(), f.scene().rasters.end(),
                                          [name](const RasterLayerRecord& r) { return r.name == QLatin1String(name); });
        EXPECT_EQ(layers, 1) << name;
    }
    EXPECT_TRUE(std::any_of(f.scene().vectors.begin(), f.scene().vectors.end(),
                            [](const VectorLayerRecord& l) { return l.name == QLatin1String("Tree Tops"); }));
}

INSTANTIATE_TEST_SUITE_P(RealPlots, WorkflowRunAgainstConsoleTools,
                         ::testing::Values("MixedConifer.laz", "bcts/bcts_1.laz"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "MixedConifer" : "bcts_1");
                         });

// The CHM node as the default workflow sets it (pit-free, 0.15 m subcircle,
// 0.5 m) against the console CHM tool on the normalised file the run wrote:
// the subcircle samples fall on the file's coordinate steps in both, so the
// rasters agree cell for cell.
TEST_P(WorkflowRunAgainstConsoleTools, SubcircleChmEqualsTheConsoleToolOnTheWrittenHeights)
{
    PlotSource plot(GetParam());
    TARVIK_REQUIRE_PLOT(plot);
    FlowWindow f;
    WorkflowGraph& g = f.graph;
    const std::uint32_t input = g.add_node(T::InputLas, 0, 0);
    const std::uint32_t groundNode = addNode(g, T::GroundFiltering, input);
    const std::uint32_t dtmNode = addNode(g, T::Dtm, groundNode);
    g.find_node(dtmNode)->method = 4;
    g.find_node(dtmNode)->resolution = 1.0;
    const std::uint32_t normalizeNode = addNode(g, T::HeightNormalization, groundNode);
    EXPECT_TRUE(g.connect(dtmNode, normalizeNode));
    const std::uint32_t chmNode = addNode(g, T::Chm, normalizeNode);
    WorkflowNode& chmSettings = *g.find_node(chmNode);
    chmSettings.chm_method = "pitfree";
    chmSettings.resolution = 0.5;
    chmSettings.subcircle_radius = 0.15;
    ASSERT_GT(chmSettings.pitfree_upper_max_edge, 0.0);

    test::ModalAnswerer answers;
    runOnPlot(f, plot);
    EXPECT_TRUE(answers.seen().empty()) << answers.seen().at(0).text.toStdString();
    ASSERT_EQ(g.find_node(chmNode)->run_state, 3) << f.status().toStdString();

    test::TempDir console;
    const fs::path chm = console / "chm.tif";
    std::ostringstream radius, edge;
    radius << chmSettings.subcircle_radius;
    edge << chmSettings.pitfree_upper_max_edge;
    ASSERT_EQ(runConsoleTool({"chm", "--input", f.products("HeightNormalization", "height_normalized.laz").string(),
                              "--output", chm.string(), "--method", "pitfree", "--resolution", "0.5", "--subcircle",
                              radius.str(), "--thresholds", chmSettings.pitfree_thresholds,
                              "--pitfree-upper-max-edge", edge.str()}),
              0);
    // The few cells apart hold samples that lie exactly on a cell edge or
    // points in a tie of the triangulation, which the last bits of the two
    // frames settle differently; samples off the file's steps put most
    // cells apart.
    const test::RasterCells written = test::read_raster_cells(chm);
    const std::size_t apart = expectSameCells(f.products("CHM", "CHM.tif"), chm, 1e-4, nullptr,
                                              written.values.size() / 500);
    std::cout << GetParam() << ": subcircle pit-free CHM cells apart from the console's: " << apart << " of "
              << written.values.size() << "\n";
}

// The same chain built box by box and link by link in the window's workflow
// editor and started with its "Run TarvikFlow" button: the run reads the
// editor's graph and writes the products a run through the hooks writes.
TEST(WorkflowRun, ChainBuiltInTheEditorEqualsTheRunThroughTheHooks)
{
    PlotSource plot;
    TARVIK_REQUIRE_PLOT(plot);
    FlowWindow hooks;
    terrainChain(hooks.graph);
    hooks.source(plot.input, plot.header.point_count(), plot.transform);
    hooks.scene().dtmParams = workflow_parity_dtm_params();
    hooks.run();
    ASSERT_TRUE(hooks.status().startsWith(QStringLiteral("TarvikFlow complete: 4 nodes executed")))
        << hooks.status().toStdString();

    FlowWindow f;
    tarvikInstallWorkflowRun(f.window); // the hooks back on the window's editor
    TarvikFlowEditor& editor = *f.window.workflowEditor;
    editor.newWorkflow();
    TarvikFlowView& canvas = *editor.canvas();
    std::vector<std::uint32_t> ids;
    auto place = [&](T type) {
        canvas.addNodeAt(type, QPointF(300.0 * static_cast<double>(ids.size()), 0.0));
        ids.push_back(editor.graph.nodes.back().id);
    };
    auto link = [&](std::uint32_t from, std::uint32_t to) {
        canvas.beginConnect(from);
        canvas.finishConnectToNode(to);
    };
    place(T::InputLas);
    for (const WorkflowNode& model : workflow_parity_chain_nodes()) {
        place(model.type);
        WorkflowNode& node = *editor.graph.find_node(ids.back());
        node.method = model.method;
        node.resolution = model.resolution;
        node.chm_method = model.chm_method;
        node.subcircle_radius = model.subcircle_radius;
    }
    for (std::size_t i = 1; i < ids.size(); ++i)
        link(ids[i - 1], ids[i]);
    link(ids[1], ids[3]); // the classified points into the normalisation
    ASSERT_EQ(editor.graph.links.size(), 5u);
    EXPECT_EQ(editor.graph.links[2].to_port, "dtm");
    EXPECT_EQ(editor.graph.links[4].to_port, "cloud");
    QCoreApplication::processEvents();
    ASSERT_TRUE(editor.statusText().startsWith(QStringLiteral("Valid workflow, 5 nodes, 5 links")))
        << editor.statusText().toStdString();

    f.source(plot.input, plot.header.point_count(), plot.transform);
    f.scene().dtmParams = workflow_parity_dtm_params();
    test::ModalAnswerer answers;
    ASSERT_TRUE(editor.runButton()->isEnabled());
    editor.runButton()->click();
    EXPECT_TRUE(answers.seen().empty()) << answers.seen().at(0).text.toStdString();
    EXPECT_TRUE(f.status().startsWith(QStringLiteral("TarvikFlow complete: 4 nodes executed, 0 reused, in ")))
        << f.status().toStdString();
    for (std::uint32_t id : ids)
        EXPECT_EQ(editor.graph.find_node(id)->run_state, 3);
    EXPECT_FALSE(editor.isRunning());
    EXPECT_TRUE(editor.runButton()->isEnabled());
    EXPECT_FALSE(editor.stopButton()->isEnabled());

    for (const char* tool : {"DTM", "CHM"}) {
        const std::string file = std::string(tool) + ".tif";
        HeightGrid mine, theirs;
        std::string crsMine, crsTheirs, error;
        ASSERT_TRUE(read_chm_geotiff(f.products(tool, file.c_str()), mine, crsMine, error)) << error;
        ASSERT_TRUE(read_chm_geotiff(hooks.products(tool, file.c_str()), theirs, crsTheirs, error)) << error;
        EXPECT_EQ(crsMine, crsTheirs);
        ASSERT_EQ(mine.cols, theirs.cols) << tool;
        ASSERT_EQ(mine.rows, theirs.rows) << tool;
        EXPECT_EQ(mine.origin_x, theirs.origin_x) << tool;
        EXPECT_EQ(mine.origin_y, theirs.origin_y) << tool;
        EXPECT_EQ(mine.valid, theirs.valid) << tool;
        std::size_t differing = 0, valid = 0;
        for (std::size_t i = 0; i < mine.values.size() && i < theirs.values.size(); ++i)
            if (mine.valid[i] != 0) {
                ++valid;
                differing += mine.values[i] != theirs.values[i] ? 1 : 0;
            }
        EXPECT_EQ(differing, 0u) << tool;
        EXPECT_GT(valid, mine.values.size() / 2) << tool;
        int layers = 0;
        for (const RasterLayerRecord& r : f.scene().rasters)
            if (r.name == QLatin1String(tool)) {
                ++layers;
                EXPECT_EQ(r.path.toStdString(), f.products(tool, file.c_str()).string());
            }
        EXPECT_EQ(layers, 1) << tool;
    }
}

TEST(WorkflowRun, AnErrorInTheStepsIsReportedOnceAndLeavesNoNodeRunning)
{
    test::ModalAnswerer answers;
    answers.pressButton(QMessageBox::Ok);
    FlowWindow f;
    const auto id = f.graph.add_node(T::Dtm, 0, 0);
    tarvikRunFlowFrame(f.window, QStringLiteral("TarvikFlow"), [&] {
        f.graph.find_node(id)->run_state = 2;
        tarvikWorkflowRunSession(f.window).collectedOutputs << QStringLiteral("/nonexistent/clip.laz");
        throw std::runtime_error("x");
    });
    ASSERT_EQ(answers.seen().size(), 1u);
    EXPECT_EQ(answers.seen()[0].text,
              QStringLiteral("TarvikFlow stopped because of an error, and the application stays open:\n\nx\n\nNothing "
                             "already written was removed. See the Log for the step that failed."));
    EXPECT_EQ(f.graph.find_node(id)->run_state, 4);
    EXPECT_EQ(f.count(QStringLiteral("TarvikFlow stopped by an error: x")), 1);
    EXPECT_EQ(f.status(), QStringLiteral("TarvikFlow stopped: x"));
    EXPECT_EQ(f.runningMarks, (std::vector<bool>{true, false}));
    EXPECT_EQ(f.session().outputCollectionDepth, 0);
    EXPECT_TRUE(f.session().collectedOutputs.isEmpty());

    // Other exceptions pass to the caller after the scope closed.
    struct Odd {};
    EXPECT_THROW(tarvikRunFlowFrame(f.window, QStringLiteral("TarvikFlow"), [] { throw Odd{}; }), Odd);
    EXPECT_EQ(f.session().outputCollectionDepth, 0);
    EXPECT_EQ(f.runningMarks.back(), false);
}

TEST(WorkflowRun, ClipOutputsAppearOnceWhenTheOutermostScopeCloses)
{
    FlowWindow f;
    test::TempDir dir;
    const fs::path loaded = dir / "loaded.laz", a = dir / "a.laz", b = dir / "b.laz";
    for (const fs::path& p : {loaded, a, b})
        test::write_text_file(p, "x");
    f.scene().source_paths = {loaded};
    std::vector<QStringList> imports;
    QStringList labels;
    f.window.addPointCloudPathsHook = [&](const QStringList& files, const QString& label, bool) {
        imports.push_back(files);
        labels << label;
        return true;
    };
    const QString qa = QString::fromStdString(a.string()), qb = QString::fromStdString(b.string());
    WorkflowRunSession& s = f.session();
    tarvikBeginOutputCollection(f.window);
    tarvikBeginOutputCollection(f.window); // a Catalog run inside the workflow run
    s.collectedOutputs << qa << QString::fromStdString(loaded.string()) << qa;
    tarvikEndOutputCollection(f.window, true);
    EXPECT_TRUE(imports.empty());
    s.collectedOutputs << qb << QString::fromStdString((dir / "missing.laz").string());
    tarvikEndOutputCollection(f.window, true);
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(imports[0], (QStringList{qa, qb}));
    EXPECT_EQ(labels[0], QStringLiteral("Clip (2 files)"));
    EXPECT_EQ(f.count(QStringLiteral("Clip: 1 clipped file(s) are already layers and were left as they are; remove "
                                     "them from Layers first to see a re-run's result.")),
              1);
    EXPECT_EQ(f.count(QStringLiteral("Clip: 2 clipped file(s) displayed as new layers.")), 1);
    EXPECT_EQ(s.outputCollectionDepth, 0);

    // Closing at depth 0 still empties the list, and shows nothing when asked not to.
    s.collectedOutputs << qa;
    tarvikEndOutputCollection(f.window, false);
    EXPECT_TRUE(s.collectedOutputs.isEmpty());
    EXPECT_EQ(imports.size(), 1u);
}

// The points of a LAS/LAZ file strictly inside a box: their number and the
// sum of their elevations.
struct BoxPoints {
    std::uint64_t count = 0;
    double zSum = 0.0;
};
BoxPoints pointsInBox(const fs::path& file, double minX, double minY, double maxX, double maxY)
{
    BoxPoints in;
    las::LasReader reader;
    EXPECT_TRUE(reader.open_reader(file)) << file;
    const las::LasHeader& h = reader.header();
    while (reader.read_point()) {
        const double x = reader.point().x * h.scale_x + h.offset_x;
        const double y = reader.point().y * h.scale_y + h.offset_y;
        if (x > minX && x < maxX && y > minY && y < maxY) {
            ++in.count;
            in.zSum += reader.point().z * h.scale_z + h.offset_z;
        }
    }
    return in;
}

// Clip nodes clip what their "cloud" link hands them: the normalised points
// the height normalisation wrote, or the sources behind the input node. An
// edited clip behind an unchanged normalisation clips that file again, and a
// clip linked to a node that writes no point cloud stops the run.
TEST(WorkflowRun, ClipNodesClipWhatTheirLinkHandsThem)
{
    PlotSource plot;
    TARVIK_REQUIRE_PLOT(plot);
    FlowWindow f;
    WorkflowGraph& g = f.graph;
    const std::vector<std::uint32_t> chain = terrainChain(g); // input, ground, DTM, normalisation, CHM
    test::TempDir out;
    // The box edges lie between the points of the 1 cm grid.
    const double minX = 481280.005, minY = 3812940.005, maxX = 481320.005, maxY = 3812980.005;
    const auto addClip = [&](std::uint32_t from, const char* folder, double east) {
        const std::uint32_t id = g.add_node(T::Clip, 0, 0);
        EXPECT_TRUE(g.connect(from, id, "cloud"));
        WorkflowNode& node = *g.find_node(id);
        node.output_directory = (out / folder).string();
        node.tool_state_json = QStringLiteral(R"({"geometry":0,"xmin":%1,"ymin":%2,"xmax":%3,"ymax":%4})")
                                   .arg(minX, 0, 'f', 3)
                                   .arg(minY, 0, 'f', 3)
                                   .arg(east, 0, 'f', 3)
                                   .arg(maxY, 0, 'f', 3)
                                   .toStdString();
        return id;
    };
    const std::uint32_t normalisedClip = addClip(chain[3], "normalised", maxX);
    const std::uint32_t sourceClip = addClip(chain[0], "source", maxX);
    QStringList shown;
    f.window.addPointCloudPathsHook = [&](const QStringList& files, const QString&, bool) {
        shown << files;
        return true;
    };

    test::ModalAnswerer answers;
    f.source(plot.input, plot.header.point_count(), plot.transform);
    f.scene().dtmParams = workflow_parity_dtm_params();
    f.run();
    ASSERT_TRUE(answers.seen().empty()) << answers.seen().at(0).text.toStdString();
    EXPECT_TRUE(f.status().startsWith(QStringLiteral("TarvikFlow complete: 6 nodes executed, 0 reused")))
        << f.status().toStdString();
    const fs::path normalised = f.products("HeightNormalization", "height_normalized.laz");
    const fs::path normalisedCut = out / "normalised" / "bbox_bbox.laz";
    const fs::path sourceCut = out / "source" / "bbox_bbox.laz";
    const BoxPoints wantNormalised = pointsInBox(normalised, minX, minY, maxX, maxY);
    const BoxPoints wantSource = pointsInBox(plot.input, minX, minY, maxX, maxY);
    ASSERT_GT(wantNormalised.count, 1000u);
    // The two clips differ in their heights only: the one behind the
    // normalisation holds the normalised points.
    ASSERT_GT(std::fabs(wantNormalised.zSum - wantSource.zSum), 1.0);
    const struct {
        fs::path cut;
        BoxPoints want;
    } cuts[] = {{normalisedCut, wantNormalised}, {sourceCut, wantSource}};
    for (const auto& c : cuts) {
        const BoxPoints got = pointsInBox(c.cut, minX - 1.0, minY - 1.0, maxX + 1.0, maxY + 1.0);
        EXPECT_EQ(got.count, c.want.count) << c.cut;
        EXPECT_NEAR(got.zSum, c.want.zSum, 1e-6 * static_cast<double>(c.want.count)) << c.cut;
    }
    EXPECT_EQ(g.find_node(sourceClip)->run_state, 3);
    EXPECT_EQ(test::product_epsg(normalisedCut), test::product_epsg(plot.input));
    // Both clips are shown once the run ends.
    shown.sort();
    EXPECT_EQ(shown, (QStringList{QString::fromStdString(normalisedCut.string()),
                                  QString::fromStdString(sourceCut.string())}));

    // A narrower box: the unchanged terrain chain is reused and the clip
    // takes the normalised points that chain wrote.
    const double east = 481300.005;
    g.find_node(normalisedClip)->tool_state_json =
        QStringLiteral(R"({"geometry":0,"xmin":%1,"ymin":%2,"xmax":%3,"ymax":%4})")
            .arg(minX, 0, 'f', 3)
            .arg(minY, 0, 'f', 3)
            .arg(east, 0, 'f', 3)
            .arg(maxY, 0, 'f', 3)
            .toStdString();
    f.run();
    ASSERT_TRUE(answers.seen().empty()) << answers.seen().at(0).text.toStdString();
    EXPECT_TRUE(f.status().startsWith(QStringLiteral("TarvikFlow complete: 1 nodes executed, 5 reused")))
        << f.status().toStdString();
    EXPECT_EQ(pointsInBox(normalisedCut, minX - 1.0, minY - 1.0, maxX + 1.0, maxY + 1.0).count,
              pointsInBox(normalised, minX, minY, east, maxY).count);

    // A clip behind the noise removal, which cleans the resident points
    // without writing them, stops the run without clipping anything.
    const std::uint32_t noise = addNode(g, T::NoiseRemoval, chain[0]);
    const std::uint32_t noiseClip = addClip(noise, "noise", maxX);
    answers.pressButton(QMessageBox::Ok);
    f.run();
    ASSERT_EQ(answers.seen().size(), 1u);
    EXPECT_EQ(answers.seen()[0].text.toStdString(),
              "Workflow stopped at Clip\n\n" + g.find_node(noise)->name +
                  " wrote no LAS/LAZ file in this run, so there is nothing to clip.");
    EXPECT_EQ(g.find_node(noise)->run_state, 3);
    EXPECT_EQ(g.find_node(noiseClip)->run_state, 4);
    EXPECT_FALSE(fs::exists(out / "noise"));
}

// The report job writes the page, the tool pages and the PDF in the
// background and announces them; a second job for the same page is refused
// while the first runs; a page that cannot be written is a failure, with a
// box only when the report was asked for.
TEST(ProcessingReportJob, WritesInTheBackgroundAndAnnouncesTheOutcome)
{
    FlowWindow f;
    test::TempDir run;
    ProcessingReportJob job;
    job.runFolder = run.path();
    job.htmlPath = run / "Reports" / "report.html";
    job.reportTitle = "Stand 12";
    job.readStepProducts = true;
    inputAndGround(job.workflowGraph);
    job.workflowFileSaved = true;
    const QString html = QString::fromStdString(job.htmlPath.string());
    tarvikStartProcessingReport(f.window, job);
    EXPECT_EQ(f.window.busyJobs, 1);
    tarvikStartProcessingReport(f.window, job);
    EXPECT_EQ(f.window.busyJobs, 1);
    EXPECT_EQ(f.count(QStringLiteral("Processing report: a report is still being written to %1; this one was not "
                                     "started. Run again when it is done.")
                          .arg(html)),
              1);
    f.waitForReports();
    EXPECT_EQ(f.count(QStringLiteral("Processing report written: ") + html), 1);
    EXPECT_EQ(tarvikLastProcessingReport(f.window), html);
    EXPECT_TRUE(fs::exists(run / "Reports" / "Tools" / "index.html"));
    const std::string page = test::read_text_file(job.htmlPath);
    EXPECT_NE(page.find("Stand 12"), std::string::npos);
    EXPECT_NE(page.find("workflow.tfw"), std::string::npos);
    const fs::path pdf = run / "Reports" / "report.pdf";
    const bool printed = !find_report_browser().empty();
    if (printed) {
        EXPECT_EQ(test::read_text_file(pdf).rfind("%PDF", 0), 0u);
        EXPECT_EQ(f.count(QStringLiteral("Processing report PDF written: ") + QString::fromStdString(pdf.string())), 1);
    } else {
        EXPECT_TRUE(f.loggedStart(QStringLiteral("Processing report PDF export failed: ")));
    }
    EXPECT_EQ(f.status(), QStringLiteral("Processing report ready (%1): %2")
                              .arg(printed ? QStringLiteral("HTML + PDF") : QStringLiteral("HTML"), html));

    // The box leaves the window usable and opens the report or its folder.
    auto* box = f.window.findChild<QMessageBox*>(QStringLiteral("ProcessingReportSaved"));
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->isModal());
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Processing report"));
    QStringList opened;
    const DesktopOpener previous = tarvikSetDesktopOpener([&](const QUrl& url) {
        opened << url.toLocalFile();
        return true;
    });
    box->findChild<QPushButton*>(QStringLiteral("ProcessingReportOpen"))->click();
    box->findChild<QPushButton*>(QStringLiteral("ProcessingReportOpenFolder"))->click();
    tarvikSetDesktopOpener(previous);
    EXPECT_EQ(opened, (QStringList{QString::fromStdString((printed ? pdf : job.htmlPath).string()),
                                   QString::fromStdString((run / "Reports").string())}));
    delete box;

    // A file where the page's folder should be.
    test::write_text_file(run / "blocked", "x");
    job.htmlPath = run / "blocked" / "report.html";
    const QString failure =
        QStringLiteral("could not write ") + QString::fromStdString(job.htmlPath.string());
    test::ModalAnswerer answers;
    for (const bool interactive : {false, true}) {
        job.interactive = interactive;
        if (interactive)
            answers.pressButton(QMessageBox::Ok);
        tarvikStartProcessingReport(f.window, job);
        f.waitForReports();
        EXPECT_EQ(f.status(), QStringLiteral("Processing report failed: ") + failure);
        EXPECT_EQ(answers.seen().size(), interactive ? 1u : 0u);
    }
    EXPECT_EQ(f.count(QStringLiteral("Processing report: ") + failure), 2);
    ASSERT_EQ(answers.seen().size(), 1u);
    EXPECT_EQ(answers.seen()[0].title, QStringLiteral("Export Processing Report"));
    EXPECT_EQ(answers.seen()[0].text, QStringLiteral("The processing report could not be written.\n\n") + failure);
    EXPECT_EQ(f.window.findChild<QMessageBox*>(QStringLiteral("ProcessingReportSaved")), nullptr);
    EXPECT_EQ(f.window.busyJobs, 0);
}

TEST(WorkflowRun, RefusalsBeforeAnyNodeRuns)
{
    TARVIK_REQUIRE_SHARED_FILE(shared, "MixedConifer.las");
    test::TempDir data;
    // A header announcing one point more than a workflow may hold; only the
    // header is read before the refusal.
    const fs::path big = data / "big.las";
    fs::copy_file(shared, big);
    {
        std::fstream io(big, std::ios::in | std::ios::out | std::ios::binary);
        const std::uint32_t count = 30'000'001;
        io.seekp(107);
        io.write(reinterpret_cast<const char*>(&count), 4);
    }
    test::ModalAnswerer answers;
    FlowWindow f;
    f.source(big, 30'000'001, {});
    const std::vector<std::uint32_t> ids = terrainChain(f.graph);

    // The file is shorter than its header says: the count cannot be trusted.
    answers.pressButton(QMessageBox::Ok);
    f.run();
    ASSERT_EQ(answers.seen().size(), 1u);
    EXPECT_TRUE(answers.seen()[0].text.startsWith(QStringLiteral("Cannot verify source point counts: ")))
        << answers.seen()[0].text.toStdString();

    // As long as its header says (a sparse file: no point is read).
    std::uint32_t offset = 0;
    {
        std::ifstream in(big, std::ios::binary);
        in.seekg(96);
        in.read(reinterpret_cast<char*>(&offset), 4);
    }
    fs::resize_file(big, offset + std::uint64_t{30'000'001} * 36);
    answers.pressButton(QMessageBox::Ok);
    f.run();
    ASSERT_EQ(answers.seen().size(), 2u);
    EXPECT_TRUE(answers.seen()[1].text.contains(QStringLiteral("Estimated compact point-array memory: 1373 MB.")))
        << answers.seen()[1].text.toStdString();
    EXPECT_EQ(f.count(QStringLiteral("TARVIKFLOW BLOCKED | reason=full_source_not_resident | resident=0 | "
                                     "source=30000001 | action=use_catalog")),
              1);
    for (std::uint32_t id : ids)
        EXPECT_EQ(f.graph.find_node(id)->run_state, 0);
    EXPECT_TRUE(f.scene().points.empty());
    EXPECT_FALSE(f.stop.isEnabled());

    // No source ticked.
    answers.pressButton(QMessageBox::Ok);
    f.window.workflowInputSources = {false};
    f.run();
    ASSERT_EQ(answers.seen().size(), 3u);
    EXPECT_EQ(answers.seen()[2].text, QStringLiteral("Select at least one input file."));
    f.window.workflowInputSources.clear();

    // A cycle stops with the order error.
    f.graph.links.push_back({ids[4], ids[1], "cloud", "cloud"});
    answers.pressButton(QMessageBox::Ok);
    f.run();
    ASSERT_EQ(answers.seen().size(), 4u);
    EXPECT_TRUE(answers.seen()[3].text.contains(QStringLiteral("Workflow contains a cycle.")))
        << answers.seen()[3].text.toStdString();
    for (std::uint32_t id : ids)
        EXPECT_EQ(f.graph.find_node(id)->run_state, 0);
}

TEST(WorkflowRun, GridMetricsPreflightBlocksBeforeTheEngine)
{
    TARVIK_REQUIRE_SHARED_FILE(shared, "MixedConifer.laz");
    test::TempDir data;
    const fs::path input = data / "MixedConifer.laz";
    fs::copy_file(shared, input);
    las::LasHeader header;
    ASSERT_TRUE(las::read_las_header_block(input, header, nullptr, nullptr));
    PointCloudLoadTransform transform;
    transform.shift_x = -std::floor(header.min_x);
    transform.shift_y = -std::floor(header.min_y);

    test::ModalAnswerer answers;
    FlowWindow f;
    f.source(input, header.point_count(), transform);
    const auto in = f.graph.add_node(T::InputLas, 0, 0);
    const auto grid = f.graph.add_node(T::GridMetrics, 0, 0);
    ASSERT_TRUE(f.graph.connect(in, grid));
    WorkflowNode& node = *f.graph.find_node(grid);
    node.name = "Grid";
    // An elevation window far above the plot's points (0 to 32 m).
    node.grid_metrics.use_height_above_ground = true;
    node.grid_metrics.minimum_height = 100.0;
    node.grid_metrics.maximum_height = 200.0;
    answers.pressButton(QMessageBox::Ok);
    f.run();
    EXPECT_EQ(f.count(QStringLiteral("TARVIKFLOW GRID DOMAIN | node=Grid | height_domain=elevation | "
                                     "inferred_from=connected_point_cloud")),
              1);
    ASSERT_EQ(answers.seen().size(), 1u);
    EXPECT_EQ(answers.seen()[0].title, QStringLiteral("Grid Metrics height domain"));
    EXPECT_EQ(f.count(QStringLiteral("TARVIKFLOW GRID PREFLIGHT BLOCKED | node=Grid | "
                                     "reason=elevation_range_does_not_overlap_source")),
              1);
    EXPECT_NE(node.run_state, 3);

    // A cell size far too fine for the plot is refused and the node fails.
    node.grid_metrics.minimum_height = 0.0;
    node.grid_metrics.grid_size = 0.01f;
    answers.pressButton(QMessageBox::Ok);
    f.run();
    ASSERT_EQ(answers.seen().size(), 2u);
    EXPECT_EQ(answers.seen()[1].title, QStringLiteral("Grid Metrics resolution too fine"));
    EXPECT_TRUE(f.loggedStart(QStringLiteral("TARVIKFLOW GRID PREFLIGHT BLOCKED | node=Grid | resolution=0.0099999998 "
                                             "| cells=")));
    EXPECT_EQ(node.run_state, 4);
}

TEST(WorkflowRun, EditorAnswers)
{
    test::ModalAnswerer answers;
    FlowWindow f;
    f.scene().source_paths = {"/data/a.laz", "/data/b.laz"};
    EXPECT_EQ(tarvikWorkflowSourceFiles(f.window), (QStringList{QStringLiteral("/data/a.laz"),
                                                                QStringLiteral("/data/b.laz")}));
    f.window.workflowInputSources = {true, true};
    f.scene().catalogTiles.resize(3);
    tarvikSelectWorkflowInputs(f.window, {true});
    EXPECT_EQ(f.window.workflowInputSources, (std::vector<bool>{true, true}));
    EXPECT_EQ(f.scene().catalogTiles.size(), 3u);
    EXPECT_EQ(f.log.last(), QStringLiteral("TarvikFlow input: 2 of 2 current LAS/LAZ source file(s) selected."));
    tarvikSelectWorkflowInputs(f.window, {false, true});
    EXPECT_EQ(f.window.workflowInputSources, (std::vector<bool>{false, true}));
    EXPECT_TRUE(f.scene().catalogTiles.empty());
    EXPECT_EQ(f.log.last(), QStringLiteral("TarvikFlow input: 1 of 2 current LAS/LAZ source file(s) selected."));

    answers.pressButton(QMessageBox::Ok);
    tarvikOpenNodeToolDialog(f.window, T::Contours, 0);
    ASSERT_EQ(answers.seen().size(), 1u);
    EXPECT_EQ(answers.seen()[0].text,
              QStringLiteral("This workflow node does not have a standalone parameter dialog."));

    // A terrain node's dialog works on elevations: the cached ones go back
    // first, but only when there is one per point.
    QtSceneModel& s = f.scene();
    s.points.assign(3, Point{});
    for (Point& p : s.points)
        p.z = 2.0f;
    s.set_vertical_domain_hag(true);
    s.heightAboveGroundCloud = true;
    s.pointElevations = {101.0f, 102.0f};
    answers.reject().reject().reject();
    tarvikOpenNodeToolDialog(f.window, T::HeightNormalization, 0);
    EXPECT_EQ(s.points[0].z, 2.0f);
    EXPECT_TRUE(s.vertical_domain_hag);
    s.pointElevations.push_back(103.0f);
    const std::size_t seen = answers.seen().size();
    answers.reject().reject().reject();
    tarvikOpenNodeToolDialog(f.window, T::GroundFiltering, 0);
    EXPECT_EQ(s.points[0].z, 101.0f);
    EXPECT_EQ(s.points[2].z, 103.0f);
    EXPECT_FALSE(s.vertical_domain_hag);
    EXPECT_FALSE(s.heightAboveGroundCloud);
    EXPECT_EQ(f.count(QStringLiteral("TARVIKFLOW PARAMETER EDIT | restored original elevation Z before opening "
                                     "terrain-node dialog")),
              1);
    EXPECT_EQ(f.count(QStringLiteral("TarvikFlow: opening shared standalone tool dialog for Ground Filtering")), 1);
    EXPECT_GT(answers.seen().size(), seen);
}

// The tree dialog opened from a node starts on the node's method, clamped to
// the methods there are; the preset before comes back afterwards.
TEST(WorkflowRun, TreeDialogStartsOnTheNodesMethod)
{
    test::ModalAnswerer answers;
    FlowWindow f;
    f.scene().points.assign(3, Point{});
    std::vector<int> seen;
    tarvikRegisterToolBody(ToolKind::TreeDetection, [&seen](ToolRunContext&, bool, bool) {
        seen.push_back(tarvikPendingTreeRequest().method);
        return false;
    });
    tarvikPendingTreeRequest() = PendingTreeRequest{};
    for (int choice : {12, -1, 3})
        tarvikOpenNodeToolDialog(f.window, T::TreeDetection, choice);
    EXPECT_EQ(seen, (std::vector<int>{8, 0, 3}));
    EXPECT_EQ(tarvikPendingTreeRequest().method, -1);
    tarvikInstallToolRunner(f.window); // the real bodies again
}

TEST(WorkflowRun, StopDuringANodeEndsTheRunAfterThatNode)
{
    PlotSource plot;
    TARVIK_REQUIRE_PLOT(plot);
    test::ModalAnswerer answers;
    FlowWindow f;
    f.source(plot.input, plot.header.point_count(), plot.transform);
    const std::vector<std::uint32_t> ids = terrainChain(f.graph);
    set_shared_ground_classifier([&f](const std::vector<Point>&, const GroundParams&,
                                      GroundProgressCallback) -> GroundResult {
        f.window.stopRequested = true; // the Stop button, pressed while the engine works
        return {};
    });
    f.run();
    set_shared_ground_classifier({});
    EXPECT_TRUE(answers.seen().empty());
    EXPECT_EQ(f.graph.find_node(ids[1])->run_state, 0);
    for (std::size_t i = 2; i < ids.size(); ++i)
        EXPECT_EQ(f.graph.find_node(ids[i])->run_state, 0);
    EXPECT_EQ(f.count(QStringLiteral("TarvikFlow stopped by user.")), 1);
    EXPECT_EQ(f.status(), QStringLiteral("TarvikFlow stopped"));
    EXPECT_FALSE(f.window.stopRequested);
    EXPECT_FALSE(fs::exists(f.products("DTM", "DTM.tif")));
    EXPECT_FALSE(fs::exists(f.products("GroundFiltering", "ground_filtered.laz")));

    // A second request while a run is in progress is refused.
    int nested = 0;
    f.session().editor.applyReusableInputs = [&] {
        if (nested++ == 0)
            f.run();
    };
    f.run();
    EXPECT_EQ(nested, 1);
    EXPECT_EQ(f.count(QStringLiteral("TarvikFlow is already running; the new run request was ignored.")), 1);
    EXPECT_TRUE(f.status().startsWith(QStringLiteral("TarvikFlow complete: 4 nodes executed")))
        << f.status().toStdString();
}

TEST(WorkflowRun, RunWithCatalogHandsOverOrExplains)
{
    PlotSource plot;
    TARVIK_REQUIRE_PLOT(plot);
    test::ModalAnswerer answers;
    FlowWindow f;
    f.source(plot.input, plot.header.point_count(), plot.transform);
    terrainChain(f.graph);
    f.session().editor.runWithCatalog = [] { return true; };
    int catalogRuns = 0, planBuilds = 0;
    f.window.windowCommands.insert(QStringLiteral("buildCatalogPlan"), [&] { ++planBuilds; });

    // No Catalog run and no tiles: the box says what is needed.
    answers.pressButton(QMessageBox::Ok);
    f.run();
    ASSERT_EQ(answers.seen().size(), 1u);
    EXPECT_EQ(answers.seen()[0].title, QStringLiteral("TarvikFlow Catalog"));
    EXPECT_TRUE(answers.seen()[0].text.startsWith(
        QStringLiteral("Run with Catalog requires a registered LAS/LAZ source and valid Catalog tiles.")));
    EXPECT_EQ(planBuilds, 1);
    EXPECT_EQ(f.count(QStringLiteral("TARVIKFLOW EXECUTION MODE | catalog=1 | source_points=37657 | "
                                     "resident_view_points=0 | reduced_processing=0")),
              1);

    // With tiles the Catalog run takes over, inside this run's frame.
    f.window.windowCommands.insert(QStringLiteral("runCatalogWithRescue"), [&] {
        ++catalogRuns;
        EXPECT_EQ(f.session().outputCollectionDepth, 1);
    });
    f.scene().catalogTiles.resize(1);
    f.run();
    EXPECT_EQ(catalogRuns, 1);
    EXPECT_EQ(planBuilds, 1);
    EXPECT_EQ(answers.seen().size(), 1u);
    EXPECT_TRUE(f.scene().points.empty()); // nothing was loaded in memory
}

TEST(WorkflowRun, CheckedSourcesRunAloneAndMergeBack)
{
    PlotSource plot;
    TARVIK_REQUIRE_SHARED_FILE(twin, "MixedConifer.las");
    TARVIK_REQUIRE_PLOT(plot);
    const fs::path second = plot.data / "MixedConifer.las";
    fs::copy_file(twin, second);
    test::ModalAnswerer answers;
    FlowWindow f;
    std::string error;
    ASSERT_TRUE(f.scene().load_many({plot.input, second}, 2 * plot.header.point_count(), plot.transform, error))
        << error;
    f.scene().shiftX = plot.transform.shift_x;
    f.scene().shiftY = plot.transform.shift_y;
    const std::size_t before = f.scene().points.size();
    const std::vector<std::uint32_t> ids = terrainChain(f.graph);
    f.window.workflowInputSources = {true, false};
    f.run();
    EXPECT_TRUE(answers.seen().empty()) << answers.seen().at(0).text.toStdString();
    EXPECT_EQ(f.count(QStringLiteral("TarvikFlow normal execution: 1 checked source file(s), 37657 points; Catalog is "
                                     "OFF.")),
              1);
    EXPECT_TRUE(f.status().startsWith(QStringLiteral("TarvikFlow complete: 4 nodes executed, 0 reused")))
        << f.status().toStdString();
    // The full cloud and the selection are back.
    EXPECT_EQ(f.scene().source_paths.size(), 2u);
    EXPECT_EQ(f.scene().points.size(), before);
    EXPECT_EQ(f.window.workflowInputSources, (std::vector<bool>{true, false}));
    EXPECT_FALSE(f.window.subsetActive);
    EXPECT_FALSE(f.window.workflowRunning);
    EXPECT_TRUE(fs::exists(f.products("CHM", "CHM.tif")));
}


// Checked files of a streamed collection (headers registered, a part of the
// points on show): the run says what it needs and offers both ways on,
// and logs the refusal; each way runs as offered.
TEST(WorkflowRun, CheckedFilesOfAStreamedCollectionOfferCatalogOrAFullLoad)
{
    PlotSource plot;
    TARVIK_REQUIRE_SHARED_FILE(twin, "MixedConifer.las");
    TARVIK_REQUIRE_PLOT(plot);
    const fs::path second = plot.data / "MixedConifer.las";
    fs::copy_file(twin, second);
    const std::uint64_t each = plot.header.point_count();
    FlowWindow f;
    std::size_t shownPoints = 0;
    const auto streamed = [&] {
        QtSceneModel& s = f.scene();
        std::string error;
        // A display sample: every tenth point of the two files.
        ASSERT_TRUE(s.load_many({plot.input, second}, 2 * each, plot.transform, error)) << error;
        std::vector<Point> shown;
        for (std::size_t i = 0; i < s.points.size(); i += 10)
            shown.push_back(s.points[i]);
        s.points = std::move(shown);
        shownPoints = s.points.size();
        s.has_header_extent = true;
        s.point_total = 2 * each;
        f.window.workflowInputSources = {true, false};
    };
    const std::uint32_t input = f.graph.add_node(T::InputLas, 0, 0);
    bool catalogTicked = false;
    int catalogRuns = 0;
    f.session().editor.setRunWithCatalog = [&](bool on) { catalogTicked = on; };
    f.window.windowCommands.insert(QStringLiteral("runCatalogWithRescue"), [&] { ++catalogRuns; });
    const QString question = QStringLiteral(
        "1 of 2 loaded files are checked, and they are shown streamed: only part of their points is in memory. A run "
        "without Catalog processes every point of the checked files, so it cannot start on what is shown.\n\nChoose "
        "\"Run with Catalog\" to tick that box and process the checked files tile by tile from disk. Or choose \"Load "
        "all points and run\" to load the complete points of the loaded files (75314 points, about 3 MB) into memory "
        "and run on the checked ones.\n\nNo processing was performed on a reduced dataset.");

    // Cancel: nothing runs, the refusal is in the log.
    streamed();
    test::ModalAnswerer answers;
    answers.pressButton(QMessageBox::Cancel);
    f.run();
    ASSERT_EQ(answers.seen().size(), 1u);
    EXPECT_EQ(answers.seen()[0].title, QStringLiteral("Selected TarvikFlow inputs"));
    EXPECT_EQ(answers.seen()[0].text, question);
    EXPECT_TRUE(answers.seen()[0].buttons.contains(QStringLiteral("Run with Catalog")));
    EXPECT_TRUE(answers.seen()[0].buttons.contains(QStringLiteral("Load all points and run")));
    EXPECT_TRUE(f.loggedStart(QStringLiteral("TarvikFlow refused | Selected TarvikFlow inputs | 1 of 2 loaded files")));
    EXPECT_EQ(f.graph.find_node(input)->run_state, 0);
    EXPECT_EQ(catalogRuns, 0);
    EXPECT_FALSE(f.stop.isEnabled());

    // "Run with Catalog" ticks the box and hands the run over.
    f.scene().catalogTiles.resize(1);
    answers.pressNamed(QStringLiteral("flowRunWithCatalog"));
    f.run();
    ASSERT_EQ(answers.seen().size(), 2u);
    EXPECT_TRUE(catalogTicked);
    EXPECT_EQ(catalogRuns, 1);
    EXPECT_EQ(f.scene().points.size(), shownPoints); // nothing was loaded

    // "Load all points and run": every point resident, the checked file run
    // alone, the whole collection back.
    answers.pressNamed(QStringLiteral("flowLoadAllPoints"));
    f.run();
    ASSERT_EQ(answers.seen().size(), 3u);
    EXPECT_EQ(f.count(QStringLiteral("TarvikFlow normal execution: 1 checked source file(s), 37657 points; Catalog is "
                                     "OFF.")),
              1);
    EXPECT_TRUE(f.status().startsWith(QStringLiteral("TarvikFlow complete"))) << f.status().toStdString();
    EXPECT_EQ(f.graph.find_node(input)->run_state, 3);
    // The twins' points are the same records: the second file's are counted once.
    EXPECT_TRUE(f.loggedStart(QStringLiteral("FULL-DATA LOAD | 37657 point(s) in the buffer strips")));
    EXPECT_EQ(f.scene().points.size(), each);
    EXPECT_EQ(f.scene().source_paths.size(), 2u);
    EXPECT_FALSE(f.scene().streaming);
    EXPECT_FALSE(f.window.workflowRunning);
}

// A small streamed collection holds every point of its sources, so the run
// works on the resident points as they are. The Hillshade, a tool the run
// hands the DTM to, ends before the Height Normalization starts: a streamed
// display read that finishes then (delivered as the normalization starts,
// when the run pumps its events) must not replace the points the remaining
// nodes work on. It waits for the end of the run and is asked for again then.
TEST(WorkflowRun, AStreamedDisplayReadThatFinishesDuringTheRunWaitsForItsEnd)
{
    PlotSource plot;
    TARVIK_REQUIRE_PLOT(plot);
    FlowWindow f;
    std::uint32_t hillshade = 0;
    const std::vector<std::uint32_t> chain = terrainChain(f.graph, [&](const std::vector<std::uint32_t>& ids) {
        hillshade = addNode(f.graph, T::Hillshade, ids[2]);
    });
    const std::uint32_t normalization = chain[3];
    ASSERT_TRUE(is_height_normalization_task(f.graph.find_node(normalization)->type));

    QtSceneModel& scene = f.scene();
    const std::uint64_t all = plot.header.point_count();
    std::string error;
    ASSERT_TRUE(scene.load_many({plot.input}, all, plot.transform, error)) << error;
    ASSERT_EQ(scene.points.size(), all);
    scene.dtmParams = workflow_parity_dtm_params();
    scene.streaming = true;
    scene.catalog = std::make_shared<StreamingProjectCatalog>();
    scene.pointCloudVisible = true;
    int reads = 0;
    f.window.streamingViewRunner = [&reads](bool) { ++reads; };

    // The read's points: more than the run holds, as a read of a whole
    // collection brings beside a run on some of its files.
    const auto displayRead = [&f] {
        const QtSceneModel& s = f.scene();
        StreamingViewResult r;
        r.ok = true;
        r.points = s.points;
        r.points.insert(r.points.end(), s.points.begin(), s.points.end());
        r.catalog = s.catalog;
        r.selectionRevision = s.streamingSelectionRevision;
        r.extent = {s.extent[0], s.extent[1], s.extent[3], s.extent[4]};
        r.viewBased = true;
        r.budget = 1'500'000;
        return r;
    };
    const QString normalizationStart =
        QStringLiteral("TarvikFlow node start | name=%1 | id=%2 |")
            .arg(QString::fromStdString(f.graph.find_node(normalization)->name))
            .arg(normalization);
    bool delivered = false;
    std::size_t displayedAtDelivery = 0;
    // What a crash report would name as each node starts.
    QStringList crashNames;
    const std::string toolBefore = crash_tool(), stageBefore = crash_stage();
    f.window.logListener = [&](const QString& line) {
        f.log.append(line);
        if (line.startsWith(QStringLiteral("TarvikFlow node start |")))
            crashNames << QString::fromStdString(crash_tool() + " | " + crash_stage());
        if (delivered || !line.startsWith(normalizationStart))
            return;
        delivered = true;
        QMetaObject::invokeMethod(
            &f.window,
            [&] {
                tarvikApplyStreamingViewResult(f.window, f.window.streamedView, displayRead());
                displayedAtDelivery = f.scene().points.size();
            },
            Qt::QueuedConnection);
    };

    test::ModalAnswerer answers;
    f.run();
    ASSERT_TRUE(delivered);
    EXPECT_TRUE(answers.seen().empty()) << answers.seen().at(0).text.toStdString();
    EXPECT_EQ(displayedAtDelivery, all);
    EXPECT_EQ(f.count(QStringLiteral(
                  "Deferred streaming display refresh while a processing tool owns the resident point cache.")),
              1);
    for (const std::uint32_t id : {hillshade, chain[1], chain[2], normalization, chain[4]})
        EXPECT_EQ(f.graph.find_node(id)->run_state, 3) << id;
    EXPECT_EQ(f.count(QStringLiteral("TarvikFlow completed successfully. 0 unchanged successful node(s) reused.")), 1);
    // Every node worked on every point; the normalised heights are theirs.
    for (const QString& line : f.log)
        if (line.startsWith(QStringLiteral("TarvikFlow node start |")))
            EXPECT_TRUE(line.endsWith(QStringLiteral("| points=%1").arg(all))) << line.toStdString();
    EXPECT_EQ(scene.points.size(), all);
    EXPECT_EQ(scene.pointElevations.size(), all);
    EXPECT_TRUE(scene.heightAboveGroundCloud);
    QStringList expectedNames;
    for (const std::uint32_t id : {chain[1], chain[2], hillshade, normalization, chain[4]})
        expectedNames << QStringLiteral("TarvikFlow | node %1 (id %2)")
                             .arg(QString::fromStdString(f.graph.find_node(id)->name))
                             .arg(id);
    EXPECT_EQ(crashNames, expectedNames);
    EXPECT_EQ(crash_tool(), toolBefore);
    EXPECT_EQ(crash_stage(), stageBefore);

    // The read deferred during the run is asked for once it has ended.
    EXPECT_FALSE(f.window.workflowRunning);
    EXPECT_TRUE(test::processEventsUntil([&reads] { return reads == 1; }, 5000));
    EXPECT_FALSE(f.window.streamingRefreshDeferred);
}

// Opening, importing, adding and restoring point clouds pump events while
// they load the points or build the collection's indexes and caches: a
// TarvikFlow run asked for meanwhile is refused and logged, no node runs, and
// each path ends on the scene it built.
TEST(WorkflowRun, ARunAskedForWhilePointCloudsAreOpenedIsRefused)
{
    PlotSource plot;
    TARVIK_REQUIRE_PLOT(plot);
    const fs::path second = plot.data / "Twin.laz";
    fs::copy_file(plot.input, second);
    const QString first = QString::fromStdString(plot.input.string());
    const QString twin = QString::fromStdString(second.string());
    struct Case {
        const char* name;
        // The log line during the path at which the run is asked for.
        const char* during;
        std::function<bool(FlowWindow&)> path;
        bool streamed;
        std::size_t sources;
    };
    const std::vector<Case> cases = {
        {"import of a streamed collection", "Persistent .tkc overview cache ready",
         [&](FlowWindow& f) { return tarvikOpenPointCloudPaths(f.window, {first, twin}, QStringLiteral("Twins"), true); },
         true, 2},
        {"registration of a tile collection", "Persistent .tkc overview cache ready",
         [&](FlowWindow& f) { return tarvikRegisterTileCollection(f.window, {first, twin}, QStringLiteral("Tiles")); },
         true, 2},
        {"point cloud added to a resident one", "Import Data: adding 1 file(s)",
         [&](FlowWindow& f) {
             return tarvikOpenPointCloudPaths(f.window, {first}, QStringLiteral("One"), true) &&
                    tarvikAddPointCloudPaths(f.window, {twin}, QStringLiteral("Twin"), true);
         },
         false, 2},
        {"project restore", "DISPLAY DATASET",
         [&](FlowWindow& f) {
             ProjectStateValues values;
             values.pointClouds = {first};
             values.streamingEnabled = false;
             values.shiftX = plot.transform.shift_x;
             values.shiftY = plot.transform.shift_y;
             tarvikRestoreProjectData(f.window, values);
             return true;
         },
         false, 1},
    };
    const QString refusal = QStringLiteral("A Catalog run, a tool run or an import of point clouds is working. Wait "
                                           "until it ends, or press Stop, then run TarvikFlow again.");
    // A case that fails stops there; the next ones still run.
    const auto check = [&](const Case& c) {
        FlowWindow f;
        const std::uint32_t input = f.graph.add_node(T::InputLas, 0, 0);
        const std::uint32_t ground = addNode(f.graph, T::GroundFiltering, input);
        bool asked = false;
        f.window.logListener = [&](const QString& line) {
            f.log.append(line);
            if (asked || !line.startsWith(QString::fromLatin1(c.during)))
                return;
            asked = true;
            f.run();
            // An open and a removal asked for from the menus are refused too.
            f.window.runWindowCommand(QStringLiteral("openPointCloud"), QStringLiteral("Open Point Cloud"));
            f.window.runWindowCommand(QStringLiteral("removeSelectedSources"), QStringLiteral("Remove Source"));
        };
        test::ModalAnswerer answers;
        answers.ignoreProgressDialogs()
            .pressButton(QMessageBox::Ok)
            .pressButton(QMessageBox::Ok)
            .pressButton(QMessageBox::Ok);
        ASSERT_TRUE(c.path(f));
        ASSERT_TRUE(asked);
        EXPECT_FALSE(f.loggedStart(QStringLiteral("TarvikFlow node start")));
        EXPECT_EQ(f.graph.find_node(ground)->run_state, 0);
        ASSERT_EQ(answers.seen().size(), 3u);
        EXPECT_EQ(answers.seen()[0].title, QStringLiteral("TarvikFlow"));
        EXPECT_EQ(answers.seen()[0].text, refusal);
        EXPECT_EQ(f.count(tarvikFlowRefusalLine(QStringLiteral("TarvikFlow"), refusal)), 1);
        EXPECT_EQ(answers.seen()[1].title, QStringLiteral("A run is working"));
        EXPECT_EQ(answers.seen()[1].text, tarvikBusyRunRefusalText(QStringLiteral("Open Point Cloud")));
        EXPECT_EQ(answers.seen()[2].text, tarvikBusyRunRefusalText(QStringLiteral("Remove Source")));
        EXPECT_EQ(std::count_if(f.log.begin(), f.log.end(),
                                [](const QString& l) { return l.startsWith(QStringLiteral("Refused while a run works: ")); }),
                  2);
        const QtSceneModel& scene = f.scene();
        EXPECT_EQ(scene.streaming, c.streamed);
        EXPECT_EQ(static_cast<bool>(scene.catalog), c.streamed);
        EXPECT_EQ(scene.source_paths.size(), c.sources);
        if (!c.streamed) {
            EXPECT_EQ(scene.points.size(), c.sources * plot.header.point_count());
        }
        EXPECT_EQ(f.window.toolRunDepth, 0);
        EXPECT_FALSE(f.window.runInProgress());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

// A run on the checked tile of a streamed collection loaded in full: while
// the scene holds that tile only, the map repaints (the window pumps its
// events during the run); afterwards the map is back on the view it had,
// which covers the whole collection, not on an empty part of it.
TEST(WorkflowRun, AFullLoadForACheckedTileLeavesTheMapOnTheCollection)
{
    const fs::path strip = test::shared_bcts_strip();
    if (strip.empty())
        GTEST_SKIP() << "sample data not found (../shared/data is absent)";
    test::TempDir data;
    std::vector<fs::path> files;
    std::uint64_t total = 0;
    double minX = std::numeric_limits<double>::infinity(), minY = minX, maxX = -minX, maxY = -minX;
    for (int i = 1; i <= 4; ++i) {
        files.push_back(data / ("bcts_" + std::to_string(i) + ".las"));
        fs::copy_file(strip / files.back().filename(), files.back());
        las::LasHeader header;
        ASSERT_TRUE(las::read_las_header_block(files.back(), header, nullptr, nullptr));
        total += header.point_count();
        minX = std::min(minX, header.min_x);
        maxX = std::max(maxX, header.max_x);
        minY = std::min(minY, header.min_y);
        maxY = std::max(maxY, header.max_y);
    }
    // The collection's centre is the local origin, as its import makes it.
    PointCloudLoadTransform transform;
    transform.shift_x = -(minX + maxX) / 2.0;
    transform.shift_y = -(minY + maxY) / 2.0;
    FlowWindow f;
    QtSceneModel& s = f.scene();
    std::string error;
    ASSERT_TRUE(s.load_many(files, total, transform, error)) << error;
    const Extent6 collection = s.extent;
    // The streamed display: every tenth point on show, the headers' extent.
    std::vector<Point> shown;
    for (std::size_t i = 0; i < s.points.size(); i += 10)
        shown.push_back(s.points[i]);
    s.points = std::move(shown);
    s.has_header_extent = true;
    s.header_extent = collection;
    s.point_total = total;
    s.streaming = true;
    f.window.workflowInputSources = {true, false, false, false};
    const std::uint32_t input = f.graph.add_node(T::InputLas, 0, 0);

    TarvikMapCanvas& map = *f.window.mapCanvas;
    f.window.resize(1400, 900);
    f.window.show();
    QCoreApplication::processEvents();
    map.zoomToData();
    (void)map.grab();
    const MapViewState before = map.view;
    const auto covers = [&](const std::array<double, 4>& v) {
        return v[0] <= collection[0] && v[1] <= collection[1] && v[2] >= collection[3] && v[3] >= collection[4];
    };
    ASSERT_TRUE(covers(map.visibleMapExtent()));

    int repaints = 0;
    f.window.logListener = [&](const QString& line) {
        f.log.append(line);
        (void)map.grab();
        ++repaints;
    };
    test::ModalAnswerer answers;
    answers.pressNamed(QStringLiteral("flowLoadAllPoints"));
    f.run();
    QCoreApplication::processEvents();
    (void)map.grab();
    ASSERT_EQ(answers.seen().size(), 1u);
    EXPECT_TRUE(f.status().startsWith(QStringLiteral("TarvikFlow complete"))) << f.status().toStdString();
    EXPECT_EQ(f.graph.find_node(input)->run_state, 3);
    EXPECT_TRUE(f.loggedStart(QStringLiteral("TarvikFlow normal execution: 1 checked source file(s)")));
    EXPECT_GT(repaints, 0);
    EXPECT_EQ(s.points.size(), total);
    const auto view = map.visibleMapExtent();
    EXPECT_TRUE(covers(view)) << "view " << view[0] << " " << view[1] << " " << view[2] << " " << view[3]
                              << ", data " << collection[0] << " " << collection[1] << " " << collection[3] << " "
                              << collection[4];
    EXPECT_DOUBLE_EQ(map.view.centerX, before.centerX);
    EXPECT_DOUBLE_EQ(map.view.centerY, before.centerY);
    EXPECT_DOUBLE_EQ(map.view.unitsPerPixel, before.unitsPerPixel);
}

} // namespace
} // namespace tarvik

// This file's own macros end with it (its program compiles it in one unit with others).
#undef TARVIK_REQUIRE_PLOT
