// The desktop Catalog run over the regular tile grid of the panel's plan, on
// a strip across the four bcts tiles offscreen: the 500 m tiles cut across
// the four files, every point is processed in exactly one tile, and the final
// DTM is the one the run over the files as their own tiles makes.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSpinBox>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog_grid_tiles.h"
#include "catalog/catalog_pipeline_fixture.h"
#include "catalog/catalog_pipeline_options.h"
#include "catalog/catalog_shared_stages.h"
#include "catalog/stage_products.h"
#include "catalog_ui/bcts_tiles.h"
#include "catalog_ui/catalog_panel.h"
#include "catalog_ui/catalog_run.h"
#include "catalog_ui/catalog_window_fixture.h"
#include "pointcloud/las/las_reader.h"
#include "project/add_point_clouds.h"
#include "runtime/worker_pool.h"
#include "scene/scene_model.h"
#include "support/raster_cells.h"
#include "support/gui/modal_answerer.h"
#include "support/bcts_strip.h"
#include "support/test_support.h"
#include "terrain/height_normalization.h"
#include "flow_run/workflow_run.h"
#include "window/catalog_window.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

std::uint64_t pointCount(const fs::path& path)
{
    las::LasReader reader;
    EXPECT_TRUE(reader.open_reader(path)) << path;
    return reader.point_count();
}

