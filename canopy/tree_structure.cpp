/*
 * Measures single trees from their points: height, stem axis and lean, crown base, crown outline
 * and volume, height statistics and a structural condition. The main routine sorts a tree's points
 * by height, bins them into horizontal slices and fits a stem line through narrow low slices. The
 * crown base then splits stem from crown, and the later measures depend on both. The helpers are
 * free functions that pass slices, indices and axes between them and keep no state. Each call
 * writes to one entry of the shared result list and polls a shared stop flag.
 */
#include "canopy/tree_structure.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "geometry/crown_alpha_shape.h"

namespace tarvik {

namespace {

constexpr float kPi = 3.14159265358979f;
// Floor for the denominators of the ratios, so that a zero length or volume does not divide by
// zero.
constexpr float kEpsilon = 1e-6f;

float horizontal_distance(float x0, float y0, float x1, float y1)
{
    return std::hypot(x0 - x1, y0 - y1);
}

// Principal horizontal direction of a set of offsets from the sums of their
// centred products.
double principal_angle(double sxx, double syy, double sxy)
{
    // The half angle lies between -90 and 90 degrees, since an axis has no front or back. Points
    // along y = x have sxx = syy and sxy > 0, giving half of 90, so 45 degrees. With no spread at
    // all it returns 0.
    return 0.5 * std::atan2(2.0 * sxy, sxx - syy);
}

} // namespace

// Takes its own copy because the selection below reorders the values. Callers that still need
// their order pass an lvalue, the others move. Empty input gives 0, so callers apply their own
// floors.
float tree_quantile(std::vector<float> values, float q)
{
    if (values.empty()) return 0.0f;
    q = std::clamp(q, 0.0f, 1.0f);
    const std::size_t n = values.size();
    // Single-precision product, truncated: the rank rule the whole measurement uses.
    const float rank = static_cast<float>(n - 1) * q;
    // Picks an existing value without interpolating: for 10 values and q = 0.5 the rank is 4.5,
    // cut to 4, the fifth smallest.
    std::size_t k = static_cast<std::size_t>(rank);
    k = std::min(k, n - 1);
    // A selection puts the k-th smallest in place in linear time on average, which is cheaper than
    // a full sort.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

// Takes the medians of x and y separately, so the result need not be one of the points, but a few
// far branches hardly move it. The indices must be valid for points.
std::pair<float, float> median_position(const std::vector<TreePoint>& points,
                                        const std::vector<std::uint32_t>& indices)
{
    if (indices.empty()) return {0.0f, 0.0f};
    std::vector<float> xs;
    std::vector<float> ys;
    xs.reserve(indices.size());
    ys.reserve(indices.size());
    for (const std::uint32_t i : indices) {
        xs.push_back(points[i].x);
        ys.push_back(points[i].y);
    }
    return {tree_quantile(std::move(xs), 0.5f), tree_quantile(std::move(ys), 0.5f)};
}

// Weighted least squares of the slice centres against height, solved for x and y separately with
// shared height sums. The listed entries must be valid slice indices. Two equally weighted slices
// at heights 1 and 3 with x centres 0 and 1 give slope 0.5 and intercept -0.5.
StemAxis fit_stem_axis(const std::vector<HeightSlice>& slices, const std::vector<std::int32_t>& listed)
{
    double sw = 0.0, swh = 0.0, swhh = 0.0, swx = 0.0, swy = 0.0, swhx = 0.0, swhy = 0.0;
    for (const std::int32_t k : listed) {
        const HeightSlice& s = slices[static_cast<std::size_t>(k)];
        // Slices with more points pull harder on the line, and the floor of 1 keeps an empty
        // listed slice from having zero weight.
        const double w = std::max<double>(static_cast<double>(s.points.size()), 1.0);
        const double h = s.centre;
        sw += w;
        swh += w * h;
        swhh += w * h * h;
        swx += w * s.centre_x;
        swy += w * s.centre_y;
        swhx += w * h * s.centre_x;
        swhy += w * h * s.centre_y;
    }
    StemAxis axis;
    const double d = sw * swhh - swh * swh;
    // The determinant vanishes when fewer than two distinct heights are listed, and then no slope
    // can be found. The axis gets only the position of the first listed slice, or nothing if the
    // list is empty.
    if (std::fabs(d) < 1e-12) {
        if (!listed.empty()) {
            const HeightSlice& first = slices[static_cast<std::size_t>(listed.front())];
            axis.intercept_x = first.centre_x;
            axis.intercept_y = first.centre_y;
        }
        return axis;
    }
    const double slope_x = (swhx * sw - swx * swh) / d;
    const double slope_y = (swhy * sw - swy * swh) / d;
    axis.slope_x = static_cast<float>(slope_x);
    axis.slope_y = static_cast<float>(slope_y);
    axis.intercept_x = static_cast<float>((swx - slope_x * swh) / sw);
    axis.intercept_y = static_cast<float>((swy - slope_y * swh) / sw);
    return axis;
}

float lean_angle(float slope_x, float slope_y)
{
    // The combined slope is the tangent of the lean from vertical: slopes 0.6 and 0.8 combine to
    // 1, so 45 degrees.
    return std::atan(std::hypot(slope_x, slope_y)) * 180.0f / kPi;
}

float lean_azimuth(float slope_x, float slope_y)
{
    // Measured from the +x axis towards +y, not as a compass bearing from north. Negative angles
    // are wrapped, so -90 becomes 270.
    float a = std::atan2(slope_y, slope_x) * 180.0f / kPi;
    if (a < 0.0f) a += 360.0f;
    return a;
}

// Walks up the slices and returns the first one where a run of wide slices starts and the tree
// also widens or shifts sideways against the slice below. If none qualifies, it takes the
// strongest widening instead. The r80 values must already be measured about the stem axis.
CrownBase crown_base_radial_expansion(const std::vector<HeightSlice>& slices, const TreeAnalysisParams& params,
                                      float stem_radius, float height)
{
    const int s_count = static_cast<int>(slices.size());
    // A thin stem cannot push the limit below 0.25 m: radius 0.1 with a factor of 2 gives 0.2,
    // raised to 0.25.
    const float threshold = std::max(std::max(stem_radius, 0.04f) * params.crown_expansion_factor, 0.25f);
    // A persistence below one slice would let the window run past the top slice.
    const int persistence = std::max(params.crown_base_persistence_bins, 1);
    const float centre_jump = std::max(1.5f * stem_radius, 0.2f);

    // Starts at 1 because each slice is compared with the one below it. The upper bound keeps the
    // whole run of slices inside the array.
    for (int i = 1; i < s_count - persistence; ++i) {
        const HeightSlice& slice = slices[static_cast<std::size_t>(i)];
        if (!(params.minimum_stem_height <= slice.centre && slice.centre <= 0.9f * height)) continue;
        bool wide = true;
        float sum = 0.0f;
        for (int j = i; j < i + persistence; ++j) {
            const HeightSlice& s = slices[static_cast<std::size_t>(j)];
            // An empty slice breaks the run, since its radius says nothing about the crown.
            if (s.points.empty() || s.r80 < threshold) {
                wide = false;
                break;
            }
            sum += s.r80;
        }
        if (!wide) continue;
        const float mean_r80 = sum / static_cast<float>(persistence);
        const HeightSlice& below = slices[static_cast<std::size_t>(i - 1)];
        // The run must be on average 65 percent wider than the slice below: with r80 = 0.2 below,
        // the mean has to exceed 0.33. The 0.03 floor stops an empty slice below from making this
        // bar zero.
        const float base = std::max(below.r80, 0.03f) * 1.65f;
        const bool shifted =
            horizontal_distance(slice.centre_x, slice.centre_y, below.centre_x, below.centre_y) > centre_jump;
        // A sideways jump of the slice centre is enough by itself here, though the run of wide
        // slices is needed in either case.
        if (mean_r80 > std::max(base, threshold) || shifted) return {slice.lower, i};
    }

    int chosen = -1;
    float best = -std::numeric_limits<float>::infinity();
    // Fallback: compares the mean radius of the two slices above with that of the two below. The
    // loop limits keep k - 2 and k + 2 in range.
    for (int k = 2; k < s_count - 3; ++k) {
        const HeightSlice& slice = slices[static_cast<std::size_t>(k)];
        if (!(params.minimum_stem_height <= slice.centre && slice.centre <= 0.85f * height)) continue;
        const float jump = (slices[k + 1].r80 + slices[k + 2].r80) / 2.0f - (slices[k - 2].r80 + slices[k - 1].r80) / 2.0f;
        // The strict comparison leaves the lower slice chosen when two jumps are equal.
        if (chosen < 0 || jump > best) {
            best = jump;
            chosen = k;
        }
    }
    // With no slice in the height range, the base goes a fifth of the way up: slice 8 of 40.
    if (chosen < 0) chosen = std::max(s_count / 5, 1);
    chosen = std::min(chosen, s_count - 1);
    // Only the height is clamped, the slice index stays as chosen. The clamp needs 0.05 <= 0.9 *
    // height, so height must be at least about 0.056, which the caller's 0.1 floor on H ensures.
    return {std::clamp(slices[static_cast<std::size_t>(chosen)].lower, 0.05f, 0.9f * height), chosen};
}

// Finds the base from where the share of points per slice rises, using point counts alone and no
// radii or stem axis. If no slice qualifies, it keeps the starting guess of a fifth of the way up.
CrownBase crown_base_profile_inflection(const std::vector<HeightSlice>& slices, const TreeAnalysisParams& params,
                                        float height)
{
    const int s_count = static_cast<int>(slices.size());
    const int persistence = params.crown_base_persistence_bins;
    std::vector<float> smooth(slices.size(), 0.0f);
    for (int i = 0; i < s_count; ++i) {
        float sum = 0.0f;
        float weights = 0.0f;
        for (int k = std::max(i - 2, 0); k <= std::min(i + 2, s_count - 1); ++k) {
            // Triangular weights 1, 2, 3, 2, 1 around the slice. At the ends the missing
            // neighbours drop out and the sum is divided by the weights actually used, 3 + 2 + 1 =
            // 6 for the bottom slice.
            const float w = static_cast<float>(3 - std::abs(i - k));
            sum += w * slices[static_cast<std::size_t>(k)].share;
            weights += w;
        }
        smooth[static_cast<std::size_t>(i)] = sum / std::max(weights, 1.0f);
    }

    int chosen = std::max(s_count / 5, 1);
    float best = -std::numeric_limits<float>::infinity();
    for (int k = 2; k < s_count - 3; ++k) {
        const float centre = slices[static_cast<std::size_t>(k)].centre;
        if (!(params.minimum_stem_height <= centre && centre <= 0.9f * height)) continue;
        const float below = (smooth[k - 2] + smooth[k - 1]) / 2.0f;
        const float above = (smooth[k + 1] + smooth[k + 2]) / 2.0f;
        const float jump = above - below;
        const float curvature = smooth[k + 1] - 2.0f * smooth[k] + smooth[k - 1];
        int support = 0;
        // Counts how many slices from k upwards hold at least the share found below it, so a
        // single spike scores less than a lasting rise. The floor stops empty slices from counting
        // when the share below is zero.
        for (int j = 0; j < persistence && k + j < s_count; ++j)
            if (smooth[static_cast<std::size_t>(k + j)] >= std::max(below, 1e-6f)) ++support;
        // Shares are small fractions, so support weighs heavily: jump 0.03, curvature 0.01 and
        // support 3 give 0.0035 + 0.03 + 0.15 = 0.1835.
        const float score = 0.35f * curvature + jump + 0.05f * static_cast<float>(support);
        // One slice in the run may fall short: a persistence of 4 needs a support of 3.
        if (support >= std::max(persistence, 2) - 1 && score > best) {
            best = score;
            chosen = k;
        }
    }
    chosen = std::min(chosen, s_count - 1);
    return {std::clamp(slices[static_cast<std::size_t>(chosen)].lower, 0.05f, 0.9f * height), chosen};
}

// Monotone chain: sorts by x then y, builds the lower chain from left to right and the upper one
// back again. The corners come out counter-clockwise with the first not repeated. Inputs of up to
// two points are returned as they are.
std::vector<std::pair<float, float>> convex_hull_2d(std::vector<std::pair<float, float>> points)
{
    if (points.size() <= 2) return points;
    std::sort(points.begin(), points.end());
    // Positive when o, a, b turn left. Computed in double because differences of products of close
    // coordinates lose too much in single precision.
    auto cross = [](const std::pair<float, float>& o, const std::pair<float, float>& a,
                    const std::pair<float, float>& b) {
        return (static_cast<double>(a.first) - o.first) * (static_cast<double>(b.second) - o.second) -
               (static_cast<double>(a.second) - o.second) * (static_cast<double>(b.first) - o.first);
    };
    std::vector<std::pair<float, float>> hull(2 * points.size());
    std::size_t k = 0;
    // Popping on a zero cross product as well removes collinear and duplicate points, so only true
    // corners remain.
    for (std::size_t i = 0; i < points.size(); ++i) {
        while (k >= 2 && cross(hull[k - 2], hull[k - 1], points[i]) <= 0.0) --k;
        hull[k++] = points[i];
    }
    // The return pass starts at the second-last point, as the last one already ends the lower
    // chain. The limit lower keeps this pass from popping corners of that finished chain.
    for (std::size_t i = points.size() - 1, lower = k + 1; i-- > 0;) {
        while (k >= lower && cross(hull[k - 2], hull[k - 1], points[i]) <= 0.0) --k;
        hull[k++] = points[i];
    }
    // The return pass ends on the starting point again, so that repeated entry is cut off.
    hull.resize(k > 1 ? k - 1 : k);
    return hull;
}

// Drops far outliers, removes the lean from the remaining points, then measures widths along the
// crown's own principal axes and derives area and radius by the chosen method. Major and minor are
// filled whichever method is chosen. Empty input returns the default geometry.
CrownGeometry crown_geometry(const std::vector<TreePoint>& points, const std::vector<std::uint32_t>& crown_indices,
                             const StemAxis& axis, const TreeAnalysisParams& params)
{
    CrownGeometry geometry;
    if (crown_indices.empty()) return geometry;

    std::vector<float> distance;
    distance.reserve(crown_indices.size());
    for (const std::uint32_t i : crown_indices) {
        const TreePoint& p = points[i];
        // Each point is compared with the axis at its own height, so a leaning stem does not make
        // the crown look wider.
        distance.push_back(horizontal_distance(p.x, p.y, axis.x_at(p.height), axis.y_at(p.height)));
    }
    const float median = tree_quantile(distance, 0.5f);
    std::vector<float> deviation;
    deviation.reserve(distance.size());
    for (const float d : distance) deviation.push_back(std::fabs(d - median));
    const float mad = tree_quantile(std::move(deviation), 0.5f);
    // The factor 1.4826 scales a median absolute deviation to a standard deviation for normal
    // data. With median 2, deviation 0.5 and multiplier 3 the fence is 2 + 3 * 1.4826 * 0.5 = 4.22
    // m. Only the far side is fenced, and the 0.01 floor keeps it above the median for very tight
    // crowns.
    const float fence = std::max(params.crown_outlier_mad_multiplier, 1.0f) * 1.4826f * std::max(mad, 0.01f) + median;
    for (std::size_t k = 0; k < crown_indices.size(); ++k)
        if (distance[k] <= fence) geometry.retained.push_back(crown_indices[k]);
    // Too few survivors would make the percentiles meaningless, so below 8 points, or below all of
    // them in a smaller crown, the filter is undone.
    if (geometry.retained.size() < std::min<std::size_t>(crown_indices.size(), 8)) geometry.retained = crown_indices;

    const std::size_t n = geometry.retained.size();
    std::vector<float> dx(n);
    std::vector<float> dy(n);
    for (std::size_t k = 0; k < n; ++k) {
        const TreePoint& p = points[geometry.retained[k]];
        dx[k] = p.x - axis.x_at(p.height);
        dy[k] = p.y - axis.y_at(p.height);
    }
    // Centres on the crown's own median and not on the stem, so a one-sided crown is measured by
    // its width and not by its distance from the stem.
    const float mx = tree_quantile(dx, 0.5f);
    const float my = tree_quantile(dy, 0.5f);
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double cx = static_cast<double>(dx[k] - mx);
        const double cy = static_cast<double>(dy[k] - my);
        sxx += cx * cx;
        syy += cy * cy;
        sxy += cx * cy;
    }
    const double theta = principal_angle(sxx, syy, sxy);
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    std::vector<float> along(n);
    std::vector<float> across(n);
    std::vector<float> radial(n);
    for (std::size_t k = 0; k < n; ++k) {
        const float cx = dx[k] - mx;
        const float cy = dy[k] - my;
        // Rotates the offsets into the principal axes, so that the widths below do not depend on
        // how the crown lies against the x and y axes.
        along[k] = static_cast<float>(c * cx + s * cy);
        across[k] = static_cast<float>(c * cy - s * cx);
        radial[k] = std::hypot(cx, cy);
    }
    const float q = std::clamp(params.crown_radius_percentile, 0.70f, 0.995f);
    // Splits the excluded share between both ends: q = 0.95 measures from the 2.5 to the 97.5
    // percent quantile.
    const float lo = (1.0f - q) / 2.0f;
    const float hi = 1.0f - lo;
    geometry.major = std::max(tree_quantile(along, hi) - tree_quantile(along, lo), 0.16f);
    geometry.minor = std::max(tree_quantile(across, hi) - tree_quantile(across, lo), 0.16f);

    if (params.crown_geometry_method == 1) {
        // Ellipse area, pi / 4 times both diameters, with the radius of the circle of equal area:
        // 6 m by 4 m gives 18.85 m² and 2.45 m.
        geometry.area = geometry.major * 0.7853982f * geometry.minor;
        geometry.radius = std::sqrt(geometry.area / kPi);
    } else if (params.crown_geometry_method == 2) {
        std::vector<std::pair<float, float>> offsets(n);
        // The hull is built from offsets to the axis, so its area too is free of the lean.
        for (std::size_t k = 0; k < n; ++k) offsets[k] = {dx[k], dy[k]};
        const std::vector<std::pair<float, float>> hull = convex_hull_2d(std::move(offsets));
        double twice = 0.0;
        for (std::size_t i = 0; i < hull.size(); ++i) {
            // Shoelace sum over the edges. Adding the hull size before the modulo lets corner 0
            // wrap to the last one without an unsigned underflow.
            const auto& a = hull[(i + hull.size() - 1) % hull.size()];
            const auto& b = hull[i];
            twice += static_cast<double>(a.first) * b.second - static_cast<double>(b.first) * a.second;
        }
        geometry.area = std::max(static_cast<float>(0.5 * std::fabs(twice)), 0.02f);
        geometry.radius = std::sqrt(geometry.area / kPi);
    } else {
        // Circle method: the radius is a single quantile of the distances from the crown centre,
        // and the area follows from it.
        geometry.radius = std::max(tree_quantile(std::move(radial), q), 0.08f);
        geometry.area = kPi * geometry.radius * geometry.radius;
    }
    return geometry;
}

// Measures tree t and fills its entry in the results. The steps depend on each other: height sets
// the slices, the slices give the stem, the stem gives the crown base, and base and axis give the
// crown. A stop request or too few points ends it early, leaving later fields as they were.
void analyze_one_tree(const TreeMeasurementContext& context, std::size_t t)
{
    TarvikTreeAttribute& tree = (*context.results)[t];
    const TreeAnalysisParams& params = *context.params;
    const std::atomic<bool>& stop = *context.stop;
    // Set before any early return, so that skipped trees still carry their id, which is the index
    // plus one.
    tree.tree_id = static_cast<std::uint32_t>(t + 1);
    if (stop.load()) return;
    const std::vector<TreePoint>& input = (*context.tree_points)[t];
    const std::size_t n = input.size();
    // Compared as signed 64-bit values so that a negative min_points does not turn into a huge
    // unsigned number.
    if (n == 0 || static_cast<std::int64_t>(n) < static_cast<std::int64_t>(params.min_points)) return;

    // --- height -------------------------------------------------------------
    std::vector<TreePoint> pts = input;
    // From here on indices refer to this sorted copy and not to the input. The stable sort keeps
    // points of equal height in input order, so a run can be repeated exactly.
    std::stable_sort(pts.begin(), pts.end(),
                     [](const TreePoint& a, const TreePoint& b) { return a.height < b.height; });
    std::size_t j = n - 1;
    // Up to half a percent of the points, but at least one, may be passed over, and only across
    // gaps of more than 2 m. With 1000 points topped by 18, 19 and 27 m, the 27 is passed over and
    // 19 becomes the top.
    const std::size_t isolated_limit = std::max<std::size_t>(n / 200, 1);
    // A few stray returns far above the crown (birds, wires) must not set the height.
    while (j > 0 && (n - 1 - j) < isolated_limit && pts[j].height - pts[j - 1].height > 2.0f) --j;
    const float top_height = pts[j].height;
    // The floor keeps divisions by H defined and the later clamp ranges from 0.05 to 0.9 * H in
    // order, even for flat or negative heights.
    const float H = std::max(top_height, 0.1f);
    tree.top_height = top_height;
    tree.HMAX = H;
    tree.height = H;

    // --- slices -------------------------------------------------------------
    const int S = std::clamp(params.vertical_bins, 16, 96);
    std::vector<HeightSlice> slices(static_cast<std::size_t>(S));
    for (int i = 0; i < S; ++i) {
        HeightSlice& s = slices[static_cast<std::size_t>(i)];
        s.lower = static_cast<float>(i) * H / static_cast<float>(S);
        s.upper = static_cast<float>(i + 1) * H / static_cast<float>(S);
        s.centre = (s.lower + s.upper) / 2.0f;
    }
    for (std::size_t i = 0; i < n; ++i) {
        // With H = 20 and 40 slices, a point at 7.3 m falls at 14.6, so slice 14. Points passed
        // over above the top go into the last slice, and negative or NaN positions into the first,
        // so no point is lost and the cast stays in range.
        const float position = std::floor(pts[i].height / H * static_cast<float>(S));
        const int index =
            !(position >= 0.0f) ? 0 : (position >= static_cast<float>(S) ? S - 1 : static_cast<int>(position));
        slices[static_cast<std::size_t>(index)].points.push_back(static_cast<std::uint32_t>(i));
    }
    std::vector<float> scratch;
    // Leaves the distances in scratch after setting the radii. The stem radius step below reads
    // them from there, so it must follow the call directly.
    auto set_radii = [&](HeightSlice& s, float cx, float cy) {
        scratch.clear();
        for (const std::uint32_t i : s.points) scratch.push_back(horizontal_distance(pts[i].x, pts[i].y, cx, cy));
        s.r50 = tree_quantile(scratch, 0.50f);
        s.r80 = tree_quantile(scratch, 0.80f);
        s.r95 = tree_quantile(scratch, 0.95f);
    };
    for (HeightSlice& s : slices) {
        if (s.points.empty()) continue;
        const auto [cx, cy] = median_position(pts, s.points);
        s.centre_x = cx;
        s.centre_y = cy;
        set_radii(s, cx, cy);
        s.share = static_cast<float>(s.points.size()) / static_cast<float>(n);
    }

    // --- stem candidates ------------------------------------------------------
    const int K = static_cast<int>(static_cast<float>(S) * params.stem_search_fraction);
    std::vector<float> stem_sample;
    // The bottom slice is kept out of this sample of typical radii, though it can still become a
    // candidate below.
    for (int k = 1; k < K && k < S; ++k)
        if (slices[static_cast<std::size_t>(k)].points.size() >= 3) stem_sample.push_back(slices[k].r50);
    const float r35 = tree_quantile(std::move(stem_sample), 0.35f);
    // A slice may be about twice as wide as the typical narrow one: r35 = 0.1 gives 0.22 m. The
    // limit stays between 0.18 and 0.5 m.
    const float candidate_limit = std::min(std::max(std::max(r35, 0.025f) * 2.2f, 0.18f), 0.5f);
    std::vector<std::int32_t> candidates;
    for (int k = 0; k < K && k < S; ++k) {
        const HeightSlice& s = slices[static_cast<std::size_t>(k)];
        if (s.points.size() >= 3 && s.r50 <= candidate_limit) candidates.push_back(k);
    }
    // Counted before the fallback adds slices, because a value below 3 later discards the fitted
    // line altogether.
    const std::size_t m = candidates.size();
    if (m < 3) {
        const int limit = std::max(S / 4, 3);
        for (int k = 0; k < limit && k < S; ++k)
            if (!slices[static_cast<std::size_t>(k)].points.empty()) candidates.push_back(k);
    }
    StemAxis axis = fit_stem_axis(slices, candidates);

    // --- stem radius ----------------------------------------------------------
    std::vector<float> residuals;
    for (HeightSlice& s : slices) {
        if (s.points.empty()) continue;
        // Measures the radii again, now about the fitted axis. The radial crown base method and
        // the distances collected here rely on this second pass, while the slice centres stay at
        // their medians.
        set_radii(s, axis.x_at(s.centre), axis.y_at(s.centre));
        // Only low slices and points within 0.75 m of the axis count, which keeps wide branches
        // out of the stem radius.
        if (s.centre <= params.stem_search_fraction * H)
            for (const float d : scratch)
                if (d < 0.75f) residuals.push_back(d);
    }
    // With no distances collected the quantile is 0 and the clamp supplies the 0.025 m minimum.
    const float stem_radius = std::clamp(tree_quantile(std::move(residuals), 0.65f), 0.025f, 1.5f);

    // --- crown base -----------------------------------------------------------
    CrownBase base;
    // Method 2 takes a plain height percentile, 1 the point profile, and any other value the
    // radial expansion.
    if (params.crown_base_method == 2) {
        const float q = std::clamp(params.crown_base_height_percentile, 0.02f, 0.45f);
        std::vector<float> heights(n);
        for (std::size_t i = 0; i < n; ++i) heights[i] = pts[i].height;
        base.height = std::clamp(tree_quantile(std::move(heights), q), 0.05f, 0.9f * H);
        // Derives the slice from the height so that both describe the same place, as the gap count
        // further down needs the index.
        base.slice = std::clamp(static_cast<int>(std::floor(base.height / H * static_cast<float>(S))), 0, S - 1);
    } else if (params.crown_base_method == 1) {
        base = crown_base_profile_inflection(slices, params, H);
    } else {
        base = crown_base_radial_expansion(slices, params, stem_radius, H);
    }
    const float cbh = base.height;
    const int c = base.slice;
    tree.CBH = cbh;

    // --- final stem axis --------------------------------------------------------
    std::vector<std::int32_t> lower_candidates;
    // Refits with slices up to a tenth of the height above the crown base, which keeps crown
    // slices from bending the stem line. With fewer than three left, the first fit stands.
    for (const std::int32_t k : candidates)
        if (slices[static_cast<std::size_t>(k)].centre <= cbh + 0.1f * H) lower_candidates.push_back(k);
    if (lower_candidates.size() >= 3) axis = fit_stem_axis(slices, lower_candidates);
    // A slope of 0.35 is a lean of about 19 degrees. Beyond that, or with too few real candidates,
    // the line is replaced by a vertical one through the median of the points in the top fifth.
    if (m < 3 || std::hypot(axis.slope_x, axis.slope_y) > 0.35f) {
        std::vector<std::uint32_t> upper;
        for (std::size_t i = 0; i < n; ++i)
            if (pts[i].height >= 0.8f * top_height) upper.push_back(static_cast<std::uint32_t>(i));
        // Happens when the top height is negative, since 0.8 times it lies above every point. All
        // points are used then.
        if (upper.empty()) {
            upper.resize(n);
            std::iota(upper.begin(), upper.end(), 0u);
        }
        const auto [mx, my] = median_position(pts, upper);
        axis = StemAxis{0.0f, mx, 0.0f, my};
    }
    tree.x = tree.stem_base_x = axis.x_at(0.0f);
    tree.y = tree.stem_base_y = axis.y_at(0.0f);
    tree.stem_at_cbh_x = axis.x_at(cbh);
    tree.stem_at_cbh_y = axis.y_at(cbh);
    tree.lean_deg = lean_angle(axis.slope_x, axis.slope_y);
    tree.lean_azimuth_deg = lean_azimuth(axis.slope_x, axis.slope_y);
    tree.stem_radius = stem_radius;

    // --- crown points -----------------------------------------------------------
    std::vector<std::uint32_t> crown;
    std::vector<float> crown_heights;
    std::vector<CrownPoint> crown_xyz;
    for (std::size_t i = 0; i < n; ++i) {
        // Points exactly at the base belong to the crown. The three lists are filled together so
        // that their entries match.
        if (pts[i].height < cbh) continue;
        crown.push_back(static_cast<std::uint32_t>(i));
        crown_heights.push_back(pts[i].height);
        crown_xyz.push_back({pts[i].x, pts[i].y, pts[i].height});
    }
    tree.crown_point_fraction = static_cast<float>(crown.size()) / static_cast<float>(n);
    {
        double sx = 0.0, sy = 0.0;
        std::size_t count = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // The crown top is the mean position of the points in the upper 8 percent of the
            // height. If none reach it, as with heights under the 0.1 floor, the axis gives the
            // position.
            if (pts[i].height < 0.92f * H) continue;
            sx += pts[i].x;
            sy += pts[i].y;
            ++count;
        }
        if (count > 0) {
            tree.crown_top_x = static_cast<float>(sx / static_cast<double>(count));
            tree.crown_top_y = static_cast<float>(sy / static_cast<double>(count));
        } else {
            tree.crown_top_x = axis.x_at(top_height);
            tree.crown_top_y = axis.y_at(top_height);
        }
    }

