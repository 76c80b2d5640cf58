// The second report renderer and its figure kit: statistics and their tiles,
// the 16-bin histogram, the aspect chart, byte counts, performance and table
// rows, the raster figure and tree-density map, and the template fill.

#include <array>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/report_figures_v2.h"
#include "report/report_render_v2.h"
#include "report/report_template.h"
#include "report/report_text.h"
#include "report_fixture.h"
#include "report_test_util.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Sets the size, values and validity mask; everything else keeps its default. Tests that need a
// position, cell size or value range must set those themselves.
ReportRaster rasterOf(int width, int height, const std::vector<float>& values, const std::vector<std::uint8_t>& valid)
{
    ReportRaster r;
    r.width = width;
    r.height = height;
    r.values = values;
    r.valid = valid;
    return r;
}

// The text between the first `open` after `from` and the next `close`.
std::string between(const std::string& text, const std::string& open, const std::string& close, std::size_t from = 0)
{
    // A missing opening or closing marker gives an empty string, the same as two markers with
    // nothing between them.
    const std::size_t a = text.find(open, from);
    if (a == std::string::npos)
        return std::string();
    const std::size_t b = text.find(close, a + open.size());
    return b == std::string::npos ? std::string() : text.substr(a + open.size(), b - a - open.size());
}

TEST(ReportV2, ByteCountsInUnitsOf1024)
{
    // Units change at exactly 1024. Bytes and KB are written without decimals here, larger units
    // with one: 1500000 / 1048576 = 1.43 gives "1.4 MB". TB is the last unit, so 2^50 bytes stay
    // "1024.0 TB".
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {{0, "0 B"},           {1023, "1023 B"},       {1024, "1 KB"},
                 {1500000, "1.4 MB"},  {3000000000ull, "2.8 GB"}, {1ull << 50, "1024.0 TB"}};
    for (const auto& c : cases)
        EXPECT_EQ(report_format_bytes(c.bytes), c.text) << c.bytes;
    // Only the letters A to Z change; the bytes of the accented letters pass through untouched,
    // which keeps UTF-8 text valid.
    EXPECT_EQ(report_ascii_lower("DTM Généré-X"), "dtm généré-x");
}

TEST(ReportV2, RasterStatisticsOfTheValidCells)
{
    // Only four of the ten cells count. The nines are masked out and would raise the maximum if
    // the mask were ignored; the last cell is marked valid but holds NaN and must be skipped too.
    const ReportRaster r = rasterOf(5, 2, {1, 2, 3, 4, 9, 9, 9, 9, 9, NAN}, {1, 1, 1, 1, 0, 0, 0, 0, 0, 1});
    const ReportRasterStats s = report_raster_stats_v2(r);
    EXPECT_EQ(s.valid_count, 4u);
    EXPECT_EQ(s.total_count, 10u);
    EXPECT_DOUBLE_EQ(s.valid_percent, 40.0);
    EXPECT_DOUBLE_EQ(s.nodata_percent, 60.0);
    EXPECT_DOUBLE_EQ(s.mean, 2.5);
    // The deviation divides by the count: the squares sum to 5, and the root of 5 / 4 is 1.118.
    EXPECT_NEAR(s.std_dev, 1.118034, 1e-6);
    // Quantiles interpolate at position p x (n - 1): for 5% that is 0.05 x 3 = 0.15, between the
    // values 1 and 2, hence 1.15. For 99% it is 2.97, hence 3.97.
    EXPECT_NEAR(s.p05, 1.15, 1e-12);
    EXPECT_NEAR(s.median, 2.5, 1e-12);
    EXPECT_NEAR(s.p95, 3.85, 1e-12);
    EXPECT_NEAR(s.p99, 3.97, 1e-12);
    EXPECT_DOUBLE_EQ(s.min, 1.0);
    EXPECT_DOUBLE_EQ(s.max, 4.0);

    const std::string grid = report_raster_stat_grid_v2(s, {{"P<05>", "<b>1</b>"}});
    EXPECT_EQ(grid.rfind("<div class=\"raster-stat-grid\"><div class=\"mini-stat forest\"><div class=\"label\">Valid "
                         "cells</div><div class=\"value\">40.0%</div></div>",
                         0),
              0u);
    EXPECT_NE(grid.find("<div class=\"label\">Std. deviation</div><div class=\"value\">1.12</div>"), std::string::npos);
    // Labels escaped, values as given.
    EXPECT_NE(grid.find("<div class=\"label\">P&lt;05&gt;</div><div class=\"value\"><b>1</b></div>"),
              std::string::npos);
    EXPECT_EQ(report_mini_stat_v2("a", "b", ""), "<div class=\"mini-stat\"><div class=\"label\">a</div><div "
                                                 "class=\"value\">b</div></div>");

    // One value, no valid value, no cell.
    const ReportRasterStats one = report_raster_stats_v2(rasterOf(1, 1, {7}, {1}));
    EXPECT_EQ(one.p99, 7.0);
    EXPECT_EQ(one.std_dev, 0.0);
    // A raster with cells but no valid one still gives a grid, at 100% no data and with a mean of
    // 0. Only a raster without cells gives an empty string, as the last check shows.
    const ReportRasterStats none = report_raster_stats_v2(rasterOf(2, 1, {1, 2}, {0, 0}));
    EXPECT_EQ(none.nodata_percent, 100.0);
    EXPECT_EQ(none.mean, 0.0);
    EXPECT_NE(report_raster_stat_grid_v2(none, {}).find("<div class=\"value\">100.0%</div>"), std::string::npos);
    EXPECT_EQ(report_raster_stat_grid_v2(report_raster_stats_v2(ReportRaster{}), {}), "");
}