TEST(CatalogGridRun, TheGridCutsAcrossTheFilesAndGivesTheSameDtm)
{
    if (hardware_thread_count() < 2)
        GTEST_SKIP() << "one hardware thread: the run never takes two tiles at a time";
    test::TempDir dir;
    // A 60 m strip across the four files: the grid's tiles cut across their
    // three borders as across the whole files, on 37 % of the points.
    const std::vector<fs::path> files = test::copy_bcts_strip(dir.path() / "tiles");
    if (files.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    ASSERT_FALSE(::testing::Test::HasFailure());
    std::uint64_t points = 0;
    for (const fs::path& file : files)
        points += pointCount(file);
    TarvikMainWindow window;
    QStringList log;
    // How far the run was in the stages it carries out for all tiles, and
    // what the plan said of them, once the cut and once the tile files'
    // indexes were done.
    std::vector<std::pair<CatalogSharedStages, QString>> sharedSeen;
    window.logListener = [&log, &window, &sharedSeen](const QString& line) {
        log.append(line);
        if (line.startsWith(QStringLiteral("Catalog tiles: ")) ||
            line.startsWith(QStringLiteral("Catalog full-resolution source mode: ")))
            sharedSeen.emplace_back(window.sceneModel->catalogSharedStages, window.sceneModel->catalogPlanStatusText);
    };
    tarvikInstallCatalogPanel(window);
    tarvikInstallWorkflowRun(window);
    CatalogTerrainPipelineOptions defaults;
    defaults.apply_command_line_defaults();
    window.sceneModel->dtmParams = defaults.dtm;
    WorkflowGraph graph;
    graph.add_node(WorkflowTaskType::InputLas, 0, 0);
    tarvikWorkflowRunSession(window).editor.graph = &graph;
    ASSERT_TRUE(tarvikRegisterTileCollection(window, test::qPaths(files), QStringLiteral("Tiles")));
    CatalogWindow& panel = *window.catalogPanel;
    panel.manualBufferBox->setValue(25.0);
    panel.tileSizeBox->setValue(500.0);
    panel.ownTilesCheck->setChecked(false);
    // Two tiles at a time, whatever the machine suggests: the parallel step
    // computes the tiles' stages and the tile loop takes them.
    panel.tilesAtOnceBox->setValue(2);
    window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
    const std::uint64_t planned = window.catalogPlan.active_tile_count();
    ASSERT_GT(planned, 0u);

    const auto logged = [&log](const QString& head) {
        return std::any_of(log.begin(), log.end(), [&](const QString& l) { return l.startsWith(head); });
    };

    // The grid the panel shows is the grid the run processes.
    panel.runNameEdit->setText(QStringLiteral("Grid"));
    window.callCommandIfRegistered(QStringLiteral("runCatalogWithRescue"));
    ASSERT_EQ(window.statusLabel->text(), QStringLiteral("Catalog processing complete")) << log.join('\n').toStdString();
    const std::size_t tiles = window.catalogPlan.tiles.size();
    std::printf("bcts grid run: %llu planned tiles of 500 m, %zu processed\n",
                static_cast<unsigned long long>(planned), tiles);
    EXPECT_EQ(tiles, planned);
    EXPECT_NE(tiles, files.size());
    EXPECT_TRUE(logged(QStringLiteral("Catalog plan refreshed after spatial-index preparation | active tiles %1 -> %2 "
                                      "| empty footprint cells excluded before processing and mosaic.")
                           .arg(planned)
                           .arg(tiles)));
    EXPECT_TRUE(logged(QStringLiteral("Catalog tiles: 4 source file(s) cut into %1 tile(s) of 500.0 m with a 25.0 m "
                                      "buffer: ")
                           .arg(tiles)));
    // The stages before the tiles were told as they went, and are over.
    ASSERT_EQ(sharedSeen.size(), 2u);
    EXPECT_TRUE(sharedSeen[0].first.active);
    EXPECT_EQ(sharedSeen[0].first.stage, static_cast<int>(CatalogSharedStage::TileCut));
    EXPECT_EQ(sharedSeen[0].first.fraction, 1.0);
    EXPECT_EQ(sharedSeen[0].second,
              QStringLiteral("Preparing the tiles: cutting the sources into tiles (stage 2 of 3, 100 %)"));
    EXPECT_TRUE(sharedSeen[1].first.active);
    EXPECT_EQ(sharedSeen[1].first.stage, static_cast<int>(CatalogSharedStage::TileIndexes));
    EXPECT_TRUE(sharedSeen[1].second.startsWith(QStringLiteral("Preparing the tiles: indexing the tile files")))
        << sharedSeen[1].second.toStdString();
    EXPECT_FALSE(window.sceneModel->catalogSharedStages.active);
    EXPECT_FALSE(window.sceneModel->catalogPlanStatusText.startsWith(QStringLiteral("Preparing the tiles")));

    const fs::path run = dir.path() / "tiles" / "Grid";
    const QStringList manifest = test::fileLines(run / "Reports" / "catalog_manifest.csv");
    ASSERT_EQ(static_cast<std::size_t>(manifest.size()), tiles + 1);
    std::uint64_t normalised = 0;
    for (std::size_t i = 0; i < tiles; ++i) {
        const CatalogPlanTile& tile = window.catalogPlan.tiles[i];
        const QString id = QString::number(tile.id);
        const QStringList row = manifest[static_cast<int>(i) + 1].split(QLatin1Char(','));
        ASSERT_EQ(row.size(), 6);
        EXPECT_EQ(row[0], id);
        EXPECT_EQ(row[1], QStringLiteral("complete"));
        EXPECT_EQ(row[3], QStringLiteral("tile_%1_DTM.tif").arg(id));
        // The ground, DTM and heights the parallel step made this run.
        EXPECT_EQ(tile.state_text, "Complete (3 stage(s) reused)");
        const std::string stem = "tile_" + std::to_string(tile.id);
        EXPECT_TRUE(fs::exists(run / "Products" / "DTM" / (stem + "_DTM.tif"))) << stem;
        // The tile's own points: those of its core, from every file.
        const fs::path cut = run / "Cache" / "TarvikFlow" / "grid_tiles" / catalog_grid_tile_name(tile.id);
        EXPECT_EQ(pointCount(cut), tile.points) << stem;
        normalised += pointCount(run / "Products" / "Normalized" / (stem + "_normalized.laz"));
    }
    // Every source point is normalised once: no point lies in two cores.
    EXPECT_EQ(normalised, points);

    // A rerun keeps the cut (the tile files are untouched), so every tile
    // takes its ground, DTM and normalisation from its stage cache.
    const fs::path finalDtm = run / "Products" / "DTM" / "final_DTM.tif";
    const auto cutTime = fs::last_write_time(run / "Cache" / "TarvikFlow" / "grid_tiles" /
                                             catalog_grid_tile_name(window.catalogPlan.tiles.front().id));
    fs::remove(finalDtm);
    window.callCommandIfRegistered(QStringLiteral("runCatalogWithRescue"));
    ASSERT_EQ(window.statusLabel->text(), QStringLiteral("Catalog processing complete")) << log.join('\n').toStdString();
    EXPECT_TRUE(fs::exists(finalDtm));
    ASSERT_EQ(window.catalogPlan.tiles.size(), tiles);
    for (const CatalogPlanTile& tile : window.catalogPlan.tiles)
        EXPECT_EQ(tile.state_text, "Complete (3 stage(s) reused)") << tile.id;
    EXPECT_EQ(fs::last_write_time(run / "Cache" / "TarvikFlow" / "grid_tiles" /
                                  catalog_grid_tile_name(window.catalogPlan.tiles.front().id)),
              cutTime);

    // The same sources with each file its own tile.
    panel.ownTilesCheck->setChecked(true);
    window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
    panel.runNameEdit->setText(QStringLiteral("Files"));
    window.callCommandIfRegistered(QStringLiteral("runCatalogWithRescue"));
    ASSERT_EQ(window.statusLabel->text(), QStringLiteral("Catalog processing complete")) << log.join('\n').toStdString();
    EXPECT_EQ(window.catalogPlan.tiles.size(), files.size());

    // Both final DTMs, cell by cell at the same places: the same footprint,
    // and heights as close as the ground filter's own spread across
    // differently cut clouds allows.
    const test::RasterCells grid = test::read_raster_cells(run / "Products" / "DTM" / "final_DTM.tif");
    const test::RasterCells own =
        test::read_raster_cells(dir.path() / "tiles" / "Files" / "Products" / "DTM" / "final_DTM.tif");
    ASSERT_FALSE(grid.values.empty());
    ASSERT_FALSE(own.values.empty());
    EXPECT_EQ(grid.projection, own.projection);
    EXPECT_DOUBLE_EQ(grid.transform[1], own.transform[1]);
    const double cell = grid.transform[1];
    // The data area: the files' own extents. The grid's cores reach over the
    // collection's whole bounding box, the files' cores only over the files.
    struct Extent {
        double min_x, min_y, max_x, max_y;
    };
    std::vector<Extent> extents;
    for (const fs::path& file : files) {
        las::LasReader reader;
        ASSERT_TRUE(reader.open_reader(file));
        const las::LasHeader& h = reader.header();
        extents.push_back({h.min_x, h.min_y, h.max_x, h.max_y});
    }
    const auto inData = [&extents](double x, double y) {
        return std::any_of(extents.begin(), extents.end(), [&](const Extent& e) {
            return x >= e.min_x && x <= e.max_x && y >= e.min_y && y <= e.max_y;
        });
    };
    // Where the files leave notches in the collection's outline, the grid's
    // tiles reach over them and their terrain drops the hull's triangles
    // longer than the normalisation's outer edge, while the files' tiles end
    // at their own extents. Cells within that edge of the outline are counted
    // apart.
    const auto nearOutline = [&inData](double x, double y) {
        const double d = kNormalizationOuterEdge;
        for (const double dx : {-d, 0.0, d})
            for (const double dy : {-d, 0.0, d})
                if (!inData(x + dx, y + dy))
                    return true;
        return false;
    };
    std::size_t compared = 0, footprint = 0, outline = 0, gridOnly = 0, filesOnly = 0;
    std::vector<double> apart;
    for (int r = 0; r < grid.rows; ++r)
        for (int c = 0; c < grid.cols; ++c) {
            const double x = grid.transform[0] + (c + 0.5) * cell;
            const double y = grid.transform[3] + (r + 0.5) * grid.transform[5];
            const long oc = std::lround(std::floor((x - own.transform[0]) / own.transform[1]));
            const long orow = std::lround(std::floor((y - own.transform[3]) / own.transform[5]));
            const float a = grid.values[static_cast<std::size_t>(r) * grid.cols + c];
            const bool va = a != -9999.0f;
            const bool inside = oc >= 0 && orow >= 0 && oc < own.cols && orow < own.rows;
            const float b = inside ? own.values[static_cast<std::size_t>(orow) * own.cols + oc] : -9999.0f;
            const bool vb = b != -9999.0f;
            if (!inData(x, y)) {
                gridOnly += va && !vb;
                filesOnly += vb && !va;
                continue;
            }
            if (va != vb && nearOutline(x, y)) {
                ++outline;
                continue;
            }
            footprint += va != vb;
            if (va && vb) {
                ++compared;
                apart.push_back(std::fabs(static_cast<double>(a) - b));
            }
        }
    // Most of the strip's 60 x 1062 m.
    ASSERT_GT(compared, 50000u);
    std::sort(apart.begin(), apart.end());
    const double p95 = apart[apart.size() * 95 / 100];
    std::printf("bcts grid run against the files run: %zu cells, %zu differ in footprint (%zu more along the "
                "outline), p95 %.4f m, max %.4f m; beyond the files' extents %zu cells only in the grid run, %zu "
                "only in the files run\n",
                compared, footprint, outline, p95, apart.back(), gridOnly, filesOnly);
    EXPECT_LT(outline, 1000u);
    EXPECT_EQ(footprint, 0u);
    EXPECT_LT(p95, 0.25);
}

// One file larger than a tile: the 150 m grid cuts Topography.laz (286 m
// square, with lakes the scan left empty) into four tiles, each read with its
// buffer from its neighbours; every point is normalised once, and a lake cut
// by a tile border stays covered as in the file taken whole.
TEST(CatalogGridRun, OneFileLargerThanATileIsCutIntoFour)
{
    if (hardware_thread_count() < 2)
        GTEST_SKIP() << "one hardware thread: the run never takes two tiles at a time";
    test::TempDir dir;
    const fs::path source = test::shared_data_file("Topography.laz");
    if (source.empty())
        GTEST_SKIP() << "Topography.laz not found (../shared/data is absent)";
    fs::create_directories(dir.path() / "data");
    const fs::path file = dir.path() / "data" / "topo.laz";
    fs::copy_file(source, file);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    TarvikMainWindow window;
    QStringList log;
    window.logListener = [&log](const QString& line) { log.append(line); };
    tarvikInstallCatalogPanel(window);
    tarvikInstallWorkflowRun(window);
    CatalogTerrainPipelineOptions defaults;
    defaults.apply_command_line_defaults();
    window.sceneModel->dtmParams = defaults.dtm;
    WorkflowGraph graph;
    graph.add_node(WorkflowTaskType::InputLas, 0, 0);
    tarvikWorkflowRunSession(window).editor.graph = &graph;
    ASSERT_TRUE(tarvikRegisterTileCollection(window, test::qPaths({file}), QStringLiteral("Topography")));
    CatalogWindow& panel = *window.catalogPanel;
    panel.manualBufferBox->setValue(25.0);
    panel.tileSizeBox->setValue(150.0);
    panel.ownTilesCheck->setChecked(false);
    // Two tiles at a time: the parallel step computes the tiles' stages.
    panel.tilesAtOnceBox->setValue(2);
    window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
    ASSERT_EQ(window.catalogPlan.active_tile_count(), 4u);

    window.callCommandIfRegistered(QStringLiteral("runCatalogWithRescue"));
    ASSERT_EQ(window.statusLabel->text(), QStringLiteral("Catalog processing complete")) << log.join('\n').toStdString();
    ASSERT_EQ(window.catalogPlan.tiles.size(), 4u);
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const QString& l) {
        return l.startsWith(QStringLiteral("Catalog tiles: 1 source file(s) cut into 4 tile(s) of 150.0 m with a "
                                           "25.0 m buffer: "));
    }));
    const fs::path products = dir.path() / "data" / "Run" / "Products";
    std::uint64_t normalised = 0;
    for (const CatalogPlanTile& tile : window.catalogPlan.tiles) {
        EXPECT_EQ(tile.state_text, "Complete (3 stage(s) reused)") << tile.id << ": stages of the parallel step";
        const std::string stem = "tile_" + std::to_string(tile.id);
        EXPECT_TRUE(fs::exists(products / "DTM" / (stem + "_DTM.tif"))) << stem;
        normalised += pointCount(products / "Normalized" / (stem + "_normalized.laz"));
    }
    EXPECT_EQ(normalised, 73403u);

    // The same file as one tile of its own: away from the data's outline the
    // final DTMs have their heights at the same cells, so the tile borders
    // leave no gap, and the heights agree as far as the ground filter's own
    // spread across differently cut clouds allows.
    panel.ownTilesCheck->setChecked(true);
    window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
    panel.runNameEdit->setText(QStringLiteral("Whole"));
    window.callCommandIfRegistered(QStringLiteral("runCatalogWithRescue"));
    ASSERT_EQ(window.statusLabel->text(), QStringLiteral("Catalog processing complete")) << log.join('\n').toStdString();
    const test::RasterCells grid = test::read_raster_cells(products / "DTM" / "final_DTM.tif");
    const test::RasterCells whole =
        test::read_raster_cells(dir.path() / "data" / "Whole" / "Products" / "DTM" / "final_DTM.tif");
    ASSERT_FALSE(grid.values.empty());
    ASSERT_FALSE(whole.values.empty());
    ASSERT_DOUBLE_EQ(grid.transform[1], whole.transform[1]);
    las::LasReader reader;
    ASSERT_TRUE(reader.open_reader(file));
    const las::LasHeader& h = reader.header();
    const double margin = kNormalizationOuterEdge;
    std::size_t inner = 0, footprint = 0;
    std::vector<double> apart;
    for (int r = 0; r < grid.rows; ++r)
        for (int c = 0; c < grid.cols; ++c) {
            const double x = grid.transform[0] + (c + 0.5) * grid.transform[1];
            const double y = grid.transform[3] + (r + 0.5) * grid.transform[5];
            if (x < h.min_x + margin || x > h.max_x - margin || y < h.min_y + margin || y > h.max_y - margin)
                continue;
            const long wc = std::lround(std::floor((x - whole.transform[0]) / whole.transform[1]));
            const long wr = std::lround(std::floor((y - whole.transform[3]) / whole.transform[5]));
            ASSERT_TRUE(wc >= 0 && wr >= 0 && wc < whole.cols && wr < whole.rows);
            const float a = grid.values[static_cast<std::size_t>(r) * grid.cols + c];
            const float b = whole.values[static_cast<std::size_t>(wr) * whole.cols + wc];
            ++inner;
            footprint += (a == -9999.0f) != (b == -9999.0f);
            if (a != -9999.0f && b != -9999.0f)
                apart.push_back(std::fabs(static_cast<double>(a) - b));
        }
    ASSERT_GT(apart.size(), 10000u);
    std::sort(apart.begin(), apart.end());
    const double p50 = apart[apart.size() / 2];
    const double p95 = apart[apart.size() * 95 / 100];
    std::printf("Topography grid run against the file as one tile: %zu inner cells, %zu differ in footprint, median "
                "%.4f m, p95 %.4f m\n",
                inner, footprint, p50, p95);
    EXPECT_EQ(footprint, 0u);
    EXPECT_LT(p50, 0.05);
    EXPECT_LT(p95, 0.5);
}

} // namespace
} // namespace tarvik

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// The element count of a stage file ("TFV1", then the count).
std::uint64_t stageElements(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    char head[12] = {};
    if (!in.read(head, sizeof head))
        return 0;
    std::uint64_t n = 0;
    for (int b = 7; b >= 0; --b)
        n = (n << 8) | static_cast<unsigned char>(head[4 + b]);
    return n;
}