    // --- crown outline ------------------------------------------------------------
    const CrownGeometry outline = crown_geometry(pts, crown, axis, params);
    // The radius may not exceed 0.8 of the height, with at least 0.5 m allowed for small trees.
    // The area below comes straight from the outline, so it need not match a clamped radius.
    tree.CRAD = std::clamp(outline.radius, 0.08f, std::max(0.8f * H, 0.5f));
    tree.CPA = outline.area;
    tree.crown_diameter_major = outline.major;
    tree.crown_diameter_minor = outline.minor;
    tree.CL = std::max(top_height - cbh, 0.05f);
    tree.cbh_method = params.crown_base_method;
    tree.crown_geometry_method = params.crown_geometry_method;

    // --- height distribution ------------------------------------------------------
    if (params.compute_height_distribution && !crown_heights.empty()) {
        const double count = static_cast<double>(crown_heights.size());
        double sum = 0.0;
        for (const float h : crown_heights) sum += h;
        const double mean = sum / count;
        double m2 = 0.0, m3 = 0.0, m4 = 0.0;
        for (const float h : crown_heights) {
            const double d = h - mean;
            m2 += d * d;
            m3 += d * d * d;
            m4 += d * d * d * d;
        }
        // Population moments, divided by the count and not by one less.
        const double variance = m2 / count;
        tree.HMEAN = static_cast<float>(mean);
        tree.HVAR = static_cast<float>(variance);
        tree.HSD = static_cast<float>(std::sqrt(variance));
        // Skewness and kurtosis divide by the variance, so they are left untouched when all crown
        // heights are nearly equal. The 3 subtracted makes a normal distribution score 0.
        if (variance > 1e-12) {
            tree.HSKEW = static_cast<float>((m3 / count) / std::pow(variance, 1.5));
            tree.HKUR = static_cast<float>((m4 / count) / (variance * variance) - 3.0);
        }
        static constexpr float kLevels[11] = {0.05f, 0.15f, 0.20f, 0.25f, 0.30f, 0.50f,
                                              0.70f, 0.80f, 0.90f, 0.95f, 0.99f};
        // Each level works on a fresh copy of the heights, and the order of kLevels fixes the
        // meaning of each index in height_percentiles.
        for (std::size_t k = 0; k < 11; ++k) tree.height_percentiles[k] = tree_quantile(crown_heights, kLevels[k]);
    }
    tree.crown_base_x = tree.stem_at_cbh_x;
    tree.crown_base_y = tree.stem_at_cbh_y;

