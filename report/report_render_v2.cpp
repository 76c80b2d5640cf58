/*
 * Builds the second layout of the report page by editing one copy of the template from top to
 * bottom. In contrast to the first renderer, it reads most rasters itself: fillRasterSection turns
 * one product into image, histogram, statistics and performance rows, while contours, extra
 * terrain products and trees have their own paths. Substitution and block cutting are interleaved
 * section by section. A product that is absent or unreadable yields empty strings, and these
 * strings are what most of the block tests look at. The modelling section is inserted last.
 */
#include "report/report_render_v2.h"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "report/detail/report_sections.h"
#include "report/report_figures_v2.h"
#include "report/report_raster.h"
#include "report/report_render.h"
#include "report/report_rows.h"
#include "report/report_template.h"
#include "report/report_text.h"
#include "report/report_units.h"

namespace tarvik {

namespace {

using Tiles = std::vector<std::pair<std::string, std::string>>;

// The digit in the name is the number of decimals: f0(20.0) gives "20", f1 suits percentages and
// heights, f2 statistics, f3 the resultant length of the aspect values.
std::string f0(double v) { return report_format_fixed(v, 0); }
std::string f1(double v) { return report_format_fixed(v, 1); }
std::string f2(double v) { return report_format_fixed(v, 2); }
std::string f3(double v) { return report_format_fixed(v, 3); }
std::string count(std::uint64_t v) { return report_format_count(v); }

// Products are read at report resolution: the larger side at most 480 cells.
constexpr int kReportCells = 480;

// The one way rasters are read for this page, so that maps, histograms and statistics are all made
// from cells read under the same size limit. False means that the caller should leave the product
// out.
bool readRaster(const std::filesystem::path& path, ReportRaster& raster)
{
    return report_read_geotiff(path, raster, kReportCells);
}

// Several keys can be given because one stage may go by different names, such as "grid" and
// "gridmetrics". When no stage matches, a null snapshot is passed on and the row builder decides
// what to show.
std::string performanceOf(const ReportData& data, const std::vector<const char*>& keys)
{
    const ReportWorkflowNode* node = report_find_stage_v2(data, keys);
    return report_performance_rows(node ? &node->snapshot : nullptr);
}

// Share of the values in [low, high), in percent of all (1 when empty).
std::string share(const std::vector<float>& values, float low, float high)
{
    // The lower bound is included and the upper one is not, so neighbouring classes never count a
    // value twice: 5.0 falls in [5, 15), not in [0, 5). NaN fails both comparisons and is counted
    // in no class, though it still counts in the total.
    std::size_t n = 0;
    for (float v : values)
        n += v >= low && v < high ? 1 : 0;
    // With 50 of 200 values in range this gives 50 * 100 / 200, "25.0%". The divisor is at least
    // 1, so an empty list gives "0.0%" and no division by zero.
    return f1(static_cast<double>(n) * 100.0 / static_cast<double>(std::max<std::size_t>(values.size(), 1))) + "%";
}

// What differs between the raster sections that share fillRasterSection. The entries are given by
// position at the call sites, so a change in the order of the fields has to be made there too.
struct RasterSection {
    // Also the stem of the performance placeholder: "DTM" leads to "__DTM_IMG__",
    // "__DTM_HIST_SVG__", "__DTM_STATS_HTML__" and "__PERF_DTM__", and the template must spell
    // them in the same way.
    const char* prefix; // placeholder stem: "DTM", "HILLSHADE", ...
    bool present;
    std::filesystem::path path;
    // Handed on to the figure drawing: 0 for the DTM and the hillshade, 1 for slope, canopy height
    // and grid.
    int ramp;
    std::string figureLabel;
    std::string histogramLabel;
    // Names under which performanceOf looks for the stage that made the product. They are string
    // literals at the call sites, so the pointers stay valid.
    std::vector<const char*> keys;
    const char* block;
};

// Fills one raster section's image, histogram, statistics and performance.
// `extras` gives the section's own tiles from the statistics and the values;
// `numbers` replaces its number placeholders.
template <class Extras>
void fillRasterSection(std::string& page, const ReportData& data, const RasterSection& section, Extras extras,
                       const std::vector<std::pair<std::string, std::string>>& numbers)
{
    // These stay empty when the product is absent or cannot be read. The replacements below still
    // run, so no raw placeholder is left behind, and the empty image then cuts the block.
    std::string image, histogram, stats;
    if (section.present) {
        ReportRaster raster;
        if (readRaster(section.path, raster)) {
            image = report_raster_figure_v2(raster, section.ramp, section.figureLabel);
            // The valid cells are taken out once and serve both the histogram and the section's
            // own tiles. The general statistics come from the raster itself, which also lets them
            // report on the cells without data.
            const std::vector<float> values = report_valid_values(raster);
            histogram = report_histogram_svg_v2(section.histogramLabel, values);
            const ReportRasterStats s = report_raster_stats_v2(raster);
            // `extras` runs only here, after a successful read, and within this call; that is why
            // the callers' lambdas may capture local unit strings by reference.
            stats = report_raster_stat_grid_v2(s, extras(s, values));
        }
    }
    const std::string p = section.prefix;
    report_replace_all(page, "__" + p + "_IMG__", image);
    report_replace_all(page, "__" + p + "_HIST_SVG__", histogram);
    report_replace_all(page, "__" + p + "_STATS_HTML__", stats);
    for (const auto& [placeholder, value] : numbers)
        report_replace_all(page, placeholder, value);
    report_replace_all(page, "__PERF_" + p + "__", performanceOf(data, section.keys));
    // The flag alone is not enough: a raster that is listed but unreadable, or that gives no
    // image, also removes the section, so that no frame with an empty picture remains.
    report_keep_block(page, section.block, section.present && !image.empty());
}

std::string inputManifestRows(const std::vector<ReportInputFile>& files)
{
    std::string rows;
    const std::size_t n = files.size();
    // At most eight files are listed. With 11 files there are eight rows and a line saying "... 3
    // additional files"; with exactly eight that line is left out.
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 8); ++i)
        rows += report_input_manifest_row_v2(files[i]);
    if (n > 8)
        rows += "<tr><td colspan=\"4\"><b>... " + std::to_string(n - 8) +
                " additional files</b> &mdash; see the HTML manifest below</td></tr>";
    return rows;
}

