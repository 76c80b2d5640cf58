// The report sample clouds of a Catalog run: one strip of the first tile that
// reaches a noise, ground or height-normalisation node, in the kind's folder
// of Products, in the source's coordinates and with its CRS records.

#include <gtest/gtest.h>

#include <gdal.h>

#include <QByteArray>
#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QSpinBox>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "catalog/catalog_pipeline_options.h"
#include "catalog_ui/bcts_tiles.h"
#include "catalog_ui/catalog_panel.h"
#include "catalog_ui/catalog_report_samples.h"
#include "catalog_ui/catalog_run.h"
#include "project/add_point_clouds.h"
#include "report/report_text.h"
#include "runtime/gdal_registration.h"
#include "runtime/worker_pool.h"
#include "scene/scene_model.h"
#include "flow_run/workflow_run.h"
#include "window/catalog_window.h"
#include "window/main_window.h"
#include "pointcloud/las/las_header.h"
#include "pointcloud/las/las_reader.h"
#include "support/sample_file.h"
#include "support/synthetic_cloud.h"
#include "support/report_figures.h"
#include "support/bcts_strip.h"
#include "support/test_support.h"
#include "flow_run/workflow_report_products.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using T = WorkflowTaskType;

struct SampleRun {
    test::TempDir dir;
    fs::path source;
    fs::path products;
    PointCloudLoadTransform transform;
    std::vector<Point> tile;       // in the run's local frame
    std::vector<QString> log;

    SampleRun()
    {
        test::SyntheticCloudOptions options;
        options.width = 60.0;
        options.depth = 80.0;
        const test::SyntheticCloud cloud = test::make_synthetic_cloud(options);
        source = dir.path() / "tile.las";
        std::string error;
        EXPECT_TRUE(test::write_sample_file(cloud, source, error)) << error;
        products = dir.path() / "Run" / "Products";
        transform.shift_x = -500030.0;
        transform.shift_y = -6000040.0;
        transform.shift_z = -210.0;
        for (const test::SyntheticPoint& s : cloud.points) {
            Point p;
            p.x = static_cast<float>(s.x + transform.shift_x);
            p.y = static_cast<float>(s.y + transform.shift_y);
            p.z = static_cast<float>(s.z + transform.shift_z);
            p.classification = s.classification;
            tile.push_back(p);
        }
    }

    CatalogReportSamples samples(const WorkflowGraph& graph)
    {
        return CatalogReportSamples(graph, products, source, transform,
                                    [this](const QString& line) { log.push_back(line); });
    }
};

las::LasHeader headerOf(const fs::path& path)
{
    las::LasHeader header;
    EXPECT_TRUE(las::read_las_header_block(path, header, nullptr, nullptr)) << path;
    return header;
}

TEST(CatalogReportSamples, StagesWriteOneStripPerNodeInItsKindFolder)
{
    SampleRun run;
    WorkflowGraph graph;
    graph.add_node(T::NoiseRemoval, 0, 0);
    graph.add_node(T::GroundFiltering, 0, 0);
    graph.add_node(T::HeightNormalization, 0, 0);
    const std::uint32_t off = graph.add_node(T::NoiseRemoval, 0, 0);
    graph.find_node(off)->enabled = false;
    graph.add_node(T::Dtm, 0, 0);
    CatalogReportSamples samples = run.samples(graph);

    CatalogTileSample ground;
    ground.stage = CatalogSampleStage::Ground;
    ground.points = &run.tile;
    samples.capture(ground);

    const std::size_t strip = tarvikReportSampleIndices(run.tile).size();
    ASSERT_GT(strip, 20u);
    ASSERT_LT(strip, run.tile.size());
    for (const char* file : {"Noise/sample_noise.laz", "Ground/sample_ground.laz"}) {
        const las::LasHeader header = headerOf(run.products / file);
        EXPECT_EQ(header.point_count(), strip) << file;
        // Source coordinates: the strip runs across the middle of the tile.
        EXPECT_NEAR((header.min_y + header.max_y) / 2.0, 6000040.0, 2.0) << file;
        EXPECT_GE(header.min_x, 499999.0);
        EXPECT_LE(header.max_x, 500061.0);
        EXPECT_EQ(header.scale_x, headerOf(run.source).scale_x);
    }
    EXPECT_FALSE(fs::exists(run.products / "Normalized"));

    // A later tile reaching the same nodes writes nothing more.
    fs::remove(run.products / "Noise" / "sample_noise.laz");
    samples.capture(ground);
    EXPECT_FALSE(fs::exists(run.products / "Noise" / "sample_noise.laz"));

    CatalogTileSample normalized;
    normalized.stage = CatalogSampleStage::Normalize;
    normalized.points = &run.tile;
    samples.capture(normalized);
    EXPECT_EQ(headerOf(run.products / "Normalized" / "sample_normalized.laz").point_count(), strip);
    EXPECT_TRUE(run.log.empty());
}

