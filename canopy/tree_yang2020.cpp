/*
 * Splits a point cloud into single trees in two passes: a watershed on the smoothed raster gives
 * coarse segments, then each segment's own points decide how many tops it holds.
 * `segment_yang2020` drives the run and hands each segment to `yang_find_apexes`, which lays
 * strips through the centroid at rotated angles. `profile_candidates` reduces a strip to its upper
 * outline, fits `CubicSpline` through the outline's local peaks and reports the maxima of that
 * curve. The tops seed a k-means over the segment's points, and the labelled points are finally
 * projected back onto the raster grid to measure crowns.
 */
#include "canopy/tree_yang2020.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "canopy/segmentation_raster.h"

namespace forestseg {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// The finiteness test rejects infinity as well as NaN, which a plain sign test would not do for
// infinity.
bool positive_number(double value) { return std::isfinite(value) && value > 0.0; }

// The highest point of `points` within `radius` of (cx, cy); the first of
// equally high ones. -1 when none is that close.
std::int64_t highest_point_near(const PointInputs& points, double cx, double cy, double radius)
{
    std::int64_t best = -1;
    double best_z = kMinusInfinity;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const PointInput& p = points[i];
        if (std::hypot(p.x - cx, p.y - cy) > radius) continue;
        // The strict comparison is what keeps the first of equally high points.
        if (best < 0 || p.z > best_z) {
            best = static_cast<std::int64_t>(i);
            best_z = p.z;
        }
    }
    return best;
}

// Needs at least one point: an empty list would return index 0, which then refers to nothing. The
// caller skips empty segments for this reason.
std::size_t highest_point(const PointInputs& points)
{
    std::size_t best = 0;
    for (std::size_t i = 1; i < points.size(); ++i)
        if (points[i].z > points[best].z) best = i;
    return best;
}

// Candidate apexes of one profile direction u through the centroid.
void profile_candidates(const PointInputs& points, double mx, double my, double ux, double uy,
                        const tarvik::ForestSegParams& params, std::vector<std::array<double, 3>>& candidates)
{
    const double bin = params.yang_profile_bin;
    std::vector<double> along;
    std::vector<double> heights;
    double t_min = std::numeric_limits<double>::infinity();
    double t_max = -std::numeric_limits<double>::infinity();
    for (const PointInput& p : points) {
        const double dx = p.x - mx;
        const double dy = p.y - my;
        // (ux, uy) must have unit length, so that t is the signed distance along the profile and
        // `across` the distance from its line. With u = (0.6, 0.8), an offset of (3, 4) gives t =
        // 5 and across = 0.
        const double t = dx * ux + dy * uy;
        const double across = std::fabs(-dx * uy + dy * ux);
        if (!(across <= params.yang_profile_half_width)) continue;
        along.push_back(t);
        heights.push_back(p.z);
        t_min = std::min(t_min, t);
        t_max = std::max(t_max, t);
    }
    // Points that all fall on one position have no outline to search, so this direction adds
    // nothing.
    if (along.empty() || !(t_min < t_max)) return;

    // The extra bin gives the farthest point a place when the span is an exact multiple of the
    // bin: a span of 2.0 with bins of 0.5 puts it in bin 4, so five bins are needed. The minimum
    // of three leaves at least one bin with a neighbour on both sides.
    const double span_bins = std::ceil((t_max - t_min) / bin) + 1.0;
    const std::size_t m = static_cast<std::size_t>(std::max(3.0, span_bins));
    std::vector<double> bins(m, kMinusInfinity);
    for (std::size_t i = 0; i < along.size(); ++i) {
        const double k = std::floor((along[i] - t_min) / bin);
        const std::size_t index = k <= 0.0 ? 0 : std::min(m - 1, static_cast<std::size_t>(k));
        bins[index] = std::max(bins[index], heights[i]);
    }

    std::vector<double> knot_t;
    std::vector<double> knot_h;
    // Knots are the bins that no neighbour exceeds. The first and last bins serve only as
    // neighbours, and an empty neighbour does not rule a bin out. Equal adjacent bins all pass, so
    // a plateau yields several knots.
    for (std::size_t k = 1; k + 1 < m; ++k) {
        const double h = bins[k];
        if (!std::isfinite(h)) continue;
        const bool left_ok = !std::isfinite(bins[k - 1]) || !(bins[k - 1] > h);
        const bool right_ok = !std::isfinite(bins[k + 1]) || !(bins[k + 1] > h);
        if (!left_ok || !right_ok) continue;
        // The knot sits at the bin's centre, not at the point that gave the height: with t_min =
        // -2, bin 0.5 and k = 3 it lies at -0.25.
        knot_t.push_back(t_min + (static_cast<double>(k) + 0.5) * bin);
        knot_h.push_back(h);
    }
    if (knot_t.empty()) return;
    if (knot_t.size() == 1) {
        // A single knot is taken as it stands: the bin's centre on the
        // profile line, which need not be a point of the cloud.
        candidates.push_back({mx + knot_t[0] * ux, my + knot_t[0] * uy, knot_h[0]});
        return;
    }

    CubicSpline spline;
    if (!spline.fit(knot_t, knot_h)) return;
    // A twentieth of a bin, but at least 0.02: a bin of 0.5 samples every 0.025, a bin of 0.2
    // every 0.02.
    const double delta = std::max(bin / 20.0, 0.02);
    const double first = knot_t.front();
    const double last = knot_t.back();
    std::vector<double> sample_t;
    std::vector<double> sample_v;
    for (std::size_t j = 0;; ++j) {
        // Computing t from the index avoids the drift of repeated addition, and the half step of
        // tolerance below keeps rounding from losing the sample at the last knot.
        const double t = first + static_cast<double>(j) * delta;
        if (!(t <= last + delta / 2.0)) break;
        sample_t.push_back(t);
        sample_v.push_back(spline.evaluate(t));
    }
    for (std::size_t j = 1; j + 1 < sample_v.size(); ++j) {
        // Accepting equality only on the left reports a flat top once, at its last sample: 5, 7,
        // 7, 6 gives the second 7.
        if (!(sample_v[j] >= sample_v[j - 1] && sample_v[j] > sample_v[j + 1])) continue;
        const double cx = mx + sample_t[j] * ux;
        const double cy = my + sample_t[j] * uy;
        // The curve only suggests a position; the candidate becomes the highest real point nearby,
        // or is dropped if none is in reach. Several peaks may snap to the same point, which the
        // merging in `yang_find_apexes` resolves.
        const std::int64_t snapped = highest_point_near(points, cx, cy, params.yang_apex_snap_radius);
        if (snapped < 0) continue;
        const PointInput& p = points[static_cast<std::size_t>(snapped)];
        candidates.push_back({p.x, p.y, p.z});
    }
}

