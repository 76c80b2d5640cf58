// The class and contour products of a Catalog run through the window,
// offscreen, on the synthetic 2 x 2 plane catalog: the class and noise
// censuses, the classified copies, the refused overwrite of the sources, the report sample
// and one seamless contour file per Contours node.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpinBox>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <gdal.h>
#include <ogr_api.h>

#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_pipeline_fixture.h"
#include "catalog_ui/bcts_tiles.h"
#include "pointcloud/las/las_reader.h"
#include "catalog_ui/catalog_class_products_run.h"
#include "catalog_ui/catalog_panel.h"
#include "catalog_ui/catalog_run.h"
#include "catalog_ui/catalog_run_rules.h"
#include "project/add_point_clouds.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "flow_run/workflow_run.h"
#include "window/catalog_window.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

std::string bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A window with the plane tiles opened and a workflow of ground, DTM,
// Height Normalization, Classification and two Contours nodes.
struct PlaneRun {
    test::TempDir dir;
    QStringList log;
    WorkflowGraph graph;
    std::vector<fs::path> tiles;
    std::uint32_t classification = 0, contoursA = 0, contoursB = 0;
    bool report = false;
    // Last, so that it goes first: it logs and reads the graph until then.
    TarvikMainWindow window;

    PlaneRun()
    {
        window.logListener = [this](const QString& line) { log.append(line); };
        tarvikInstallCatalogPanel(window);
        tarvikInstallWorkflowRun(window);
        const std::uint32_t input = graph.add_node(WorkflowTaskType::InputLas, 0, 0);
        const std::uint32_t ground = graph.add_node(WorkflowTaskType::GroundFiltering, 0, 0);
        const std::uint32_t dtm = graph.add_node(WorkflowTaskType::Dtm, 0, 0);
        const std::uint32_t norm = graph.add_node(WorkflowTaskType::HeightNormalization, 0, 0);
        graph.connect(input, ground);
        graph.connect(ground, dtm);
        graph.connect(ground, norm);
        graph.connect(dtm, norm);
        classification = graph.add_node(WorkflowTaskType::Classification, 0, 0);
        contoursA = graph.add_node(WorkflowTaskType::Contours, 0, 0);
        contoursB = graph.add_node(WorkflowTaskType::Contours, 0, 0);
        graph.find_node(contoursA)->resolution = 0.3;
        graph.find_node(contoursB)->resolution = 0.6;
        WorkflowRunEditor& editor = tarvikWorkflowRunSession(window).editor;
        editor.graph = &graph;
        editor.runWithCatalog = [] { return true; };
        editor.reportAfterRun = [this] { return report; };
        test::write_plane_catalog(dir / "tiles");
        for (int k = 0; k < 4; ++k)
            tiles.push_back(dir / "tiles" / ("tile_" + std::to_string(k) + ".las"));
    }
    bool open()
    {
        if (!tarvikRegisterTileCollection(window, test::qPaths(tiles), QStringLiteral("Tiles")))
            return false;
        window.catalogPanel->manualBufferBox->setValue(10.0);
        window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
        return window.catalogPlan.active_tile_count() > 0;
    }
    void setSaveMode(int mode)
    {
        graph.find_node(classification)->node_settings =
            R"({"cell":2,"height":2,"area":12,"points":3,"save_mode":)" + std::to_string(mode) + "}";
    }
    void run() { window.callCommandIfRegistered(QStringLiteral("runCatalogWithRescue")); }
    fs::path products() const { return dir / "tiles" / "Run" / "Products"; }
    bool logged(const QString& line) const { return log.contains(line); }
};

