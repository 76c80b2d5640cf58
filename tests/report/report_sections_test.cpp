// Section fragments that depend on product files: density, terrain extras,
// contours, normalisation details, noise fallbacks, clips and trees.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "report/report_render.h"
#include "report/report_template.h"
#include "report_fixture.h"
#include "report_test_util.h"

namespace tarvik {
namespace {

using test::write_report_text;

std::string render(const ReportData& data)
{
    static const std::string text = [] {
        std::string html;
        EXPECT_TRUE(report_read_file(std::filesystem::path(TARVIK_SOURCE_DIR) / "assets" / "report_template.html", html));
        return html;
    }();
    return render_report_html(data, text);
}

std::string section(const std::string& html, const std::string& id)
{
    const std::size_t at = html.find("id=\"" + id + "\"");
    if (at == std::string::npos)
        return std::string();
    return html.substr(at, html.find("</section>", at) - at);
}

TEST(ReportSections, DensityBeforeAndAfterGiveTheShareOfRemovedPoints)
{
    test::TempDir dir;
    ReportData data;
    data.has_density = true;
    data.density_path = test::write_report_geotiff(dir / "after.tif", 5, 2, std::vector<float>(10, 6.0f), 2.0);
    const std::string only = section(render(data), "sec-density");
    ASSERT_FALSE(only.empty());
    EXPECT_NE(only.find("Point density after homogenisation"), std::string::npos);   // the single map
    EXPECT_EQ(only.find("Before: mean"), std::string::npos);

    data.has_density_before = true;
    data.density_before_path = test::write_report_geotiff(dir / "before.tif", 5, 2, std::vector<float>(10, 8.0f), 2.0);
    const std::string both = section(render(data), "sec-density");
    EXPECT_NE(both.find("About 25.0% of the points were removed."), std::string::npos);
    EXPECT_NE(both.find("8.00 &plusmn; 0.00 pts/m&sup2;"), std::string::npos);
    EXPECT_NE(both.find("6.00 &plusmn; 0.00 pts/m&sup2;"), std::string::npos);
    EXPECT_NE(both.find("<td>10</td>"), std::string::npos);
    EXPECT_EQ(both.find("Point density after homogenisation</h3>"), std::string::npos);
}

// Maps are drawn from a reduced read of at most 480 cells a side; the
// histograms and statistics beside them count every cell of the product. A
// 960-column raster whose neighbouring columns alternate reads as one of the
// two values when halved; the product's mean is midway.
TEST(ReportSections, HistogramsAndDensityCountEveryCellOfTheProduct)
{
    test::TempDir dir;
    const auto alternating = [](float even, float odd) {
        std::vector<float> values(960 * 2);
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = i % 2 == 0 ? even : odd;
        return values;
    };
    ReportData data;
    data.has_dtm = true;
    data.dtm_path = test::write_report_geotiff(dir / "dtm.tif", 960, 2, alternating(100.0f, 110.0f));
    const std::string terrain = section(render(data), "sec-products");
    ASSERT_FALSE(terrain.empty());
    EXPECT_NE(terrain.find(">Mean 105.00<"), std::string::npos);
    EXPECT_NE(terrain.find(">SD 5.00<"), std::string::npos);

    data = {};
    data.has_density = true;
    data.density_path = test::write_report_geotiff(dir / "after.tif", 960, 2, alternating(4.0f, 8.0f));
    data.has_density_before = true;
    data.density_before_path = test::write_report_geotiff(dir / "before.tif", 960, 2, alternating(8.0f, 8.0f));
    const std::string density = section(render(data), "sec-density");
    ASSERT_FALSE(density.empty());
    EXPECT_NE(density.find("About 25.0% of the points were removed."), std::string::npos);
    EXPECT_NE(density.find("6.00 &plusmn; 2.00 pts/m&sup2;"), std::string::npos);
    EXPECT_NE(density.find("<td>1,920</td>"), std::string::npos);
}

TEST(ReportSections, TerrainExtraCardAndContoursNeedTheirProducts)
{
    test::TempDir dir;
    ReportData data;
    const auto raster = test::write_report_geotiff(dir / "tri.tif", 4, 4, test::ramp_values(4, 4, 0.0f, 1.0f));
    data.terrain_extras.push_back({"Ruggedness <TRI>", raster, ""});
    data.terrain_extras.push_back({"Missing", dir / "absent.tif", "never shown"});
    data.has_contours = true;
    write_report_text(dir / "contours.geojson",
                      "{\"type\":\"FeatureCollection\",\"features\":[{\"type\":\"Feature\",\"properties\":{},"
                      "\"geometry\":{\"type\":\"LineString\",\"coordinates\":[[0,0],[3,-3]]}}]}");
    data.contours_path = dir / "contours.geojson";
    const std::string html = render(data);
    const std::string extra = section(html, "sec-terrain-extra");
    EXPECT_NE(extra.find("<h2>Ruggedness &lt;TRI&gt;</h2>"), std::string::npos);
    EXPECT_NE(extra.find("<p>Product derived from the Digital Terrain Model.</p>"), std::string::npos);
    EXPECT_NE(extra.find("Ruggedness &lt;TRI&gt; distribution"), std::string::npos);
    EXPECT_EQ(extra.find("never shown"), std::string::npos);
    // Contours are drawn over the DTM only.
    EXPECT_TRUE(section(html, "sec-contours-map").empty());
    data.has_dtm = true;
    data.dtm_path = raster;
    EXPECT_FALSE(section(render(data), "sec-contours-map").empty());
    write_report_text(dir / "contours.geojson", "{\"type\":\"FeatureCollection\",\"features\":[]}");
    EXPECT_TRUE(section(render(data), "sec-contours-map").empty());
}

TEST(ReportSections, NormalisationDetailsFromTheSample)
{
    test::TempDir dir;
    ReportData data;
    data.has_normalization = true;
    data.normalized_sample_path = test::write_report_las(
        dir / "hag.las", {{0, 0, -0.2}, {1, 0, 0.1}, {2, 0, 0.4}, {3, 0, 1.0}, {4, 0, 3.0}});
    const std::string norm = section(render(data), "sec-norm");
    EXPECT_NE(norm.find("Normalized sample</div><div class=\"value\">5<small>"), std::string::npos);
    EXPECT_NE(norm.find("Median HAG</div><div class=\"value\">0.40<small>"), std::string::npos);
    EXPECT_NE(norm.find("95th percentile HAG</div><div class=\"value\">3.00<small>"), std::string::npos);
    EXPECT_NE(norm.find("Negative HAG</div><div class=\"value\">20.00<small>"), std::string::npos);
    EXPECT_NE(norm.find("histogram-svg"), std::string::npos);
    // The bars count the sample's points, not raster cells.
    EXPECT_NE(norm.find(">Number of points</text>"), std::string::npos);
    EXPECT_EQ(norm.find("Number of cells"), std::string::npos);
}

// The ground elevations of a Catalog run come from its sample tile's ground
// step: the histogram carries that step's note; a whole-cloud run's does not.
TEST(ReportSections, CatalogGroundElevationsNameTheTileTheyCover)
{
    ReportData data;
    data.has_ground_classification = true;
    data.ground_pct = 20.0;
    data.non_ground_pct = 80.0;
    ReportWorkflowNode node;
    node.name = "Ground filtering";
    node.snapshot.ground_elevations = {325.5f, 326.0f, 330.25f};
    node.snapshot.source_note = "Representative buffered tile 1; statistics are NOT whole-catalog totals";
    data.workflow_nodes.push_back(node);
    const std::string note =
        "<p class=\"note\">Representative buffered tile 1; statistics are NOT whole-catalog totals</p>";
    for (const bool catalog : {true, false}) {
        data.catalog_run = catalog;
        const std::string ground = section(render(data), "sec-ground");
        ASSERT_NE(ground.find("histogram-svg"), std::string::npos) << catalog;
        EXPECT_EQ(ground.find(note) != std::string::npos, catalog) << ground;
    }
}

TEST(ReportSections, NoiseSampleThatFailsStillShowsTheBars)
{
    test::TempDir dir;
    write_report_text(dir / "broken.laz", "not a point cloud");
    ReportData data;
    data.has_noise = true;
    data.noise_sample_path = dir / "broken.laz";
    const std::string noise = section(render(data), "sec-noise");
    ASSERT_FALSE(noise.empty());
    EXPECT_NE(noise.find("<span>Kept (not noise)</span><span class=\"mono\">100.0%</span>"), std::string::npos);
    EXPECT_NE(noise.find("<span class=\"mono\">0.0%</span>"), std::string::npos);
    data.has_noise = false;
    EXPECT_TRUE(section(render(data), "sec-noise").empty());
}

TEST(ReportSections, ClipStatisticsModeAndSketch)
{
    ReportData data;
    data.has_clips = true;
    data.plot_count = 4;
    data.clip_areas_ha = {0.1, 0.4, 0.05, 0.2};
    data.clip_shape = "square plot";
    ReportWorkflowNode clip;
    clip.name = "Clip";
    clip.method_summary = "Mode: BBOX";
    data.workflow_nodes.push_back(clip);
    const std::string plot = section(render(data), "sec-pointcloud");
    ASSERT_FALSE(plot.empty());
    EXPECT_NE(plot.find("Median clip area</div><div class=\"value\">0.150<small>"), std::string::npos);
    EXPECT_NE(plot.find("0.050&ndash;0.400<small>"), std::string::npos);
    EXPECT_NE(plot.find("Total clipped area</div><div class=\"value\">0.75<small>"), std::string::npos);
    EXPECT_NE(plot.find("(Bounding box)"), std::string::npos);
    EXPECT_NE(plot.find("m representative side"), std::string::npos);
    data.workflow_nodes.clear();
    EXPECT_NE(section(render(data), "sec-pointcloud").find("(Polygon layer)"), std::string::npos);
}

TEST(ReportSections, TreeListsWithoutFiniteValuesGiveNoStatistics)
{
    ReportData data;
    data.has_trees = true;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    data.tree_heights = {nan, nan};
    data.tree_crown_base_heights = {nan};
    data.tree_crown_diameters = {nan};
    const std::string html = render(data);
    EXPECT_FALSE(section(html, "sec-trees").empty());
    EXPECT_TRUE(section(html, "sec-tree-illus").empty());
    EXPECT_EQ(section(html, "sec-trees").find("histogram-svg"), std::string::npos);

    data.tree_crown_diameters = {3.0, nan};
    const std::string one = section(render(data), "sec-tree-illus");
    EXPECT_NE(one.find("<tr><td>Crown diameter (m)</td><td>1</td>"), std::string::npos);
    EXPECT_EQ(one.find("Tree height (m)</td>"), std::string::npos);
}

TEST(ReportSections, TreeHistogramsCountTrees)
{
    ReportData data;
    data.has_trees = true;
    data.tree_count = 3;
    data.tree_heights = {12.0, 18.0, 24.0};
    data.tree_crown_diameters = {4.0, 5.0, 6.0};
    const std::string trees = section(render(data), "sec-trees");
    ASSERT_FALSE(trees.empty());
    std::size_t histograms = 0;
    for (std::size_t at = trees.find(">Number of trees</text>"); at != std::string::npos;
         at = trees.find(">Number of trees</text>", at + 1))
        ++histograms;
    EXPECT_EQ(histograms, 2u);
    EXPECT_EQ(trees.find("Number of cells"), std::string::npos);
}

TEST(ReportSections, StemsPerHectareNeedsAnArea)
{
    ReportData data;
    data.has_trees = true;
    data.tree_count = 50;
    EXPECT_NE(render(data).find("Stems per hectare</div><div class=\"value\">0</div>"), std::string::npos);
    data.area_ha = 2.0;
    EXPECT_NE(render(data).find("Stems per hectare</div><div class=\"value\">25</div>"), std::string::npos);
}

} // namespace
} // namespace tarvik
