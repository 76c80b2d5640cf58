// A workflow with two nodes of one kind (DTM, CHM, Grid Metrics) of
// different settings, run with Catalog over the bcts strip and run over the
// whole cloud of the same files: each node writes its own product in both
// runs, the first where a workflow of one such node writes it and the second
// in a folder named by its id, and each Catalog mosaic is the whole-cloud
// product of the same node, cell by cell. Two Ground filtering nodes give
// the one ground of the last, hence one DTM; with a DTM between them each
// terrain node stands on the ground before it, in both runs. Normalisations
// on the LAS classes stand on the classes the files store, in both runs.

#include <gtest/gtest.h>

#include <QAction>
#include <QMessageBox>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>
#include <ostream>

#include "catalog_ui/bcts_tiles.h"
#include "catalog_ui/catalog_run_rules.h"
#include "catalog_ui/catalog_window_fixture.h"
#include "pointcloud/las/las_reader.h"
#include "project/add_point_clouds.h"
#include "scene/scene_model.h"
#include "support/bcts_strip.h"
#include "support/gui/modal_answerer.h"
#include "support/raster_cells.h"
#include "support/test_support.h"
#include "flow_run/workflow_run.h"
#include "window/catalog_window.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using T = WorkflowTaskType;

// A workflow with two nodes of one kind; the ids of the two.
using TwoNodeWorkflow = std::pair<std::uint32_t, std::uint32_t> (*)(WorkflowGraph&);

std::uint32_t inputNode(WorkflowGraph& g)
{
    return g.nodes.empty() ? g.add_node(T::InputLas, 0, 0) : g.nodes.front().id;
}

// Input -> Ground -> DTM -> Height Normalization -> CHM (1 m, subcircle) and
// a second CHM (0.5 m, highest return) of the same heights.
std::pair<std::uint32_t, std::uint32_t> twoChmWorkflow(WorkflowGraph& g)
{
    const std::uint32_t input = inputNode(g);
    const std::uint32_t ground = g.add_node(T::GroundFiltering, 0, 0);
    const std::uint32_t dtm = g.add_node(T::Dtm, 0, 0);
    const std::uint32_t heights = g.add_node(T::HeightNormalization, 0, 0);
    const std::uint32_t chm = g.add_node(T::Chm, 0, 0);
    const std::uint32_t chm2 = g.add_node(T::Chm, 0, 0);
    g.find_node(chm)->resolution = 1.0;
    g.find_node(chm)->chm_method = "p2r-subcircle";
    g.find_node(chm)->subcircle_radius = 0.15;
    g.find_node(chm2)->resolution = 0.5;
    g.find_node(chm2)->chm_method = "p2r";
    EXPECT_TRUE(g.connect(input, ground));
    EXPECT_TRUE(g.connect(ground, dtm));
    EXPECT_TRUE(g.connect(ground, heights));
    EXPECT_TRUE(g.connect(dtm, heights));
    EXPECT_TRUE(g.connect(heights, chm));
    EXPECT_TRUE(g.connect(heights, chm2));
    return {chm, chm2};
}

// Input -> Ground -> DTM (1 m, TIN) and a second DTM (2 m, KNN-IDW) of the
// same ground.
std::pair<std::uint32_t, std::uint32_t> twoDtmWorkflow(WorkflowGraph& g)
{
    const std::uint32_t input = inputNode(g);
    const std::uint32_t ground = g.add_node(T::GroundFiltering, 0, 0);
    const std::uint32_t dtm = g.add_node(T::Dtm, 0, 0);
    const std::uint32_t dtm2 = g.add_node(T::Dtm, 0, 0);
    g.find_node(dtm)->resolution = 1.0;
    g.find_node(dtm)->method = 0;
    g.find_node(dtm2)->resolution = 2.0;
    g.find_node(dtm2)->method = 1;
    EXPECT_TRUE(g.connect(input, ground));
    EXPECT_TRUE(g.connect(ground, dtm));
    EXPECT_TRUE(g.connect(ground, dtm2));
    return {dtm, dtm2};
}

