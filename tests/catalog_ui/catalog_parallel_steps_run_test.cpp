// The desktop Catalog run of a workflow with point and terrain steps
// (Classification, Voxel Metrics, Slope, Hillshade, Contours, with and
// without Homogenize point density), offscreen, on a narrow strip across the four bcts tiles: with
// two and four tiles at a time the parallel step completes every tile whole,
// steps included, the tile loop reads none of them again, and every product
// (tile and final rasters, class products, voxel tables, contour lines,
// manifest) equals that of the one-tile-at-a-time run.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSpinBox>

#include <gdal.h>
#include <cpl_conv.h>
#include <ogr_api.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "catalog/catalog_pipeline_options.h"
#include "catalog_ui/bcts_tiles.h"
#include "catalog_ui/catalog_window_fixture.h"
#include "catalog_ui/catalog_panel.h"
#include "catalog_ui/catalog_run.h"
#include "catalog_ui/catalog_run_rules.h"
#include "project/add_point_clouds.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "flow_run/workflow_run.h"
#include "window/catalog_window.h"
#include "support/bcts_strip.h"
#include "support/test_support.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;


// The features of every layer of a vector file: each feature's fields and
// geometry as text, in the layer's order. Empty when it does not open.
std::vector<std::string> vectorFeatures(const fs::path& path)
{
    std::vector<std::string> out;
    // Null means no vector driver took the file, and the function then returns an empty list.
    // Callers have to check for that, because two unreadable files would give equal lists.
    GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (!ds)
        return out;
    for (int l = 0; l < GDALDatasetGetLayerCount(ds); ++l) {
        OGRLayerH layer = GDALDatasetGetLayer(ds, l);
        // The layer name gets an entry of its own, so files with the same features under other
        // layer names, or with the layers in another order, do not compare equal. It also means
        // that a file with a layer but no features gives a non-empty list.
        out.push_back(std::string("layer ") + OGR_L_GetName(layer));
        OGR_L_ResetReading(layer);
        // Each feature handed out here belongs to the caller and is destroyed at the end of the
        // pass. The geometry taken from it below stays owned by the feature, so it is not freed
        // separately.
        while (OGRFeatureH feature = OGR_L_GetNextFeature(layer)) {
            std::string text;
            // Field values are joined in schema order with a semicolon after each. The feature's
            // id is not part of the text, so a difference in ids alone goes unnoticed.
            for (int f = 0; f < OGR_F_GetFieldCount(feature); ++f)
                text += std::string(OGR_F_GetFieldAsString(feature, f)) + ";";
            if (OGRGeometryH geometry = OGR_F_GetGeometryRef(feature)) {
                // The export allocates the string, which must go back through CPLFree. If it
                // leaves the pointer null, the geometry adds nothing to the text, and CPLFree
                // accepts null.
                char* wkt = nullptr;
                OGR_G_ExportToWkt(geometry, &wkt);
                text += wkt ? wkt : "";
                CPLFree(wkt);
            }
            out.push_back(text);
            OGR_F_Destroy(feature);
        }
    }
    GDALClose(ds);
    return out;
}

// One variant of the workflow. The name is only printed with the timings; the flag decides whether
// the density step is added and which suffix the test's name gets.
struct StepsCase {
    const char* name;
    bool homogenize;
};

class CatalogParallelStepsRun : public ::testing::TestWithParam<StepsCase> {};