constexpr double kMinimumProfileAngleStep = 0.01; // degrees: at most 18,000 directions

void check_yang_parameters(const tarvik::ForestSegParams& params)
{
    // This test must come before the minimum below, because a NaN step compares false there and
    // would pass.
    if (!positive_number(params.yang_profile_angle_step_deg))
        throw std::invalid_argument("yang_profile_angle_step_deg must be a positive number");
    // Every step adds one profile direction per segment, and the directions
    // are not cancellable: a vanishing step would never finish.
    if (params.yang_profile_angle_step_deg < kMinimumProfileAngleStep)
        throw std::invalid_argument("yang_profile_angle_step_deg must be at least 0.01 degrees");
    // Positions along a profile are divided by the bin width.
    if (!positive_number(params.yang_profile_bin))
        throw std::invalid_argument("yang_profile_bin must be a positive number");
}

} // namespace

// Solves the tridiagonal system for c, half the second derivative at each knot, by a forward sweep
// and back substitution; b and d follow from c. Clearing the members first leaves the spline empty
// on failure. Knots (0, 0), (1, 1), (2, 0) give c[1] = -1.5, b[0] = 1.5 and d[0] = -0.5, so the
// value at 0.5 is 0.6875.
bool CubicSpline::fit(const std::vector<double>& x, const std::vector<double>& y)
{
    x_.clear();
    a_.clear();
    b_.clear();
    c_.clear();
    d_.clear();
    const std::size_t n = x.size();
    if (n < 2 || y.size() != n) return false;

    std::vector<double> h(n - 1);
    // The floor keeps the divisions by h finite if two positions coincide.
    for (std::size_t i = 0; i + 1 < n; ++i) h[i] = std::max(x[i + 1] - x[i], 1e-9);

    std::vector<double> alpha(n, 0.0);
    for (std::size_t i = 1; i + 1 < n; ++i)
        alpha[i] = 3.0 * (y[i + 1] - y[i]) / h[i] - 3.0 * (y[i] - y[i - 1]) / h[i - 1];

    // The untouched end entries, l = 1 with mu = z = 0, are the natural end condition: they make c
    // zero at both ends.
    std::vector<double> l(n, 1.0);
    std::vector<double> mu(n, 0.0);
    std::vector<double> z(n, 0.0);
    for (std::size_t i = 1; i + 1 < n; ++i) {
        l[i] = 2.0 * (x[i + 1] - x[i - 1]) - h[i - 1] * mu[i - 1];
        mu[i] = h[i] / l[i];
        z[i] = (alpha[i] - h[i - 1] * z[i - 1]) / l[i];
    }

    std::vector<double> b(n - 1);
    std::vector<double> c(n, 0.0);
    std::vector<double> d(n - 1);
    // Runs from n - 2 down to 0, testing before the decrement so the unsigned index cannot wrap.
    // c[k + 1] must be known before c[k].
    for (std::size_t k = n - 1; k-- > 0;) {
        c[k] = z[k] - mu[k] * c[k + 1];
        b[k] = (y[k + 1] - y[k]) / h[k] - h[k] * (c[k + 1] + 2.0 * c[k]) / 3.0;
        d[k] = (c[k + 1] - c[k]) / (3.0 * h[k]);
    }
    x_ = x;
    a_ = y;
    b_ = std::move(b);
    c_ = std::move(c);
    d_ = std::move(d);
    return true;
}