TEST(ReportV2, HistogramHasSixteenBinsAndMarksMeanAndSd)
{
    EXPECT_EQ(report_histogram_svg_v2("x", {}), "");
    // All 3: the range becomes 3..4; every value in bin 0, the lines at x 66.
    const std::string flat = report_histogram_svg_v2("Height <m>", {3, 3, 3});
    // All sixteen bars are drawn, including those with a count of zero, so the number of
    // rectangles of this colour is fixed.
    EXPECT_EQ(test::count_of(flat, "fill=\"#6f8592\""), 16u);
    EXPECT_NE(flat.find("<rect x=\"67.0\" y=\"32.0\" width=\"42.3\" height=\"220.0\" fill=\"#6f8592\"/>"),
              std::string::npos);
    for (const char* tick : {">3.0<", ">3.2<", ">3.4<", ">3.6<", ">3.8<", ">4.0<"})
        EXPECT_NE(flat.find(tick), std::string::npos) << tick;
    EXPECT_NE(flat.find("<line x1=\"66.0\" y1=\"32.0\" x2=\"66.0\" y2=\"252.0\" stroke=\"#c5913d\""),
              std::string::npos);
    EXPECT_NE(flat.find(">Height &lt;m&gt;</text>"), std::string::npos);
    EXPECT_NE(flat.find(">Mean = 3.00</text>"), std::string::npos);

    // The largest value lands in bin 15; count labels 0, 2, 4, 6, 8.
    std::vector<float> values(8, 0.0f);
    values.push_back(30.0f);
    const std::string wide = report_histogram_svg_v2("v", values);
    EXPECT_NE(wide.find("<rect x=\"731.7\" y=\"224.5\" width=\"42.3\" height=\"27.5\""), std::string::npos);
    for (const char* count : {">0</text>", ">2</text>", ">4</text>", ">6</text>", ">8</text>"})
        EXPECT_NE(wide.find(count), std::string::npos) << count;
    for (const char* tick : {">6</text>", ">12</text>", ">18</text>", ">24</text>", ">30</text>"})
        EXPECT_NE(wide.find(tick), std::string::npos) << tick;
}

TEST(ReportV2, AspectChartUsesCircularStatistics)
{
    // Starting values no result can have, so a chart call that leaves its outputs alone would be
    // noticed.
    double direction = -1.0, resultant = -1.0;
    std::array<double, 8> shares{};
    EXPECT_FALSE(report_aspect_histogram_svg_v2({80.0f, 100.0f}, direction, resultant, shares).empty());
    EXPECT_NEAR(direction, 90.0, 1e-9);
    // Directions are averaged as unit vectors. 80 and 100 degrees each lie 10 degrees from their
    // mean, so the resultant length is cos 10 degrees, about 0.985; identical directions would
    // give 1.
    EXPECT_NEAR(resultant, std::cos(10.0 * 3.14159265358979323846 / 180.0), 1e-9);
    EXPECT_DOUBLE_EQ(shares[2], 100.0);

    // Sectors are 45 degrees wide and centred on 0, 45 and so on, with the lower edge included. So
    // -90 wraps to 270 and sector 6, 337.5 opens sector 0, and 22.5 already belongs to sector 1.
    report_aspect_histogram_svg_v2({-90.0f, 337.5f, 22.5f, 0.0f}, direction, resultant, shares);
    EXPECT_EQ(shares, (std::array<double, 8>{50, 25, 0, 0, 0, 0, 25, 0}));
    // Opposite directions cancel, leaving a resultant of 0. The mean direction has no meaning
    // then, so it is not checked.
    report_aspect_histogram_svg_v2({0.0f, 180.0f}, direction, resultant, shares);
    EXPECT_NEAR(resultant, 0.0, 1e-9);
    EXPECT_DOUBLE_EQ(shares[0], 50.0);
    EXPECT_DOUBLE_EQ(shares[4], 50.0);
    // Empty input gives no chart, but the outputs are still reset, so values from an earlier call
    // do not linger.
    EXPECT_EQ(report_aspect_histogram_svg_v2({}, direction, resultant, shares), "");
    EXPECT_EQ(direction, 0.0);
}