    // --- crown volume and surface -----------------------------------------------
    const double reference_x = top_height > 0.0f ? tree.crown_top_x : tree.x;
    const double reference_y = top_height > 0.0f ? tree.crown_top_y : tree.y;
    // The lower edges are inclusive and the upper ones exclusive, so a tree on the border between
    // two adjoining cores qualifies in just one of them.
    const bool qualifies = !params.restrict_alpha_to_core ||
                           (params.core_min_x <= reference_x && reference_x < params.core_max_x &&
                            params.core_min_y <= reference_y && reference_y < params.core_max_y);
    if (params.compute_alpha_volume && params.mode != 0 && qualifies && !crown.empty()) {
        if (stop.load()) return;
        // An alpha shape with a radius far larger than the crown is its convex hull, so one
        // routine serves both volumes.
        const double radius = params.convex_hull_volume ? 1e9 : static_cast<double>(params.alpha_radius_v2);
        CrownAlphaShapeResult shape = crown_alpha_shape(crown_xyz, radius, crown_xyz.size(),
                                                        params.generate_alpha_surface,
                                                        [&stop]() { return stop.load(); });
        // The shape routine can end early on a stop request, so its result is dropped here before
        // any of it is stored.
        if (stop.load()) return;
        tree.CV = static_cast<float>(shape.volume);
        tree.alpha_volume_valid = shape.valid ? 1 : 0;
        tree.volume_from_alpha_shape = shape.computed && !params.convex_hull_volume;
        tree.volume_from_convex_hull = shape.computed && params.convex_hull_volume;
        double area = 0.0;
        // Three consecutive vertices form one triangle. Testing k + 2 ignores an incomplete last
        // one and is also valid for an empty mesh.
        for (std::size_t k = 0; k + 2 < shape.mesh.size(); k += 3) {
            const MeshVertex& a = shape.mesh[k];
            const MeshVertex& b = shape.mesh[k + 1];
            const MeshVertex& v = shape.mesh[k + 2];
            const double ux = static_cast<double>(b.x) - a.x, uy = static_cast<double>(b.y) - a.y,
                         uz = static_cast<double>(b.z) - a.z;
            const double wx = static_cast<double>(v.x) - a.x, wy = static_cast<double>(v.y) - a.y,
                         wz = static_cast<double>(v.z) - a.z;
            const double cx = uy * wz - uz * wy, cy = uz * wx - ux * wz, cz = ux * wy - uy * wx;
            // Half the length of the cross product is the triangle's area.
            area += 0.5 * std::sqrt(cx * cx + cy * cy + cz * cz);
        }
        tree.CSA = static_cast<float>(area);
        tree.crown_surface.clear();
        tree.crown_surface.reserve(shape.mesh.size());
        for (const MeshVertex& v : shape.mesh) tree.crown_surface.push_back({v.x, v.y, v.z});
    }