double CubicSpline::evaluate(double t) const
{
    if (empty()) return 0.0;
    const std::size_t n = x_.size();
    std::size_t j = 0;
    if (t <= x_.front()) {
        j = 0;
    } else if (t >= x_.back()) {
        j = n - 2;
    } else {
        // Last knot at or before t.
        j = static_cast<std::size_t>(std::upper_bound(x_.begin(), x_.end(), t) - x_.begin()) - 1;
        // A NaN t fails both tests above and sends `upper_bound` to the end; the clamp then keeps
        // j on a real interval.
        j = std::min(j, n - 2);
    }
    const double e = t - x_[j];
    return a_[j] + b_[j] * e + c_[j] * e * e + d_[j] * e * e * e;
}

std::vector<std::array<double, 3>> yang_find_apexes(const PointInputs& points,
                                                    const tarvik::ForestSegParams& params)
{
    std::vector<std::array<double, 3>> apexes;
    // Returns before the centroid divides by the point count.
    if (points.empty()) return apexes;
    check_yang_parameters(params);

    const double count = static_cast<double>(points.size());
    double mx = 0.0;
    double my = 0.0;
    for (const PointInput& p : points) {
        mx += p.x;
        my += p.y;
    }
    mx /= count;
    my /= count;
    double sxx = 0.0;
    double syy = 0.0;
    double sxy = 0.0;
    for (const PointInput& p : points) {
        const double dx = p.x - mx;
        const double dy = p.y - my;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    // Half the double angle is the direction of greatest horizontal spread. Equal sxx and syy with
    // positive sxy give 45 degrees; a spread with no preferred direction gives 0, the x axis.
    const double theta = 0.5 * std::atan2(2.0 * sxy, sxx - syy);

    std::vector<std::array<double, 3>> candidates;
    const double step = params.yang_profile_angle_step_deg;
    for (std::size_t k = 0;; ++k) {
        const double phi = static_cast<double>(k) * step;
        // Half a turn is enough, since opposite directions cover the same strip. A step of 45 runs
        // 0, 45, 90 and 135; the small margin stops rounding from admitting 180 again.
        if (!(phi < 180.0 - 1e-9)) break;
        const double angle = theta + phi * kPi / 180.0;
        profile_candidates(points, mx, my, std::cos(angle), std::sin(angle), params, candidates);
    }

    // Equal heights keep the order in which the directions found them, so a
    // run is repeatable.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const std::array<double, 3>& a, const std::array<double, 3>& b) { return a[2] > b[2]; });
    // Going from high to low means the highest of a group is the one kept. A candidate merges only
    // if it is both close in plan and similar in height, so a clearly lower top beside a kept one
    // survives. With limits of 2 and 1, a top 1 away from a kept height of 20 merges at 19.5 but
    // stays at 18.
    for (const std::array<double, 3>& candidate : candidates) {
        bool merged = false;
        for (const std::array<double, 3>& kept : apexes) {
            const double distance = std::hypot(candidate[0] - kept[0], candidate[1] - kept[1]);
            if (distance < params.yang_apex_merge_distance &&
                std::fabs(candidate[2] - kept[2]) < params.yang_apex_min_height_difference) {
                merged = true;
                break;
            }
        }
        if (!merged) apexes.push_back(candidate);
    }
    return apexes;
}

Result segment_yang2020(const Raster& raster, const PointInputs& points,
                        const tarvik::ForestSegParams& params)
{
    Result result;
    result.method = "YangEtAl2020_Watershed_PCA_CubicProfiles_KMeans";
    // Checked here as well, so bad parameters fail before the raster work and even when there are
    // no points to search.
    check_yang_parameters(params);

    const Raster smoothed = gaussian_filter(raster, params.yang_gaussian_window, params.yang_sigma);
    const std::vector<TreeTop> markers =
        find_local_maxima(smoothed, params.yang_local_max_window, params.yang_min_tree_height, false);
    const LabelRaster segments = marker_watershed(smoothed, markers, params.yang_min_tree_height);
    const std::vector<std::int32_t> segment_of = label_points(points, raster, segments, 0.0);

    std::int32_t segment_count = 0;
    for (const std::int32_t s : segment_of) segment_count = std::max(segment_count, s);
    // One extra entry lets segment numbers index directly; entry 0 stays empty because unlabelled
    // points are left out.
    std::vector<std::vector<std::uint64_t>> members(static_cast<std::size_t>(segment_count) + 1);
    for (std::size_t i = 0; i < segment_of.size(); ++i)
        if (segment_of[i] > 0) members[static_cast<std::size_t>(segment_of[i])].push_back(i);

    result.point_labels.assign(points.size(), 0);
    std::vector<PointInput> segment_points;
    for (std::size_t s = 1; s < members.size(); ++s) {
        const std::vector<std::uint64_t>& list = members[s];
        if (list.empty()) continue;
        segment_points.clear();
        segment_points.reserve(list.size());
        // Keeps the order of `list`, so position k in `segment_points` and in `nearest` refers to
        // point list[k].
        for (const std::uint64_t i : list) segment_points.push_back(points[i]);

        std::vector<std::array<double, 3>> apexes = yang_find_apexes(segment_points, params);
        // Falling back to the highest point gives every non-empty segment at least one tree.
        if (apexes.empty()) {
            const PointInput& top = segment_points[highest_point(segment_points)];
            apexes.push_back({top.x, top.y, top.z});
        }
        const std::vector<std::int32_t> nearest =
            seeded_kmeans(segment_points, apexes, params.yang_z_scale, params.yang_kmeans_max_iter);
        for (std::size_t j = 0; j < apexes.size(); ++j) {
            TreeTop tree;
            // Ids run on across segments from 1, so tree id n is at trees[n - 1] and 0 stays free
            // for unlabelled points.
            tree.id = static_cast<std::uint32_t>(result.trees.size() + 1);
            tree.x = apexes[j][0];
            tree.y = apexes[j][1];
            tree.height = apexes[j][2];
            result.trees.push_back(tree);
            for (std::size_t k = 0; k < list.size(); ++k)
                if (nearest[k] == static_cast<std::int32_t>(j))
                    result.point_labels[list[k]] = static_cast<std::int32_t>(tree.id);
        }
    }

    // Each cell takes the tree of its highest labelled point.
    LabelRaster crowns;
    crowns.cols = std::max(0, raster.cols);
    crowns.rows = std::max(0, raster.rows);
    const std::size_t cells = static_cast<std::size_t>(crowns.cols) * static_cast<std::size_t>(crowns.rows);
    crowns.labels.assign(cells, 0);
    std::vector<double> cell_height(cells, kMinusInfinity);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const std::int32_t id = result.point_labels[i];
        if (id == 0) continue;
        const double column = std::floor((points[i].x - raster.x_min) / raster.cell_size);
        // Rows count downwards from y_max: with y_max = 100 and cells of 0.5, y = 98.7 falls in
        // row 2.
        const double row = std::floor((raster.y_max - points[i].y) / raster.cell_size);
        // Tested while still floating point, because converting a negative or NaN value to an
        // unsigned index would be undefined.
        if (!(column >= 0.0 && column < crowns.cols && row >= 0.0 && row < crowns.rows)) continue;
        const std::size_t cell = static_cast<std::size_t>(row) * static_cast<std::size_t>(crowns.cols) +
                                 static_cast<std::size_t>(column);
        if (points[i].z > cell_height[cell]) {
            cell_height[cell] = points[i].z;
            crowns.labels[cell] = id;
        }
    }
    std::vector<std::uint64_t> cells_of(result.trees.size() + 1, 0);
    for (const std::int32_t id : crowns.labels)
        if (id > 0 && static_cast<std::size_t>(id) < cells_of.size()) ++cells_of[static_cast<std::size_t>(id)];
    const double cell_area = raster.cell_size * raster.cell_size;
    for (TreeTop& tree : result.trees) {
        tree.crown_area = static_cast<double>(cells_of[tree.id]) * cell_area;
        // The diameter of a circle with the crown's area: 50 cells of 0.5 give an area of 12.5 and
        // a diameter of about 3.99. A tree that won no cell gets zero for both.
        tree.crown_diameter = 2.0 * std::sqrt(std::max(tree.crown_area, 0.0) / kPi);
    }

    // The hulls need the label grid, so they are built before it is moved into the result.
    result.crowns = crown_hulls(crowns, raster);
    result.crown_raster = std::move(crowns);
    return result;
}

} // namespace forestseg
