#pragma once
// Charts of the report: histogram, single-tree profile, transect placement and
// transect charts, isometric voxel view, box plot, returns per plot and the
// representative plot shape. Pure functions of their arguments; numbers go
// through report_format_fixed and every text from data through html_escape.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pointcloud/point.h"
#include "report/report_data.h"

namespace tarvik {

// Centre of one occupied voxel.
struct ReportPoint3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

struct ReportTransectPick {
    float line_y = 0.0f;
    double center_x = 0.0;
};

struct ReportBoxSeries {
    ReportBoxSeries() = default;
    ReportBoxSeries(std::string label_, std::vector<double> values_, std::string color_)
        : color(std::move(color_)), values(std::move(values_)), label(std::move(label_)) {}

    std::string color;
    std::vector<double> values;
    std::string label;
};

// The fixed series of the report's charts (label and colour).
enum class ReportSeries {
    MeanHeight,    // "Mean height (m)"   #3d4b42
    HeightSd,      // "Height SD (m)"     #6f8592
    MaxHeight,     // "Max height (m)"    #26312c
    MinHeight,     // "Min height (m)"    #6f8592
    CanopyCover,   // "Canopy cover (%)"  #c5913d
    Vegetation,    // "Vegetation (%)"    #3d4b42
    Ground,        // "Ground (%)"        #947e51
    Building,      // "Building (%)"      #6f8592
};
// The height series name `unit` in place of "m" (the z unit of the cloud
// the values were measured on).
ReportBoxSeries report_series(ReportSeries kind, std::vector<double> values, const std::string& unit = "m");

// Inline SVG histogram (class "histogram-svg"); "" when `values` is empty.
std::string report_histogram_svg(const std::string& x_title, const std::vector<float>& values, int bins,
                                  const std::string& y_title);
// x position of a value on the histogram axis, span taken in single precision.
double report_linear_scale(double value, float lo, float hi, double left, double right);

// Side view of one tree as an SVG data URI; never empty. Its measures are
// named in `units` (those of the tree table).
std::string report_tree_profile_svg(const ReportTreeSample& tree, const ReportUnits& units = {});

// Line of constant y through the most vegetation points, and the x centre of
// the densest window of `window` length on it. Needs at least one point.
ReportTransectPick report_pick_transect(const std::vector<Point>& points, double window,
                                        float half_width);

// Points of a transect in side view, as an SVG data URI with an embedded PNG.
// The length is in the points' units, which the distance axis names
// (`length_unit`).
std::string report_height_profile_svg(const std::vector<Point>& points,
                                      const std::string& axis_title, double transect_length,
                                      const std::string& length_unit = "m");

// Voxel cells near a transect through the middle of the voxel extent; sizes
// and length in the voxels' units, which the axes name.
std::string report_voxel_blocks_svg(const std::vector<ReportPoint3>& centres, double voxel_size,
                                    double voxel_height, double transect_length, const ReportUnits& units = {});

// Isometric view of the sample points of a square window, with the voxel top
// faces over them when `voxels` is given.
std::string report_voxel_points_svg(const std::vector<Point>& points, double window,
                                    const std::vector<ReportPoint3>* voxels, double voxel_size,
                                    double voxel_height, const std::string& length_unit = "m");
// "x,y" with one decimal each.
std::string report_svg_point(double x, double y);

// Box plots side by side, as an SVG data URI; "" when no series has a value.
std::string report_box_plot_svg(const std::vector<ReportBoxSeries>& series, const std::string& axis_title);

// Stacked returns per plot (inline SVG); "" when there is no plot.
std::string report_returns_chart_svg(const std::vector<std::string>& plot_names,
                                     const std::vector<std::uint64_t>& returns,
                                     const std::vector<std::uint64_t>& ground,
                                     const std::vector<std::uint64_t>& vegetation);
// Sketch of the representative plot (inline SVG).
std::string report_plot_shape_svg(const std::string& shape, double area_ha);

} // namespace tarvik