    // --- ratios -------------------------------------------------------------------
    const float D = 2.0f * tree.CRAD;
    tree.crown_diameter = D;
    tree.cl_to_diameter = tree.CL / std::max(D, kEpsilon);
    tree.diameter_to_cl = D / std::max(tree.CL, kEpsilon);
    tree.cbh_to_height = cbh / std::max(H, kEpsilon);
    tree.cl_to_height = tree.CL / std::max(H, kEpsilon);
    tree.diameter_to_height = D / std::max(H, kEpsilon);
    tree.cl_to_cbh = tree.CL / std::max(cbh, kEpsilon);
    tree.diameter_to_cbh = D / std::max(cbh, kEpsilon);
    tree.surface_to_volume = tree.CSA / std::max(tree.CV, kEpsilon);
    // The same kind of ratios as above, in percent.
    if (params.compute_crown_morphology) {
        tree.CRAT = 100.0f * tree.CL / std::max(cbh, kEpsilon);
        tree.CRT = 100.0f * tree.CL / std::max(H, kEpsilon);
        tree.CFI = 100.0f * tree.CL / std::max(D, kEpsilon);
        tree.CTI = 100.0f * D / std::max(tree.CL, kEpsilon);
        tree.CSR = 100.0f * D / std::max(cbh, kEpsilon);
    }

