// The report names the units its products hold: figures over rasters and
// tables of a cloud in feet say "ft", and the areas and densities it derives
// from coordinates are in square metres whatever the unit.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "report/report_collect.h"
#include "report/report_render.h"
#include "report/report_render_v2.h"
#include "report/report_template.h"
#include "report/report_text.h"
#include "report_fixture.h"
#include "report_test_util.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

constexpr double kFoot = 0.3048;

// The page with every "data:image/svg+xml;base64,..." figure decoded in place,
// so that the titles drawn inside the figures can be read.
std::string readable(const std::string& html)
{
    const std::string prefix = "data:image/svg+xml;base64,";
    std::string out;
    std::size_t at = 0;
    for (std::size_t found; (found = html.find(prefix, at)) != std::string::npos;) {
        std::size_t end = found + prefix.size();
        while (end < html.size() && html[end] != '"' && html[end] != '\'' && html[end] != ')')
            ++end;
        out += html.substr(at, found - at);
        out += test::decode_svg_uri(html.substr(found, end - found));
        at = end;
    }
    return out + html.substr(at);
}

const std::string& report_template()
{
    static const std::string text = [] {
        std::string html;
        EXPECT_TRUE(report_read_file(fs::path(TARVIK_SOURCE_DIR) / "assets" / "report_template.html", html));
        return html;
    }();
    return text;
}

// The run of a 20 m x 20 m stand whose coordinates are in units of `unit_m`
// metres, declared by `epsg` (0: no CRS): its normalised cloud, DTM, CHM and
// tree list, the same ground in every unit.
void write_run(const fs::path& run, int epsg, double unit_m)
{
    const double k = 1.0 / unit_m;   // units per metre
    std::vector<test::FixturePoint> points;
    for (const test::FixturePoint& p : test::grid_points(21, 0.0))
        points.push_back({p.x * k, p.y * k, p.z * k, p.classification, p.return_number});
    test::write_report_las(run / "normalized.laz", points, 0.001, true, epsg);

    std::vector<float> ground, canopy;
    for (int i = 0; i < 400; ++i) {
        ground.push_back(static_cast<float>((100.0 + 0.01 * i) * k));
        canopy.push_back(static_cast<float>((i % 20) * k));
    }
    test::write_report_geotiff(run / "dtm.tif", 20, 20, ground, k, 1000.0 * k, 2020.0 * k);
    test::write_report_geotiff(run / "CHM" / "final_CHM.tif", 20, 20, canopy, k, 1000.0 * k, 2020.0 * k);
    if (epsg != 0) {
        test::set_report_geotiff_crs(run / "dtm.tif", epsg);
        test::set_report_geotiff_crs(run / "CHM" / "final_CHM.tif", epsg);
    }
    std::string trees = "id,x,y,height,points,radius\n";
    for (int i = 0; i < 6; ++i)
        trees += std::to_string(i + 1) + "," + std::to_string((1005.0 + 2.0 * i) * k) + "," +
                 std::to_string(2005.0 * k) + "," + std::to_string((12.0 + i) * k) + ",30," +
                 std::to_string(1.5 * k) + "\n";
    test::write_report_text(run / "Trees" / "final_individual_trees.csv", trees);
}

