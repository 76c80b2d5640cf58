/*
 * Fills an HTML template with the figures of one processing run and returns the finished page. The
 * section builders first turn the record into fragments held in one shared ReportFragments; one
 * table then pairs placeholders with their text, and another says which optional blocks stay. The
 * order matters: fragments, substitution, cutting, renumbering, and last the modelling section.
 * render_processing_report adds the loading of the template, the one step here that reports
 * failure; gaps in the data show as "unavailable", as empty text or as a cut block.
 */
#include "report/report_render.h"

#include <cmath>
#include <utility>
#include <vector>

#include "report/detail/report_sections.h"
#include "report/metric_glossary.h"
#include "report/report_inputs.h"
#include "report/report_rows.h"
#include "report/report_template.h"
#include "report/report_text.h"
#include "runtime/log.h"

namespace tarvik {

namespace {

// Short on purpose, so that each entry of the placeholder table states its own precision beside
// the value: f(12.345, 1) for a percentage, f(..., 2) for a mean or a resolution, f(..., 0) for
// whole stems.
std::string f(double value, int decimals)
{
    return report_format_fixed(value, decimals);
}

// What a figure that cannot be computed from the products shows.
constexpr const char* kUnavailable = "unavailable";

// The file a section's figures come from, by name, for the reader to find it
// among the products; `fallback` when the collector kept no path.
std::string product_name(const std::filesystem::path& path, const char* fallback)
{
    // Only the last part of the path reaches the page: "run/out/trees.csv" shows as "trees.csv".
    // An empty path, or one that ends in a separator, has no last part and takes the fallback.
    const std::string name = path.filename().string();
    // The file name is escaped because it comes from data. The fallback goes in as it stands, so
    // callers must pass text that is already valid HTML.
    return name.empty() ? std::string(fallback) : "<span class=\"mono\">" + html_escape(name) + "</span>";
}

} // namespace

// Picks one file, reads it and embeds the bytes, so the page needs no image file beside it. An
// empty result is a normal outcome: render_report_html and render_report_html_v2 both test for it
// and cut the logo block.
std::string report_logo_data_uri(const ReportData& data)
{
    std::filesystem::path file = data.logo_path;
    // The editable asset is tried only when the record names no logo at all.
    if (file.empty())
        file = executable_directory() / "EditableAssets" / "home_app_logo.png";
    // This check covers whichever path was chosen above. A record path that does not exist
    // therefore goes straight to the built-in asset, without a look at the editable one.
    if (report_first_existing({file}).empty())
        file = executable_directory() / "assets" / "home_app_logo.png";
    std::string bytes;
    // A file that exists but cannot be read ends the search here; no further candidate is tried,
    // and the caller gets the empty string that means "no logo".
    if (!report_read_file(file, bytes))
        return std::string();
    return "data:image/png;base64," + base64_encode(bytes);
}

// Works on a copy of the template in memory. Text is substituted into all blocks, including those
// cut later, so a placeholder's value must be printable even when its section will not appear.
std::string render_report_html(const ReportData& data, const std::string& template_html)
{
    std::string html = template_html;

    // All builders write into this one object. It has to be complete before the placeholder table
    // is built, because the table copies the strings at that moment; a fragment set later would
    // not reach the page. The block table further down also reads it, to see which figures were
    // drawn.
    detail::ReportFragments fr;
    detail::build_pipeline_sections(data, fr);
    detail::build_plot_and_tree_sections(data, fr);
    detail::build_catalog_section(data, fr);
    detail::build_raster_sections(data, fr);
    detail::build_point_sections(data, fr);
    detail::build_voxel_section(data, fr);
    // Kept in a variable because it is needed twice: as the image source and as the test for the
    // logo block. It also saves reading and encoding the file a second time.
    const std::string logo = report_logo_data_uri(data);

    // Each summary is filled through the last argument of the call that returns the matching rows.
    // These calls must therefore come before the placeholder table, which would otherwise copy
    // empty summaries.
    std::string voxel_summary, cloud_summary, grid_summary, tree_summary;
    const std::string voxel_rows = report_metric_table(data.voxel_metric_fields, "voxel-level", voxel_summary);
    const std::string cloud_rows = report_metric_table(data.plot_metric_fields, "plot-level", cloud_summary);
    const std::string grid_rows = report_metric_table(data.grid_metric_fields, "grid-cell", grid_summary);
    const std::string tree_rows = report_metric_table(data.tree_metric_fields, "individual-tree", tree_summary);

    // Stems per hectare are worked out here from the tree count and the area: 450 trees on 1.5 ha
    // give 300. An area of zero or less gives 0 instead of a division by zero.
    const double stems_per_ha = data.area_ha > 0.0 ? static_cast<double>(data.tree_count) / data.area_ha : 0.0;

    // An empty system and the exact word "Unknown" are both treated as not known and show as
    // "unavailable". Any other text, a differently spelled "unknown" included, is printed as given
    // after escaping.
    const std::string crs_text = data.coordinate_system.empty() || data.coordinate_system == "Unknown"
                                     ? std::string(kUnavailable)
                                     : html_escape(data.coordinate_system);

    // The units of the run's products, which the page's labels name; first,
    // so that only the template's own labels take them.
    const std::string xy_unit = html_escape(data.units.length);
    // Also used further down for the tallest tree, where the unit is part of the value and not of
    // the template's label.
    const std::string z_unit = html_escape(data.units.height);
    // Pairs are applied from top to bottom, and each pass runs over the whole page, including text
    // put in by earlier pairs. Moving an entry can thus change the result when a value holds
    // another placeholder. Names may share a beginning: "__REPORT_TITLE__" does not match inside
    // "__REPORT_TITLE_WRAP__", because the closing underscores are part of the name.
    std::vector<std::pair<const char*, std::string>> values = {
        {"__XY_UNIT__", xy_unit},
        {"__Z_UNIT__", z_unit},
        {"__LOGO_IMG__", logo},
        {"__DTM_IMG__", fr.dtm_img},
        {"__CHM_IMG__", fr.chm_img},
        {"__GRID_IMG__", fr.grid_img},
        {"__DTM_HIST_SVG__", fr.dtm_hist},
        {"__CHM_HIST_SVG__", fr.chm_hist},
        {"__HILLSHADE_IMG__", fr.hillshade_img},
        {"__SLOPE_IMG__", fr.slope_img},
        {"__CONTOURS_MAP_IMG__", fr.contours_img},
        {"__TERRAIN_EXTRA_HTML__", fr.terrain_extra_html},
        {"__CLASS_SUMMARY_BARS__", fr.class_summary_bars},
        {"__CLASS_SOURCE__", product_name(fr.class_source, "the classified points")},
        {"__NOISE_BARS__", fr.noise_bars},
        {"__NOISE_SOURCE__", product_name(fr.noise_source, "the run")},
        {"__NOISE_COUNT__", report_format_count(fr.noise_count)},
        {"__NOISE_PCT__", f(fr.noise_pct, 1)},
        {"__NOISE_CLASS_CODE__", std::to_string(data.noise_class)},
        {"__DENSITY_IMG__", fr.density_img},
        {"__DENSITY_HIST_SVG__", fr.density_hist},
        {"__DENSITY_BEFORE_IMG__", fr.density_before_img},
        {"__DENSITY_MEAN__", f(fr.density_mean, 2)},
        {"__DENSITY_SD__", f(fr.density_sd, 2)},
        {"__DENSITY_MIN__", f(fr.density_min, 1)},
        {"__DENSITY_MAX__", f(fr.density_max, 1)},
        {"__DENSITY_CELLS__", report_format_count(fr.density_cells)},
        {"__DENSITY_BEFORE_MEAN__", f(fr.density_before_mean, 2)},
        {"__DENSITY_BEFORE_SD__", f(fr.density_before_sd, 2)},
        {"__DENSITY_BEFORE_MIN__", f(fr.density_before_min, 1)},
        {"__DENSITY_BEFORE_MAX__", f(fr.density_before_max, 1)},
        {"__DENSITY_BEFORE_CELLS__", report_format_count(fr.density_before_cells)},
        {"__DENSITY_POINTS_REMOVED_PCT__", f(fr.density_removed_pct, 1)},
        {"__GAP_COUNT__", report_format_count(fr.gap_count)},
        {"__GAP_TOTAL_HA__", f(fr.gap_total_ha, 2)},
        {"__GAP_MEAN_M2__", f(fr.gap_mean_m2, 1)},
        {"__GAP_MAX_M2__", f(fr.gap_max_m2, 1)},
        {"__GAP_IMG__", fr.gap_img},
        {"__GAP_SAMPLE_ROWS__", fr.gap_rows},
        {"__VOXEL_ISO_IMG__", fr.voxel_iso_img},
        {"__VOXEL_BOXPLOT_SVG__", fr.voxel_boxplot},
        {"__VOXEL_BOXPLOT_COMPOSITION_SVG__", fr.voxel_boxplot_composition},
        {"__VOXEL_COUNT__", report_format_count(fr.voxel_count)},
        {"__VOXEL_SCHEMATIC_SVG__", fr.voxel_schematic},
        {"__VOXEL_STATS__", fr.voxel_stats},
        {"__VOXEL_COMPOSITION_BARS__", fr.voxel_composition_bars},
        {"__VOXEL_METRIC_ROWS__", voxel_rows},
        {"__VOXEL_METRIC_SUMMARY__", voxel_summary},
        {"__GRID_HIST_SVG__", fr.grid_hist},
        {"__HILLSHADE_HIST_SVG__", fr.hillshade_hist},
        {"__SLOPE_HIST_SVG__", fr.slope_hist},
        {"__GROUND_CLASS_BARS__", fr.ground_class_bars},
        {"__GROUND_CLASS_GROUND_PCT__", f(data.ground_pct, 1)},
        {"__GROUND_ELEV_HIST_SVG__", fr.ground_elev_hist},
        {"__NORM_HIST_SVG__", fr.norm_hist},
        {"__NORM_MEAN_HAG__", f(data.norm_mean_hag, 2)},
        {"__NORM_SD_HAG__", f(data.norm_sd_hag, 2)},
        {"__NORM_MIN_HAG__", f(data.norm_min_hag, 2)},
        {"__NORM_DETAIL_STATS__", fr.norm_detail_stats},
        {"__PRODUCTS_ROWS__", fr.products_rows},
        {"__QC_ROWS__", fr.qc_rows},
        {"__DISTRIBUTIONS_IMG__", fr.distributions_img},
        {"__DISTRIBUTIONS_COVER_IMG__", fr.distributions_cover_img},
        {"__DIST_PLOT_IMG__", fr.dist_plot_img},
        {"__PLOTDETAIL_IMG__", fr.plotdetail_img},
        {"__CATALOG_IMG__", fr.catalog_img},
        {"__REPORT_TITLE_WRAP__", report_title_html(data.title)},
        {"__REPORT_TITLE_SIZE__", report_title_class(data.title)},
        {"__REPORT_TITLE__", html_escape(data.title)},
        {"__GENERATED_AT__", html_escape(data.generated_at)},
        {"__APP_VERSION__", html_escape(data.app_version)},
        {"__SOURCE_FILE__", html_escape(data.source_file)},
        {"__COORDINATE_SYSTEM__", crs_text},
        {"__PROCESSED_BY__", html_escape(data.processed_by)},
        {"__RUN_MODE__", data.catalog_run ? "TarvikFlow + Catalog" : "TarvikFlow"},
        {"__TOTAL_POINTS__", report_format_count(data.total_points)},
        {"__AREA_HA__", f(data.area_ha, 1)},
        {"__POINT_DENSITY__", f(data.point_density, 2)},
        {"__ELEVATION_RANGE__", f(data.elevation_min, 1) + "&ndash;" + f(data.elevation_max, 1)},
        {"__LAS_VERSION__", html_escape(data.las_version)},
        {"__POINT_FORMAT__", html_escape(data.point_format)},
        {"__XYZ_SCALE__", data.xyz_scale},
        {"__RETURNS_RANGE__", data.returns_range.empty() ? kUnavailable : data.returns_range},
        {"__PIPELINE_ROWS__", fr.pipeline_rows},
        {"__WORKFLOW_SVG__", fr.workflow_svg},
        {"__WORKFLOW_FILE_NAME__", data.workflow_file_name},
        {"__TOOL_SECTIONS__", fr.stage_sections},
        {"__DTM_RESOLUTION__", f(data.dtm_resolution, 2)},
        {"__DTM_ELEVATION_RANGE__", f(data.dtm_elevation_min, 1) + "&ndash;" + f(data.dtm_elevation_max, 1)},
        {"__GROUND_POINTS_USED__", report_format_count(data.ground_points_used)},
        {"__GROUND_POINTS_PCT__", f(data.ground_points_pct, 1)},
        {"__CHM_RESOLUTION__", f(data.chm_resolution, 2)},
        {"__CHM_HEIGHT_MAX__", f(data.chm_height_max, 1)},
        {"__CANOPY_COVER_PCT__", f(data.canopy_cover_pct, 1)},
        {"__GRID_SIZE__", f(data.grid_size, 0)},
        {"__GRID_CELLS__", report_format_count(data.grid_cells)},
        {"__GRID_MEAN_HEIGHT__", f(data.grid_mean_height, 2)},
        {"__DIST_CELL_COUNT__", report_format_count(data.plot_count)},
        {"__MEDIAN_MEAN_HEIGHT__", f(data.median_mean_height, 1)},
        {"__MEDIAN_P99__", f(data.median_max_height, 1)},
        {"__MEDIAN_COVER__", f(data.median_cover, 1)},
        {"__PLOT_LABEL__", html_escape(data.plot_label)},
        {"__PLOT_RETURNS__", report_format_count(data.plot_returns)},
        {"__PLOT_HEIGHT_RANGE__", f(data.plot_height_min, 1) + "&ndash;" + f(data.plot_height_max, 1)},
        {"__PLOT_PROFILE_BIN__", f(data.plot_profile_bin, 1)},
        {"__CLIP_STATS__", fr.clip_stats},
        {"__CLIP_MODE__", html_escape(fr.clip_mode)},
        {"__CLIP_GEOMETRY_SVG__", fr.clip_geometry_svg},
        {"__CLIP_RETURNS_SVG__", fr.clip_returns_svg},
        {"__CLOUD_METRIC_ROWS__", cloud_rows},
        {"__CLOUD_METRIC_SUMMARY__", cloud_summary},
        {"__GRID_METRIC_ROWS__", grid_rows},
        {"__GRID_METRIC_SUMMARY__", grid_summary},
        {"__TREE_METRIC_SUMMARY__", tree_summary},
        {"__TREE_COUNT__", report_format_count(data.tree_count)},
        {"__TREE_SOURCE__", product_name(data.tree_table_path, "the tree table")},
        {"__CHM_SOURCE__", product_name(data.chm_path, "the canopy height model")},
        {"__TALLEST_TREE__", data.tallest_tree > 0.0 ? f(data.tallest_tree, 1) + "<small>" + z_unit + "</small>"
                                                     : kUnavailable},
        {"__MEAN_CROWN_DIAMETER__", f(data.mean_crown_diameter, 1)},
        {"__STEMS_PER_HA__", f(stems_per_ha, 0)},
        {"__TREE_SAMPLE_ROWS__", fr.tree_sample_rows},
        {"__TREE_HEIGHT_HIST_SVG__", fr.tree_height_hist},
        {"__TREE_CROWN_HIST_SVG__", fr.tree_crown_hist},
        {"__TREE_METRICS_STATS_ROWS__", fr.tree_stats_rows},
        {"__TREE_METRIC_LIST_ROWS__", tree_rows},
    };
    // The illustration shows one tree, the first sample. front() needs a non-empty list, so these
    // entries are added only inside this check.
    if (!data.tree_samples.empty()) {
        const ReportTreeSample& first = data.tree_samples.front();
        values.emplace_back("__TREE_ILLUS_SVG__", fr.tree_illus_svg);
        values.emplace_back("__TREE_ILLUS_ID__", std::to_string(first.id));
        values.emplace_back("__TREE_ILLUS_HEIGHT__", f(first.height, 1));
        // A crown base that is NaN or infinite shows as "unavailable" with no unit after it. A
        // finite one carries its unit in the value: 6.24 becomes "6.2 m" when heights are in "m".
        values.emplace_back("__TREE_ILLUS_CBH__", std::isfinite(first.crown_base_height)
                                                      ? f(first.crown_base_height, 1) + " " + data.units.height
                                                      : std::string(kUnavailable));
        values.emplace_back("__TREE_ILLUS_DIAM__", f(first.crown_diameter, 1));
        // The condition comes straight from a table cell: escaped like every
        // other text from data, so a crafted table cannot put markup in the page.
        values.emplace_back("__TREE_ILLUS_CONDITION__", html_escape(first.condition.empty() ? "n/a" : first.condition));
    }
    // The mosaic area carries its " ha" inside the value, so that an area of zero or less can read
    // "unavailable" with no unit behind it; 12.34 becomes "12.3 ha".
    const std::vector<std::pair<const char*, std::string>> catalog_values = {
        {"__TILES_PROCESSED__", report_format_count(data.tiles_processed)},
        {"__TILES_CACHED__", report_format_count(data.tiles_cached)},
        {"__TILES_QUEUED__", report_format_count(data.tiles_queued)},
        {"__TILES_FAILED__", report_format_count(data.tiles_failed)},
        {"__CATALOG_FAILED_ROWS__", fr.catalog_failed_rows},
        {"__MOSAIC_AREA_HA__", data.mosaic_area_ha > 0.0 ? f(data.mosaic_area_ha, 1) + " ha" : kUnavailable},
    };
    // The substitution runs before any block is cut or numbered. The keep tests below look at the
    // record and the fragments, not at the page, so they do not depend on what was substituted.
    for (const auto& [placeholder, value] : values)
        report_replace_all(html, placeholder, value);
    for (const auto& [placeholder, value] : catalog_values)
        report_replace_all(html, placeholder, value);

    // Either source is enough: a run with stages but no workflow nodes keeps the section, and so
    // does one with nodes but no stages. The workflow figure inside has its own test on the drawn
    // SVG.
    const bool pipeline = !data.stages.empty() || !data.workflow_nodes.empty();
    // One derivative of the three keeps the shared section; the hillshade and slope parts then
    // have tests of their own, so a missing one leaves no empty frame.
    const bool derivatives = data.has_hillshade || data.has_slope || data.has_contours;
    // Both parts are needed, so a failed count left in the record of a run without a catalog does
    // not bring up the failure blocks.
    const bool failed_tiles = data.catalog_run && data.tiles_failed > 0;
    // A section (SEC_) and its contents entry (TOC_) must carry the same condition, or the
    // contents would list a section that was cut. Record flags decide where a product's presence
    // is enough; emptiness of a fragment decides where the drawing itself may have come out empty.
    // FIG_DENSITY_BEFORE and FIG_DENSITY_ONLY are opposites, so exactly one of the two is kept.
    const std::pair<const char*, bool> blocks[] = {
        {"FIG_LOGO", !logo.empty()},
        {"SEC_DATASET", data.has_dataset},
        {"TOC_DATASET", data.has_dataset},
        {"SEC_PIPELINE", pipeline},
        {"TOC_PIPELINE", pipeline},
        {"FIG_WORKFLOW", !fr.workflow_svg.empty()},
        {"ROW_WORKFLOW_FILE", data.workflow_file_saved},
        {"SEC_PRODUCTS", data.has_dtm || data.has_grid},
        {"TOC_PRODUCTS", data.has_dtm || data.has_grid},
        {"FIG_DTM", data.has_dtm},
        {"FIG_DTM_HIST", !fr.dtm_hist.empty()},
        {"FIG_GRID", data.has_grid},
        {"SEC_GRID", data.has_grid},
        {"SEC_GROUND", data.has_ground_classification},
        {"FIG_GROUND_ELEV_HIST", !fr.ground_elev_hist.empty()},
        {"TOC_GROUND", data.has_ground_classification},
        {"SEC_NORM", data.has_normalization},
        {"TOC_NORM", data.has_normalization},
        {"ROW_NORM_QC", data.norm_min_hag < 0.0},
        {"TOC_GRID", data.has_grid},
        {"FIG_GRID_HIST", !fr.grid_hist.empty()},
        {"FIG_HILLSHADE_HIST", !fr.hillshade_hist.empty()},
        {"FIG_SLOPE_HIST", !fr.slope_hist.empty()},
        {"TOC_HILLSHADE", data.has_hillshade},
        {"TOC_SLOPE", data.has_slope},
        {"SEC_CHM", data.has_chm},
        {"TOC_CHM", data.has_chm},
        {"FIG_CHM_HIST", !fr.chm_hist.empty()},
        {"SEC_TERRAIN_DERIVATIVES", derivatives},
        {"TOC_TERRAIN_DERIVATIVES", derivatives},
        {"FIG_HILLSHADE", data.has_hillshade},
        {"FIG_SLOPE", data.has_slope},
        {"ROW_HILLSHADE", data.has_hillshade},
        {"ROW_SLOPE", data.has_slope},
        {"SEC_CONTOURS_MAP", !fr.contours_img.empty()},
        {"TOC_CONTOURS_MAP", !fr.contours_img.empty()},
        {"SEC_TERRAIN_EXTRA", !fr.terrain_extra_html.empty()},
        {"TOC_TERRAIN_EXTRA", !fr.terrain_extra_html.empty()},
        {"SEC_CLASS_MAP", !fr.class_summary_bars.empty()},
        {"TOC_CLASS_MAP", !fr.class_summary_bars.empty()},
        {"SEC_NOISE", !fr.noise_bars.empty()},
        {"TOC_NOISE", !fr.noise_bars.empty()},
        {"SEC_DENSITY", !fr.density_img.empty()},
        {"TOC_DENSITY", !fr.density_img.empty()},
        {"SEC_GAP", data.has_canopy_gaps},
        {"TOC_GAP", data.has_canopy_gaps},
        {"FIG_GAP", !fr.gap_img.empty()},
        {"FIG_DENSITY_HIST", !fr.density_hist.empty()},
        {"FIG_DENSITY_BEFORE", fr.density_before_drawn},
        {"FIG_DENSITY_ONLY", !fr.density_before_drawn},
        {"SEC_VOXEL", !fr.voxel_schematic.empty()},
        {"FIG_VOXEL_COMPOSITION", !fr.voxel_composition_bars.empty()},
        {"TOC_VOXEL", !fr.voxel_schematic.empty()},
        {"SEC_FINAL", fr.any_product},
        {"TOC_FINAL", fr.any_product},
        {"SEC_DIST", data.has_cloud_metrics},
        {"FIG_DIST_COVER", !fr.distributions_cover_img.empty()},
        {"FIG_DIST_PLOT", !fr.dist_plot_img.empty()},
        {"TOC_DIST", data.has_cloud_metrics},
        {"SEC_PLOT", data.has_clips},
        {"FIG_CLIP_RETURNS", !fr.clip_returns_svg.empty()},
        {"TOC_PLOT", data.has_clips},
        {"SEC_TREES", data.has_trees},
        {"TOC_TREES", data.has_trees},
        {"SEC_TREE_ILLUS", !fr.tree_stats_rows.empty()},
        {"TOC_TREE_ILLUS", !fr.tree_stats_rows.empty()},
        {"SEC_CATALOG", data.catalog_run},
        {"STAT_TILES_FAILED", failed_tiles},
        {"SEC_CATALOG_FAILED", failed_tiles},
        {"TOC_CATALOG", data.catalog_run},
        {"FIG_CATALOG_MAP", !fr.catalog_img.empty()},
    };
    // Cutting has to come before the renumbering, since numbers given earlier would leave gaps
    // where sections were removed.
    for (const auto& [name, keep] : blocks)
        report_keep_block(html, name, keep);
    // The sections left, and their contents entries, are numbered in the
    // order they stand.
    report_renumber_marks(html, "<span class=\"no\">");
    // The second pass treats the other kind of mark on its own. Sections and contents agree only
    // while the template lists both in the same order and the paired conditions above match.
    report_renumber_marks(html, "<span class=\"n\">");

    // The modelling section goes in after substitution and numbering, so its HTML is not searched
    // for placeholders and its marks are not renumbered. The page is moved out here, so `html`
    // must not be used afterwards.
    return report_insert_modeling_section(std::move(html), data.modeling_section_html);
}

// The file-reading front of render_report_html: callers that already hold the template text can
// call that function directly.
bool render_processing_report(const ReportData& data, std::string& html, std::string* error)
{
    // The template is loaded into a local string, so a failed load cannot disturb the caller's
    // `html`.
    std::string template_html;
    if (!load_report_template(template_html, error))
        return false;
    // Reached only with a loaded template. From here on the result is true whatever the record
    // lacks, so true means "a page was made", not "all products were found".
    html = render_report_html(data, template_html);
    return true;
}

} // namespace tarvik