    // --- stem continuity and condition ----------------------------------------------
    const float tube = std::max(2.5f * stem_radius, 0.15f);
    int last_stem = 0;
    int gap = 0;
    int longest_gap = 0;
    for (int b = 0; b < S; ++b) {
        const HeightSlice& s = slices[static_cast<std::size_t>(b)];
        const float ax = axis.x_at(s.centre);
        const float ay = axis.y_at(s.centre);
        int support = 0;
        for (const std::uint32_t i : s.points)
            if (horizontal_distance(pts[i].x, pts[i].y, ax, ay) <= tube) ++support;
        if (support >= 2) {
            // Two points near the axis are enough for a slice to count as stem. This also runs
            // above the crown base, so the stem top can lie inside the crown.
            last_stem = b;
            gap = 0;
        } else if (b < c) {
            // Gaps count only below the crown base slice, where the stem is expected to show.
            ++gap;
            longest_gap = std::max(longest_gap, gap);
        }
    }
    tree.stem_top_height = slices[static_cast<std::size_t>(last_stem)].upper;
    // A longest gap of 3 slices under a base at slice 10 gives 0.7. The gap cannot exceed c, so
    // the value stays between 0 and 1.
    tree.stem_continuity = 1.0f - static_cast<float>(longest_gap) / static_cast<float>(std::max(c, 1));