TEST(CatalogReportSamples, SmallOrEmptyTilesAndFailedWrites)
{
    SampleRun run;
    WorkflowGraph graph;
    const std::uint32_t noise = graph.add_node(T::NoiseRemoval, 0, 0);
    CatalogReportSamples samples = run.samples(graph);

    // No points: no file, and the node may still get its sample later.
    EXPECT_FALSE(samples.write(noise, "Noise", "sample_noise.laz", {}, false));
    // Fewer than 20 points in the strip: all points are kept.
    const std::vector<Point> few(run.tile.begin(), run.tile.begin() + 12);
    EXPECT_TRUE(samples.write(noise, "Noise", "sample_noise.laz", few, false));
    EXPECT_EQ(headerOf(run.products / "Noise" / "sample_noise.laz").point_count(), 12u);

    // A kind folder that cannot be made is reported, not passed over.
    const std::uint32_t ground = graph.add_node(T::GroundFiltering, 0, 0);
    test::write_text_file(run.products / "Ground", "not a folder");
    EXPECT_FALSE(samples.write(ground, "Ground", "sample_ground.laz", run.tile, false));
    ASSERT_EQ(run.log.size(), 1u);
    EXPECT_TRUE(run.log[0].startsWith(QStringLiteral("Report sample write failed for Ground: "))) << run.log[0].toStdString();
}