std::string inputManifestDetails(const std::vector<ReportInputFile>& files)
{
    // No files means no folding list at all; the caller cuts the manifest block in the same case.
    if (files.empty())
        return std::string();
    std::string html = "<details><summary>Show all " + std::to_string(files.size()) +
                       " input files</summary><table class=\"pipeline\"><thead><tr><th>File</th><th "
                       "style=\"text-align:right\">Points</th><th style=\"text-align:right\">Size</th><th>Index</"
                       "th></tr></thead><tbody>";
    // Lists every file again, the first eight included, so the opened list is complete on its own.
    for (const ReportInputFile& file : files)
        html += report_input_manifest_row_v2(file);
    html += "</tbody></table></details>";
    return html;
}

// Returns the contour map and fills `stats` on the side. Every early return leaves `stats` as it
// was, so the caller must pass an empty string to get an empty block of statistics.
std::string contourSection(const ReportData& data, std::string& stats)
{
    // The DTM is needed as well as the contours, because it is the background on which the lines
    // are drawn.
    if (!data.has_contours || !data.has_dtm)
        return std::string();
    ReportRaster raster;
    if (!readRaster(data.dtm_path, raster))
        return std::string();
    const std::vector<ReportPolyline> lines = report_read_contour_lines(data.contours_path);
    if (lines.empty())
        return std::string();
    // The fourth argument is the place for tree positions, which this map does not have; the lines
    // follow it.
    const std::string image =
        report_raster_figure_v2(raster, 0, report_raster_z_title(data.dtm_path, data.units, "Elevation"), nullptr, &lines);
    // The lines lie in the DTM's coordinates; their lengths are told in metres.
    const double metres = report_raster_units(data.dtm_path, data.units).length_m;
    double length = 0.0;
    // Adds up the straight pieces between neighbouring points. A step from (0, 0) to (3, 4) has
    // length 5; with a factor of 0.3048 for feet it adds 1.524 m. A line with fewer than two
    // points adds nothing.
    for (const ReportPolyline& line : lines)
        for (std::size_t i = 1; i < line.size(); ++i)
            length += std::hypot(line[i].first - line[i - 1].first, line[i].second - line[i - 1].second) * metres;
    // The mean divides by the number of lines, which the check above has shown to be at least one.
    // Four lines of 2500 m in total give "2.50 km" and "625.0 m".
    stats = "<div class=\"raster-stat-grid\">" + report_mini_stat_v2("Contour features", count(lines.size()), "forest") +
            report_mini_stat_v2("Total line length", f2(length / 1000.0) + " km", "") +
            report_mini_stat_v2("Mean feature length", f1(length / static_cast<double>(lines.size())) + " m", "") +
            report_mini_stat_v2("Source", "DTM", "") + "</div>";
    return image;
}