    double theta = 0.0;
    if (n >= 2) {
        double mean_x = 0.0, mean_y = 0.0;
        for (const TreePoint& p : pts) {
            mean_x += p.x;
            mean_y += p.y;
        }
        mean_x /= static_cast<double>(n);
        mean_y /= static_cast<double>(n);
        double sxx = 0.0, syy = 0.0, sxy = 0.0;
        for (const TreePoint& p : pts) {
            const double dx = p.x - mean_x;
            const double dy = p.y - mean_y;
            sxx += dx * dx;
            syy += dy * dy;
            sxy += dx * dy;
        }
        // The principal direction of all the points in plain x and y, with the lean left in, since
        // a fallen stem shows up as a long footprint.
        theta = principal_angle(sxx, syy, sxy);
    }
    const double cos_t = n >= 2 ? std::cos(theta) : 1.0;
    const double sin_t = n >= 2 ? std::sin(theta) : 0.0;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    std::vector<float> all_heights(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Projects onto that direction, so that hi - lo is the length of the tree as seen from
        // above.
        const double along = pts[i].x * cos_t + pts[i].y * sin_t;
        lo = std::min(lo, along);
        hi = std::max(hi, along);
        all_heights[i] = pts[i].height;
    }
    const float extent = static_cast<float>(hi - lo);
    const float median_height = tree_quantile(std::move(all_heights), 0.5f);