TEST_P(CatalogParallelStepsRun, TwoAndFourTilesAtATimeGiveTheProductsOfTheOneAtATimeRun)
{
    const StepsCase c = GetParam();
    test::TempDir dir;
    const std::vector<fs::path> tiles = test::copy_bcts_strip(dir.path() / "tiles", test::shared_bcts_narrow_strip());
    if (tiles.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    // The log and the graph are declared before the window because it works with pointers to both.
    // Locals are destroyed in reverse order, so the window goes first.
    QStringList log;
    WorkflowGraph graph;
    TarvikMainWindow window;
    test::prepareCatalogWindow(window, &log);

    // The returned ids follow the order of the types: index 1 is ground filtering, 2 the DTM, 3
    // height normalization. The size check protects the indexing below.
    const std::vector<std::uint32_t> chain =
        test::addNodeChain(graph, {WorkflowTaskType::InputLas, WorkflowTaskType::GroundFiltering, WorkflowTaskType::Dtm,
                                   WorkflowTaskType::HeightNormalization});
    ASSERT_EQ(chain.size(), 4u);
    const std::uint32_t ground = chain[1];
    const std::uint32_t norm = chain[3];
    // Links ground filtering straight to height normalization, which stands two places later in
    // the chain. The test stops if the graph refuses the link.
    ASSERT_TRUE(graph.connect(ground, norm));
    // This node and those after it are added without a connect call. The density node goes in
    // before classification and the steps that follow.
    if (c.homogenize) {
        const std::uint32_t homogenize = graph.add_node(WorkflowTaskType::HomogenizeDensity, 0, 0);
        graph.find_node(homogenize)->resolution = 0.0; // 20 m
        graph.find_node(homogenize)->threshold = 0.0;  // 4 points per square metre
    }
    const std::uint32_t classes = graph.add_node(WorkflowTaskType::Classification, 0, 0);
    // Classified copies of the sources besides the class census.
    graph.find_node(classes)->node_settings = R"({"save_mode":1})";
    // The ids of the voxel and contour nodes are kept because their product folders are named
    // after them, and the expected paths are built from these ids instead of fixed numbers.
    const std::uint32_t voxels = graph.add_node(WorkflowTaskType::VoxelMetrics, 0, 0);
    graph.find_node(voxels)->node_settings = R"({"xy":5,"z":5})";
    graph.add_node(WorkflowTaskType::Slope, 0, 0);
    graph.add_node(WorkflowTaskType::Hillshade, 0, 0);
    const std::uint32_t contours = graph.add_node(WorkflowTaskType::Contours, 0, 0);
    graph.find_node(contours)->resolution = 5.0;
    WorkflowRunEditor& editor = tarvikWorkflowRunSession(window).editor;
    editor.graph = &graph;
    editor.runWithCatalog = [] { return true; };

    ASSERT_TRUE(tarvikRegisterTileCollection(window, test::qPaths(tiles), QStringLiteral("Tiles")));
    CatalogWindow& panel = *window.catalogPanel;
    panel.manualBufferBox->setValue(25.0);
    panel.ownTilesCheck->setChecked(true);
    // The collection is registered and the buffer and own-tiles settings are made before the plan
    // is built. The test builds it once; between rounds it changes only the run name and the tiles
    // at a time.
    window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
    ASSERT_GT(window.catalogPlan.active_tile_count(), 0u);

    // Holds the log by reference, so each call searches the lines of the current round.
    const auto linesStarting = [&log](const QString& head) {
        QStringList found;
        for (const QString& line : log)
            if (line.startsWith(head))
                found << line;
        return found;
    };
    std::vector<fs::path> reference;
    std::string referenceManifest;
    const fs::path first = dir.path() / "tiles" / "Run1" / "Products";
    // One at a time has to come first: its file list and manifest become the reference, and later
    // rounds read its products from the Run1 folder.
    for (const int atATime : {1, 2, 4}) {
        SCOPED_TRACE(atATime);
        if (atATime > panel.tilesAtOnceBox->maximum())
            continue; // a machine with fewer threads cannot take that many
        // Without this, the completion line of an earlier round would satisfy the check after the
        // next run.
        log.clear();
        // A separate name gives each round its own folder, so the products of Run1 are still there
        // to compare with.
        const QString name = QStringLiteral("Run%1").arg(atATime);
        panel.runNameEdit->setText(name);
        panel.tilesAtOnceBox->setValue(atATime);
        // Set up before the command is called, since a modal box raised during the run would hold
        // up the call until something answers it.
        test::ModalAnswerer answers;
        answers.ignoreProgressDialogs();
        answers.pressButton(QMessageBox::Ok);
        QElapsedTimer timer;
        timer.start();
        window.callCommandIfRegistered(QStringLiteral("runCatalogWithRescue"));
        const double seconds = timer.elapsed() / 1000.0;
        // Stops the test here when the run did not complete, with the whole log as the message, so
        // that the product checks do not bury the cause.
        ASSERT_TRUE(std::any_of(log.begin(), log.end(), [](const QString& l) {
            return l.startsWith(QStringLiteral("Catalog processing complete"));
        })) << log.join('\n').toStdString();
        const QStringList notRead = linesStarting(QStringLiteral("Catalog: ")).filter(QStringLiteral("are not read again"));
        std::printf("%s, %d at a time: %.1f s; %s\n", c.name, atATime, seconds,
                    notRead.isEmpty() ? "every tile read by the tile loop" : notRead.front().toUtf8().constData());
        for (const QString& line : linesStarting(QStringLiteral("Catalog time | ")) +
                                       linesStarting(QStringLiteral("Catalog parallel stages finished")))
            std::printf("  %s\n", line.toUtf8().constData());
        if (atATime == 1) {
            EXPECT_TRUE(notRead.isEmpty()) << notRead.join('\n').toStdString();
        } else {
            // The step completed every tile whole, its steps included.
            EXPECT_EQ(notRead, QStringList{QStringLiteral("Catalog: 4 tile(s) finished by the parallel stages are not "
                                                          "read again; their products come from the parallel step.")});
            EXPECT_TRUE(linesStarting(QStringLiteral("Catalog read-ahead: ")).isEmpty());
            EXPECT_TRUE(linesStarting(QStringLiteral("Tile ")).filter(QStringLiteral("read complete")).isEmpty());
        }

        const fs::path products = dir.path() / "tiles" / name.toStdString() / "Products";
        const std::vector<fs::path> files = test::product_files(products);
        // Names at least one product of each listed step. Comparing the rounds with each other
        // would not reveal a step that produced nothing in all of them.
        for (const fs::path& expected :
             {fs::path("DTM") / "final_DTM.tif", fs::path("Classification") / "class_counts.csv",
              fs::path("Slope") / "tiles" / "bcts_1_Slope.tif", fs::path("Hillshade") / "tiles" / "bcts_4_Hillshade.tif",
              fs::path("VoxelMetrics") / std::to_string(voxels) / "final_voxel_metrics.csv",
              fs::path("VoxelMetrics") / std::to_string(voxels) / "tile_2_voxel_metrics.csv",
              fs::path("Contours") / std::to_string(contours) / "tiles" / "bcts_3_contours.gpkg"})
            EXPECT_TRUE(std::find(files.begin(), files.end(), expected) != files.end()) << expected;
        if (c.homogenize)
            EXPECT_TRUE(std::find(files.begin(), files.end(), fs::path("Density") / "final_Density.tif") != files.end());
        // The manifest's rows, with the run's folder named alike.
        const std::string manifest = QString::fromStdString(test::read_text_file(dir.path() / "tiles" / name.toStdString() /
                                                                      kCatalogReportsFolder / kCatalogRunManifestName))
                                         .replace(name, QStringLiteral("Run"))
                                         .toStdString();
        // One line more than the four tiles.
        EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\n'), 5) << manifest;
        std::printf("  %zu product file(s)\n", files.size());
        if (reference.empty()) {
            reference = files;
            referenceManifest = manifest;
            continue;
        }
        // Run1, Run2 and Run4 have all become Run in these texts, so the folder name cannot make
        // them differ.
        EXPECT_EQ(manifest, referenceManifest);
        // The lists hold paths relative to each Products folder. They must match before the loop,
        // which opens every path under both folders.
        ASSERT_EQ(files, reference);
        for (const fs::path& file : files) {
            // A GeoPackage is an SQLite database that records times of change, so equal contents
            // need not give equal bytes. Layers, fields and geometries are compared instead.
            if (file.extension() == ".gpkg") {
                const std::vector<std::string> features = vectorFeatures(products / file);
                EXPECT_FALSE(features.empty()) << file;
                EXPECT_EQ(features, vectorFeatures(first / file)) << file;
            } else {
                // The comparison is done inside EXPECT_TRUE so that a mismatch prints the file's
                // name and not the bytes of two rasters.
                EXPECT_TRUE(test::read_text_file(products / file) == test::read_text_file(first / file)) << file << " differs";
            }
        }
    }
}

// GoogleTest accepts only letters, digits and underscores in the suffix of a test name, and the
// suffixes must be unique. The case names contain spaces and commas, so the suffix is made from
// the flag.
INSTANTIATE_TEST_SUITE_P(Workflows, CatalogParallelStepsRun,
                         ::testing::Values(StepsCase{"classes, voxels, slope, hillshade, contours", false},
                                           StepsCase{"the same after Homogenize point density", true}),
                         [](const ::testing::TestParamInfo<StepsCase>& info) {
                             return info.param.homogenize ? std::string("WithHomogenize")
                                                          : std::string("WithoutHomogenize");
                         });

} // namespace
} // namespace tarvik