std::uint64_t featureCount(const fs::path& gpkg)
{
    GDALDatasetH ds = GDALOpenEx(gpkg.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    if (!ds)
        return 0;
    OGRLayerH layer = GDALDatasetGetLayerByName(ds, "Contours");
    std::uint64_t n = 0;
    if (layer && OGR_FD_GetFieldIndex(OGR_L_GetLayerDefn(layer), "elevation") >= 0)
        n = static_cast<std::uint64_t>(OGR_L_GetFeatureCount(layer, TRUE));
    GDALClose(ds);
    return n;
}

// Copies: the census over every point, the classified copies listed among
// the products, the report sample, and the contour file of each node with
// its lines whole across the tile borders.
TEST(CatalogClassProductsRun, CensusCopiesSampleAndContoursOfEachNode)
{
    PlaneRun r;
    r.setSaveMode(1);
    r.report = true;
    ASSERT_TRUE(r.open());
    test::ModalAnswerer answers;
    answers.ignoreProgressDialogs();
    answers.pressButton(QMessageBox::Ok); // the completion box
    r.run();
    ASSERT_TRUE(std::any_of(r.log.begin(), r.log.end(), [](const QString& l) {
        return l.startsWith(QStringLiteral("Catalog processing complete | "));
    })) << r.log.join('\n').toStdString();

    const std::string census = bytes(r.products() / "Classification" / "class_counts.csv");
    ASSERT_EQ(census.rfind("class,count,pct\n", 0), 0u) << census;
    EXPECT_NE(census.find("\n2,"), std::string::npos) << "the ground: " << census;
    EXPECT_NE(census.find("\n6,"), std::string::npos) << "the boxes' roofs: " << census;
    EXPECT_TRUE(std::any_of(r.log.begin(), r.log.end(), [](const QString& l) {
        return l.startsWith(QStringLiteral("Catalog classification census: exact class counts over ")) &&
               l.endsWith(QStringLiteral(" core point(s), entire run, written to class_counts.csv"));
    }));
    EXPECT_FALSE(fs::exists(r.products() / "Noise" / "class_counts.csv")) << "no noise removal";
    EXPECT_TRUE(fs::is_regular_file(r.products() / "Classification" / "sample_classification.laz"));

    const QStringList listed = r.window.catalogProductFiles;
    const fs::path copies = r.products() / "Classification" / std::to_string(r.classification);
    // One copy per source (not per tile of the run's grid), each with every
    // point of its source; together they hold the census's classes.
    std::map<int, std::uint64_t> copied;
    for (int k = 0; k < 4; ++k) {
        const fs::path copy = copies / (std::to_string(k + 1) + "_tile_" + std::to_string(k) + "_classified.laz");
        EXPECT_TRUE(fs::is_regular_file(copy)) << copy;
        EXPECT_TRUE(listed.contains(QString::fromStdString(copy.string()))) << copy;
        las::LasReader source, classified;
        ASSERT_TRUE(source.open_reader(r.tiles[k]));
        ASSERT_TRUE(classified.open_reader(copy)) << copy;
        ASSERT_EQ(classified.point_count(), source.point_count()) << copy;
        for (std::uint64_t i = 0; i < classified.point_count(); ++i) {
            ASSERT_TRUE(classified.read_point());
            ++copied[classified.point().classification];
        }
    }
    std::string fromCopies = "class,count,pct\n";
    std::uint64_t total = 0;
    for (const auto& [cls, n] : copied)
        total += n;
    for (const auto& [cls, n] : copied)
        fromCopies += std::to_string(cls) + "," + std::to_string(n) + ",";
    std::string censusCounts = "class,count,pct\n";
    for (std::size_t at = census.find('\n'); at != std::string::npos && at + 1 < census.size();
         at = census.find('\n', at + 1)) {
        const std::size_t second = census.find(',', census.find(',', at + 1) + 1);
        censusCounts += census.substr(at + 1, second - at);
    }
    EXPECT_EQ(fromCopies, censusCounts) << census;
    for (const std::uint32_t id : {r.contoursA, r.contoursB}) {
        const fs::path gpkg = r.products() / "Contours" / std::to_string(id) / "final_Contours.gpkg";
        EXPECT_TRUE(listed.contains(QString::fromStdString(gpkg.string()))) << gpkg;
        // Lines every 30 m (60 m) east-west: each one line over both rows of tiles.
        EXPECT_EQ(featureCount(gpkg), id == r.contoursA ? 6u : 3u) << gpkg;
    }
    // The last Contours node's lines on the map.
    EXPECT_TRUE(std::any_of(r.window.sceneModel->vectors.begin(), r.window.sceneModel->vectors.end(),
                            [](const VectorLayerRecord& l) { return l.name == QLatin1String("Contours"); }));
}

// Two Classification nodes: each classifies the tiles with its own settings
// and writes copies of its own classes into its own folder.
TEST(CatalogClassProductsRun, EachClassificationNodeCarriesItsOwnClasses)
{
    PlaneRun r;
    r.setSaveMode(1);
    // Roof patches of at least 1000 square metres: the boxes are no buildings here.
    const std::uint32_t second = r.graph.add_node(WorkflowTaskType::Classification, 0, 0);
    r.graph.find_node(second)->node_settings = R"({"cell":2,"height":2,"area":1000,"points":3,"save_mode":1})";
    ASSERT_TRUE(r.open());
    test::ModalAnswerer answers;
    answers.ignoreProgressDialogs();
    answers.pressButton(QMessageBox::Ok); // the completion box
    r.run();
    ASSERT_TRUE(std::any_of(r.log.begin(), r.log.end(), [](const QString& l) {
        return l.startsWith(QStringLiteral("Catalog processing complete | "));
    })) << r.log.join('\n').toStdString();
    std::map<std::uint32_t, std::map<int, std::uint64_t>> copied;
    for (const std::uint32_t id : {r.classification, second})
        for (int k = 0; k < 4; ++k) {
            const fs::path copy = r.products() / "Classification" / std::to_string(id) /
                                  (std::to_string(k + 1) + "_tile_" + std::to_string(k) + "_classified.laz");
            las::LasReader classified;
            ASSERT_TRUE(classified.open_reader(copy)) << copy;
            for (std::uint64_t i = 0; i < classified.point_count(); ++i) {
                ASSERT_TRUE(classified.read_point());
                ++copied[id][classified.point().classification];
            }
        }
    EXPECT_GT(copied[r.classification][6], 0u) << "the boxes' roofs";
    EXPECT_EQ(copied[second][6], 0u) << "too small to be buildings for the second node";
    EXPECT_GT(copied[second][2], 0u) << "the ground";
}

// In memory only, shown: no file is written, the run says so, and the
// displayed points take their new classes (the boxes' roofs, read as class
// 1, become buildings).
TEST(CatalogClassProductsRun, InMemoryClassesReachTheDisplayedPointsOnly)
{
    PlaneRun r;
    r.setSaveMode(0);
    ASSERT_TRUE(r.open());
    const auto buildings = [&r] {
        return std::count_if(r.window.sceneModel->points.begin(), r.window.sceneModel->points.end(),
                             [](const Point& p) { return p.classification == 6; });
    };
    test::ModalAnswerer answers;
    answers.ignoreProgressDialogs();
    answers.pressButton(QMessageBox::Ok); // the completion box
    r.run();
    EXPECT_TRUE(r.logged(QStringLiteral("Catalog classification used in memory for downstream tile processing; no "
                                        "classified source copies written.")));
    EXPECT_FALSE(fs::exists(r.products() / "Classification" / std::to_string(r.classification)));
    // The tiles hold classes 1 and 2 only.
    ASSERT_FALSE(r.window.sceneModel->points.empty());
    EXPECT_GT(buildings(), 0);
}

// A noise removal that takes the roofs (above 105 m) for noise: the noise
// census counts every point once, 4 tiles of 16 boxes of 36 roof points as
// noise and the rest as the files' ground.
TEST(CatalogClassProductsRun, NoiseCensusCountsEveryPointOnce)
{
    PlaneRun r;
    r.setSaveMode(0);
    const std::uint32_t noise = r.graph.add_node(WorkflowTaskType::NoiseRemoval, 0, 0);
    NoiseFilterParams& params = r.graph.find_node(noise)->noise;
    params.use_spatial = false;
    params.use_max_z = true;
    params.max_z = 105.0;
    ASSERT_TRUE(r.open());
    test::ModalAnswerer answers;
    answers.ignoreProgressDialogs();
    answers.pressButton(QMessageBox::Ok); // the completion box
    r.run();
    EXPECT_EQ(bytes(r.products() / "Noise" / "class_counts.csv"),
              "class,count,pct\n2,38464,94.3485\n7,2304,5.65149\n");
    EXPECT_TRUE(r.logged(QStringLiteral("Catalog noise census: exact class counts over 40768 core point(s), entire "
                                        "run, written to class_counts.csv")));
}

// A contour file that cannot be written (a folder stands at its path) fails
// the run; the other node's file is still written.
TEST(CatalogClassProductsRun, AContourFileThatCannotBeWrittenFailsTheRun)
{
    PlaneRun r;
    r.setSaveMode(0);
    ASSERT_TRUE(r.open());
    const fs::path blocked = r.products() / "Contours" / std::to_string(r.contoursA) / "final_Contours.gpkg";
    fs::create_directories(blocked / "in the way");
    test::ModalAnswerer answers;
    answers.ignoreProgressDialogs();
    r.run();
    EXPECT_TRUE(r.logged(QStringLiteral("Could not save final Contours product")));
    EXPECT_TRUE(r.logged(QStringLiteral("Catalog failed: 1 tile(s) failed")));
    EXPECT_TRUE(fs::is_directory(blocked / "in the way"));
    EXPECT_FALSE(r.window.catalogProductFiles.contains(QString::fromStdString(blocked.string())));
    EXPECT_EQ(featureCount(r.products() / "Contours" / std::to_string(r.contoursB) / "final_Contours.gpkg"), 3u);
}

// A tile whose Classification runs out of memory is stopped safely: it fails
// with the advice to make tiles smaller, the log says so and what was at work
// beside it, and the other tiles complete.
TEST(CatalogClassProductsRun, ATileOutOfMemoryInItsClassesFailsWithAdvice)
{
    PlaneRun r;
    r.setSaveMode(0);
    ASSERT_TRUE(r.open());
    r.window.catalogPanel->tileSizeBox->setValue(100.0);
    r.window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
    qputenv("TARVIK_CATALOG_FAIL_STEP_MEMORY", "2");
    struct Clear {
        ~Clear() { qunsetenv("TARVIK_CATALOG_FAIL_STEP_MEMORY"); }
    } clear;
    r.window.catalogPanel->retryCheck->setChecked(false);
    r.window.catalogPanel->tilesAtOnceBox->setValue(2);
    test::ModalAnswerer answers;
    answers.ignoreProgressDialogs();
    r.run();
    const std::string log = r.log.join('\n').toStdString();
    const CatalogPlanTile& tile = r.window.catalogPlan.tiles.at(1);
    const QString message = QString::fromLatin1(kCatalogTileOutOfMemory);
    EXPECT_EQ(message, QStringLiteral("Insufficient memory for this tile. Reduce Catalog tile size or increase Voxel "
                                      "Metrics cell sizes."));
    EXPECT_EQ(tile.state, kTileFailed);
    EXPECT_EQ(QString::fromStdString(tile.state_text), QStringLiteral("Failed: ") + message);
    const QStringList expected = {
        QStringLiteral("Catalog tile %1 stopped safely before an out-of-memory crash: %2").arg(tile.id).arg(message),
        QStringLiteral("Catalog tile %1 failed at Failed: %2").arg(tile.id).arg(message),
        QStringLiteral("Tile %1 ran out of memory while 2 tile(s) were at work. It is retried on its own (Retry "
                       "failed tiles one at a time); if it fails again, run with a smaller tile size.")
            .arg(tile.id),
    };
    qsizetype at = 0;
    for (const QString& line : expected) {
        at = r.log.indexOf(line, at);
        ASSERT_GE(at, 0) << "missing in order: " << line.toStdString() << "\n" << log;
    }
    EXPECT_TRUE(r.logged(QStringLiteral("Catalog failed: 1 tile(s) failed"))) << log;
    for (const CatalogPlanTile& other : r.window.catalogPlan.tiles)
        if (other.id != tile.id)
            EXPECT_EQ(other.state, kTileDone) << other.id;
}

// The tile loop's "Catalog Classification" dialog: shown once a tile has
// classified for half a second, labelled with the tile and the node, gone
// when no tile classifies (which asks no stop); its Cancel asks the run to
// stop. The tile label names the Classification node.
TEST(CatalogClassProductsRun, ClassificationDialogFollowsTheClassifyingTile)
{
    WorkflowGraph graph;
    const std::uint32_t id = graph.add_node(WorkflowTaskType::Classification, 0, 0);
    EXPECT_EQ(tarvikCatalogStageLabel(&graph, CatalogPipelineStage::Classification),
              QString::fromUtf8(workflow_task_display_name(WorkflowTaskType::Classification)));
    graph.find_node(id)->name = "Classes";
    EXPECT_EQ(tarvikCatalogStageLabel(&graph, CatalogPipelineStage::Classification), QStringLiteral("Classes"));

    TarvikMainWindow window;
    const auto shown = [&window]() -> QProgressDialog* {
        for (QProgressDialog* d : window.findChildren<QProgressDialog*>())
            if (d->isVisible() && d->windowTitle() == QStringLiteral("Catalog Classification"))
                return d;
        return nullptr;
    };
    const auto waitFor = [](const std::function<bool()>& done) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    };
    {
        CatalogClassificationProgress progress(window);
        progress.update(QStringLiteral("Tile 2 | Classes"));
        ASSERT_TRUE(waitFor([&] { return shown() != nullptr; }));
        EXPECT_EQ(shown()->labelText(), QStringLiteral("Tile 2 | Classes"));
        EXPECT_EQ(shown()->windowModality(), Qt::ApplicationModal);
        progress.update(QStringLiteral("Tile 3 | Classes"));
        EXPECT_EQ(shown()->labelText(), QStringLiteral("Tile 3 | Classes"));
        progress.update({});
        EXPECT_TRUE(waitFor([&] { return shown() == nullptr; }));
        EXPECT_FALSE(window.runStopRequested) << "closing is no cancel";

        progress.update(QStringLiteral("Tile 4 | Classes"));
        ASSERT_TRUE(waitFor([&] { return shown() != nullptr; }));
        QPushButton* cancel = shown()->findChild<QPushButton*>();
        ASSERT_NE(cancel, nullptr);
        EXPECT_EQ(cancel->text(), QStringLiteral("Cancel"));
        cancel->click();
        EXPECT_TRUE(window.runStopRequested);
    }
    EXPECT_TRUE(waitFor([&] { return shown() == nullptr; })) << "gone with its owner";
}