TEST(ReportUnits, FiguresNameTheUnitOfTheProductsAndAreasAreSquareMetres)
{
    struct Case {
        int epsg;
        double unit_m;
        const char* unit;
    };
    const std::vector<Case> cases = {
        {0, 1.0, "m"},               // no CRS counts as metres
        {2991, 1.0, "m"},            // NAD83 / Oregon LCC (m)
        {2992, kFoot, "ft"},         // NAD83 / Oregon GIC Lambert (ft)
        {2227, 1200.0 / 3937.0, "US ft"}, // NAD83 / California zone 3 (ftUS)
    };
    const std::vector<std::string> titles = {"Elevation", "Height", "Canopy height", "Height above ground",
                                             "Tree height", "Crown diameter"};
    const test::TempDir dir;
    double area_ha = 0.0, density = 0.0, mosaic_ha = 0.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.epsg);
        const fs::path run = dir / ("run" + std::to_string(c.epsg));
        write_run(run, c.epsg, c.unit_m);
        const ReportData data = collect_report_data(run, false, "", "", "", "0.1.8.11");
        ASSERT_TRUE(data.has_dataset && data.has_dtm && data.has_chm && data.has_trees && data.has_normalization);
        EXPECT_EQ(data.units.length, c.unit);
        EXPECT_EQ(data.units.height, c.unit);

        // The same ground in every unit: the same hectares and points per m².
        if (area_ha == 0.0) {
            area_ha = data.area_ha;
            density = data.point_density;
            mosaic_ha = data.mosaic_area_ha;
            EXPECT_NEAR(area_ha, 0.04, 1e-9);
            EXPECT_NEAR(mosaic_ha, 0.04, 1e-9);
        }
        // (The points lie on the file's millimetres.)
        EXPECT_NEAR(data.area_ha, area_ha, 1e-4 * area_ha);
        EXPECT_NEAR(data.point_density, density, 1e-4 * density);
        EXPECT_NEAR(data.mosaic_area_ha, mosaic_ha, 1e-6 * mosaic_ha);

        // The second renderer draws the rasters only.
        const std::vector<std::pair<std::string, std::vector<std::string>>> pages = {
            {readable(render_report_html(data, report_template())), titles},
            {readable(render_report_html_v2(data, report_template())), {"Elevation", "Height", "Canopy height"}}};
        for (const auto& [page, drawn] : pages) {
            for (const std::string& title : drawn)
                EXPECT_NE(page.find(title + " (" + c.unit + ")"), std::string::npos) << title;
            // The page's own labels take the unit too.
            EXPECT_EQ(page.find("_UNIT__"), std::string::npos);
            // The map's scale bar measures in the raster's unit.
            EXPECT_NE(page.find(std::string(" ") + c.unit + "</text>"), std::string::npos);
            if (std::string(c.unit) != "m")
                for (const char* metre : {"Elevation (m)", "Canopy height (m)", "Height above ground (m)",
                                          "Tree height (m)", "Mean height (m)"})
                    EXPECT_EQ(page.find(metre), std::string::npos) << metre;
            else
                for (const char* feet : {"(ft)", "(US ft)", " ft<"})
                    EXPECT_EQ(page.find(feet), std::string::npos) << feet;
        }
        const std::string page = render_report_html(data, report_template());
        const std::string unit = c.unit;
        for (const std::string& label :
             {"<th>Height (" + unit + ")</th>", "<th>Crown diameter (" + unit + ")</th>",
              "<td>" + report_format_fixed(data.dtm_resolution, 2) + " " + unit + "</td>",
              report_format_fixed(data.tallest_tree, 1) + "<small>" + unit + "</small>"})
            EXPECT_NE(page.find(label), std::string::npos) << label;
        // The pipeline table's cell sizes are of the rasters' own unit.
        bool dtm_row = false;
        for (const ReportStage& stage : data.stages)
            if (stage.name == "DTM Generation")
                dtm_row = stage.parameters.find(std::string(" ") + c.unit + " resolution") != std::string::npos;
        EXPECT_TRUE(dtm_row);
    }
}

// A run whose report finds no point product (area metrics: a CHM and voxels)
// takes its units from its rasters; the voxels' sizes are told in metres.
TEST(ReportUnits, WithoutAPointProductTheRastersTellTheUnits)
{
    const test::TempDir dir;
    for (const bool feet : {true, false}) {
        SCOPED_TRACE(feet);
        const double k = feet ? 1.0 / kFoot : 1.0;
        const fs::path run = dir / (feet ? "ft" : "m");
        test::write_report_geotiff(run / "CHM_p2r.tif", 4, 4, std::vector<float>(16, 10.0f * k), k);
        test::set_report_geotiff_crs(run / "CHM_p2r.tif", feet ? 2992 : 2991);
        test::write_report_text(run / "Products" / "VoxelMetrics" / "1" / "final_voxel_metrics.csv",
                                "ix,iy,iz,center_x,center_y,center_z,size_xy,size_z,count\n0,0,0,1,1," +
                                    std::to_string(0.5 * k) + "," + std::to_string(2.0 * k) + "," +
                                    std::to_string(1.0 * k) + ",5\n");
        const ReportData data = collect_report_data(run, false, "", "", "", "0.1.8.11");
        ASSERT_FALSE(data.has_dataset);
        ASSERT_TRUE(data.has_chm && data.has_voxels);
        EXPECT_EQ(data.units.length, feet ? "ft" : "m");
        const std::string page = readable(render_report_html(data, report_template()));
        EXPECT_NE(page.find("Canopy height (" + data.units.height + ")"), std::string::npos);
        EXPECT_NE(page.find("X = 2.00 m"), std::string::npos);
        EXPECT_NE(page.find("Z = 1.00 m"), std::string::npos);
        EXPECT_NE(page.find("4.00<small>m&sup2;</small>"), std::string::npos);   // the footprint of one voxel
    }
}

} // namespace
} // namespace tarvik