    if (!params.compute_structural_condition) {
        // Without the analysis the tree is stored as upright with confidence 0, which sets it
        // apart from a tree judged upright, where it is at least 0.6.
        tree.condition = static_cast<std::uint8_t>(TreeCondition::Upright);
        tree.condition_confidence = 0.0f;
        return;
    }
    const bool snag_like =
        tree.crown_point_fraction < 0.18f || tree.CRAD / std::max(H, 0.2f) < params.snag_crown_ratio;
    // Needs both a footprint clearly longer than the height and half of the points near the
    // ground. With H = 4 and an extent of 12, the median must be below 0.28 * 12 = 3.36 m.
    const bool prostrate = median_height < 0.28f * std::max(extent, H) && extent > 1.25f * H;
    // With 40 slices the stem is short when its last supported slice is below 31.
    const bool short_stem = last_stem < std::max(static_cast<int>(0.78f * static_cast<float>(S)), 2);
    std::size_t above = 0;
    // Starts two slices above the last stem slice, capped at the top slice so the index stays
    // valid.
    for (int b = std::min(last_stem + 2, S - 1); b < S; ++b) above += slices[static_cast<std::size_t>(b)].points.size();
    // More than 3 percent of the points, and more than 8, must lie up there: over 30 for a tree of
    // 1000 points. The crown must also be longer than 0.15 of the height.
    const bool crown_above =
        above > std::max<std::size_t>(static_cast<std::size_t>(0.03 * static_cast<double>(n)), 8) &&
        tree.CL > 0.15f * H;
    const float ratio = tree.CL / std::max(H, 0.2f);