// Replacing the sources answered Yes: each source now holds the run's
// classes (the roofs are buildings) and its untouched original stays beside
// it as the backup.
TEST(CatalogClassProductsRun, ConfirmedOverwriteReplacesTheSourcesAndKeepsBackups)
{
    PlaneRun r;
    r.setSaveMode(2);
    ASSERT_TRUE(r.open());
    std::vector<std::string> before;
    for (const fs::path& t : r.tiles)
        before.push_back(bytes(t));
    test::ModalAnswerer answers;
    answers.ignoreProgressDialogs();
    answers.pressButton(QMessageBox::Yes);
    answers.pressButton(QMessageBox::Ok); // the completion box
    r.run();
    ASSERT_GE(answers.seen().size(), 1u);
    EXPECT_EQ(answers.seen()[0].title, QStringLiteral("Overwrite classification sources"));
    std::uint64_t buildings = 0;
    for (std::size_t k = 0; k < r.tiles.size(); ++k) {
        EXPECT_EQ(bytes(r.tiles[k].string() + ".classification.bak"), before[k]) << r.tiles[k];
        las::LasReader reader;
        ASSERT_TRUE(reader.open_reader(r.tiles[k]));
        for (std::uint64_t i = 0; i < reader.point_count(); ++i) {
            ASSERT_TRUE(reader.read_point());
            buildings += reader.point().classification == 6;
        }
        EXPECT_TRUE(r.window.catalogProductFiles.contains(QString::fromStdString(r.tiles[k].string())));
    }
    EXPECT_GT(buildings, 0u);
}