TEST(ReportV2, PerformanceBlocksAndRows)
{
    EXPECT_EQ(report_performance_rows(nullptr),
              "<div class=\"performance-note\">Performance metrics were not recorded for this stage in this run.</div>");
    WorkflowStageSnapshot s;
    s.recorded = true;
    s.threads = -2;
    s.peak_ram_mb = 2048.0;
    s.points = 1234567;
    s.points_per_second = 1234567.0;
    // The number of decimals is chosen before rounding: 9.999 is below 10 and keeps two decimals,
    // printing "10.00 s", while 10.0 itself gets one.
    const struct {
        double seconds;
        const char* text;
    } runtimes[] = {{9.999, "10.00 s"}, {10.0, "10.0 s"}, {125.46, "125.5 s"}};
    for (const auto& c : runtimes) {
        s.runtime_seconds = c.seconds;
        EXPECT_NE(report_performance_rows(&s).find(std::string("<div class=\"pv\">") + c.text), std::string::npos)
            << c.seconds;
    }
    // The snapshot keeps the last runtime of the loop, 125.46 s, which the table row further down
    // relies on. The thread count of -2 must be shown as 0.
    const std::string block = report_performance_rows(&s);
    EXPECT_NE(block.find("<div class=\"pl\">Peak process RAM</div><div class=\"pv\">2.00 GB</div>"), std::string::npos);
    EXPECT_NE(block.find("<div class=\"pl\">Threads</div><div class=\"pv\">0</div>"), std::string::npos);
    EXPECT_NE(block.find("<div class=\"pv\">1.23 M/s</div>"), std::string::npos);
    s.points_per_second = 0.0;
    EXPECT_NE(report_performance_rows(&s).find("<div class=\"pv\">-</div>"), std::string::npos);

    ReportData data;
    ReportWorkflowNode first, second;
    first.name = "DTM Generation";
    first.family = "Terrain";
    second.name = "dtm";
    second.snapshot = s;
    data.workflow_nodes = {first, second};
    // Both nodes match here, the first by its family and by part of its name. The second, whose
    // name is exactly "dtm" and whose snapshot is recorded, has to win.
    EXPECT_EQ(report_find_stage_v2(data, {"terrain", "dtm"}), &data.workflow_nodes[1]);
    // The returned pointer refers into data.workflow_nodes, so it is compared by address and holds
    // only as long as that vector is not resized.
    EXPECT_EQ(report_find_stage_v2(data, {"generation"}), &data.workflow_nodes[0]);
    data.workflow_nodes[0].name = "Relief";
    data.workflow_nodes[0].family = "Hillshade";
    EXPECT_EQ(report_find_stage_v2(data, {"HILLSHADE"}), &data.workflow_nodes[0]);
    EXPECT_EQ(report_find_stage_v2(data, {"slope"}), nullptr);
    data.workflow_nodes[1].name = "A<B";
    // One row for two nodes: the first has no recorded snapshot and is left out. A speed of zero
    // is shown as a dash.
    EXPECT_EQ(report_workflow_performance_rows_v2(data),
              "<tr><td><b>A&lt;B</b></td><td class=\"mono\">125.5 s</td><td class=\"mono\">2.00 GB</td><td "
              "class=\"mono\">1,234,567</td><td class=\"mono\">-</td></tr>");

    std::string rows;
    // Rows are appended to the caller's string, and a product that is not present leaves it as it
    // was.
    report_product_row_v2(rows, false, "Slope", "GeoTIFF");
    EXPECT_EQ(rows, "");
    report_product_row_v2(rows, true, "Slope", "GeoTIFF");
    EXPECT_EQ(rows, "<tr><td>Slope</td><td>GeoTIFF</td><td><span class=\"qc-dot ok\"></span>Complete</td></tr>\n");
    EXPECT_EQ(report_input_manifest_row_v2({"a&b.laz", 1500, 1500000, "Ready"}),
              "<tr><td>a&amp;b.laz</td><td style=\"text-align:right\">1,500</td><td style=\"text-align:right\">1.4 "
              "MB</td><td>Ready</td></tr>");

    // The input must already be sorted in ascending order. A single value is returned for any
    // share; with four values, 0.5 falls at position 1.5 and gives 2.5.
    EXPECT_DOUBLE_EQ(report_sorted_quantile_v2({7.0}, 0.3), 7.0);
    EXPECT_DOUBLE_EQ(report_sorted_quantile_v2({1, 2, 3, 4}, 0.5), 2.5);
    EXPECT_NEAR(report_sorted_quantile_v2({1, 2, 3, 4}, 0.95), 3.85, 1e-12);
}