// Input -> Ground -> DTM -> Height Normalization -> Grid Metrics (20 m) and a
// second Grid Metrics (10 m, above 2 m only) of the same heights, both with
// their metric rasters (a few metrics, to keep the runs short).
std::pair<std::uint32_t, std::uint32_t> twoGridWorkflow(WorkflowGraph& g)
{
    const std::uint32_t input = inputNode(g);
    const std::uint32_t ground = g.add_node(T::GroundFiltering, 0, 0);
    const std::uint32_t dtm = g.add_node(T::Dtm, 0, 0);
    const std::uint32_t heights = g.add_node(T::HeightNormalization, 0, 0);
    const std::uint32_t grid = g.add_node(T::GridMetrics, 0, 0);
    const std::uint32_t grid2 = g.add_node(T::GridMetrics, 0, 0);
    g.find_node(grid)->grid_metrics.grid_size = 20.0f;
    g.find_node(grid2)->grid_metrics.grid_size = 10.0f;
    g.find_node(grid2)->grid_metrics.minimum_height = 2.0;
    for (const std::uint32_t id : {grid, grid2}) {
        GridMetricsParams& p = g.find_node(id)->grid_metrics;
        p.export_rasters_v2 = true;
        p.percentiles = {50, 95};
        p.compute_intensity = p.compute_return_metrics = p.compute_class_metrics = p.compute_strata = false;
    }
    EXPECT_TRUE(g.connect(input, ground));
    EXPECT_TRUE(g.connect(ground, dtm));
    EXPECT_TRUE(g.connect(ground, heights));
    EXPECT_TRUE(g.connect(dtm, heights));
    EXPECT_TRUE(g.connect(heights, grid));
    EXPECT_TRUE(g.connect(heights, grid2));
    return {grid, grid2};
}

// Input -> Ground (SMRF) -> Ground (PTD) -> DTM: the second ground replaces
// the first, so the DTM is made of the PTD ground; the DTM's id and none.
std::pair<std::uint32_t, std::uint32_t> twoGroundWorkflow(WorkflowGraph& g)
{
    const std::uint32_t input = inputNode(g);
    const std::uint32_t smrf = g.add_node(T::GroundFiltering, 0, 0);
    const std::uint32_t ptd = g.add_node(T::GroundFiltering, 0, 0);
    const std::uint32_t dtm = g.add_node(T::Dtm, 0, 0);
    g.find_node(smrf)->method = 4;
    g.find_node(ptd)->method = 0;
    g.find_node(dtm)->resolution = 1.0;
    EXPECT_TRUE(g.connect(input, smrf));
    EXPECT_TRUE(g.connect(smrf, ptd));
    EXPECT_TRUE(g.connect(ptd, dtm));
    return {dtm, 0};
}

// Input -> Ground -> DTM (1 m) -> Height Normalization by KNN-IDW (8
// neighbours, every negative height clamped) and a second one on the DTM
// raster (nearest cell, small negative heights kept): each writes its own
// normalised cloud.
std::pair<std::uint32_t, std::uint32_t> twoHeightsWorkflow(WorkflowGraph& g)
{
    const std::uint32_t input = inputNode(g);
    const std::uint32_t ground = g.add_node(T::GroundFiltering, 0, 0);
    const std::uint32_t dtm = g.add_node(T::Dtm, 0, 0);
    const std::uint32_t idw = g.add_node(T::HeightNormalization, 0, 0);
    const std::uint32_t raster = g.add_node(T::HeightNormalization, 0, 0);
    g.find_node(dtm)->resolution = 1.0;
    g.find_node(idw)->method = 1;
    g.find_node(idw)->normalization.idw_k = 8;
    g.find_node(idw)->normalization.clamp_all_negative = true;
    g.find_node(raster)->method = 2;
    g.find_node(raster)->normalization.raster_sampling = 0;
    g.find_node(raster)->normalization.clamp_tiny_negative = false;
    EXPECT_TRUE(g.connect(input, ground));
    EXPECT_TRUE(g.connect(ground, dtm));
    EXPECT_TRUE(g.connect(dtm, idw));
    EXPECT_TRUE(g.connect(dtm, raster));
    return {idw, raster};
}

struct Window {
    TarvikMainWindow window;
    QAction stop;
    QStringList log;
    WorkflowGraph graph;
    explicit Window(const fs::path& project)
    {
        window.stopAction = &stop;
        test::prepareCatalogWindow(window, &log);
        window.projectFolderPath = QString::fromStdString(project.string());
        tarvikWorkflowRunSession(window).editor.graph = &graph;
    }
    ~Window() { window.stopAction = nullptr; }
    QString status() const { return window.statusLabel ? window.statusLabel->text() : QString(); }
};

