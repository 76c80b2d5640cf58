#pragma once
// Structural measurement of one segmented tree from its own points: height and
// height distribution, a fitted stem axis with lean and stem radius, the crown
// base, crown length, radius, area and principal diameters, optionally the
// crown volume and surface, ratios, morphology indices and a structural
// condition class. The tree analysis loop calls `analyze_one_tree` once per
// tree from its worker threads; each call writes only its own record.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "canopy/tree_attributes.h"

namespace tarvik {

// What the measurement of one tree reads from the loop that runs it. Every
// pointer must be set and outlive the loop; `results` and `tree_points` have
// one entry per tree.
struct TreeMeasurementContext {
    std::vector<TarvikTreeAttribute>* results = nullptr;
    const std::vector<std::vector<TreePoint>>* tree_points = nullptr;
    const std::atomic<bool>* stop = nullptr; // set when the run is to end early
    const TreeAnalysisParams* params = nullptr;
};

// Measures tree t (label t + 1) and writes results[t] only. A tree with fewer
// than `min_points` points, or a stop flag already set, leaves the record at
// its defaults apart from `tree_id`. Never throws on ordinary input.
void analyze_one_tree(const TreeMeasurementContext& context, std::size_t t);

// --- steps of the measurement, exposed for tests ---------------------------

// One horizontal slice of a tree.
struct HeightSlice {
    std::vector<std::uint32_t> points; // indices into the tree's height-sorted points
    float lower = 0.0f;
    float upper = 0.0f;
    float centre = 0.0f;
    float centre_x = 0.0f;
    float centre_y = 0.0f;
    float r50 = 0.0f;
    float r80 = 0.0f;
    float r95 = 0.0f;
    float share = 0.0f;
};

// x(h) = slope_x h + intercept_x, y(h) = slope_y h + intercept_y.
struct StemAxis {
    float slope_x = 0.0f;
    float intercept_x = 0.0f;
    float slope_y = 0.0f;
    float intercept_y = 0.0f;

    float x_at(float h) const { return slope_x * h + intercept_x; }
    float y_at(float h) const { return slope_y * h + intercept_y; }
};

struct CrownGeometry {
    float radius = 0.1f;
    float major = 0.2f;
    float minor = 0.2f;
    float area = 0.0314159f;
    std::vector<std::uint32_t> retained; // crown point indices inside the outlier fence
};

struct CrownBase {
    float height = 0.0f;
    std::int32_t slice = 0;
};

// The k-th smallest value, k = min(trunc((n - 1) q), n - 1) with q clamped to
// 0..1 and the product in single precision; 0 for no values. Takes a copy.
float tree_quantile(std::vector<float> values, float q);

// Median x and median y of the listed points by the same rule; (0, 0) for none.
std::pair<float, float> median_position(const std::vector<TreePoint>& points,
                                        const std::vector<std::uint32_t>& indices);

// Weighted least-squares line of slice centres against slice centre height
// over the listed slices (entries may repeat), weight = point count (at least 1).
StemAxis fit_stem_axis(const std::vector<HeightSlice>& slices, const std::vector<std::int32_t>& listed);

// Lean from vertical and its direction (counter-clockwise from +x, 0..360), degrees.
float lean_angle(float slope_x, float slope_y);
float lean_azimuth(float slope_x, float slope_y);

CrownBase crown_base_radial_expansion(const std::vector<HeightSlice>& slices, const TreeAnalysisParams& params,
                                      float stem_radius, float height);
CrownBase crown_base_profile_inflection(const std::vector<HeightSlice>& slices, const TreeAnalysisParams& params,
                                        float height);

CrownGeometry crown_geometry(const std::vector<TreePoint>& points, const std::vector<std::uint32_t>& crown_indices,
                             const StemAxis& axis, const TreeAnalysisParams& params);

// Andrew's monotone chain; counter-clockwise, collinear points dropped, no
// closing point; two points or fewer come back unchanged.
std::vector<std::pair<float, float>> convex_hull_2d(std::vector<std::pair<float, float>> points);

} // namespace tarvik