TEST(ReportV2, RasterFigureLayoutAndTreeMarkers)
{
    // 400 x 600 stretches to 650 x 412 at the top 28; 600 x 300 is 650 x 325 at 71.5.
    const struct {
        int w, h;
        const char* frame;
    } cases[] = {{400, 600, "<rect x=\"10.0\" y=\"28.0\" width=\"650.0\" height=\"412.0\""},
                 {600, 300, "<rect x=\"10.0\" y=\"71.5\" width=\"650.0\" height=\"325.0\""}};
    for (const auto& c : cases) {
        ReportRaster r = rasterOf(c.w, c.h, std::vector<float>(static_cast<std::size_t>(c.w) * c.h, 2.0f),
                                  std::vector<std::uint8_t>(static_cast<std::size_t>(c.w) * c.h, 1));
        // Minimum and maximum are equal, so the five legend labels must all read 2.0 and the
        // colour scale must cope with a range of zero.
        r.min_value = r.max_value = 2.0f;
        r.cell_size = 1000.0 / c.w; // 1,000 m wide: a 200 m bar, 130 units long
        const std::string svg = test::decode_svg_uri(report_raster_figure_v2(r, 0, "Elevation (m)"));
        // Keeping the shape of 400 x 600 at width 650 would need a height of 975, more than the
        // 412 available, so it is stretched. 600 x 300 needs only 325 and is centred: 28 + (412 -
        // 325) / 2 = 71.5.
        EXPECT_NE(svg.find(c.frame), std::string::npos) << c.w << "x" << c.h;
        EXPECT_NE(svg.find(">200 m</text>"), std::string::npos);
        // The bar starts at 18 and is 200 / 1000 x 650 = 130 units long, so it ends at 148.
        EXPECT_NE(svg.find("x2=\"148.0\""), std::string::npos);
        EXPECT_EQ(test::count_of(svg, ">2.0</text>"), 5u);
        EXPECT_NE(svg.find("stop-color=\"#1e1e1e\""), std::string::npos);
        EXPECT_NE(svg.find("stop-color=\"#e6e6e6\""), std::string::npos);
    }

    // A tree marker: a dark dot with a white ring, clipped at the picture's edge.
    ReportRaster r = rasterOf(20, 20, std::vector<float>(400, 1.0f), std::vector<std::uint8_t>(400, 1));
    r.origin_x = 100.0;
    r.origin_y = 200.0;
    r.pixel_width = 1.0;
    r.pixel_height = -1.0;
    // With the origin at (100, 200) and rows running south, the first tree falls on pixel (10,
    // 10), the second on (-1, -1), just off the corner, and the third far outside the picture.
    const std::vector<ReportTreePoint> trees{{110.0, 190.0, 3.0}, {99.0, 201.0, 3.0}, {50.0, 50.0, 3.0}};
    const std::string png = report_raster_png_with_markers(r, 1, trees);
    int w = 0, h = 0;
    const std::vector<std::uint8_t> rgb = test::decode_report_png(png, w, h);
    // The pixel lookup below assumes rows of 20 pixels with three bytes each, so a different width
    // must stop the test here.
    ASSERT_EQ(w, 20);
    const auto pixel = [&](int x, int y) {
        const std::size_t k = (static_cast<std::size_t>(y) * 20 + static_cast<std::size_t>(x)) * 3;
        return std::vector<int>{rgb[k], rgb[k + 1], rgb[k + 2]};
    };
    EXPECT_EQ(pixel(10, 10), (std::vector<int>{20, 20, 20}));
    // The ring covers pixels at distance 2 and ends before 3. For the tree at (-1, -1), pixel (0,
    // 0) is 1.4 away and dark, while (1, 0) is 2.2 away and falls on the ring.
    EXPECT_EQ(pixel(12, 10), (std::vector<int>{255, 255, 255}));
    EXPECT_EQ(pixel(13, 10), (std::vector<int>{34, 61, 38})); // the ramp's colour: untouched
    // A centre just outside the corner still paints what falls inside.
    EXPECT_EQ(pixel(0, 0), (std::vector<int>{20, 20, 20}));
    EXPECT_EQ(pixel(1, 0), (std::vector<int>{255, 255, 255}));
    EXPECT_NE(test::decode_svg_uri(report_raster_figure_v2(r, 1, "Height (m)", &trees)).find("data:image/png;base64,"),
              std::string::npos);
}