// The cells of two rasters of one lattice in world coordinates: those valid
// in both, those apart by more than 5 cm, those valid in one only.
struct Compared {
    std::size_t both = 0, apart = 0, oneOnly = 0;
    double worst = 0.0;
};
Compared compareCells(const test::RasterCells& a, const test::RasterCells& b)
{
    Compared c;
    const double cell = a.transform[1];
    EXPECT_DOUBLE_EQ(cell, b.transform[1]);
    const long dq = std::lround((a.transform[0] - b.transform[0]) / cell);
    const long dr = std::lround((b.transform[3] - a.transform[3]) / cell);
    EXPECT_NEAR(a.transform[0] - b.transform[0], dq * cell, 1e-6);
    EXPECT_NEAR(b.transform[3] - a.transform[3], dr * cell, 1e-6);
    const auto valid = [](const test::RasterCells& r, float v) { return !(r.hasNoData && v == r.noData) && std::isfinite(v); };
    for (int row = 0; row < a.rows; ++row)
        for (int q = 0; q < a.cols; ++q) {
            const float va = a.values[static_cast<std::size_t>(row) * a.cols + q];
            const long br = row + dr, bq = q + dq;
            const bool inB = br >= 0 && bq >= 0 && br < b.rows && bq < b.cols;
            const float vb = inB ? b.values[static_cast<std::size_t>(br) * b.cols + bq] : b.noData;
            const bool ga = valid(a, va), gb = inB && valid(b, vb);
            if (ga != gb) {
                ++c.oneOnly;
                continue;
            }
            if (!ga)
                continue;
            ++c.both;
            const double d = std::fabs(static_cast<double>(va) - vb);
            c.worst = std::max(c.worst, d);
            c.apart += d > 0.05 ? 1 : 0;
        }
    return c;
}

// The points of normalised clouds by position, time and intensity, with their
// heights (world units) and whether they are classed ground.
struct PointKey {
    std::int64_t x, y;
    std::uint64_t time;
    std::uint16_t intensity;
    auto operator<=>(const PointKey&) const = default;
};
struct PointValue {
    double height = 0.0;
    bool ground = false;
};
// Sorted by key, one entry a key: of points that share one, the last read.
using PointHeights = std::vector<std::pair<PointKey, PointValue>>;
PointHeights readHeights(const std::vector<fs::path>& clouds)
{
    PointHeights heights;
    for (const fs::path& cloud : clouds) {
        las::LasReader reader;
        EXPECT_TRUE(reader.open_reader(cloud)) << cloud;
        if (!reader.is_open())
            continue;
        const las::LasHeader& h = reader.header();
        heights.reserve(heights.size() + reader.point_count());
        for (std::uint64_t i = 0; i < reader.point_count() && reader.read_point(); ++i) {
            const las::LasPoint& p = reader.point();
            std::uint64_t time = 0;
            std::memcpy(&time, &p.gps_time, sizeof time);
            const PointKey key{std::llround((p.x * h.scale_x + h.offset_x) * 1000.0),
                               std::llround((p.y * h.scale_y + h.offset_y) * 1000.0), time, p.intensity};
            heights.push_back({key, {p.z * h.scale_z + h.offset_z, (p.classification & 0x1F) == 2}});
        }
    }
    const auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::stable_sort(heights.begin(), heights.end(), byKey);
    // Keep the last of each run of one key.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < heights.size(); ++i) {
        if (i + 1 < heights.size() && heights[i + 1].first == heights[i].first)
            continue;
        heights[kept++] = heights[i];
    }
    heights.resize(kept);
    return heights;
}

// Points of the Catalog's clouds against the whole-cloud one: in both, more
// than 5 cm apart, in the Catalog's only (the whole cloud keeps a point
// without terrain at its elevation; a Catalog tile leaves it out), and of
// those in both, classed ground in one only.
struct ComparedPoints : Compared {
    std::size_t otherClass = 0;
};
ComparedPoints compareHeights(const PointHeights& catalog, const PointHeights& whole)
{
    ComparedPoints c;
    for (const auto& [key, value] : catalog) {
        const auto found = std::lower_bound(whole.begin(), whole.end(), key,
                                            [](const auto& entry, const PointKey& k) { return entry.first < k; });
        if (found == whole.end() || found->first != key) {
            ++c.oneOnly;
            continue;
        }
        ++c.both;
        const double d = std::fabs(value.height - found->second.height);
        c.worst = std::max(c.worst, d);
        c.apart += d > 0.05 ? 1 : 0;
        c.otherClass += value.ground != found->second.ground ? 1 : 0;
    }
    return c;
}

