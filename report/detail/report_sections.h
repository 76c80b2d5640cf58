#pragma once
// The fragments of one processing report, built section by section from the
// report record and the product files it names, before they are put into the
// template. Only the renderers include this header.

#include <cstdint>
#include <string>

#include "report/report_data.h"

namespace tarvik::detail {

struct ReportFragments {
    // Pipeline, diagram, products and quality control.
    std::string pipeline_rows;
    std::string workflow_svg;
    std::string stage_sections;
    std::string products_rows;
    std::string qc_rows;
    bool any_product = false;

    // Rasters, density and canopy gaps.
    std::string dtm_img, chm_img, grid_img, hillshade_img, slope_img;
    std::string dtm_hist, chm_hist, grid_hist, hillshade_hist, slope_hist;
    std::string contours_img;
    std::string terrain_extra_html;
    std::string density_img, density_hist, density_before_img;
    double density_mean = 0.0, density_sd = 0.0, density_min = 0.0, density_max = 0.0;
    std::uint64_t density_cells = 0;
    double density_before_mean = 0.0, density_before_sd = 0.0, density_before_min = 0.0,
           density_before_max = 0.0;
    std::uint64_t density_before_cells = 0;
    double density_removed_pct = 0.0;
    bool density_before_drawn = false;
    std::uint64_t gap_count = 0;
    double gap_total_ha = 0.0, gap_mean_m2 = 0.0, gap_max_m2 = 0.0;
    std::string gap_img, gap_rows;

    // Ground, normalisation, classes and noise.
    std::string ground_elev_hist, ground_class_bars, norm_hist, norm_detail_stats;
    std::string class_summary_bars, noise_bars;
    // The files the class and noise figures were counted from.
    std::filesystem::path class_source, noise_source;
    std::uint64_t noise_count = 0;
    double noise_pct = 0.0;

    // Voxels.
    std::string voxel_iso_img, voxel_boxplot, voxel_boxplot_composition, voxel_schematic, voxel_stats,
        voxel_composition_bars;
    std::uint64_t voxel_count = 0;

    // Cloud metrics, clips and trees.
    std::string distributions_img, distributions_cover_img, dist_plot_img, plotdetail_img;
    std::string clip_stats, clip_mode, clip_geometry_svg, clip_returns_svg;
    std::string tree_sample_rows, tree_height_hist, tree_crown_hist, tree_stats_rows, tree_illus_svg;

    // Catalog.
    std::string catalog_img, catalog_failed_rows;
};

void build_pipeline_sections(const ReportData& data, ReportFragments& out);
void build_raster_sections(const ReportData& data, ReportFragments& out);
void build_point_sections(const ReportData& data, ReportFragments& out);
void build_voxel_section(const ReportData& data, ReportFragments& out);
void build_plot_and_tree_sections(const ReportData& data, ReportFragments& out);
void build_catalog_section(const ReportData& data, ReportFragments& out);

// Rows both renderers share: the pipeline table with its total row, the
// failed Catalog tiles and the sample trees.
std::string report_pipeline_rows(const ReportData& data);
std::string report_failed_tile_rows(const ReportData& data);
std::string report_tree_sample_rows(const ReportData& data);

// One block per workflow node whose stage snapshot holds anything to show:
// its note, facts, distribution and figures (PNG data URIs with captions).
// "" when no node has a snapshot.
std::string report_stage_sections(const ReportData& data);

// The workflow diagram as inline SVG; "" without nodes.
std::string report_workflow_svg(const ReportData& data);
// The tile status map as an SVG data URI; "" unless a Catalog run has tiles.
std::string report_catalog_map(const ReportData& data);

} // namespace tarvik::detail
