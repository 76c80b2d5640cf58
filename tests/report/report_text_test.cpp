/*
 * Pins the exact text, HTML fragments and numbers that the report's small helpers produce, along
 * with the defaults of its data structures. Most checks feed literal inputs to one helper and
 * compare the whole result, so a changed digit, separator or tag fails here before it reaches a
 * rendered page. The tests share no fixture or data and need no particular order. The one piece of
 * process-wide state touched is the C locale, which the stage fact test restores before it ends.
 */
#include <algorithm>
#include <cmath>
#include <clocale>
#include <cstdio>
#include <map>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "report/report_data.h"
#include "report/report_rows.h"
#include "report/report_tables.h"
#include "report/report_text.h"

namespace tarvik {
namespace {

TEST(ReportText, FormatsCountsWithThousandsSeparators)
{
    // The values sit on both sides of each new separator, and the 64-bit maximum shows that no
    // digits are lost through a double or a signed type.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {999999, "999,999"}, {1000000, "1,000,000"},
        {1234567, "1,234,567"}, {std::numeric_limits<std::uint64_t>::max(), "18,446,744,073,709,551,615"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(report_format_count(value), text) << value;
}

TEST(ReportText, FormatsFixedNumbersWithoutLocaleAndNonFiniteAsZero)
{
    EXPECT_EQ(report_format_fixed(std::nan(""), 2), "0.00");
    EXPECT_EQ(report_format_fixed(std::numeric_limits<double>::infinity(), 1), "0.0");
    EXPECT_EQ(report_format_fixed(12.4, 0), "12");
    // The sign survives rounding to zero here, as it does with printf; report_format_decimal below
    // drops it instead.
    EXPECT_EQ(report_format_fixed(-0.04, 1), "-0.0");
    EXPECT_EQ(report_format_fixed(58.0, 1), "58.0");
    // The stored double decides the rounding, as in the C library's "%.*f".
    for (double v : {2.345, 2.25, 0.05, 1e20, -1234.5678, 0.125}) {
        // Values such as 2.25 and 0.125 are exact in binary, so one and two places respectively
        // make true ties. The expected text comes from snprintf, which assumes the process is in a
        // locale with a decimal point.
        for (int d : {0, 1, 2, 3}) {
            char expected[128];
            std::snprintf(expected, sizeof(expected), "%.*f", d, v);
            EXPECT_EQ(report_format_fixed(v, d), expected) << v << " " << d;
        }
    }
}

TEST(ReportText, FormatsDecimalsWithSeparatorsAndSensiblePlaces)
{
    // Two places are the minimum and six the maximum, with small values in between keeping three
    // significant digits: 0.0123456 becomes 0.0123 and -0.00012 becomes -0.000120. Grouping
    // follows rounding, so 999.999 gains a separator as 1,000.00. A value that rounds to zero at
    // six places loses its minus sign.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0.00"},       {1.0, "1.00"},           {325.849151, "325.85"}, {2834350.5, "2,834,350.50"},
        {-1234.5, "-1,234.50"}, {999.999, "1,000.00"}, {0.1, "0.10"},         {0.0123456, "0.0123"},
        {-0.00012, "-0.000120"}, {1e-9, "0.000000"},   {-0.0000001, "0.000000"}, {std::nan(""), "0.00"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(report_format_decimal(value), text) << value;
}

TEST(ReportText, StageFactsReadAsTheReportsOtherNumbers)
{
    struct Case {
        const char* label;
        const char* value;
        const char* unit;
        const char* shown;
    };
    // Both the label and the form of the value decide the result. Decimals with six places are
    // reformatted, while "12.34" and "1.5 to 2" pass through unchanged, the latter even without
    // its unit. A whole number is grouped under a count label but not under a directory or source
    // file label. "Grid resolution" shows metres even when the unit argument is empty, and "Valid
    // grid cells" shows no unit even when given one.
    const std::vector<Case> cases = {
        {"Points in this stage snapshot", "2834350", "", "2,834,350"},
        {"Valid grid cells", "206544", "m", "206,544"},
        {"Grid resolution", "1.000000", "m", "1.00 m"},
        {"Grid resolution", "0.500000", "", "0.50 m"},
        {"Value range", "325.849151 to 393.054931", "m", "325.85 to 393.05 m"},
        {"Mean value", "358.120000", "m", "358.12 m"},
        // A grid whose values name no unit (a slope, a hillshade) gets none.
        {"Value range", "0.000000 to 71.250000", "", "0.00 to 71.25"},
        {"Record mean: zmean", "12.345678", "", "12.35"},
        {"Record mean: density", "0.001234", "", "0.00123"},
        {"Metric: zmax", "1204 voxel values", "", "1,204 voxel values"},
        // Numbers their producer wrote in its own form stay as written.
        {"Gap fraction (%)", "12.34", "", "12.34"},
        {"Gap-size lambda", "1.2345", "", "1.2345"},
        // Names, paths and sentences are never numbers.
        {"Configured output directory", "2024", "", "2024"},
        {"Product file", "/runs/1000000.tif", "", "/runs/1000000.tif"},
        {"Selected source file", "1234567", "", "1234567"},
        {"Vertical domain", "Elevation", "", "Elevation"},
        {"Points in the collection", "unavailable", "", "unavailable"},
        {"Value range", "1.5 to 2", "m", "1.5 to 2"},
        {"Something", "12 3", "", "12 3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(report_format_stage_fact(c.label, c.value, c.unit), c.shown) << c.label << " = " << c.value;
    // A grid of a cloud in feet: its cells and values in feet.
    EXPECT_EQ(report_format_stage_fact("Grid resolution", "1.640420", "ft", "ft"), "1.64 ft");
    // The fourth argument takes the place of the default metre for lengths such as the grid
    // resolution.
    EXPECT_EQ(report_format_stage_fact("Mean value", "420.668000", "ft", "ft"), "420.67 ft");
    // The process locale changes nothing (a decimal comma locale, when the
    // machine has one).
    const std::string before = std::setlocale(LC_ALL, nullptr);
    // setlocale returns null when the machine lacks this locale, and the two checks are then
    // skipped without failing the test.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) {
        EXPECT_EQ(report_format_stage_fact("Value range", "325.849151 to 393.054931", "m"), "325.85 to 393.05 m");
        EXPECT_EQ(report_format_stage_fact("Valid grid cells", "206544", ""), "206,544");
    }
    // The old name was copied into a string because a later setlocale call may overwrite the
    // buffer it returned. Without this restore, tests that run afterwards would see decimal commas
    // from snprintf.
    std::setlocale(LC_ALL, before.c_str());
}

TEST(ReportText, FormatsDurations)
{
    // The range is chosen before rounding, which explains the odd-looking edges: 59.96 is still
    // below 60 and prints as 60.0 s, and 3599.6 stays in minutes as 60 min 00 s. From an hour up,
    // the value is rounded to whole minutes, so 86399 s becomes 1440 min, or 24 h 00 min. Negative
    // and NaN input count as zero.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0.0 s"}, {-5.0, "0.0 s"}, {std::nan(""), "0.0 s"}, {59.96, "60.0 s"}, {60.0, "1 min 00 s"},
        {3599.6, "60 min 00 s"}, {3600.0, "1 h 00 min"}, {86399.0, "24 h 00 min"}, {125.0, "2 min 05 s"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(report_format_duration(seconds), text) << seconds;
}

TEST(ReportText, EscapesOnlyAmpersandAndAngleBrackets)
{
    // Text that already holds an entity is escaped again, so callers must pass raw text exactly
    // once. Quotes pass through unchanged.
    EXPECT_EQ(html_escape("&lt;\"'"), "&amp;lt;\"'");
    EXPECT_EQ(html_escape("<b>A & B</b>"), "&lt;b&gt;A &amp; B&lt;/b&gt;");
    // UTF-8 bytes above 0x7F are copied as they are, not turned into entities.
    EXPECT_EQ(html_escape("h\xC3\xB6he"), "h\xC3\xB6he");
    // A break opportunity follows each underscore, hyphen, dot and slash. The inserted tags must
    // not be escaped themselves, so the result is finished HTML.
    EXPECT_EQ(report_title_html("a_b-c.d"), "a_<wbr>b-<wbr>c.<wbr>d");
    EXPECT_EQ(report_title_html("x<y/z"), "x&lt;y/<wbr>z");
}

TEST(ReportText, TitleClassByByteLength)
{
    // The limits are inclusive: up to 28 bytes gives no class, 29 to 48 the long one, and 49 or
    // more the extra long one.
    EXPECT_EQ(report_title_class(std::string(28, 'a')), "");
    EXPECT_EQ(report_title_class(std::string(29, 'a')), "title-long");
    EXPECT_EQ(report_title_class(std::string(48, 'a')), "title-long");
    EXPECT_EQ(report_title_class(std::string(49, 'a')), "title-xlong");
    // 15 two-byte characters are 30 bytes.
    std::string wide;
    for (int i = 0; i < 15; ++i)
        wide += "\xC3\xA4";
    // Counted as characters this title would be 15 long and get no class.
    EXPECT_EQ(report_title_class(wide), "title-long");
}

TEST(ReportText, Base64OfShortInputs)
{
    // Lengths 0, 1, 2 and 3 cover every padding case: none, two signs, one sign, none.
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("a"), "YQ==");
    EXPECT_EQ(base64_encode("ab"), "YWI=");
    EXPECT_EQ(base64_encode("abc"), "YWJj");
    // High bytes would go wrong if char were sign-extended. The last three, 47 FF FE, split into
    // 17, 63, 63 and 62, which gives "R//+" and reaches the end of the alphabet.
    EXPECT_EQ(base64_encode(std::string("\x89PNG\xff\xfe", 6)), "iVBOR//+");
}

TEST(ReportText, SplitsCsvLinesQuoteAware)
{
    using V = std::vector<std::string>;
    // An empty line is one empty field, not zero fields, and a trailing comma likewise adds an
    // empty last field. Spaces and a carriage return stay in the field, so a caller reading CRLF
    // files has to strip the latter.
    EXPECT_EQ(report_split_csv_line(""), V{""});
    EXPECT_EQ(report_split_csv_line("a,\"b,c\",d"), (V{"a", "b,c", "d"}));
    EXPECT_EQ(report_split_csv_line("a,b,"), (V{"a", "b", ""}));
    EXPECT_EQ(report_split_csv_line("x, y\r"), (V{"x", " y\r"}));
    // Quote characters are dropped wherever they stand, so doubled quotes leave none in the field.
    EXPECT_EQ(report_split_csv_line("\"say \"\"hi\"\"\""), (V{"say hi"}));
}

TEST(ReportText, ParsesLeadingNumbersLeniently)
{
    // Unreadable text gives 0 rather than an error, so a caller cannot tell it from a real zero.
    // Hexadecimal is accepted: -0x1p1 is -(1 * 2^1) = -2.
    EXPECT_EQ(report_parse_double(""), 0.0);
    EXPECT_EQ(report_parse_double("  12.5 m"), 12.5);
    EXPECT_EQ(report_parse_double("+3"), 3.0);
    EXPECT_EQ(report_parse_double("0x10"), 16.0);
    EXPECT_EQ(report_parse_double(" -0x1p1"), -2.0);
    EXPECT_EQ(report_parse_double("abc"), 0.0);
    // Overflow counts as unreadable and gives 0, whereas a spelled-out "inf" below is kept as
    // infinity.
    EXPECT_EQ(report_parse_double("1e999"), 0.0);
    EXPECT_TRUE(std::isnan(report_parse_double("nan")));
    EXPECT_TRUE(std::isinf(report_parse_double("inf")));
    EXPECT_EQ(report_parse_int("42abc"), 42);
    // Integer parsing stops at the dot, so the fraction is cut off and not rounded. A value out of
    // range gives 0 instead of being clamped.
    EXPECT_EQ(report_parse_int("12.9"), 12);
    EXPECT_EQ(report_parse_int(" -7"), -7);
    EXPECT_EQ(report_parse_int("99999999999999999999"), 0);
    EXPECT_EQ(report_parse_int("x1"), 0);
}

TEST(ReportText, MedianAndByteComparisons)
{
    // The input need not be sorted. With an even count the two middle values are averaged: 2 and 3
    // give 2.5.
    EXPECT_EQ(report_median({3, 1, 2}), 2.0);
    EXPECT_EQ(report_median({4, 1, 3, 2}), 2.5);
    EXPECT_EQ(report_median({}), 0.0);
    EXPECT_TRUE(report_starts_with("zq95", ""));
    EXPECT_TRUE(report_starts_with("zq95", "zq"));
    EXPECT_FALSE(report_starts_with("z", "zq"));
    EXPECT_FALSE(report_contains("ab", "abc"));
    EXPECT_TRUE(report_contains("abc", ""));
    EXPECT_TRUE(report_contains("crown_base_h", "base"));
    EXPECT_FALSE(report_contains("Base", "base"));
}

TEST(ReportData, DefaultsAndCopies)
{
    ReportData data;
    // These defaults are what a report shows when nothing fills the field, so changing one changes
    // visible output.
    EXPECT_EQ(data.title, "TarvikFlow and catalog processing report");
    EXPECT_EQ(data.coordinate_system, "Unknown");
    EXPECT_EQ(data.processed_by, "Tarvik");
    EXPECT_EQ(data.clip_mode, "Polygon layer");
    EXPECT_EQ(data.clip_shape, "Polygon");
    EXPECT_EQ(data.plot_label, "Plot");
    EXPECT_EQ(data.plot_profile_bin, 1.2);
    EXPECT_EQ(data.noise_class, 7u);
    EXPECT_FALSE(data.has_dtm);
    EXPECT_TRUE(data.stages.empty());

    // The change is made three levels down, in a fact of a snapshot of a node, to show that
    // copying ReportData shares no nested storage with the source.
    data.workflow_nodes.push_back(ReportWorkflowNode{});
    data.workflow_nodes[0].snapshot.facts.emplace_back("Points", "12");
    ReportData copy = data;
    copy.workflow_nodes[0].snapshot.facts[0].second = "13";
    copy.tree_heights.push_back(4.0);
    EXPECT_EQ(data.workflow_nodes[0].snapshot.facts[0].second, "12");
    EXPECT_TRUE(data.tree_heights.empty());
}

TEST(WorkflowStageSnapshot, DefaultIsEmptyAndZero)
{
    const WorkflowStageSnapshot s;
    EXPECT_FALSE(s.captured);
    EXPECT_FALSE(s.reused);
    EXPECT_FALSE(s.recorded);
    EXPECT_FALSE(s.has_distribution);
    EXPECT_EQ(s.runtime_seconds, 0.0);
    EXPECT_EQ(s.tile_runs, 0u);
    EXPECT_EQ(s.mean, 0.0);
    EXPECT_EQ(s.std_dev, 0.0);
    EXPECT_EQ(s.min_value, 0.0);
    EXPECT_EQ(s.max_value, 0.0);
    EXPECT_EQ(s.peak_ram_mb, 0.0);
    EXPECT_EQ(s.threads, 0);
    EXPECT_EQ(s.points, 0u);
    EXPECT_EQ(s.points_per_second, 0.0);
    // All containers are checked in one expression, so a failure here does not say which of them
    // was filled.
    EXPECT_TRUE(s.source_note.empty() && s.facts.empty() && s.histogram.empty() && s.figure_png.empty() &&
                s.extra_figures.empty() && s.ground_elevations.empty());
}

TEST(ReportRows, ToolFamilyColours)
{
    // An empty family and "Other" get the same colour as point-cloud processing.
    const struct {
        const char* family;
        const char* name;
        const char* colour;
    } cases[] = {
        {"Input", "Input LAS/LAZ", "#006d77"},
        {"Raster / Terrain", "Canopy Gap", "#633b91"},
        {"Point-cloud processing", "Ground Classification", "#b64f00"},
        {"", "Ground Classification", "#b64f00"},
        {"Other", "Buffer", "#b64f00"},
        {"Metrics / Tables", "Grid Metrics", "#747326"},
        {"Trees / Vector / Export", "Individual Tree Detection", "#45b649"},
        {"Modelling", "Area-based MODEL", "#934b58"},
    };
    for (const auto& c : cases) {
        ReportWorkflowNode node;
        node.family = c.family;
        node.name = c.name;
        EXPECT_EQ(report_tool_family_colors(node), c.colour) << c.family << " / " << c.name;
    }
}

TEST(ReportRows, ProductAndQualityRows)
{
    std::string page;
    // The flag is in and out: a row that is written sets it, and a skipped row leaves both it and
    // the page alone. One flag can therefore be passed through a series of rows to learn whether
    // the table has content.
    bool any = false;
    report_pipeline_row(any, page, false, "DTM", "GeoTIFF");
    EXPECT_TRUE(page.empty());
    EXPECT_FALSE(any);
    report_pipeline_row(any, page, true, "A&B", "<x>");
    EXPECT_TRUE(any);
    EXPECT_EQ(page, "<tr><td>A&amp;B</td><td>&lt;x&gt;</td><td><span class=\"qc-dot ok\"></span>Complete</td></tr>\n");
    page.clear();
    report_qc_row(page, "warn", "Ground <points>", "0 & none");
    EXPECT_EQ(page, "<tr><td><span class=\"qc-dot warn\"></span>Ground &lt;points&gt;</td><td>0 &amp; none</td></tr>\n");
}

// A product row names the format its file is written in: a Catalog run's
// contours are a GeoPackage, its trees a CSV table.
TEST(ReportRows, ProductFormatComesFromTheProductFile)
{
    // The extension is matched without regard to case and the kind becomes the prefix. An empty
    // path or an unlisted extension returns the fallback alone, without the kind.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"/run/Products/Contours/9/final_Contours.gpkg", "Vector", "Vector / GeoPackage"},
        {"/run/contours.GeoJSON", "Vector", "Vector / GeoJSON"},
        {"/run/contours.shp", "Vector", "Vector / Shapefile"},
        {"/run/Products/TreeMetrics/tree_metrics.csv", "Table", "Table / CSV"},
        {"/run/trees.laz", "Vector", "Vector / LAZ"},
        {"", "Vector", "fallback"},
        {"/run/contours.dxf", "Vector", "fallback"},
    };
    for (const auto& [path, kind, text] : cases)
        EXPECT_EQ(report_product_format(path, kind, "fallback"), text) << path;
}

TEST(ReportRows, BarsPrintValuesAndClampWidths)
{
    std::string page;
    // The printed number keeps the real value while the bar's width is held between 0 and 100, so
    // an impossible percentage stays visible without breaking the layout.
    report_percent_bar(page, "Kept", 130.0, "#3d4b42");
    EXPECT_NE(page.find("<span class=\"mono\">130.0%</span>"), std::string::npos);
    EXPECT_NE(page.find("width:100.0%;"), std::string::npos);
    page.clear();
    report_percent_bar(page, "Kept", -5.0, "#3d4b42");
    EXPECT_NE(page.find("width:0.0%;"), std::string::npos);

    page.clear();
    // A count of zero writes no bar. With a total of zero the share is taken against one, so 5
    // prints as 500.0%, and here the width follows the number unclamped.
    report_count_bar(0, page, "Noise <7>", 0, "#947e51");
    EXPECT_TRUE(page.empty());
    report_count_bar(0, page, "Noise <7>", 5, "#947e51");
    EXPECT_NE(page.find("<span>Noise &lt;7&gt;</span>"), std::string::npos);
    EXPECT_NE(page.find("5 (500.0%)</span>"), std::string::npos);
    EXPECT_NE(page.find("width:500.0%;border-radius:3px;background:#947e51\"></div></div></div>"), std::string::npos);
}

TEST(ReportRows, StatisticsHelpers)
{
    // NaN is dropped before counting, leaving 2, 4, 6 and 8. The mean is 5 and the squared
    // deviations sum to 20, so the population deviation is sqrt(20 / 4) = 2.24. With nothing left,
    // the row is an empty string.
    EXPECT_EQ(report_metric_stats_row("Tree height (m)", {8, 2, std::nan(""), 6, 4}),
              "<tr><td>Tree height (m)</td><td>4</td><td>5.00</td><td>2.24</td><td>2.00</td><td>6.00</td>"
              "<td>8.00</td></tr>");
    EXPECT_EQ(report_metric_stats_row("x", {std::nan("")}), "");

    std::vector<float> sorted;
    for (int i = 1; i <= 10; ++i)
        sorted.push_back(static_cast<float>(i));
    // The input must be sorted already. The position is q * (n - 1), rounded to the nearest index:
    // 0.95 * 9 = 8.55 gives index 9, the value 10, with no interpolation.
    EXPECT_EQ(report_sorted_quantile(sorted, 0.95), 10.0f);
    EXPECT_EQ(report_sorted_quantile(sorted, 0.5), 6.0f);   // 4.5 rounds away from zero

    // The -1 start values reveal whether the outputs were written. Empty input leaves them as they
    // were, so callers must initialise them.
    double mean = -1, sd = -1, lo = -1, hi = -1;
    report_value_stats({}, mean, sd, lo, hi);
    EXPECT_EQ(mean, -1.0);
    report_value_stats({3.0f}, mean, sd, lo, hi);
    EXPECT_EQ(mean, 3.0);
    EXPECT_EQ(sd, 0.0);
    // The deviation divides by n: both values lie 1 from the mean, giving 1.0, where dividing by n
    // - 1 would give 1.41.
    report_value_stats({1.0f, 3.0f}, mean, sd, lo, hi);
    EXPECT_EQ(mean, 2.0);
    EXPECT_EQ(sd, 1.0);
    EXPECT_EQ(lo, 1.0);
    EXPECT_EQ(hi, 3.0);

    ReportRaster raster;
    // The mask runs parallel to the values, one entry per cell, and a 0 drops the cell.
    raster.values = {1.0f, 2.0f, 3.0f};
    raster.valid = {1, 0, 1};
    EXPECT_EQ(report_valid_values(raster), (std::vector<float>{1.0f, 3.0f}));

    // Negative zero does not compare below zero, so it is not counted.
    EXPECT_EQ(report_count_negative({-1.0f, 0.0f, -0.0f, 2.0f, -3.0f}), 2u);
    std::vector<ReportGapRow> gaps(3);
    gaps[0].area_m2 = 5.0;
    gaps[1].area_m2 = 50.0;
    gaps[2].area_m2 = 20.0;
    report_sort_gaps_by_area(gaps);
    EXPECT_EQ(gaps[0].area_m2, 50.0);
    EXPECT_EQ(gaps[2].area_m2, 5.0);
}

TEST(ReportRows, CsvCellsAndReplacement)
{
    // The repeated name checks that the first matching column wins.
    const std::vector<std::string> header = {"tree_id", "x", "x"};
    EXPECT_EQ(report_column_index(header, "x"), 1);
    EXPECT_EQ(report_column_index(header, "y"), -1);
    EXPECT_EQ(report_column_index({}, "x"), -1);
    const std::vector<std::string> cells = {"7", "12.5", "bad"};
    // A missing column and a bad cell differ for doubles: an index outside the row gives NaN,
    // while unreadable text gives 0. For integers an index past the end gives 0.
    EXPECT_EQ(report_csv_double(cells, 1), 12.5);
    EXPECT_EQ(report_csv_double(cells, 2), 0.0);
    EXPECT_TRUE(std::isnan(report_csv_double(cells, 3)));
    EXPECT_TRUE(std::isnan(report_csv_double(cells, -1)));
    EXPECT_EQ(report_csv_int(cells, 0), 7);
    EXPECT_EQ(report_csv_int(cells, 9), 0);

    EXPECT_EQ(report_catalog_map_x(100.0, 2.0, 110.0), 55.0);
    EXPECT_EQ(report_catalog_map_y(200.0, 2.0, 210.0), 445.0);

    std::string page = "__A__ and __A__";
    // The replacement contains the text being sought, so the search has to resume after the
    // inserted part or it would not end. An empty search text changes nothing.
    report_replace_all(page, "__A__", "<__A__>");
    EXPECT_EQ(page, "<__A__> and <__A__>");
    report_replace_all(page, "", "x");
    EXPECT_EQ(page, "<__A__> and <__A__>");
}

TEST(ReportTables, ClassNamesAndLabels)
{
    const auto& table = las_class_name_table();
    EXPECT_EQ(table.size(), 11u);
    EXPECT_EQ(table.at(2), "Ground");
    EXPECT_EQ(table.at(18), "High noise");
    EXPECT_EQ(table.count(8), 0u);
    // The label already contains an HTML entity, so it must go into the page without further
    // escaping. A class missing from the table gets its number alone.
    EXPECT_EQ(report_class_label(2), "Class 2 &mdash; Ground");
    EXPECT_EQ(report_class_label(8), "Class 8");
    EXPECT_EQ(report_class_bar_color(0), "#3d4b42");
    EXPECT_EQ(report_class_bar_color(6), "#3d4b42");
    EXPECT_EQ(report_class_bar_color(5), "#9b6b53");
}

TEST(ReportTables, StageOrderAndDefaultLinks)
{
    // The stages start out of order, with the input last, so the sort has to move every one of
    // them.
    std::vector<ReportStage> stages(3);
    stages[0].name = "Hillshade";
    stages[1].name = "Canopy Gap";
    stages[2].name = "Input LAS/LAZ";
    EXPECT_TRUE(report_has_stage(stages, "Canopy Gap"));
    EXPECT_FALSE(report_has_stage(stages, "canopy gap"));
    std::stable_sort(stages.begin(), stages.end(), [](const ReportStage& a, const ReportStage& b) {
        return report_stage_order_rank(a.name) < report_stage_order_rank(b.name);
    });
    EXPECT_EQ(stages[0].name, "Input LAS/LAZ");
    EXPECT_EQ(stages[1].name, "Hillshade");
    EXPECT_EQ(stages[2].name, "Canopy Gap");

    ReportData data;
    // Candidates are tried in the order given, and one without an id is passed over: "Ground
    // Classification" is absent, so the link comes from the input, 1 to 2. "Hillshade" has no id
    // itself, and "Nothing" matches no node, so neither call adds a link.
    const std::map<std::string, std::uint32_t> ids = {{"Input LAS/LAZ", 1}, {"DTM Generation", 2}};
    report_link_first_upstream(data, ids, "DTM Generation", {"Ground Classification", "Input LAS/LAZ"});
    report_link_first_upstream(data, ids, "Hillshade", {"DTM Generation"});
    report_link_first_upstream(data, ids, "Input LAS/LAZ", {"Nothing"});
    // ASSERT stops the test here, because the lines below index the first link.
    ASSERT_EQ(data.workflow_links.size(), 1u);
    EXPECT_EQ(data.workflow_links[0].from_id, 1u);
    EXPECT_EQ(data.workflow_links[0].to_id, 2u);
}

} // namespace
} // namespace tarvik
