/*
 * Checks the HTML report rendered from a ReportData record, and the folder of per-tool pages
 * written from such a record. The tests fill a record by hand, some with small CSV, LAS or GeoTIFF
 * files in a temporary directory, render it and search the page for exact fragments. Many then
 * change one field of the same record and render again, so the order of statements inside a test
 * matters. The template text is read from the source tree once and shared, while section() narrows
 * a search to one part of the page. The bundle tests write real files and read them back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <set>

#include "report/report_bundle.h"
#include "report/report_render.h"
#include "report/report_template.h"
#include "report/report_text.h"
#include "runtime/log.h"
#include "report_fixture.h"
#include "report_test_util.h"

namespace tarvik {
namespace {

using test::count_of;
using test::write_report_text;

// Loaded by the static's initialiser on the first call, so the file is read once per test program
// and a failed read is reported in whichever test asked first. The reference stays valid until the
// program ends.
const std::string& built_in_template()
{
    // The lambda lets the read and its expectation run inside the initialiser. EXPECT rather than
    // ASSERT is needed here, because a fatal assertion returns without a value and this lambda
    // returns a string.
    static const std::string text = [] {
        std::string html;
        EXPECT_TRUE(report_read_file(std::filesystem::path(TARVIK_SOURCE_DIR) / "assets" / "report_template.html", html));
        return html;
    }();
    return text;
}

// Takes the path that is given a template explicitly, so the page depends on the source tree's
// asset and not on where the test program is installed.
std::string render(const ReportData& data)
{
    return render_report_html(data, built_in_template());
}

// Looks for what an unfinished fill leaves behind: block markers and placeholder names. Text from
// the record counts as well, so a record whose own strings hold a name between double underscores
// cannot be checked with this.
void expect_complete_page(const std::string& html)
{
    EXPECT_EQ(html.find("<!--BEGIN:"), std::string::npos);
    EXPECT_EQ(html.find("<!--END:"), std::string::npos);
    std::smatch match;
    // The match is kept so that a failure prints the name left unfilled, not the whole page.
    EXPECT_FALSE(std::regex_search(html, match, std::regex("__[A-Z0-9_]+__"))) << match.str();
}

// The text between the markers of one section id and the next "</section>".
std::string section(const std::string& html, const std::string& id)
{
    // Searching for the id attribute skips the contents entry, which holds the same id inside an
    // href.
    const std::size_t at = html.find("id=\"" + id + "\"");
    // An absent section gives an empty string, which callers use as their test for "not rendered".
    // A search for missing text in that empty string also succeeds, so check that something is
    // present before checking that something is not.
    if (at == std::string::npos)
        return std::string();
    // Without a closing tag, find gives npos and the length becomes huge; substr then cuts it at
    // the end of the page.
    return html.substr(at, html.find("</section>", at) - at);
}

// Ties the template asset to the renderer. Adding or removing a block or placeholder in the asset
// changes the two totals below, which must be updated together with the code that fills it.
TEST(ReportRender, BuiltInTemplateHoldsEveryBlockOnceAndOnlyKnownPlaceholders)
{
    const std::string& html = built_in_template();
    // Block names are matched as capitals and underscores; a name with a digit would be passed
    // over here and missing from the total.
    const std::regex begin("<!--BEGIN:([A-Z_]+)-->");
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), begin); it != std::sregex_iterator(); ++it) {
        // insert() reports false in .second for a name already in the set, which is how a repeated
        // BEGIN marker is caught.
        EXPECT_TRUE(names.insert((*it)[1]).second) << (*it)[1];
        EXPECT_EQ(count_of(html, "<!--END:" + (*it)[1].str() + "-->"), 1u) << (*it)[1];
    }
    EXPECT_EQ(names.size(), 64u);
    std::set<std::string> placeholders;
    // The pattern is greedy and accepts underscores inside a name, so two placeholders with
    // nothing between them would be collected as one long name.
    const std::regex placeholder("__[A-Z0-9_]+__");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), placeholder); it != std::sregex_iterator(); ++it)
        placeholders.insert(it->str());
    // The set counts distinct names; a placeholder may appear at several places in the template.
    EXPECT_EQ(placeholders.size(), 117u);
    // Everything the template names is filled by a default record.
    expect_complete_page(render(ReportData{}));
}

// Goes through render_processing_report, the entry that takes no template and reports failure by
// its result and an error text. ASSERT stops the test there, since the later searches mean nothing
// without a page.
TEST(ReportRender, DefaultRecordGivesTheCoverAndNoSection)
{
    const ReportData data;
    std::string html;
    std::string error;
    ASSERT_TRUE(render_processing_report(data, html, &error)) << error;
    expect_complete_page(html);
    EXPECT_NE(html.find(">TarvikFlow and catalog processing report</h1>"), std::string::npos);
    // A CRS no product declares is unavailable, never "Unknown".
    EXPECT_NE(html.find("<span class=\"v\">unavailable</span>"), std::string::npos);
    EXPECT_EQ(html.find("Unknown"), std::string::npos);
    EXPECT_NE(html.find(">Tarvik<"), std::string::npos);
    EXPECT_NE(html.find(">TarvikFlow<"), std::string::npos);
    // Both the sections and their contents entries must be gone; a leftover entry would link to
    // nothing.
    EXPECT_EQ(html.find("<section class=\"page\" id=\"sec-"), std::string::npos);
    EXPECT_EQ(html.find("<li><a href=\"#sec-"), std::string::npos);
}

// Covers escaping and line breaking together. The expected title has a real wbr element right
// after the slash, between escaped characters, so the break hint must be added without being
// escaped itself.
TEST(ReportRender, TitleTextIsEscaped)
{
    ReportData data;
    data.title = "Run <b>A</b> & B";
    data.source_file = "x<script>";
    const std::string html = render(data);
    EXPECT_NE(html.find("Run &lt;b&gt;A&lt;/<wbr>b&gt; &amp; B"), std::string::npos);
    EXPECT_EQ(html.find("<b>A"), std::string::npos);
    // Also requires the template to hold no bare script tag, since the search covers the whole
    // page.
    EXPECT_EQ(html.find("<script>"), std::string::npos);
}

TEST(ReportRender, CatalogSectionWithAndWithoutFailedTiles)
{
    ReportData data;
    data.catalog_run = true;
    data.tiles_processed = 12;
    // Gives four tiles side by side, each 100 wide: tiles 0 to 2 failed, tile 3 succeeded. Tile 0
    // alone has a reason, so tile 1, spanning 100 to 200, must show the fallback "Unknown error".
    for (int i = 0; i < 4; ++i) {
        ReportCatalogTile tile;
        tile.min_x = 100.0 * i;
        tile.max_x = tile.min_x + 100.0;
        tile.max_y = 100.0;
        tile.buffer = 10.0;
        tile.state = i < 3 ? "Failed" : "Success";
        tile.reason = i == 0 ? "disk <full>" : "";
        data.catalog_tiles.push_back(tile);
    }
    data.tiles_failed = 3;
    const std::string html = render(data);
    expect_complete_page(html);
    EXPECT_NE(html.find("id=\"sec-catalog\""), std::string::npos);
    EXPECT_NE(html.find(">TarvikFlow + Catalog<"), std::string::npos);
    EXPECT_NE(html.find("<tr><td>[0.0, 0.0] &ndash; [100.0, 100.0]</td><td>disk &lt;full&gt;</td></tr>"),
              std::string::npos);
    EXPECT_NE(html.find("<tr><td>[100.0, 0.0] &ndash; [200.0, 100.0]</td><td>Unknown error</td></tr>"),
              std::string::npos);
    // The dash before a bracket appears once per failed tile's row, so three means that the
    // successful tile added none.
    EXPECT_EQ(count_of(html, "&ndash; ["), 3u);
    EXPECT_NE(html.find("data:image/svg+xml;base64,"), std::string::npos);
    EXPECT_NE(html.find(">Failed tiles<"), std::string::npos);
    EXPECT_NE(html.find("12 processed, 0 cached, 0 queued"), std::string::npos);

    // The tiles still say "Failed", but the table disappears: the counter decides whether it is
    // shown, not the tile states.
    data.tiles_failed = 0;
    const std::string calm = render(data);
    EXPECT_NE(calm.find("id=\"sec-catalog\""), std::string::npos);
    EXPECT_EQ(calm.find(">Failed tiles<"), std::string::npos);
    EXPECT_EQ(calm.find("&ndash; ["), std::string::npos);
}

TEST(ReportRender, TileStatusMapIsDrawnToScale)
{
    ReportData data;
    data.catalog_run = true;
    ReportCatalogTile tile;
    // The buffer widens the 500 m tile to 550 m, which is drawn 420 units wide, or 0.7636 units
    // per metre. The buffered square starts at (35, 45), so the tile itself begins 25 x 0.7636 =
    // 19.1 further in, at (54.1, 64.1), and is 381.8 wide.
    tile.max_x = 500.0;
    tile.max_y = 500.0;
    tile.buffer = 25.0;
    tile.state = "Queued";
    tile.progress = 0.4;
    data.catalog_tiles.push_back(tile);
    const std::string html = render(data);
    const std::size_t at = html.find("data:image/svg+xml;base64,");
    ASSERT_NE(at, std::string::npos);
    // The map is embedded as base64, so its text cannot be searched in the page. The URI is cut
    // out up to the attribute's closing quote and decoded first.
    const std::string svg = test::decode_svg_uri(html.substr(at, html.find('"', at) - at));
    EXPECT_NE(svg.find("<rect x=\"54.1\" y=\"64.1\" width=\"381.8\" height=\"381.8\" fill=\"#4d92df\""), std::string::npos);
    EXPECT_NE(svg.find(">40%</text>"), std::string::npos);
    // The scale bar starts at 40 and stands for 100 m, so it ends at 40 + 76.4 = 116.4. Its label
    // follows 10 units later, at 126.4.
    EXPECT_NE(svg.find("x2=\"116.4\" y2=\"500\""), std::string::npos);
    // The label stands beside the bar, below the map's lowest row (465).
    EXPECT_NE(svg.find("<text x=\"126.4\" y=\"505\""), std::string::npos);
    EXPECT_NE(svg.find(">100 m</text>"), std::string::npos);
    // A stored tile is not enough; the map also needs the record to be marked as a catalog run.
    data.catalog_run = false;
    EXPECT_EQ(render(data).find("Catalog tile status map"), std::string::npos);
}

// The layout has three columns and turns back at each row's end. Boxes are 240 x 76 with steps of
// 280 across and 116 down, starting at (38, 42). Node 3 therefore sits below node 2 in the last
// column, at x 38 + 2 x 280 = 598 and y 42 + 116 = 158.
TEST(ReportRender, WorkflowDiagramLayoutLinksAndNames)
{
    ReportData data;
    for (std::uint32_t i = 0; i < 7; ++i) {
        ReportWorkflowNode node;
        node.id = i;
        node.name = "Tool " + std::to_string(i);
        node.family = "Raster";
        node.status = "Complete";
        data.workflow_nodes.push_back(node);
    }
    // These two names stand on either side of the length limit: 40 letters are cut to 31 plus
    // three dots, 34 in all, while a name of exactly 34 letters is kept whole.
    data.workflow_nodes[6].name = std::string(40, 'N');
    data.workflow_nodes[5].name = std::string(34, 'M');
    data.workflow_nodes[4].status = "Failed";
    data.workflow_nodes[4].complete = false;
    // Link 0 to 1 runs sideways in a row, and link 2 to 3 runs down at the turn. The third starts
    // at node 9, which does not exist, and must be left out, hence two arrow heads below.
    data.workflow_links = {{0, 1}, {2, 3}, {9, 1}};
    const std::string html = render(data);
    expect_complete_page(html);
    EXPECT_NE(html.find("viewBox=\"0 0 876 392\""), std::string::npos);
    EXPECT_NE(html.find("d=\"M278.0 80.0 H298.0 H318.0\""), std::string::npos);
    EXPECT_NE(html.find("d=\"M718.0 118.0 V138.0 H718.0 V158.0\""), std::string::npos);
    EXPECT_EQ(count_of(html, "marker-end=\"url(#arrow)\""), 2u);
    EXPECT_NE(html.find(">" + std::string(31, 'N') + "...</text>"), std::string::npos);
    EXPECT_NE(html.find(">" + std::string(34, 'M') + "</text>"), std::string::npos);
    EXPECT_NE(html.find("<rect x=\"598.0\" y=\"158.0\""), std::string::npos);   // fourth node, row 1 column 2
    EXPECT_NE(html.find("stroke=\"#e34b4b\""), std::string::npos);
    EXPECT_NE(html.find("translate(38 374)"), std::string::npos);
    EXPECT_NE(html.find("id=\"sec-pipeline\""), std::string::npos);

    // Three nodes fill a single row, which would need 42 + 76 + 42 = 160 units, yet the drawing
    // keeps the height of two rows: 392 - 116 = 276.
    data.workflow_nodes.resize(3);
    EXPECT_NE(render(data).find("viewBox=\"0 0 876 276\""), std::string::npos);
}

// The initialisers follow the field order of ReportStage: name, line below the name, parameters,
// time, complete flag, status. The parameters are inserted as ready markup, so their bold tag must
// survive; whoever fills that field has to escape it.
TEST(ReportRender, PipelineRowsTotalRowAndStatusPills)
{
    ReportData data;
    data.catalog_run = true;
    data.total_seconds = 75.0;
    data.stages.push_back({"Ground", "csf", "<b>1 m</b>", "1.0 s", false, "Failed"});
    data.stages.push_back({"DTM", "", "", "2.0 s", false, ""});
    data.stages.push_back({"CHM", "", "", "3.0 s", true, "Success"});
    const std::string html = render(data);
    EXPECT_NE(html.find("<tr><td class=\"stage\">Ground<span class=\"sub\">csf</span></td><td class=\"mono\"><b>1 m</b>"
                        "</td><td class=\"time\">1.0 s</td><td><span class=\"status-pill failed\">Failed</span></td></tr>"),
              std::string::npos);
    // The DTM stage has an empty status and is not complete. Its pill takes the "pending" style
    // but reads "failed", unlike the Ground stage, whose explicit status gives the "failed" style.
    EXPECT_NE(html.find("<span class=\"status-pill pending\">failed</span>"), std::string::npos);
    EXPECT_NE(html.find("<span class=\"status-pill\">Success</span>"), std::string::npos);
    EXPECT_NE(html.find("<strong>1 min 15 s</strong>"), std::string::npos);
    EXPECT_NE(html.find("Tool times add up the tiles, which run side by side."), std::string::npos);
    // A total of zero counts as not measured, so the row goes away instead of showing 0 s.
    data.total_seconds = 0.0;
    EXPECT_EQ(render(data).find("Total processing time"), std::string::npos);
}

TEST(ReportRender, ProductsAndQualityRowsDecideTheFinalSection)
{
    ReportData data;
    data.has_grid = true;
    const std::string html = render(data);
    // The search is limited to the final section because product names and status dots could also
    // occur elsewhere on the page.
    const std::string final_section = section(html, "sec-final");
    ASSERT_FALSE(final_section.empty());
    EXPECT_EQ(count_of(final_section, "qc-dot ok\"></span>Complete"), 1u);
    EXPECT_NE(final_section.find("<tr><td>Grid Metrics</td><td>GeoTIFF</td>"), std::string::npos);
    EXPECT_NE(final_section.find("<span class=\"qc-dot warn\"></span>Coordinate system</td><td>unavailable</td>"),
              std::string::npos);
    // A record without products gets no final section at all, not an empty table.
    EXPECT_TRUE(section(render(ReportData{}), "sec-final").empty());

    ReportData catalog;
    catalog.catalog_run = true;
    catalog.tiles_queued = 5;
    catalog.has_dtm = true;
    const std::string qc = render(catalog);
    EXPECT_NE(qc.find("<span class=\"qc-dot warn\"></span>Catalog tiles</td><td>0 processed, 0 cached, 5 queued"),
              std::string::npos);
    EXPECT_NE(qc.find("<span class=\"qc-dot warn\"></span>Ground points used</td><td>0 (0.0%)"), std::string::npos);
}

TEST(ReportRender, NormalisationNoteOnlyForNegativeHeights)
{
    ReportData data;
    data.has_normalization = true;
    // Just below zero, yet still visible at two decimals. The value has to appear at two places on
    // the page; at exactly 0.0 the sentence about points below the terrain must be absent.
    data.norm_min_hag = -0.01;
    const std::string html = render(data);
    EXPECT_EQ(count_of(html, "-0.01 m"), 2u);
    data.norm_min_hag = 0.0;
    EXPECT_EQ(render(data).find("lie below the terrain surface"), std::string::npos);
}

// Shares are worked out from the counts, not read from the pct column: the total is 800 + 200 + 10
// = 1010, so class 2 has 79.2% although the file says 80.0. Class 64 has no known name and is
// listed by its number alone.
TEST(ReportRender, ClassAndNoiseTablesGiveBars)
{
    test::TempDir dir;
    write_report_text(dir / "classes.csv", "class,count,pct\n2,800,80.0\n5,200,20.0\n64,10,1\n");
    write_report_text(dir / "noise.csv", "class,count\n7,50\n2,950\n");
    const auto sample = test::write_report_las(dir / "sample.las", {{0, 0, 0, 2}});
    ReportData data;
    data.has_class_summary = true;
    data.classified_sample_path = sample;
    data.class_counts_path = dir / "classes.csv";
    data.noise_counts_path = dir / "noise.csv";
    const std::string html = render(data);
    EXPECT_NE(html.find("<span>Class 2 &mdash; Ground</span><span class=\"mono\">800 (79.2%)</span>"), std::string::npos);
    EXPECT_NE(html.find("<span>Class 64</span>"), std::string::npos);
    EXPECT_NE(html.find("background:#947e51"), std::string::npos);
    const std::string noise = section(html, "sec-noise");
    EXPECT_NE(noise.find(">50<"), std::string::npos);
    // 50 flagged points out of 50 + 950 make 5.0%. The percentage is relative to the noise table's
    // own total, not to the class table.
    EXPECT_NE(noise.find("5.0<small>%"), std::string::npos);
    EXPECT_NE(noise.find("Flagged noise (class 7)"), std::string::npos);
    // Each section names the file its counts come from.
    EXPECT_NE(noise.find("Points of <span class=\"mono\">noise.csv</span> flagged as noise"), std::string::npos);
    EXPECT_NE(section(html, "sec-class-map").find("counted in <span class=\"mono\">classes.csv</span>"),
              std::string::npos);
    // Without a census the classes are those of the points the sample holds.
    ReportData fromSample = data;
    fromSample.class_counts_path.clear();
    EXPECT_NE(section(render(fromSample), "sec-class-map").find("counted in <span class=\"mono\">sample.las</span>"),
              std::string::npos);

    // The noise table has no row for class 18, so the flagged count falls to 0 while the section
    // itself stays.
    data.noise_class = 18;
    EXPECT_NE(section(render(data), "sec-noise").find(">0<"), std::string::npos);
}

TEST(ReportRender, GroundBarsFromTheSampleWhenNoShareIsKnown)
{
    test::TempDir dir;
    std::vector<test::FixturePoint> points;
    // Every fourth point is ground, so 250 of the 1000 are class 2 and the bars must read 25.0%
    // and 75.0%. The points form a grid 40 wide and 25 deep.
    for (int i = 0; i < 1000; ++i)
        points.push_back({double(i % 40), double(i / 40), 1.0, static_cast<std::uint8_t>(i % 4 == 0 ? 2 : 5)});
    ReportData data;
    data.has_ground_classification = true;
    data.ground_sample_path = test::write_report_las(dir / "ground.laz", points, 0.01, true);
    const std::string html = render(data);
    EXPECT_NE(html.find("<span>Ground</span><span class=\"mono\">25.0%</span>"), std::string::npos);
    EXPECT_NE(html.find("<span class=\"mono\">75.0%</span>"), std::string::npos);
    // Shares stored in the record take precedence over counting the sample, which still says 25%.
    data.ground_pct = 62.5;
    data.non_ground_pct = 37.5;
    EXPECT_NE(render(data).find("<span class=\"mono\">62.5%</span>"), std::string::npos);
}

// The areas run from 10 to 200 m2. The fourteen largest are gaps 20 down to 7, so gap 6 with 60 m2
// is the first one left out. The table has no id column, so a gap's number is its row position,
// and the missing diameter and CHM mean read as zero.
TEST(ReportRender, CanopyGapTableShowsTheLargestFourteen)
{
    test::TempDir dir;
    std::string table = "area_m2,perim_m\n";
    for (int i = 1; i <= 20; ++i)
        table += std::to_string(i * 10) + ",5\n";
    write_report_text(dir / "gaps.csv", table);
    ReportData data;
    data.has_canopy_gaps = true;
    data.gap_stats_path = dir / "gaps.csv";
    const std::string html = render(data);
    const std::string gaps = section(html, "sec-gap");
    EXPECT_NE(gaps.find("<tr><td>20</td><td>200.0</td><td>5.0</td><td>0.0</td><td>0.00</td></tr>"), std::string::npos);
    EXPECT_NE(gaps.find("Showing the 14 largest of 20 gaps."), std::string::npos);
    // The total covers all twenty gaps, not just those shown: 2100 m2 is 0.21 ha, whereas the
    // fourteen listed would make 0.19.
    EXPECT_NE(gaps.find(">0.21<small>ha"), std::string::npos);
    EXPECT_EQ(gaps.find("<td>6</td><td>60.0</td>"), std::string::npos);
}

// The statistics table the canopy-gap writer makes names its columns in
// full; its perimeters, diameters and CHM means reach the report.
TEST(ReportRender, CanopyGapTableReadsTheStatisticsColumns)
{
    test::TempDir dir;
    // The values differ from column to column so that a wrong pick shows: id 3 is not the row
    // number 1, and the CHM mean 2.25 lies beside a minimum of 0.5 and a maximum of 4.5.
    write_report_text(dir / "gaps.csv",
                      "gap_id,cell_count,area_m2,perimeter_m,centroid_x,centroid_y,equivalent_diameter_m,chm_min_m,"
                      "chm_max_m,chm_mean_m,chm_sd_m,chm_range_m,chm_gini,compactness,height_threshold_m\n"
                      "3,12,12,14,500,700,3.9,0.5,4.5,2.25,1,4,0.2,0.77,5\n");
    ReportData data;
    data.has_canopy_gaps = true;
    data.gap_stats_path = dir / "gaps.csv";
    const std::string gaps = section(render(data), "sec-gap");
    EXPECT_NE(gaps.find("<tr><td>3</td><td>12.0</td><td>14.0</td><td>3.9</td><td>2.25</td></tr>"), std::string::npos)
        << gaps;
}

TEST(ReportRender, VoxelSectionFromTheVoxelTable)
{
    test::TempDir dir;
    // The rows make 250 columns of four voxels, each 2 x 2 x 0.5 m with 4 points, 3 of them
    // vegetation. The centres repeat on purpose or not at all usefully, so columns are told apart
    // by ix and iy.
    std::string table = "ix,iy,iz,center_x,center_y,center_z,size_xy,size_z,z_min,z_max,count,vegetation_count,"
                        "ground_count\n";
    for (int i = 0; i < 1000; ++i)
        table += std::to_string(i % 250) + ",0," + std::to_string(i / 250) + ",1,1," + std::to_string(i % 7) +
                 ",2,0.5,0,3,4,3,1\n";
    write_report_text(dir / "voxels.csv", table);
    ReportData data;
    data.has_voxels = true;
    data.voxel_csv_path = dir / "voxels.csv";
    const std::string html = render(data);
    const std::string voxel = section(html, "sec-voxel");
    ASSERT_FALSE(voxel.empty());
    EXPECT_NE(voxel.find("X = 2.00 m"), std::string::npos);
    EXPECT_NE(voxel.find("Z = 0.50 m"), std::string::npos);
    EXPECT_NE(voxel.find(">4.00<small>m&sup2;"), std::string::npos);
    // Area counts each column once: 250 x 4 m2 = 1000 m2, or 0.10 ha. Counting all 1000 voxels
    // would give 0.40. The volume does use every voxel: 1000 x 2 m3 = 2000 m3.
    EXPECT_NE(voxel.find(">0.10<small>ha"), std::string::npos);
    EXPECT_NE(voxel.find("<td>2000.00 m&sup3;</td>"), std::string::npos);
    EXPECT_NE(voxel.find("<td>4,000</td>"), std::string::npos);
    EXPECT_NE(voxel.find("3,000 (75.0%)"), std::string::npos);

    // The same path now holds a table without the index and count columns. The section must vanish
    // even though has_voxels is still set.
    write_report_text(dir / "voxels.csv", "center_x,center_y,size_xy\n1,2,3\n");
    EXPECT_TRUE(section(render(data), "sec-voxel").empty());
}

TEST(ReportRender, TreeSectionsAndAnEscapedCondition)
{
    ReportData data;
    data.has_trees = true;
    data.tree_count = 2;
    // The sample's fields are id, height, crown base height, crown diameter and condition. The
    // condition is free text and must arrive escaped, both in the table and in the illustration.
    data.tree_samples.push_back({7, 21.0, 6.0, 4.5, "<img src=x onerror=alert(1)>"});
    data.tree_heights = {21.0, 15.0};
    data.tree_crown_base_heights = {6.0, 4.0};
    data.tree_crown_diameters = {4.5, 3.5};
    // A template that shows the illustration placeholders as well.
    const std::string custom = built_in_template() + "<p id=\"illus\">__TREE_ILLUS_ID__|__TREE_ILLUS_CONDITION__</p>";
    const std::string html = render_report_html(data, custom);
    EXPECT_EQ(html.find("<img src=x"), std::string::npos);
    EXPECT_NE(html.find("7|&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    EXPECT_NE(html.find("<tr><td>7</td><td>21.00</td><td>6.00</td><td>4.50</td><td>&lt;img"), std::string::npos);
    // Heights 21 and 15 have the mean 18 and a deviation of 3.00, which divides by the number of
    // trees; dividing by one less would give 4.24.
    EXPECT_NE(html.find("<tr><td>Tree height (m)</td><td>2</td><td>18.00</td><td>3.00</td>"), std::string::npos);
    EXPECT_NE(html.find("id=\"sec-tree-illus\""), std::string::npos);
    EXPECT_EQ(html.find("__STEMS_PER_HA__"), std::string::npos);

    // The section names the table its figures come from; the CHM section
    // its raster, so that the tallest tree and the tallest cell are not
    // taken for one figure.
    EXPECT_NE(html.find("Trees of the tree table,"), std::string::npos);
    // Only the last part of each path may reach the page, and it is escaped like other text, as
    // the angle brackets in the CHM name check.
    data.tree_table_path = "/run/Products/Trees/final_individual_trees.csv";
    data.has_chm = true;
    data.chm_path = "/run/Products/CHM/final <CHM>.tif";
    const std::string named = render_report_html(data, custom);
    EXPECT_NE(named.find("Trees of <span class=\"mono\">final_individual_trees.csv</span>, one row per detected tree"),
              std::string::npos);
    EXPECT_NE(named.find("Cells of <span class=\"mono\">final &lt;CHM&gt;.tif</span>"), std::string::npos);

    // With no sample tree the two illustration placeholders are left exactly as they stand, so a
    // template using them outside a removable block would show their names.
    data.tree_samples.clear();
    EXPECT_NE(render_report_html(data, custom).find("__TREE_ILLUS_ID__|__TREE_ILLUS_CONDITION__"), std::string::npos);
}

// A figure the products do not give reads "unavailable", never 0; the
// sections kept are numbered 01, 02, ... and so are their contents entries.
TEST(ReportRender, UncomputableFiguresAreUnavailableAndSectionsNumberedInOrder)
{
    ReportData data;
    data.has_dataset = true;
    data.total_points = 10;
    data.catalog_run = true;
    data.has_trees = true;
    data.tree_count = 1;
    // Separates a true zero from an unknown: the height 0.0 prints as 0.00, while the NaN crown
    // base prints as "unavailable".
    data.tree_samples.push_back({3, 0.0, std::nan(""), 2.0, "n/a"});
    const std::string html = render(data);
    expect_complete_page(html);
    EXPECT_NE(html.find("<tr><th>Return numbers</th><td>unavailable</td></tr>"), std::string::npos);
    EXPECT_NE(html.find("Final DTM mosaic (its valid cells): unavailable."), std::string::npos);
    EXPECT_NE(html.find("<div class=\"label\">Tallest tree</div><div class=\"value\">unavailable</div>"),
              std::string::npos);
    EXPECT_NE(html.find("<tr><td>3</td><td>0.00</td><td>unavailable</td><td>2.00</td>"), std::string::npos);
    // No tiles: no map and no broken image.
    EXPECT_EQ(html.find("alt=\"Catalog tile status map\""), std::string::npos);
    // The two marks carry the numbers in the sections and in the contents. Each series must count
    // 1, 2, 3 without gaps, whatever sections were removed; stoi reads "08" as decimal 8.
    for (const char* mark : {"<span class=\"no\">", "<span class=\"n\">"}) {
        const std::regex number(std::string(mark) + "([0-9][0-9])<");
        int expected = 0;
        for (auto it = std::sregex_iterator(html.begin(), html.end(), number); it != std::sregex_iterator(); ++it)
            EXPECT_EQ(std::stoi((*it)[1].str()), ++expected) << mark;
        EXPECT_GE(expected, 3) << mark;   // dataset, trees, catalog at least
    }

    data.mosaic_area_ha = 20.6544;
    // Passed as finished markup: the entity must reach the page unchanged, not with its ampersand
    // escaped again.
    data.returns_range = "1&ndash;4";
    data.tallest_tree = 33.94;
    const std::string known = render(data);
    EXPECT_NE(known.find("Final DTM mosaic (its valid cells): 20.7 ha."), std::string::npos);
    EXPECT_NE(known.find("<td>1&ndash;4</td>"), std::string::npos);
    EXPECT_NE(known.find("<div class=\"value\">33.9<small>m</small></div>"), std::string::npos);
}

TEST(ReportRender, ModelingSectionIsSplicedAtTheEnd)
{
    ReportData data;
    data.modeling_section_html = "<section id=\"modeling\">model</section>";
    const std::string html = render(data);
    const std::size_t at = html.find("<!-- TARVIK_MODELING_BEGIN --><section id=\"modeling\">");
    ASSERT_NE(at, std::string::npos);
    // If the footer were missing, find would give npos, the largest value, and this comparison
    // would fail as well.
    EXPECT_GT(at, html.find("class=\"footer\""));
}

TEST(ReportBundle, WritesAnIndexAndOnePagePerTool)
{
    test::TempDir dir;
    test::write_report_geotiff(dir / "dtm.tif", 3, 3, test::ramp_values(3, 3, 10.0f, 1.0f));
    ReportData data;
    data.title = "Whole run";
    data.has_dtm = true;
    data.dtm_path = dir / "dtm.tif";
    data.dtm_resolution = 1.0;
    // The ids have gaps because page names come from the node's id, not from its position: the
    // second node is written to tool_8.html.
    for (const auto& [id, name] : std::vector<std::pair<std::uint32_t, std::string>>{{3, "DTM"}, {8, "a<b>&c"}, {9, "CHM"}}) {
        ReportWorkflowNode node;
        node.id = id;
        node.name = name;
        node.status = "Complete";
        data.workflow_nodes.push_back(node);
    }
    // Neither folder exists yet, so the writer has to create the whole chain.
    const auto folder = dir.path() / "Reports" / "Tools";
    std::string error;
    ASSERT_TRUE(write_report_bundle(data, folder, &error)) << error;
    const std::string index = test::read_text_file(folder / "index.html");
    // rfind with position 0 can match only at the start of the text, so this is a prefix test.
    EXPECT_EQ(index.rfind("<!doctype html><meta charset='utf-8'><title>TarvikFlow tool reports</title>"
                          "<h1>TarvikFlow tool reports</h1><ul>",
                          0),
              0u);
    EXPECT_NE(index.find("<li><a href='tool_3.html'>DTM</a> \xE2\x80\x94 Complete</li>"), std::string::npos);
    EXPECT_NE(index.find("<li><a href='tool_8.html'>a&lt;b&gt;&amp;c</a>"), std::string::npos);
    EXPECT_EQ(count_of(index, "<li><a href='tool_"), 3u);
    EXPECT_EQ(index.substr(index.size() - 5), "</ul>");

    const std::string dtm_page = test::read_text_file(folder / "tool_3.html");
    expect_complete_page(dtm_page);
    EXPECT_NE(dtm_page.find("id=\"sec-products\""), std::string::npos);
    EXPECT_NE(dtm_page.find(">DTM</h1>"), std::string::npos);
    // The CHM tool made no CHM in this run; the other page has no product at all.
    EXPECT_EQ(test::read_text_file(folder / "tool_9.html").find("id=\"sec-chm\""), std::string::npos);
    EXPECT_EQ(test::read_text_file(folder / "tool_8.html").find("id=\"sec-products\""), std::string::npos);
    EXPECT_FALSE(data.workflow_nodes.empty());   // the record itself is unchanged

    // A record without nodes is no error: it still gives an index, with an empty list.
    ReportData empty;
    ASSERT_TRUE(write_report_bundle(empty, dir.path() / "empty", &error)) << error;
    EXPECT_EQ(test::read_text_file(dir.path() / "empty" / "index.html").find("<ul></ul>") != std::string::npos, true);
}

TEST(ReportBundle, FailuresNameTheFileAndKeepTheEarlierPages)
{
    test::TempDir dir;
    ReportData data;
    for (std::uint32_t id : {1u, 2u, 3u}) {
        ReportWorkflowNode node;
        node.id = id;
        node.name = "Tool " + std::to_string(id);
        data.workflow_nodes.push_back(node);
    }
    std::string error;
    write_report_text(dir / "plain-file", "x");
    // A regular file stands where a parent folder is needed, so creating the directories fails
    // before a page is written, and the error names that step.
    EXPECT_FALSE(write_report_bundle(data, dir / "plain-file" / "Tools", &error));
    EXPECT_EQ(error.rfind("create_directories", 0), 0u) << error;

    // A folder in the place of the second page.
    const auto folder = dir.path() / "Tools";
    // The inner folder keeps tool_2.html from being an empty directory that could simply be
    // removed or replaced. Pages are written in node order and the first failure stops the run,
    // yet the index is still written and lists what was finished.
    std::filesystem::create_directories(folder / "tool_2.html" / "inside");
    EXPECT_FALSE(write_report_bundle(data, folder, &error));
    EXPECT_EQ(error, "Cannot write tool_2.html");
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "tool_1.html"));
    EXPECT_FALSE(std::filesystem::exists(folder / "tool_3.html"));
    const std::string index = test::read_text_file(folder / "index.html");
    EXPECT_NE(index.find("tool_1.html"), std::string::npos);
    EXPECT_EQ(index.find("tool_2.html"), std::string::npos);
}

TEST(ReportRender, PlaceholdersAreReplacedInTableOrder)
{
    ReportData data;
    data.area_ha = 2.5;
    // Needs a value that itself looks like placeholders. The leftover name is expected here, which
    // is why expect_complete_page is not called on this page.
    data.source_file = "__AREA_HA__ and __SOURCE_FILE__";
    const std::string html = render(data);
    // The area row comes after the source row and also fills the inserted text;
    // the source's own placeholder is not expanded again.
    EXPECT_NE(html.find(">2.5 and __SOURCE_FILE__</span>"), std::string::npos);
}

TEST(ReportRender, LogoFromTheRecordIsEmbedded)
{
    test::TempDir dir;
    // The hex escape ends at P because that is not a hex digit. The bytes are no real image, so
    // the test also shows that the file is embedded as it is, without being decoded.
    write_report_text(dir / "logo.png", "\x89PNG-bytes");
    ReportData data;
    data.logo_path = dir / "logo.png";
    const std::string html = render(data);
    EXPECT_NE(html.find("<img class=\"logo\" src=\"data:image/png;base64," + base64_encode("\x89PNG-bytes") + "\""),
              std::string::npos);
    data.logo_path = dir / "absent.png";
    // Without a readable logo beside the test program the figure is cut.
    if (!std::filesystem::exists(executable_directory() / "assets" / "home_app_logo.png") &&
        !std::filesystem::exists(executable_directory() / "EditableAssets" / "home_app_logo.png"))
        EXPECT_EQ(render(data).find("class=\"logo\""), std::string::npos);
}

} // namespace
} // namespace tarvik