// Writes one complete piece of HTML per extra product, one after another. Titles that contain
// "aspect" take a path of their own, since angles need a circular mean and direction classes where
// other values take percentiles and a histogram.
std::string terrainExtras(const ReportData& data)
{
    static const char* const kSectors[] = {"N", "NE", "E", "SE", "S", "SW", "W", "NW"};
    std::string html;
    for (const ReportTerrainExtra& extra : data.terrain_extras) {
        ReportRaster raster;
        // All three skips come before anything is written for this product, so one that is
        // unreadable, has no valid cells or gives no figure leaves not even a heading behind.
        if (!readRaster(extra.path, raster))
            continue;
        const std::vector<float> values = report_valid_values(raster);
        if (values.empty())
            continue;
        const std::string image = report_raster_figure_v2(raster, 1, extra.title);
        if (image.empty())
            continue;
        const ReportRasterStats stats = report_raster_stats_v2(raster);
        // The kind is told by the title alone, in any letter case: "Aspect (deg)" matches. A
        // product renamed without that word would be treated as ordinary values.
        const bool aspect = report_ascii_lower(extra.title).find("aspect") != std::string::npos;
        // The escaped form is for the HTML written here; the figure and histogram functions get
        // the raw title.
        const std::string title = html_escape(extra.title);
        html += "<div class=\"sec-head\" style=\"margin-top:8px;\"><h2>" + title + "</h2><div class=\"rule\"></div></div>";
        html += "<p class=\"sec-intro\">" +
                html_escape(extra.description.empty() ? "Product derived from the Digital Terrain Model."
                                                      : extra.description) +
                "</p><div class=\"figure\"><img src=\"" + image + "\" alt=\"" + title +
                " render\"><div class=\"figure-cap\"><h3>" + title + "</h3>";
        if (!aspect) {
            html += "<p>Raster rendered directly from the output values with no decorative smoothing.</p></div></div>";
            const std::string histogram = report_histogram_svg_v2(extra.title, values);
            html += report_raster_stat_grid_v2(stats, {{"P05", f2(stats.p05)}, {"P99", f2(stats.p99)}});
            if (!histogram.empty())
                html += "<div class=\"figure-wide\">" + histogram + "<div class=\"cap-row\"><div><h3>" + title +
                        " distribution</h3></div><p>Every valid cell. Gold line = mean; forest-green dashed lines = "
                        "mean +/- 1 SD.</p></div></div>";
            // The title itself is the search key for the stage. The pointer belongs to the
            // record's string, which outlives the call.
            html += performanceOf(data, {extra.title.c_str()});
            continue;
        }
        html += "<p>Aspect is circular directional data. Undefined cells are reported from the raster's actual NoData "
                "mask; no artificial flat-cell category is invented.</p></div></div>";
        double direction = 0.0, resultant = 0.0;
        std::array<double, 8> shares{};
        // Direction, resultant length and shares are all filled by this call, so it has to come
        // before the tiles that print them. Ordinary averaging would mislead here: 350 and 10
        // degrees average to 180, while their circular mean is 0.
        const std::string chart = report_aspect_histogram_svg_v2(values, direction, resultant, shares);
        html += "<div class=\"raster-stat-grid\">" +
                report_mini_stat_v2("Valid aspect", f1(stats.valid_percent) + "%", "forest") +
                report_mini_stat_v2("Undefined / NoData", f1(stats.nodata_percent) + "%", "gold") +
                report_mini_stat_v2("Circular mean", f1(direction) + " deg", "") +
                report_mini_stat_v2("Resultant length", f3(resultant), "") + "</div>";
        if (!chart.empty())
            html += "<div class=\"figure-wide\">" + chart +
                    "<div class=\"cap-row\"><div><h3>Directional distribution</h3></div><p>Eight 45-degree direction "
                    "classes, expressed as share of valid raster cells.</p></div></div>";
        html += "<div class=\"direction-table\">";
        // The names and the shares are matched by index, so kSectors must keep the order in which
        // the shares are filled, starting at north and going clockwise.
        for (std::size_t s = 0; s < 8; ++s)
            html += "<div>" + std::string(kSectors[s]) + "<b>" + f1(shares[s]) + "%</b></div>";
        html += "</div>";
        // Uses the fixed key "aspect" and not the title, which may have more words in it.
        html += performanceOf(data, {"aspect"});
    }
    return html;
}

} // namespace