// The bcts strip run with Catalog: four tiles, each read with its 25 m
// buffer; the run is not refused and completes.
void runWithCatalog(Window& catalog, const std::vector<fs::path>& tiles)
{
    ASSERT_TRUE(tarvikRegisterTileCollection(catalog.window, test::qPaths(tiles), QStringLiteral("Tiles")));
    catalog.window.catalogPanel->manualBufferBox->setValue(25.0);
    catalog.window.catalogPanel->ownTilesCheck->setChecked(true);
    catalog.window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
    ASSERT_EQ(catalog.window.catalogPlan.active_tile_count(), 4u);
    const std::vector<CatalogNodeNotRun> refused = tarvikCatalogNodesNotRun(
        catalog.graph, tarvikCatalogRunOptions(&catalog.graph, catalog.window.sceneModel->dtmParams));
    EXPECT_TRUE(refused.empty()) << tarvikCatalogNodesNotRunText(refused).toStdString();
    tarvikWorkflowRunSession(catalog.window).editor.runWithCatalog = [] { return true; };
    test::ModalAnswerer answers;
    catalog.window.callCommandIfRegistered(QStringLiteral("runTarvikFlow"));
    ASSERT_EQ(catalog.status(), QStringLiteral("Catalog processing complete")) << catalog.log.join('\n').toStdString();
}

// The same files loaded whole (in the Catalog run's frame) and run without
// Catalog; `executed` begins the run's status.
void runWholeCloud(Window& whole, const std::vector<fs::path>& tiles, const PointCloudLoadTransform& frame,
                   const char* executed)
{
    QtSceneModel& scene = *whole.window.sceneModel;
    std::uint64_t total = 0;
    for (const fs::path& tile : tiles)
        total += test::las_point_count(tile);
    scene.points.clear();
    scene.source_paths = tiles;
    scene.primary_path = tiles.front();
    scene.point_total = total;
    scene.transform = frame;
    scene.shiftX = scene.transform.shift_x;
    scene.shiftY = scene.transform.shift_y;
    scene.shiftZ = scene.transform.shift_z;
    {
        test::ModalAnswerer answers;
        whole.window.windowCommands.value(QStringLiteral("runTarvikFlow"))();
        EXPECT_TRUE(answers.seen().empty()) << answers.seen().at(0).text.toStdString();
    }
    ASSERT_TRUE(whole.status().startsWith(QString::fromLatin1(executed)))
        << whole.status().toStdString() << "\n" << whole.log.join('\n').toStdString();
}

// One kind of node twice: where each run puts the products of the two nodes.
struct TwoNodeCase {
    const char* name;
    const char* kind;            // the kind folder of the Catalog's products compared
    TwoNodeWorkflow workflow;
    const char* tileFolder;      // of the Catalog's tile products, in the node's folder
    const char* tileSuffix;      // of the Catalog's tile products
    const char* catalogName;     // of the Catalog's mosaic
    const char* wholeName;       // of the whole-cloud run's product
    const char* executed;        // the whole-cloud run's status
    double cells[2];             // of the two nodes' rasters
    std::size_t leastCells[2];   // valid in both runs (points of clouds)
    const char* wholeKind = nullptr; // the whole-cloud run's kind folder, when not `kind`
    // The products are the normalised clouds: the Catalog's tiles (no
    // mosaic) against the whole-cloud run's one cloud, point by point.
    bool clouds = false;
};

const TwoNodeCase kTwoNodeCases[] = {
    {"DTM", "DTM", twoDtmWorkflow, "", "_DTM.tif", "final_DTM.tif", "DTM.tif", "TarvikFlow complete: 3 nodes executed",
     {1.0, 2.0}, {50000, 12000}},
    {"CHM", "CHM", twoChmWorkflow, "", "_CHM.tif", "final_CHM.tif", "CHM.tif", "TarvikFlow complete: 5 nodes executed",
     {1.0, 0.5}, {50000, 200000}},
    // The mean height of each cell's points (the tables hold the same cells).
    {"GridMetrics", "GridMetrics", twoGridWorkflow, "tiles", "_grid_metrics.csv", "grid_zmean.tif", "grid_zmean.tif",
     "TarvikFlow complete: 5 nodes executed", {20.0, 10.0}, {140, 560}},
    // Two ground nodes give one ground, hence one DTM.
    {"Ground", "DTM", twoGroundWorkflow, "", "_DTM.tif", "final_DTM.tif", "DTM.tif",
     "TarvikFlow complete: 3 nodes executed", {1.0, 0.0}, {50000, 0}},
    // Each node's own method and clamps, in the Catalog's tiles as in the
    // whole cloud.
    {"HeightNormalization", "Normalized", twoHeightsWorkflow, "", "_normalized.laz", "", "height_normalized.laz",
     "TarvikFlow complete: 4 nodes executed", {0.0, 0.0}, {100000, 100000}, "HeightNormalization", true},
};