// A Catalog run over a narrow strip across the bcts tiles (four files, every
// border) with the report asked for: the sample clouds of its ground and
// normalisation steps come from one tile, keep the tiles' CRS records, and
// the report pictures the steps.
TEST(CatalogReportSamples, BctsRunWritesTheSamplesAndTheReportDrawsTheStages)
{
    test::TempDir dir;
    const std::vector<fs::path> tiles = test::copy_bcts_strip(dir.path() / "tiles", test::shared_bcts_narrow_strip());
    if (tiles.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    TarvikMainWindow window;
    QStringList log;
    window.logListener = [&log](const QString& line) { log.append(line); };
    tarvikInstallCatalogPanel(window);
    tarvikInstallWorkflowRun(window);
    CatalogTerrainPipelineOptions defaults;
    defaults.apply_command_line_defaults();
    window.sceneModel->dtmParams = defaults.dtm;
    WorkflowGraph graph;
    const std::uint32_t input = graph.add_node(T::InputLas, 0, 0);
    const std::uint32_t ground = graph.add_node(T::GroundFiltering, 0, 0);
    const std::uint32_t dtm = graph.add_node(T::Dtm, 0, 0);
    const std::uint32_t norm = graph.add_node(T::HeightNormalization, 0, 0);
    const std::uint32_t chm = graph.add_node(T::Chm, 0, 0);
    const std::uint32_t trees = graph.add_node(T::TreeDetection, 0, 0);
    ASSERT_TRUE(graph.connect(input, ground));
    ASSERT_TRUE(graph.connect(ground, dtm));
    ASSERT_TRUE(graph.connect(dtm, norm));
    ASSERT_TRUE(graph.connect(norm, chm));
    ASSERT_TRUE(graph.connect(chm, trees));
    WorkflowRunSession& session = tarvikWorkflowRunSession(window);
    session.editor.graph = &graph;
    session.editor.reportAfterRun = [] { return true; };
    ASSERT_TRUE(tarvikRegisterTileCollection(window, test::qPaths(tiles), QStringLiteral("Tiles")));
    window.catalogPanel->manualBufferBox->setValue(25.0);
    window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
    ASSERT_GT(window.catalogPlan.active_tile_count(), 0u);
    window.callCommandIfRegistered(QStringLiteral("runCatalogWithRescue"));
    QElapsedTimer timer;
    timer.start();
    while (window.busyJobs > 0 && timer.elapsed() < 600'000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_EQ(window.busyJobs, 0);
    const std::string text = log.join('\n').toStdString();

    const fs::path run = dir.path() / "tiles" / "Run";
    const las::LasHeader source = headerOf(tiles.front());
    for (const char* file : {"Ground/sample_ground.laz", "Normalized/sample_normalized.laz"}) {
        const fs::path path = run / "Products" / file;
        ASSERT_TRUE(fs::exists(path)) << file << "\n" << text;
        const las::LasHeader sample = headerOf(path);
        EXPECT_GT(sample.point_count(), 20u) << file;
        EXPECT_LE(sample.point_count(), 60'000u) << file;
        EXPECT_EQ(sample.scale_x, source.scale_x) << file;
        // The strip lies inside the first tile with its buffer.
        EXPECT_GE(sample.min_x, source.min_x - 25.5) << file;
        EXPECT_LE(sample.max_x, source.max_x + 25.5) << file;
        std::size_t crsRecords = 0;
        for (const las::LasVlr& vlr : sample.vlrs)
            crsRecords += vlr.user_id.rfind("LASF_Projection", 0) == 0 ? 1 : 0;
        EXPECT_GT(crsRecords, 0u) << file;
    }
    // Elevations in the ground sample (the strip's ground lies above 325 m),
    // heights above ground in the normalised one.
    EXPECT_GT(headerOf(run / "Products" / "Ground" / "sample_ground.laz").min_z, 300.0);
    EXPECT_LT(headerOf(run / "Products" / "Normalized" / "sample_normalized.laz").max_z, 80.0);
    EXPECT_FALSE(fs::exists(run / "Products" / "Noise" / "sample_noise.laz"));

    const std::string page = test::read_text_file(run / "Reports" / "tarvikflow_and_catalog_processing_report.html");
    // The report's figures are those of the collection and of the run's
    // products: the sources' headers, the tiles the plan ran, the final
    // DTM's valid cells as GDAL reads them, the CRS of the sources.
    std::uint64_t points = 0;
    for (const fs::path& tile : tiles)
        points += headerOf(tile).point_count();
    EXPECT_EQ(test::report_stat(page, "Points"), report_format_count(points));
    EXPECT_EQ(test::report_stat(page, "Tiles processed"), std::to_string(window.catalogPlan.active_tile_count()));
    EXPECT_EQ(test::report_stat(page, "From cache"), "0");   // a fresh run
    EXPECT_NE(test::report_identity(page, "Coordinate system").find("EPSG:3005"), std::string::npos)
        << test::report_identity(page, "Coordinate system");
    EXPECT_EQ(page.find("Unknown"), std::string::npos);
    {
        ensure_gdal_registered();
        const fs::path finalDtm = run / "Products" / "DTM" / "final_DTM.tif";
        GDALDatasetH ds = GDALOpen(finalDtm.string().c_str(), GA_ReadOnly);
        ASSERT_NE(ds, nullptr) << finalDtm;
        double geo[6] = {};
        GDALGetGeoTransform(ds, geo);
        GDALRasterBandH band = GDALGetRasterBand(ds, 1);
        int hasNoData = 0;
        const double noData = GDALGetRasterNoDataValue(band, &hasNoData);
        const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
        std::vector<float> cells(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
        ASSERT_EQ(GDALRasterIO(band, GF_Read, 0, 0, w, h, cells.data(), w, h, GDT_Float32, 0, 0), CE_None);
        GDALClose(ds);
        std::size_t valid = 0;
        for (const float v : cells)
            valid += std::isfinite(v) && (!hasNoData || v != static_cast<float>(noData)) ? 1 : 0;
        const double hectares = static_cast<double>(valid) * std::fabs(geo[1] * geo[5]) / 10000.0;
        EXPECT_NE(page.find("Final DTM mosaic (its valid cells): " + report_format_fixed(hectares, 1) + " ha."),
                  std::string::npos);
    }
    // The ground share is that of the run's products: the ground returns of
    // the normalised tiles (each tile's own points, every point of the
    // collection once) against the collection's points.
    {
        std::uint64_t ground = 0, normalised = 0;
        for (const auto& entry : fs::directory_iterator(run / "Products" / "Normalized")) {
            const std::string name = entry.path().filename().string();
            if (entry.path().extension() != ".laz" || name.rfind("sample_", 0) == 0)
                continue;
            las::LasReader reader;
            ASSERT_TRUE(reader.open_reader(entry.path())) << reader.get_error();
            for (std::uint64_t k = 0; k < reader.point_count(); ++k) {
                ASSERT_TRUE(reader.read_point()) << reader.get_error();
                const las::LasPoint& p = reader.point();
                ground += (p.extended_point_type ? p.extended_classification : p.classification) == 2 ? 1 : 0;
            }
            normalised += reader.point_count();
        }
        EXPECT_EQ(normalised, points);
        ASSERT_GT(ground, 0u);
        const std::string share = report_format_count(ground) + " ground points (" +
                                  report_format_fixed(100.0 * static_cast<double>(ground) / static_cast<double>(points), 1) +
                                  "%) built the terrain";
        EXPECT_NE(page.find(share), std::string::npos) << share;
    }
    // The Input step counts the collection (written as the report's other
    // counts), the ground step names its own settings, not the node's
    // generic resolution.
    EXPECT_NE(page.find("<th>Points in the collection</th><td class=\"mono\">" + report_format_count(points) +
                        "</td>"),
              std::string::npos);
    EXPECT_NE(page.find("reads the source point cloud"), std::string::npos);
    EXPECT_EQ(page.find("method index"), std::string::npos);
    // No tile took a stage from the cache, and no step says so.
    EXPECT_EQ(page.find("includes cached tile stages"), std::string::npos);
    for (const std::uint32_t id : {ground, dtm})
        EXPECT_NE(page.find("id=\"stage-" + std::to_string(id) + "\""), std::string::npos) << id;
    EXPECT_NE(page.find("<p class=\"note\">Representative buffered tile 1; statistics are NOT whole-catalog totals</p>"),
              std::string::npos);
    EXPECT_NE(page.find("<img src=\"data:image/png;base64,iVBOR"), std::string::npos);
    const std::string dtmPage =
        test::read_text_file(run / "Reports" / "Tools" / ("tool_" + std::to_string(dtm) + ".html"));
    EXPECT_NE(dtmPage.find("<img src=\"data:image/png;base64,iVBOR"), std::string::npos);
    EXPECT_NE(dtmPage.find("<div class=\"cap-label\">Stage snapshot</div><h3>DTM</h3><p>DTM"), std::string::npos);
    // The DTM step's facts are elevations like its caption's range (the
    // strip's ground lies above 325 m), not values of the display frame.
    const std::size_t range = dtmPage.find("<th>Value range</th><td class=\"mono\">");
    ASSERT_NE(range, std::string::npos);
    EXPECT_GT(std::stod(dtmPage.substr(range + 37)), 300.0) << dtmPage.substr(range, 80);
    const std::string groundPage =
        test::read_text_file(run / "Reports" / "Tools" / ("tool_" + std::to_string(ground) + ".html"));
    EXPECT_NE(groundPage.find("<p>Point-cloud result at this stage in plan view"), std::string::npos);
    EXPECT_EQ(groundPage.find("id=\"stage-" + std::to_string(dtm) + "\""), std::string::npos);

    // The tree step's overview and transects draw the displayed points in
    // the colours of the run's trees: the ids the points carry are trees of
    // the run's table (cut from the grid tiles the run made, the points
    // still name the sources they were read from), nearly every tree of the
    // table colours some, and the figure shows them.
    const QStringList treeTable =
        QString::fromStdString(test::read_text_file(run / "Products" / "Trees" / "final_individual_trees.csv"))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GT(treeTable.size(), 100) << text;
    ASSERT_TRUE(treeTable[0].startsWith(QStringLiteral("tree_id,")));
    std::set<std::uint32_t> tableIds;
    for (int i = 1; i < treeTable.size(); ++i)
        tableIds.insert(treeTable[i].section(QLatin1Char(','), 0, 0).toUInt());
    ASSERT_EQ(tableIds.size(), static_cast<std::size_t>(treeTable.size() - 1));
    std::set<std::uint32_t> shownIds;
    std::size_t labelled = 0;
    for (const Point& p : window.sceneModel->points)
        if (p.tree_id != 0) {
            ++labelled;
            shownIds.insert(p.tree_id);
        }
    EXPECT_TRUE(std::includes(tableIds.begin(), tableIds.end(), shownIds.begin(), shownIds.end()));
    EXPECT_GE(10 * shownIds.size(), 9 * tableIds.size()) << shownIds.size() << " of " << tableIds.size();
    EXPECT_GT(labelled, window.sceneModel->points.size() / 10) << labelled;
    const std::string treesPage =
        test::read_text_file(run / "Reports" / "Tools" / ("tool_" + std::to_string(trees) + ".html"));
    const std::size_t caption = treesPage.find("3D segmentation profile coloured by Individual Tree ID.");
    ASSERT_NE(caption, std::string::npos);
    const std::string head = "<img src=\"data:image/png;base64,";
    const std::size_t image = treesPage.rfind(head, caption);
    ASSERT_NE(image, std::string::npos);
    const std::size_t from = image + head.size();
    const QImage overview = QImage::fromData(
        QByteArray::fromBase64(QByteArray::fromStdString(treesPage.substr(from, treesPage.find('"', from) - from))));
    ASSERT_FALSE(overview.isNull());
    // Tree colours are saturated; points without a tree are grey. The full
    // extent's panel holds both.
    std::size_t coloured = 0, grey = 0;
    for (int y = 40; y < 310; ++y)
        for (int x = 25; x < 580; ++x) {
            const QColor c = overview.pixelColor(x, y);
            coloured += c.hsvSaturation() > 150 ? 1 : 0;
            grey += c == QColor(155, 160, 165) ? 1 : 0;
        }
    EXPECT_GT(coloured, grey) << coloured << " coloured, " << grey << " grey pixels";
}

} // namespace
} // namespace tarvik