// Replacing the sources answered No: nothing is replaced, no backup made, and
// the run counts one failure with the message.
TEST(CatalogClassProductsRun, RefusedOverwriteLeavesTheSourcesAndFailsTheRun)
{
    PlaneRun r;
    r.setSaveMode(2);
    ASSERT_TRUE(r.open());
    std::vector<std::string> before;
    for (const fs::path& t : r.tiles)
        before.push_back(bytes(t));
    test::ModalAnswerer answers;
    answers.ignoreProgressDialogs();
    answers.pressButton(QMessageBox::No);
    r.run();
    ASSERT_GE(answers.seen().size(), 1u);
    EXPECT_EQ(answers.seen()[0].title, QStringLiteral("Overwrite classification sources"));
    EXPECT_EQ(answers.seen()[0].text,
              QStringLiteral("Replace the selected source files? Original .classification.bak backups will be "
                             "retained."));
    EXPECT_TRUE(r.logged(QStringLiteral("Classification overwrite cancelled; original files unchanged.")));
    EXPECT_TRUE(r.window.statusLabel->text().startsWith(QStringLiteral("Catalog failed")))
        << r.window.statusLabel->text().toStdString();
    for (std::size_t k = 0; k < r.tiles.size(); ++k) {
        EXPECT_EQ(bytes(r.tiles[k]), before[k]) << r.tiles[k];
        EXPECT_FALSE(fs::exists(r.tiles[k].string() + ".classification.bak"));
    }
    // The census and the contours are still made.
    EXPECT_TRUE(fs::is_regular_file(r.products() / "Classification" / "class_counts.csv"));
    EXPECT_FALSE(fs::exists(r.products() / "Classification" / "sample_classification.laz")) << "no report asked for";
}

} // namespace
} // namespace tarvik