TEST(ReportV2, TreeDensityMapCountsTreesPerHectare)
{
    // The map needs only the raster's size and position, so the values and the mask can stay
    // empty.
    ReportRaster r = rasterOf(100, 50, {}, {});
    r.origin_x = 0.0;
    r.origin_y = 50.0;
    r.pixel_width = 1.0;
    r.pixel_height = -1.0;
    // 100 x 50 m in 20 m cells: 5 x 3 = 15 cells. Trees on the east or north
    // edge are outside; one on the west and south edges is inside.
    const std::vector<ReportTreePoint> trees{{0.0, 0.0, 1}, {5.0, 5.0, 1}, {100.0, 10.0, 1}, {10.0, 50.0, 1}};
    const TreeDensityMap map = report_tree_density_map_v2(r, trees, 20.0);
    EXPECT_EQ(map.cells, 15u);
    // Two trees share the south-west cell of 20 x 20 m, which is 0.04 ha, so its density is 2 /
    // 0.04 = 50. The other fourteen cells are empty, which puts the mean at 50 / 15 and the median
    // at 0.
    EXPECT_DOUBLE_EQ(map.maximum, 50.0);
    EXPECT_DOUBLE_EQ(map.mean, 50.0 / 15.0);
    EXPECT_DOUBLE_EQ(map.median, 0.0);
    const std::string svg = test::decode_svg_uri(map.figure);
    EXPECT_EQ(test::count_of(svg, "<rect x=\"") , 15u + 2u); // cells, frame and colour bar
    EXPECT_NE(svg.find(">50</text>"), std::string::npos);
    EXPECT_NE(svg.find("points=\"593.0,31 586.0,49 600.0,49\""), std::string::npos);
    // Without trees there is no figure, but the requested cell size is still reported.
    EXPECT_TRUE(report_tree_density_map_v2(r, {}, 20.0).figure.empty());
    EXPECT_EQ(report_tree_density_map_v2(r, {}, 20.0).cell_size, 20.0);
}