// The one stage file of a tile cache folder whose stage name is `stage`.
fs::path stageFile(const fs::path& folder, const std::string& stage)
{
    fs::path found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.substr(0, name.rfind('_')) == stage)
            found = e.path();
    }
    return found;
}

// Sets TARVIK_CATALOG_FAIL_TILE for the test's lifetime.
struct FailTile {
    explicit FailTile(const char* id) { qputenv("TARVIK_CATALOG_FAIL_TILE", id); }
    ~FailTile() { qunsetenv("TARVIK_CATALOG_FAIL_TILE"); }
};

// A grid whose first cell holds no point: the plan's tile ids skip that cell,
// and each tile's stage folder, Voxel Metrics table, DTM raster and lines
// carry its own id, so that the retry of a failed tile discards that tile's
// files and none of another's.
TEST(CatalogGridRun, TilesAreNamedByTheirPlanIdsPastAnEmptyCell)
{
    if (hardware_thread_count() < 2)
        GTEST_SKIP() << "one hardware thread: the run never takes two tiles at a time";
    test::TempDir dir;
    const fs::path data = dir.path() / "data";
    // Three 100 m squares in an L; the south-west one is left out.
    const std::vector<fs::path> files = test::write_plane_tiles_in_an_l(data);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    TarvikMainWindow window;
    QStringList log;
    test::prepareCatalogWindow(window, &log);
    WorkflowGraph graph;
    const std::vector<std::uint32_t> chain =
        test::addNodeChain(graph, {WorkflowTaskType::InputLas, WorkflowTaskType::GroundFiltering, WorkflowTaskType::Dtm,
                                   WorkflowTaskType::HeightNormalization});
    ASSERT_EQ(chain.size(), 4u);
    ASSERT_TRUE(graph.connect(chain[1], chain[3]));
    const std::uint32_t voxels = graph.add_node(WorkflowTaskType::VoxelMetrics, 0, 0);
    graph.find_node(voxels)->node_settings = R"({"xy":5,"z":5})";
    WorkflowRunEditor& editor = tarvikWorkflowRunSession(window).editor;
    editor.graph = &graph;
    editor.runWithCatalog = [] { return true; };
    ASSERT_TRUE(tarvikRegisterTileCollection(window, test::qPaths(files), QStringLiteral("L")));
    CatalogWindow& panel = *window.catalogPanel;
    panel.manualBufferBox->setValue(10.0);
    panel.tileSizeBox->setValue(100.0);
    panel.ownTilesCheck->setChecked(false);
    panel.tilesAtOnceBox->setValue(2);
    window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));

    const fs::path run = data / "Run";
    const fs::path cache = run / "Cache" / "TarvikFlow";
    const fs::path products = run / "Products";
    const fs::path voxelTables = products / "VoxelMetrics" / std::to_string(voxels);
    const auto dtmTile = [&](std::uint32_t id) { return products / "DTM" / ("tile_" + std::to_string(id) + "_DTM.tif"); };
    const auto voxelTable = [&](std::uint32_t id) {
        return voxelTables / ("tile_" + std::to_string(id) + "_voxel_metrics.csv");
    };
    const auto runOnce = [&] {
        log.clear();
        test::ModalAnswerer answers;
        answers.ignoreProgressDialogs();
        answers.pressButton(QMessageBox::Ok);
        window.callCommandIfRegistered(QStringLiteral("runCatalogWithRescue"));
        return log.join('\n').toStdString();
    };

    // Tile 3 runs out of memory beside the others; without the retry it stays
    // failed and the other two are complete.
    const FailTile failure("3");
    panel.retryCheck->setChecked(false);
    std::string text = runOnce();
    ASSERT_EQ(window.statusLabel->text(), QStringLiteral("Catalog failed: 1 tile(s) failed")) << text;
    std::vector<std::uint32_t> ids;
    for (const CatalogPlanTile& tile : window.catalogPlan.tiles)
        ids.push_back(tile.id);
    ASSERT_EQ(ids, (std::vector<std::uint32_t>{2, 3, 4})) << "the south-west cell is id 1 and holds no point";
    EXPECT_TRUE(log.contains(QStringLiteral("Catalog tile 3 failed at Failed: std::bad_alloc"))) << text;
    std::map<fs::path, fs::file_time_type> kept;
    for (const std::uint32_t id : {2u, 4u})
        for (const fs::path& product : {dtmTile(id), voxelTable(id)}) {
            ASSERT_TRUE(fs::is_regular_file(product)) << product << "\n" << text;
            kept[product] = fs::last_write_time(product);
        }
    EXPECT_FALSE(fs::exists(dtmTile(3)));
    EXPECT_FALSE(fs::exists(voxelTable(3)));

    // With the retry, only tile 3's cached ground stage and its folder are
    // discarded; tiles 2 and 4 keep their rasters and tables untouched.
    panel.retryCheck->setChecked(true);
    text = runOnce();
    ASSERT_EQ(window.statusLabel->text(), QStringLiteral("Catalog processing complete")) << text;
    EXPECT_TRUE(log.contains(QStringLiteral("Rescue pass: 3 cached stage file(s)/stale product(s) of tile(s) 3 "
                                            "discarded; those tiles are recomputed one at a time while the other "
                                            "tiles come from the cache.")))
        << text;
    EXPECT_TRUE(log.contains(
        QStringLiteral("Rescue: tile(s) 3 recovered; the run completed with every tile in the final products.")))
        << text;
    for (const auto& [product, time] : kept)
        EXPECT_EQ(fs::last_write_time(product), time) << product;

    // Each tile's folder holds its own stages: its DTM raster's record, and a
    // ground mask over its buffered points, the longest for tile 4, which
    // borders both others.
    std::map<std::uint32_t, std::uint64_t> groundPoints;
    for (const CatalogPlanTile& tile : window.catalogPlan.tiles) {
        const fs::path folder = cache / ("tile_" + std::to_string(tile.id));
        const fs::path record = stageFile(folder, kProductDtmTile);
        ASSERT_FALSE(record.empty()) << folder;
        EXPECT_TRUE(catalog_product_is_current(record, dtmTile(tile.id))) << tile.id;
        groundPoints[tile.id] = stageElements(stageFile(folder, "ground"));
        EXPECT_GT(groundPoints[tile.id], tile.points) << tile.id;
        EXPECT_TRUE(fs::is_regular_file(voxelTable(tile.id))) << tile.id;
    }
    EXPECT_GT(groundPoints[4], std::max(groundPoints[2], groundPoints[3]));
    EXPECT_FALSE(fs::exists(cache / "tile_1"));
    EXPECT_FALSE(fs::exists(dtmTile(1)));
    EXPECT_FALSE(fs::exists(voxelTable(1)));
    // The tile rasters share their folder with the final DTM.
    EXPECT_TRUE(fs::is_regular_file(products / "DTM" / "final_DTM.tif"));
    EXPECT_FALSE(fs::exists(products / "DTM" / "tiles"));
}

} // namespace
} // namespace tarvik