// Each `put` and each block decision changes `page` in place, so later steps work on what earlier
// ones left. Values that are computed through an output argument, such as the contour statistics,
// must be ready before the `put` that uses them.
std::string render_report_html_v2(const ReportData& data, const std::string& template_html)
{
    std::string page = template_html;
    const auto put = [&page](const std::string& placeholder, const std::string& value) {
        report_replace_all(page, placeholder, value);
    };

    // The units of the run's products, which the page's labels name; first,
    // so that only the template's own labels take them.
    put("__XY_UNIT__", html_escape(data.units.length));
    put("__Z_UNIT__", html_escape(data.units.height));
    put("__REPORT_TITLE_WRAP__", report_title_html(data.title));
    put("__REPORT_TITLE_SIZE__", report_title_class(data.title));
    put("__REPORT_TITLE__", html_escape(data.title));
    put("__GENERATED_AT__", html_escape(data.generated_at));
    put("__APP_VERSION__", html_escape(data.app_version));
    put("__SOURCE_FILE__", html_escape(data.source_file));
    // An empty system reads "Unknown" in this layout, whereas the first renderer prints
    // "unavailable" for both the empty text and that word.
    put("__COORDINATE_SYSTEM__", data.coordinate_system.empty() ? "Unknown" : html_escape(data.coordinate_system));
    put("__PROCESSED_BY__", html_escape(data.processed_by));
    put("__RUN_MODE__", data.catalog_run ? "Catalog" : "Standalone");
    const std::string logo = report_logo_data_uri(data);
    put("__LOGO_IMG__", logo);
    report_keep_block(page, "FIG_LOGO", !logo.empty());

    put("__TOTAL_POINTS__", count(data.total_points));
    put("__AREA_HA__", f1(data.area_ha));
    put("__POINT_DENSITY__", f1(data.point_density));
    put("__ELEVATION_RANGE__", f1(data.elevation_min) + "&ndash;" + f1(data.elevation_max));
    put("__LAS_VERSION__", html_escape(data.las_version));
    put("__POINT_FORMAT__", html_escape(data.point_format));
    put("__XYZ_SCALE__", html_escape(data.xyz_scale));
    report_keep_block(page, "SEC_DATASET", data.has_dataset);

    // One pass gives both the total size and the number of indexed files. Only the exact state
    // "Ready" counts; any other text leaves the file out of that number but not out of the size.
    std::uint64_t bytes = 0, ready = 0;
    for (const ReportInputFile& file : data.input_files) {
        bytes += file.size_bytes;
        ready += file.index_state == "Ready" ? 1 : 0;
    }
    put("__INPUT_FILE_COUNT__", count(data.input_files.size()));
    put("__INPUT_TOTAL_SIZE__", report_format_bytes(bytes));
    put("__INPUT_INDEX_READY__", count(ready));
    put("__INPUT_MANIFEST_ROWS__", inputManifestRows(data.input_files));
    put("__INPUT_MANIFEST_DETAILS__", inputManifestDetails(data.input_files));
    report_keep_block(page, "INPUT_MANIFEST", !data.input_files.empty());

    put("__PIPELINE_ROWS__", detail::report_pipeline_rows(data));
    // Depends on the stages alone. Workflow nodes without stages do not keep this section, unlike
    // in the first renderer.
    report_keep_block(page, "SEC_PIPELINE", !data.stages.empty());
    put("__WORKFLOW_PERFORMANCE_ROWS__", report_workflow_performance_rows_v2(data));
    // The performance block has its own test, so a pipeline whose stages carry no measurements can
    // still show its rows.
    report_keep_block(page, "WORKFLOW_PERFORMANCE", report_any_stage_performance_v2(data));

    // Each product keeps its source's z unit, and its titles and figures name it.
    const auto zUnit = [&data](const std::filesystem::path& raster) {
        return report_raster_units(raster, data.units).height;
    };
    // Taken before the section is filled, because the titles, the histogram label and the tiles
    // all need it. The DTM's unit may differ from that of the canopy model, so each raster asks
    // for its own.
    const std::string dtmUnit = zUnit(data.dtm_path);
    const std::string dtmTitle = report_unit_title("Elevation", dtmUnit);
    fillRasterSection(
        page, data, {"DTM", data.has_dtm, data.dtm_path, 0, dtmTitle, dtmTitle, {"dtm", "terrain"}, "SEC_DTM"},
        [&dtmUnit](const ReportRasterStats& s, const std::vector<float>&) {
            // Relief is the span between the extremes: 398.25 to 412.50 gives "14.25" followed by
            // the unit.
            return Tiles{{"Relief", f2(s.max - s.min) + " " + dtmUnit}, {"P05", f2(s.p05) + " " + dtmUnit}};
        },
        {{"__DTM_RESOLUTION__", f2(data.dtm_resolution)},
         {"__DTM_ELEVATION_RANGE__", f1(data.dtm_elevation_min) + "&ndash;" + f1(data.dtm_elevation_max)},
         {"__GROUND_POINTS_USED__", count(data.ground_points_used)},
         {"__GROUND_POINTS_PCT__", f1(data.ground_points_pct)}});
    fillRasterSection(
        page, data,
        {"HILLSHADE", data.has_hillshade, data.hillshade_path, 0, "Hillshade value", "Hillshade value", {"hillshade"},
         "SEC_HILLSHADE"},
        [](const ReportRasterStats& s, const std::vector<float>&) {
            // Hillshade values carry no unit, so neither the labels nor these tiles name one.
            return Tiles{{"P05", f1(s.p05)}, {"P95", f1(s.p95)}};
        },
        {});
    fillRasterSection(
        page, data, {"SLOPE", data.has_slope, data.slope_path, 1, "Slope (deg)", "Slope (degrees)", {"slope"}, "SEC_SLOPE"},
        [](const ReportRasterStats&, const std::vector<float>& v) {
            // Infinite outer bounds leave the first and last class open, so the four classes
            // together take in every finite value. Each share is rounded separately, so the
            // printed figures may add up to 99.9 or 100.1.
            const float inf = std::numeric_limits<float>::infinity();
            return Tiles{{"0-5 deg", share(v, -inf, 5.0f)},
                         {"5-15 deg", share(v, 5.0f, 15.0f)},
                         {"15-30 deg", share(v, 15.0f, 30.0f)},
                         {">=30 deg", share(v, 30.0f, inf)}};
        },
        {});

    std::string contourStats;
    const std::string contourMap = contourSection(data, contourStats);
    // Map and statistics come from the one call above. Only the map decides on the block, so
    // statistics never appear without the picture they describe.
    put("__CONTOURS_MAP_IMG__", contourMap);
    put("__CONTOUR_STATS_HTML__", contourStats);
    put("__PERF_CONTOURS__", performanceOf(data, {"contours"}));
    report_keep_block(page, "SEC_CONTOURS", !contourMap.empty());

    // One string serves as both content and test: if every extra product was skipped, it is empty
    // and the section goes.
    const std::string extras = terrainExtras(data);
    put("__TERRAIN_EXTRA_HTML__", extras);
    report_keep_block(page, "SEC_TERRAIN_EXTRA", !extras.empty());

    const std::string chmUnit = zUnit(data.chm_path);
    fillRasterSection(
        page, data,
        {"CHM", data.has_chm, data.chm_path, 1, report_unit_title("Height", chmUnit),
         report_unit_title("Canopy height", chmUnit), {"chm"}, "SEC_CHM"},
        [&chmUnit](const ReportRasterStats& s, const std::vector<float>& v) {
            // Counts cells at or below 0.05 in the raster's own unit, negative ones included. With
            // 30 such cells out of 120 the tile reads "25.0%"; without any values it reads "0.0%".
            std::size_t low = 0;
            for (float x : v)
                low += x <= 0.05f ? 1 : 0;
            const double z = v.empty() ? 0.0 : static_cast<double>(low) * 100.0 / static_cast<double>(v.size());
            return Tiles{{"P99", f2(s.p99) + " " + chmUnit}, {"Near-zero cells", f1(z) + "%"}};
        },
        {{"__CHM_RESOLUTION__", f2(data.chm_resolution)}, {"__CHM_HEIGHT_MAX__", f1(data.chm_height_max)}});
    const std::string gridUnit = zUnit(data.grid_path);
    fillRasterSection(
        page, data,
        {"GRID", data.has_grid, data.grid_path, 1, report_unit_title("Height", gridUnit),
         report_unit_title("Mean height", gridUnit), {"grid", "gridmetrics"}, "SEC_GRID"},
        [&gridUnit](const ReportRasterStats& s, const std::vector<float>&) {
            return Tiles{{"P05", f2(s.p05) + " " + gridUnit}, {"P99", f2(s.p99) + " " + gridUnit}};
        },
        {});

    std::string treeMap, densityImage, densityStats;
    // Both maps need the canopy raster as background and the tree positions on top. If either is
    // missing, all three strings stay empty, yet the tree section itself may remain with its
    // counts and sample rows.
    if (data.has_chm && !data.tree_positions.empty()) {
        ReportRaster chm;
        if (readRaster(data.chm_path, chm)) {
            treeMap = report_raster_figure_v2(chm, 1, report_unit_title("Height", chmUnit), &data.tree_positions);
            // The horizontal unit's length in metres is passed along, because the result is told
            // in trees per hectare while the positions are in the raster's coordinates.
            const TreeDensityMap density = report_tree_density_map_v2(chm, data.tree_positions, 20.0, report_raster_units(data.chm_path, data.units).length_m);
            densityImage = density.figure;
            // Statistics are written only beside a drawn density figure. The cell size is printed
            // from the result and not repeated as a number, so the text follows what the map
            // really used.
            if (!densityImage.empty())
                densityStats = "<div class=\"raster-stat-grid\">" +
                               report_mini_stat_v2("Grid cell", f0(density.cell_size) + " m", "forest") +
                               report_mini_stat_v2("Mean density", f1(density.mean) + " trees/ha", "") +
                               report_mini_stat_v2("Median density", f1(density.median) + " trees/ha", "") +
                               report_mini_stat_v2("P95 density", f1(density.p95) + " trees/ha", "") +
                               report_mini_stat_v2("Maximum", f1(density.maximum) + " trees/ha", "gold") +
                               report_mini_stat_v2("Grid cells", count(density.cells), "") + "</div>";
        }
    }
    put("__TREES_MAP_IMG__", treeMap);
    put("__TREE_DENSITY_IMG__", densityImage);
    put("__TREE_DENSITY_STATS_HTML__", densityStats);
    put("__TREE_COUNT__", count(data.tree_count));
    put("__TALLEST_TREE__", f1(data.tallest_tree));
    put("__MEAN_CROWN_DIAMETER__", f1(data.mean_crown_diameter));
    // Taken from the record as it stands; render_report_html instead divides the tree count by the
    // area.
    put("__STEMS_PER_HA__", f1(data.stems_per_ha));
    put("__TREE_SAMPLE_ROWS__", detail::report_tree_sample_rows(data));
    put("__PERF_TREES__", performanceOf(data, {"tree", "trees", "individual trees", "chm tree segmentation"}));
    // The section follows the record's flag, the density figure inside it only whether it was
    // drawn, so trees without a canopy raster keep their table and lose just that figure.
    report_keep_block(page, "SEC_TREES", data.has_trees);
    report_keep_block(page, "FIG_TREE_DENSITY", !densityImage.empty());

    const std::string failed = detail::report_failed_tile_rows(data);
    put("__TILES_PROCESSED__", count(data.tiles_processed));
    put("__TILES_CACHED__", count(data.tiles_cached));
    put("__TILES_QUEUED__", count(data.tiles_queued));
    put("__TILES_FAILED__", count(data.tiles_failed));
    put("__MOSAIC_AREA_HA__", f1(data.mosaic_area_ha));
    put("__CATALOG_FAILED_ROWS__", failed);
    report_keep_block(page, "SEC_CATALOG", data.catalog_run);
    // Follows the rows and not the count of failed tiles, so the table never stands with only its
    // header.
    report_keep_block(page, "CATALOG_FAILED", !failed.empty());

    std::string products;
    // Rows are appended in the order of these calls, and the flag decides whether a product gets
    // one. The final section is cut when none was added.
    report_product_row_v2(products, data.has_dtm, "Digital Terrain Model", "GeoTIFF");
    report_product_row_v2(products, data.has_hillshade, "Hillshade", "GeoTIFF");
    report_product_row_v2(products, data.has_slope, "Slope", "GeoTIFF");
    report_product_row_v2(products, data.has_contours, "Contours",
                          report_product_format(data.contours_path, "Vector", "Vector / GeoJSON"));
    report_product_row_v2(products, data.has_chm, "Canopy Height Model", "GeoTIFF");
    report_product_row_v2(products, data.has_grid, "Grid Metrics", "GeoTIFF");
    report_product_row_v2(products, data.has_trees, "Individual trees",
                          report_product_format(data.tree_table_path, "Table", "Vector / LAZ"));
    // A catalog run alone gives no row; at least one processed tile is needed as well. Cached
    // tiles do not count for this test.
    report_product_row_v2(products, data.catalog_run && data.tiles_processed > 0, "Catalog mosaic products",
                          "Multiple");
    put("__PRODUCTS_ROWS__", products);
    report_keep_block(page, "SEC_FINAL", !products.empty());

    // Comes after all substitutions, so placeholder-like text in the modelling section is left
    // alone. `page` is moved from here and must not be read again.
    return report_insert_modeling_section(std::move(page), data.modeling_section_html);
}

} // namespace tarvik