TEST(ReportV2, TemplateFill)
{
    const std::string plain = "<html><body><p>Modelling check</p></body></html>";
    // A template without placeholders comes back unchanged, and a modelling section, when there is
    // one, goes directly before the closing body tag.
    EXPECT_EQ(render_report_html_v2(ReportData{}, plain), plain);
    ReportData modelled;
    modelled.modeling_section_html = "<section>M</section>";
    EXPECT_EQ(render_report_html_v2(modelled, plain),
              "<html><body><p>Modelling check</p><!-- TARVIK_MODELING_BEGIN --><section>M</section><!-- "
              "TARVIK_MODELING_END --></body></html>");

    ReportData data;
    data.coordinate_system.clear();
    data.title = std::string(29, 'a');
    // Nine files, one more than the manifest's limit of eight rows, so the ninth must turn into
    // the "additional files" line. Their 9 x 1024 bytes read as 9 KB, and the first three are
    // ready.
    for (int i = 0; i < 9; ++i)
        data.input_files.push_back({"f" + std::to_string(i) + ".laz", 10, 1024, i < 3 ? "Ready" : "Missing"});
    ReportStage done, failed, pending;
    done.name = "DTM";
    done.complete = true;
    failed.name = "CHM";
    failed.status = "Failed";
    pending.name = "Trees";
    data.stages = {done, failed, pending};
    data.total_seconds = 12.0;
    // The states differ only in case. The comparison is exact, so one row with "Unknown error" is
    // expected, not two.
    ReportCatalogTile bad, lower;
    bad.state = "Failed";
    lower.state = "failed";
    data.catalog_tiles = {bad, lower};
    data.catalog_run = true;
    const std::string page = render_report_html_v2(
        data, "__COORDINATE_SYSTEM__|__REPORT_TITLE_SIZE__|__RUN_MODE__|__INPUT_FILE_COUNT__|__INPUT_TOTAL_SIZE__|"
              "__INPUT_INDEX_READY__|<!--BEGIN:INPUT_MANIFEST-->[__INPUT_MANIFEST_ROWS__]<!--END:INPUT_MANIFEST-->|"
              "__INPUT_MANIFEST_DETAILS__|__PIPELINE_ROWS__|<!--BEGIN:SEC_DTM-->dtm<!--END:SEC_DTM-->|"
              "<!--BEGIN:CATALOG_FAILED-->__CATALOG_FAILED_ROWS__<!--END:CATALOG_FAILED-->|__PERF_DTM__|"
              "<!--BEGIN:SEC_FINAL-->__PRODUCTS_ROWS__<!--END:SEC_FINAL-->");
    EXPECT_EQ(page.rfind("Unknown|title-long|Catalog|9|9 KB|3|[", 0), 0u) << page.substr(0, 80);
    // The square brackets in the test template mark off the manifest rows, keeping the full list
    // under the details heading out of the count.
    const std::string rows = between(page, "[", "]");
    EXPECT_EQ(test::count_of(rows, "<tr><td>f"), 8u);
    EXPECT_NE(rows.find("<b>... 1 additional files</b> &mdash; see the HTML manifest below"), std::string::npos);
    EXPECT_NE(page.find("<summary>Show all 9 input files</summary>"), std::string::npos);
    EXPECT_NE(page.find("<span class=\"status-pill\">complete</span>"), std::string::npos);
    EXPECT_NE(page.find("<span class=\"status-pill failed\">Failed</span>"), std::string::npos);
    // The third stage has neither a status nor the complete flag; it gets the "pending" style with
    // the word "failed".
    EXPECT_NE(page.find("<span class=\"status-pill pending\">failed</span>"), std::string::npos);
    EXPECT_NE(page.find("Tool times add up the tiles"), std::string::npos);
    // The search is case-sensitive: the stage name "DTM" is on the page and does no harm, while
    // the lower-case text of the dropped DTM block would be found.
    EXPECT_EQ(page.find("dtm"), std::string::npos);
    EXPECT_EQ(test::count_of(page, "Unknown error"), 1u);
    EXPECT_NE(page.find("performance-note"), std::string::npos);
    EXPECT_EQ(page.find("SEC_FINAL"), std::string::npos); // no product: block dropped
}

TEST(ReportV2, SlopeSharesAndNearZeroCanopyFromTheProducts)
{
    test::TempDir dir;
    const fs::path slope =
        test::write_report_geotiff(dir / "slope.tif", 4, 1, {4.9f, 5.0f, 15.0f, 30.0f}, 1.0, 500000.0, 4000000.0);
    const fs::path chm =
        test::write_report_geotiff(dir / "chm.tif", 4, 1, {0.05f, 0.06f, 10.0f, 20.0f}, 1.0, 500000.0, 4000000.0);
    ReportData data;
    data.has_slope = true;
    data.slope_path = slope;
    data.has_chm = true;
    data.chm_path = chm;
    const std::string page = render_report_html_v2(
        data, "<!--BEGIN:SEC_SLOPE-->__SLOPE_STATS_HTML__<!--END:SEC_SLOPE-->#<!--BEGIN:SEC_CHM-->__CHM_STATS_HTML__|"
              "__CHM_HIST_SVG__|__CHM_IMG__<!--END:SEC_CHM-->#__PRODUCTS_ROWS__");
    for (const char* label : {"0-5 deg", "5-15 deg", "15-30 deg", "&gt;=30 deg"})
        EXPECT_NE(page.find(std::string("<div class=\"label\">") + label + "</div><div class=\"value\">25.0%</div>"),
                  std::string::npos)
            << label;
    EXPECT_NE(page.find("<div class=\"label\">Near-zero cells</div><div class=\"value\">25.0%</div>"),
              std::string::npos);
    EXPECT_NE(page.find("<svg viewBox=\"0 0 800 310\" class=\"histogram-svg\""), std::string::npos);
    EXPECT_NE(page.find("data:image/svg+xml;base64,"), std::string::npos);
    EXPECT_NE(page.find("<tr><td>Canopy Height Model</td>"), std::string::npos);
    EXPECT_EQ(page.find("BEGIN:"), std::string::npos);
}

} // namespace
} // namespace tarvik