    // The first matching case wins, so the order matters: a fallen tree often has a short stem too
    // and must be caught before the snapped and broken cases.
    if (prostrate || tree.lean_deg >= params.fallen_threshold_deg) {
        tree.condition = static_cast<std::uint8_t>(snag_like ? TreeCondition::FallenSnag : TreeCondition::Fallen);
        // Grows with the footprint: an extent of 6 m at H = 4 gives (1.5 - 1) * 0.25 + 0.55 =
        // 0.675.
        tree.condition_confidence = std::clamp((extent / std::max(H, 0.5f) - 1.0f) * 0.25f + 0.55f, 0.55f, 0.98f);
        // A fallen tree found by its footprint may have had its axis replaced by a vertical one,
        // with a lean of 0, so the lean is raised to at least 80 degrees.
        tree.lean_deg = std::max(tree.lean_deg, 80.0f);
        // The direction comes from the footprint and not from the stem axis. It gives the line the
        // tree lies on but not which end is the top.
        float azimuth = static_cast<float>(std::atan2(sin_t, cos_t) * 180.0 / 3.14159265358979323846);
        if (azimuth < 0.0f) azimuth += 360.0f;
        tree.lean_azimuth_deg = azimuth;
    } else if (short_stem && crown_above) {
        tree.condition = static_cast<std::uint8_t>(TreeCondition::SnappedStem);
        // A more broken stem raises the confidence: a continuity of 0.6 gives 0.4 * 0.35 + 0.55 =
        // 0.69.
        tree.condition_confidence = std::clamp((1.0f - tree.stem_continuity) * 0.35f + 0.55f, 0.55f, 0.95f);
    } else if (snag_like && ratio < 0.38f) {
        tree.condition = static_cast<std::uint8_t>(TreeCondition::StandingSnag);
        // The shorter the crown, the surer the call: a ratio of 0.2 gives 0.18 + 0.55 = 0.73.
        tree.condition_confidence = std::clamp(0.38f - ratio + 0.55f, 0.55f, 0.92f);
    } else if (short_stem && !crown_above && tree.stem_top_height < 0.88f * H) {
        // The stem ends well below the top and few points lie above it, where the snapped case has
        // a crown above the break.
        tree.condition = static_cast<std::uint8_t>(TreeCondition::BrokenTop);
        tree.condition_confidence = 0.65f;
    } else if (tree.lean_deg >= params.leaning_threshold_deg) {
        tree.condition = static_cast<std::uint8_t>(TreeCondition::Leaning);
        // Starts at 0.45 on the threshold: a lean of 30 against a threshold of 10 gives 20 / 50 +
        // 0.45 = 0.85.
        tree.condition_confidence =
            std::clamp((tree.lean_deg - params.leaning_threshold_deg) / 50.0f + 0.45f, 0.45f, 0.95f);
    } else {
        tree.condition = static_cast<std::uint8_t>(TreeCondition::Upright);
        // Continuity is at most 1, so the value runs from 0.6 to 0.85.
        tree.condition_confidence = std::clamp(tree.stem_continuity * 0.25f + 0.6f, 0.6f, 0.9f);
    }
}

} // namespace tarvik
