// The report sample clouds of a Catalog run: one strip of the first tile that
// reaches a noise, ground or height-normalisation node, in the kind's folder
// of Products, in the source's coordinates and with its CRS records.

#include <gtest/gtest.h>

#include <QString>

#include <filesystem>
#include <string>
#include <vector>

#include "catalog_ui/catalog_report_samples.h"
#include "pointcloud/las/las_header.h"
#include "pointcloud/las/las_reader.h"
#include "support/sample_file.h"
#include "support/synthetic_cloud.h"
#include "support/test_support.h"
#include "tools/workflow_report_products.h"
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

} // namespace
} // namespace tarvik