void PrintTo(const TwoNodeCase& c, std::ostream* os) { *os << c.name; }

class CatalogTwoNodesOfAKind : public ::testing::TestWithParam<TwoNodeCase> {};

TEST_P(CatalogTwoNodesOfAKind, OverTheBctsStripEqualTheWholeCloudRunNodeByNode)
{
    const TwoNodeCase& k = GetParam();
    test::TempDir dir;
    // A copy of the strip the program cuts once: the run writes beside its tiles.
    const std::vector<fs::path> tiles = test::copy_bcts_strip(dir.path() / "tiles");
    if (tiles.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";

    // With Catalog: four tiles, each read with its 25 m buffer.
    Window catalog(dir.path() / "catalog_project");
    fs::create_directories(dir.path() / "catalog_project");
    const auto [first, second] = k.workflow(catalog.graph);
    runWithCatalog(catalog, tiles);
    if (HasFatalFailure())
        return;
    const fs::path products = dir.path() / "tiles" / "Run" / "Products" / k.kind;
    const fs::path finals[2] = {products / k.catalogName, products / std::to_string(second) / k.catalogName};
    const int compared = second != 0 ? 2 : 1;
    for (int i = 1; i <= 4; ++i) {
        const std::string name = "bcts_" + std::to_string(i) + k.tileSuffix;
        EXPECT_TRUE(fs::is_regular_file(products / k.tileFolder / name)) << name;
        if (second != 0)
            EXPECT_TRUE(fs::is_regular_file(products / std::to_string(second) / k.tileFolder / name)) << name;
    }
    if (!k.clouds)
        for (int n = 0; n < compared; ++n)
            EXPECT_TRUE(catalog.window.catalogProductFiles.contains(QString::fromStdString(finals[n].string())))
                << finals[n];
    // The clouds of each node: its tiles.
    std::vector<fs::path> tileClouds[2];
    for (int n = 0; n < compared && k.clouds; ++n)
        for (int i = 1; i <= 4; ++i) {
            tileClouds[n].push_back((n == 0 ? products : products / std::to_string(second)) / k.tileFolder /
                                    ("bcts_" + std::to_string(i) + k.tileSuffix));
            EXPECT_TRUE(catalog.window.catalogProductFiles.contains(QString::fromStdString(tileClouds[n].back().string())))
                << tileClouds[n].back();
        }
    for (const WorkflowNode& node : catalog.graph.nodes)
        EXPECT_EQ(node.run_state, 3) << node.name;

    // Without Catalog: the same files loaded whole.
    const fs::path wholeProject = dir.path() / "whole_project";
    fs::create_directories(wholeProject);
    Window whole(wholeProject);
    whole.graph = WorkflowGraph{};
    const auto wholeIds = k.workflow(whole.graph);
    ASSERT_EQ(wholeIds, std::make_pair(first, second));
    runWholeCloud(whole, tiles, catalog.window.sceneModel->transform, k.executed);
    if (HasFatalFailure())
        return;
    const fs::path wholeFolder = wholeProject / "TarvikFlow" / "Products" / (k.wholeKind ? k.wholeKind : k.kind);
    const fs::path wholes[2] = {wholeFolder / k.wholeName, wholeFolder / std::to_string(second) / k.wholeName};

    for (int n = 0; n < compared && k.clouds; ++n) {
        const PointHeights a = readHeights(tileClouds[n]);
        const PointHeights b = readHeights({wholes[n]});
        const Compared c = compareHeights(a, b);
        std::printf("%s node %d: %zu points in both, %zu more than 5 cm apart (worst %.3f m), %zu in the Catalog's "
                    "only, %zu in the whole cloud\n",
                    k.name, n + 1, c.both, c.apart, c.worst, c.oneOnly, b.size());
        EXPECT_GT(c.both, k.leastCells[n]);
        EXPECT_LE(c.apart, (c.both + 499) / 500) << n;
        EXPECT_LE(c.oneOnly, (c.both + 999) / 1000) << n;
    }
    for (int n = 0; n < compared && !k.clouds; ++n) {
        const test::RasterCells a = test::read_raster_cells(finals[n]);
        const test::RasterCells b = test::read_raster_cells(wholes[n]);
        ASSERT_FALSE(a.values.empty()) << finals[n];
        ASSERT_FALSE(b.values.empty()) << wholes[n];
        EXPECT_DOUBLE_EQ(a.transform[1], k.cells[n]);
        EXPECT_EQ(a.projection, b.projection);
        const Compared c = compareCells(a, b);
        std::printf("%s node %d: %zu cells in both, %zu more than 5 cm apart (worst %.3f m), %zu in one only\n", k.name,
                    n + 1, c.both, c.apart, c.worst, c.oneOnly);
        // Each tile filters its own ground from its buffered points: a few
        // surfaces differ where the filter's choice near a tile's edge does.
        EXPECT_GT(c.both, k.leastCells[n]);
        EXPECT_LE(c.apart, (c.both + 499) / 500) << n;
        EXPECT_LE(c.oneOnly, (c.both + 999) / 1000) << n;
    }
}

// Input -> Ground A (PTD) -> DTM A (1 m) -> Ground B (CSF) ->
// DTM B (1 m) -> Height Normalization by Direct TIN and a second on the DTM
// raster. Ground B replaces A for the steps after it: DTM A is made of A,
// DTM B and the Direct TIN heights of B, the raster heights sample DTM B (the
// last DTM before them), and both clouds carry B's classes.
struct GroundChain {
    std::uint32_t groundA, dtmA, groundB, dtmB, tin, raster;
};
GroundChain groundChainWorkflow(WorkflowGraph& g)
{
    GroundChain c{};
    const std::uint32_t input = inputNode(g);
    c.groundA = g.add_node(T::GroundFiltering, 0, 0);
    c.dtmA = g.add_node(T::Dtm, 0, 0);
    c.groundB = g.add_node(T::GroundFiltering, 0, 0);
    c.dtmB = g.add_node(T::Dtm, 0, 0);
    c.tin = g.add_node(T::HeightNormalization, 0, 0);
    c.raster = g.add_node(T::HeightNormalization, 0, 0);
    g.find_node(c.groundA)->method = 0;
    g.find_node(c.groundB)->method = 2;
    for (const std::uint32_t dtm : {c.dtmA, c.dtmB})
        g.find_node(dtm)->resolution = 1.0;
    g.find_node(c.tin)->method = 0;
    g.find_node(c.raster)->method = 2;
    g.find_node(c.raster)->normalization.raster_sampling = 0;
    EXPECT_TRUE(g.connect(input, c.groundA));
    EXPECT_TRUE(g.connect(c.groundA, c.dtmA));
    EXPECT_TRUE(g.connect(c.groundA, c.groundB));
    EXPECT_TRUE(g.connect(c.groundB, c.dtmB));
    for (const std::uint32_t heights : {c.tin, c.raster}) {
        EXPECT_TRUE(g.connect(c.groundB, heights));
        EXPECT_TRUE(g.connect(c.dtmB, heights));
    }
    return c;
}

// The table's limits: at most 1/500 of the cells or points more than 5 cm
// apart (or classed otherwise) and 1/1000 in one run only.
void expectWithinLimits(const Compared& c, std::size_t least, const char* what)
{
    EXPECT_GT(c.both, least) << what;
    EXPECT_LE(c.apart, (c.both + 499) / 500) << what;
    EXPECT_LE(c.oneOnly, (c.both + 999) / 1000) << what;
}

TEST(CatalogGroundChain, AGroundNodeAfterADtmNodeOverTheBctsStripEqualsTheWholeCloudRunNodeByNode)
{
    test::TempDir dir;
    // A copy of the strip the program cuts once: the run writes beside its tiles.
    const std::vector<fs::path> tiles = test::copy_bcts_strip(dir.path() / "tiles");
    if (tiles.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    Window catalog(dir.path() / "catalog_project");
    fs::create_directories(dir.path() / "catalog_project");
    const GroundChain ids = groundChainWorkflow(catalog.graph);
    runWithCatalog(catalog, tiles);
    if (HasFatalFailure())
        return;
    for (const WorkflowNode& node : catalog.graph.nodes)
        EXPECT_EQ(node.run_state, 3) << node.name;

    const fs::path wholeProject = dir.path() / "whole_project";
    fs::create_directories(wholeProject);
    Window whole(wholeProject);
    whole.graph = WorkflowGraph{};
    ASSERT_EQ(groundChainWorkflow(whole.graph).raster, ids.raster);
    runWholeCloud(whole, tiles, catalog.window.sceneModel->transform, "TarvikFlow complete: 6 nodes executed");
    if (HasFatalFailure())
        return;

    const fs::path products = dir.path() / "tiles" / "Run" / "Products";
    const fs::path wholeProducts = wholeProject / "TarvikFlow" / "Products";
    const std::string dtmB = std::to_string(ids.dtmB);
    const test::RasterCells dtms[2] = {test::read_raster_cells(products / "DTM" / "final_DTM.tif"),
                                       test::read_raster_cells(products / "DTM" / dtmB / "final_DTM.tif")};
    const test::RasterCells wholeDtms[2] = {test::read_raster_cells(wholeProducts / "DTM" / "DTM.tif"),
                                            test::read_raster_cells(wholeProducts / "DTM" / dtmB / "DTM.tif")};
    for (int n = 0; n < 2; ++n) {
        ASSERT_FALSE(dtms[n].values.empty()) << n;
        ASSERT_FALSE(wholeDtms[n].values.empty()) << n;
        const Compared c = compareCells(dtms[n], wholeDtms[n]);
        std::printf("DTM %c: %zu cells in both, %zu more than 5 cm apart (worst %.3f m), %zu in one only\n", "AB"[n],
                    c.both, c.apart, c.worst, c.oneOnly);
        expectWithinLimits(c, 50000, n == 0 ? "DTM A" : "DTM B");
    }
    // The two grounds make other terrains: a DTM of the wrong ground would
    // be far outside the limits.
    const Compared grounds = compareCells(wholeDtms[0], wholeDtms[1]);
    std::printf("DTM A against DTM B: %zu cells in both, %zu more than 5 cm apart\n", grounds.both, grounds.apart);
    EXPECT_GT(grounds.apart, 10 * ((grounds.both + 499) / 500));

    // Each normalised cloud against the whole cloud's of the same node, and
    // the classes of both from ground B, not A.
    const PointHeights groundA =
        readHeights({wholeProducts / "GroundFiltering" / "ground_filtered.laz"});
    const fs::path folders[2] = {products / "Normalized", products / "Normalized" / std::to_string(ids.raster)};
    const fs::path wholeClouds[2] = {
        wholeProducts / "HeightNormalization" / "height_normalized.laz",
        wholeProducts / "HeightNormalization" / std::to_string(ids.raster) / "height_normalized.laz"};
    for (int n = 0; n < 2; ++n) {
        std::vector<fs::path> clouds;
        for (int i = 1; i <= 4; ++i) {
            clouds.push_back(folders[n] / ("bcts_" + std::to_string(i) + "_normalized.laz"));
            EXPECT_TRUE(catalog.window.catalogProductFiles.contains(QString::fromStdString(clouds.back().string())))
                << clouds.back();
        }
        const PointHeights a = readHeights(clouds);
        const ComparedPoints c = compareHeights(a, readHeights({wholeClouds[n]}));
        const ComparedPoints onA = compareHeights(a, groundA);
        std::printf("%s heights: %zu points in both, %zu more than 5 cm apart (worst %.3f m), %zu in the Catalog's "
                    "only, %zu classed otherwise (%zu against ground A)\n",
                    n == 0 ? "Direct TIN" : "DTM raster", c.both, c.apart, c.worst, c.oneOnly, c.otherClass,
                    onA.otherClass);
        expectWithinLimits(c, 1000000, n == 0 ? "Direct TIN heights" : "DTM raster heights");
        EXPECT_LE(c.otherClass, (c.both + 499) / 500) << n;
        EXPECT_GT(onA.otherClass, 10 * ((onA.both + 499) / 500)) << n;
    }
}

// Input -> Ground (CSF) -> DTM (1 m) -> Height Normalization on the ground,
// by Direct TIN on the LAS classes 2 and 9, and by KNN-IDW on the same
// classes (the last node, whose heights the run's steps read).
struct ClassTerrain {
    std::uint32_t onGround, tin, idw;
};
ClassTerrain classTerrainWorkflow(WorkflowGraph& g)
{
    ClassTerrain c{};
    const std::uint32_t input = inputNode(g);
    const std::uint32_t ground = g.add_node(T::GroundFiltering, 0, 0);
    const std::uint32_t dtm = g.add_node(T::Dtm, 0, 0);
    c.onGround = g.add_node(T::HeightNormalization, 0, 0);
    c.tin = g.add_node(T::HeightNormalization, 0, 0);
    c.idw = g.add_node(T::HeightNormalization, 0, 0);
    g.find_node(ground)->method = 2;
    g.find_node(dtm)->resolution = 1.0;
    g.find_node(c.onGround)->method = 0;
    g.find_node(c.tin)->method = 0;
    g.find_node(c.idw)->method = 1;
    for (const std::uint32_t heights : {c.tin, c.idw}) {
        g.find_node(heights)->normalization.use_ground_mask = false;
        g.find_node(heights)->normalization.terrain_classes = {2, 9};
    }
    EXPECT_TRUE(g.connect(input, ground));
    EXPECT_TRUE(g.connect(ground, dtm));
    for (const std::uint32_t heights : {c.onGround, c.tin, c.idw}) {
        EXPECT_TRUE(g.connect(ground, heights));
        EXPECT_TRUE(g.connect(dtm, heights));
    }
    return c;
}

// A normalisation on the LAS classes stands on the classes the points carry
// after the ground filter: its ground 2, a former 2 outside it 1, the others
// as the files store them. The strip's files store water (class 9) on every
// 20th vegetation return, so those terrains are far from the ground's; each
// Catalog tile reads the stored classes of its buffer too. Cut from the
// strip the program cuts once (the same records), not from the compressed
// tiles again.
TEST(CatalogClassTerrain, NormalisationsOnTheStoredLasClassesEqualTheWholeCloudRun)
{
    test::TempDir dir;
    std::uint64_t vegetation = 0;
    if (test::shared_bcts_strip().empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    const std::vector<fs::path> tiles = test::write_bcts_strip(
        dir.path() / "tiles", 885100.0, 885160.0, test::shared_bcts_strip(),
        [&vegetation](std::uint8_t* record, const las::LasHeader& h) {
            ASSERT_LT(h.point_data_format, 6);
            if ((record[15] & 0x1F) == 1 && vegetation++ % 20 == 0)
                record[15] = static_cast<std::uint8_t>((record[15] & 0xE0) | 9);
        });
    if (tiles.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    Window catalog(dir.path() / "catalog_project");
    fs::create_directories(dir.path() / "catalog_project");
    const ClassTerrain ids = classTerrainWorkflow(catalog.graph);
    runWithCatalog(catalog, tiles);
    if (HasFatalFailure())
        return;
    for (const WorkflowNode& node : catalog.graph.nodes)
        EXPECT_EQ(node.run_state, 3) << node.name;

    const fs::path wholeProject = dir.path() / "whole_project";
    fs::create_directories(wholeProject);
    Window whole(wholeProject);
    whole.graph = WorkflowGraph{};
    ASSERT_EQ(classTerrainWorkflow(whole.graph).idw, ids.idw);
    runWholeCloud(whole, tiles, catalog.window.sceneModel->transform, "TarvikFlow complete: 5 nodes executed");
    if (HasFatalFailure())
        return;

    const fs::path products = dir.path() / "tiles" / "Run" / "Products" / "Normalized";
    const fs::path wholeProducts = wholeProject / "TarvikFlow" / "Products" / "HeightNormalization";
    const PointHeights wholeOnGround = readHeights({wholeProducts / "height_normalized.laz"});
    const struct {
        const char* name;
        std::uint32_t node;
    } nodes[] = {{"on the ground", ids.onGround}, {"Direct TIN on classes 2, 9", ids.tin},
                 {"KNN-IDW on classes 2, 9", ids.idw}};
    for (const auto& [name, node] : nodes) {
        const std::string folder = node == ids.onGround ? std::string() : std::to_string(node);
        std::vector<fs::path> clouds;
        for (int i = 1; i <= 4; ++i) {
            clouds.push_back(products / folder / ("bcts_" + std::to_string(i) + "_normalized.laz"));
            EXPECT_TRUE(catalog.window.catalogProductFiles.contains(QString::fromStdString(clouds.back().string())))
                << clouds.back();
        }
        const PointHeights wholeHeights =
            readHeights({wholeProducts / folder / "height_normalized.laz"});
        const ComparedPoints c = compareHeights(readHeights(clouds), wholeHeights);
        const ComparedPoints fromGround = compareHeights(wholeHeights, wholeOnGround);
        std::printf("Heights %s: %zu points in both, %zu more than 5 cm apart (worst %.3f m), %zu in the Catalog's "
                    "only; against the heights on the ground %zu apart\n",
                    name, c.both, c.apart, c.worst, c.oneOnly, fromGround.apart);
        expectWithinLimits(c, 300000, name);
        EXPECT_LE(c.otherClass, (c.both + 499) / 500) << name;
        // The fixture's water moves the terrain of the classes far from the
        // ground's: heights on the ground's terrain would be far outside
        // the limits.
        if (node != ids.onGround)
            EXPECT_GT(fromGround.apart, 20 * ((fromGround.both + 499) / 500)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CatalogTwoNodesOfAKind, ::testing::ValuesIn(kTwoNodeCases),
                         [](const ::testing::TestParamInfo<TwoNodeCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace tarvik
