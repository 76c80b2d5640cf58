/*
 * Turns the points of one grid row into cells with named metric values. In each non-empty cell the
 * points go through finite-height, class, return and height-range checks in that order, and the
 * survivors fill parallel lists of heights, intensities and attributes. Those lists feed the
 * height statistics, strata, predefined groups, leaf-area values and finally the user expressions,
 * which is why the expressions run last. The run context is only read and everything is written to
 * the caller's row object, so different rows can be computed at the same time when each has its
 * own.
 */
#include "metrics/grid_cell_metric_set.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "metrics/metric_expression.h"
#include "metrics/metric_variables.h"

namespace tarvik {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Adds in list order, so the same order of points gives the same rounding. An empty list gives 0.
double sum_of(const std::vector<double>& values)
{
    double s = 0.0;
    for (double v : values)
        s += v;
    return s;
}

// Tallies of one height stratum in one cell: retained returns, and among them those with a return
// number below 2.
struct StratumCounts {
    std::uint64_t all = 0;
    std::uint64_t first = 0;
};

// Attribute vectors of the cell's retained points, looked up once per cell.
struct CellAttributes {
    // The pointers lead into the attribute lists of a MetricVariables object, which must outlive
    // this struct and keep its entries while they are in use.
    std::vector<double>* x;
    std::vector<double>* y;
    std::vector<double>* z;
    std::vector<double>* hag;
    std::vector<double>* intensity;
    std::vector<double>* return_number;
    std::vector<double>* number_of_returns;
    std::vector<double>* classification;
    std::vector<double>* scan_angle;
    std::vector<double>* r;
    std::vector<double>* g;
    std::vector<double>* b;
    std::vector<double>* tree_id;

    // Indexing by name creates an empty list where there is none yet, so each pointer has a target
    // before the point loop starts.
    explicit CellAttributes(MetricVariables& vars)
        : x(&vars.attributes["X"]), y(&vars.attributes["Y"]), z(&vars.attributes["Z"]), hag(&vars.attributes["HAG"]),
          intensity(&vars.attributes["Intensity"]), return_number(&vars.attributes["ReturnNumber"]),
          number_of_returns(&vars.attributes["NumberOfReturns"]), classification(&vars.attributes["Classification"]),
          scan_angle(&vars.attributes["ScanAngle"]), r(&vars.attributes["R"]), g(&vars.attributes["G"]),
          b(&vars.attributes["B"]), tree_id(&vars.attributes["TreeID"])
    {
    }

    // The caller passes the unfiltered point count of the cell, an upper bound, so the later
    // appends do not reallocate.
    void reserve(std::size_t n)
    {
        for (std::vector<double>* v : {x, y, z, hag, intensity, return_number, number_of_returns, classification,
                                       scan_angle, r, g, b, tree_id})
            v->reserve(n);
    }
};

} // namespace

// Maps q onto the ranks 0..n-1 and blends the two neighbours. For {2, 4, 8, 10} and q = 50, x is
// 1.5, i is 1 and j is 2, giving 4 + (8 - 4) x 0.5 = 6. The order of the list is not checked here.
double grid_percentile(const std::vector<double>& sorted, double q)
{
    // A NaN q would pass through the clamp below unchanged and could not be converted to an index.
    if (sorted.empty() || std::isnan(q))
        return kNaN;
    // Lists of percentiles can come from workflow text; outside 0..100 the
    // interpolation would read beyond the list.
    q = std::clamp(q, 0.0, 100.0);
    const std::size_t n = sorted.size();
    const double x = q / 100.0 * static_cast<double>(n - 1);
    const std::size_t i = std::min(static_cast<std::size_t>(x), n - 1);
    // At q = 100 the rank is already the last one; capping j there makes the difference zero
    // instead of reading past the end.
    const std::size_t j = std::min(i + 1, n - 1);
    return sorted[i] + (sorted[j] - sorted[i]) * (x - static_cast<double>(i));
}

// Finds the mode as the centre of the fullest bin of a histogram between the smallest and largest
// value. With 100 values from 0 to 32 there are 16 bins of width 2; if bin 3 is the fullest, the
// result is 0 + 3.5 x 32 / 16 = 7.
double grid_height_mode(const std::vector<double>& values)
{
    if (values.empty())
        return kNaN;
    const auto [lo_it, hi_it] = std::minmax_element(values.begin(), values.end());
    const double lo = *lo_it;
    const double hi = *hi_it;
    // Equal values give a histogram of zero width and a division by zero below, so the common
    // value is returned directly.
    if (!(lo < hi))
        return lo;
    const std::size_t n = values.size();
    // The bin count is the square root of the number of values, held within 16..256: up to 288
    // values give 16 bins, 10,000 give 100, and 65,536 or more give 256.
    const long long bins =
        std::clamp(static_cast<long long>(std::floor(std::sqrt(static_cast<double>(n)))), 16LL, 256LL);
    std::vector<std::uint64_t> counts(static_cast<std::size_t>(bins), 0);
    for (double v : values) {
        const double t = (v - lo) / (hi - lo) * static_cast<double>(bins);
        // The maximum itself yields t = bins, one past the last bin, and is counted in the last
        // one.
        const long long bin = std::min(static_cast<long long>(t), bins - 1);
        ++counts[static_cast<std::size_t>(std::max(bin, 0LL))];
    }
    // max_element returns the first of equal maxima, so a tie goes to the lowest bin.
    const std::size_t k =
        static_cast<std::size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    return lo + (static_cast<double>(k) + 0.5) * (hi - lo) / static_cast<double>(bins);
}

// Makes a stratum name usable inside a metric key. Each byte other than an ASCII letter, digit,
// hyphen or underscore becomes an underscore, then trailing underscores are dropped: "2-5 m (low)"
// turns into "2-5_m__low". A multi-byte UTF-8 character yields one underscore per byte.
std::string grid_stratum_name(const std::string& name)
{
    std::string out = name;
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' ||
                          c == '_';
        if (!keep)
            c = '_';
    }
    while (!out.empty() && out.back() == '_')
        out.pop_back();
    // A name with nothing left, such as "***", still needs a key part.
    return out.empty() ? std::string("stratum") : out;
}

std::string grid_percentile_name(const std::string& prefix, std::int32_t q)
{
    return prefix + (q >= 0 && q < 10 ? "0" : "") + std::to_string(q);
}

// Codes 1 to 3 select by return number, 4 keeps the last return of a pulse and 5 keeps pulses with
// a single return; other codes keep everything. The comparisons in 1, 4 and 5 are inequalities, so
// a point with both numbers at 0 passes those three.
bool grid_return_passes(std::int32_t filter, std::int32_t return_number, std::int32_t number_of_returns)
{
    switch (filter) {
    case 1: return return_number <= 1;
    case 2: return return_number == 2;
    case 3: return return_number == 3;
    case 4: return return_number >= number_of_returns;
    case 5: return number_of_returns <= 1;
    default: return true;
    }
}

// Appends the populated cells of the row to out in column order. Points, params and both index
// arrays must be set, while terrain, original_z, transform and definitions may be null. The
// counters and the observed range on out also include points of cells that are dropped later for
// having too few points.
void compute_grid_cell_metrics(const GridRunContext& context, std::int32_t row, GridRowResult& out)
{
    const std::vector<Point>& points = *context.points;
    const GridMetricsParams& params = *context.params;
    const std::vector<std::uint64_t>& offsets = *context.cell_offsets;
    const std::vector<std::uint32_t>& cell_points = *context.cell_points;
    const std::int32_t cols = context.cols;
    const double grid_size = static_cast<double>(context.grid_size);
    const bool use_terrain = context.terrain != nullptr && context.terrain->usable();
    const PointCloudLoadTransform* transform = context.transform;
    // Scale and shift of the load transform, used to bring heights back to source units. The lower
    // bound keeps the divisor above zero; without a transform, 1 and 0 leave values unchanged.
    const double k = transform ? std::max(transform->scale, 1e-15) : 1.0;
    const double shift_z = transform ? transform->shift_z : 0.0;
    // Separate elevations matter only when the point Z holds heights above ground; otherwise Z is
    // the elevation.
    const std::vector<float>* original_z = context.z_is_hag ? context.original_z : nullptr;
    // A cell without any retained point has no minimum, maximum or percentile.
    const std::uint64_t minimum_points = static_cast<std::uint64_t>(std::max<std::int32_t>(params.minimum_points, 1));
    const double canopy_threshold = static_cast<double>(params.canopy_threshold);
    // Densities are per square metre.
    const double unit_m = std::isfinite(params.horizontal_unit_m) && params.horizontal_unit_m > 0.0
                              ? params.horizontal_unit_m
                              : 1.0;
    // The unit factor enters squared because it applies to both sides of the cell. A cell size of
    // 10 with a unit of 0.3048 m gives 100 x 0.0929 = 9.29 square metres.
    const float area_f = context.grid_size * context.grid_size;
    const double area = static_cast<double>(area_f) * unit_m * unit_m;
    // A count of zero switches off all strata work below. The names are prepared once per row and
    // share their index with params.strata.
    const std::size_t strata_count = params.compute_strata ? params.strata.size() : 0;
    std::vector<std::string> stratum_names;
    for (std::size_t s = 0; s < strata_count; ++s)
        stratum_names.push_back(grid_stratum_name(params.strata[s].name));
    const std::vector<std::string> attribute_names = point_attribute_names();

    for (std::int32_t col = 0; col < cols; ++col) {
        const std::size_t cell = static_cast<std::size_t>(row) * static_cast<std::size_t>(cols) +
                                 static_cast<std::size_t>(col);
        const std::uint64_t begin = offsets[cell];
        const std::uint64_t end = offsets[cell + 1];
        // Empty cells are skipped altogether, so the output holds populated cells only and col and
        // row must be read from each one.
        if (begin == end)
            continue;
        const std::size_t cell_n = static_cast<std::size_t>(end - begin);

        std::vector<double> heights;
        std::vector<double> intensities;
        heights.reserve(cell_n);
        intensities.reserve(cell_n);
        std::uint64_t first_returns = 0, above = 0, first_above = 0;
        std::vector<StratumCounts> strata(strata_count);
        // Built anew for each cell so that no attribute or metric carries over from the previous
        // column.
        MetricVariables vars;
        // Names that the point loop never fills also get an entry, so a lookup finds an empty list
        // instead of no list.
        for (const std::string& name : attribute_names)
            vars.attributes[name];
        CellAttributes attrs(vars);
        attrs.reserve(cell_n);
        std::vector<Point> lai_points;
        if (params.compute_lai)
            lai_points.reserve(cell_n);

        for (std::uint64_t at = begin; at < end; ++at) {
            const std::uint32_t i = cell_points[at];
            const Point& p = points[i];
            const double z = static_cast<double>(p.z);
            // The size check keeps the index inside the elevation list; a point beyond it falls
            // back to its own Z.
            const double e = (original_z != nullptr && i < original_z->size())
                                 ? static_cast<double>((*original_z)[i])
                                 : z;
            // Undoes the load transform: with e = 60, k = 2 and a shift of -100, Z becomes 30 +
            // 100 = 130.
            const double Z = transform ? e / k - shift_z : e;
            // The height comes from the first source that applies: Z when it already is a height,
            // elevation minus sampled ground when there is terrain, and otherwise the elevation
            // itself.
            double hag_local;
            if (context.z_is_hag) {
                hag_local = z;
            } else if (use_terrain) {
                bool ok = false;
                const float ground = context.terrain->sample_bilinear(p.x, p.y, &ok);
                // Where the terrain has no value the height is unknown: the
                // elevation would pass for a height of hundreds of metres.
                hag_local = ok ? e - static_cast<double>(ground) : kNaN;
            } else {
                hag_local = e;
            }
            // A height above ground is a difference, so only the scale is undone and not the
            // vertical shift.
            const double HAG = hag_local / k;
            // From here on h is the metric height, used by the range filter, canopy threshold,
            // strata and statistics alike.
            const double h = params.use_height_above_ground ? HAG : Z;

            // NaN and infinity must stop here: they would spoil the sums, and NaN would break the
            // ordering that sort needs. They count as height rejections.
            if (!std::isfinite(h)) {
                ++out.height_rejected;
                continue;
            }
            // Recorded before the class, return and range filters, so that the range can show
            // which heights were present when those filters leave nothing.
            out.observed_min = std::min(out.observed_min, h);
            out.observed_max = std::max(out.observed_max, h);
            // An empty class list accepts every class.
            if (!params.classes.empty() &&
                std::find(params.classes.begin(), params.classes.end(), p.classification) == params.classes.end()) {
                ++out.class_rejected;
                continue;
            }
            if (!grid_return_passes(params.return_filter, p.return_number, p.number_of_returns)) {
                ++out.return_rejected;
                continue;
            }
            // Collected before the height range is applied, so the leaf-area estimate also
            // receives returns below the minimum or above the maximum height. The copy carries h
            // as its Z, leaving the shared point untouched.
            if (params.compute_lai) {
                Point copy = p;
                copy.z = static_cast<float>(h);
                lai_points.push_back(copy);
            }
            // Both limits are inclusive.
            if (h < params.minimum_height || h > params.maximum_height) {
                ++out.height_rejected;
                continue;
            }
            ++out.passed;
            // A return number of 0 is treated as a first return, in line with filter code 1.
            const bool first = p.return_number < 2;
            if (first)
                ++first_returns;
            heights.push_back(h);
            intensities.push_back(static_cast<double>(p.intensity));
            if (h >= canopy_threshold) {
                ++above;
                if (first)
                    ++first_above;
            }
            for (std::size_t s = 0; s < strata_count; ++s) {
                // The upper bound is exclusive, so with strata 0..2 and 2..5 a height of 2 is
                // counted once, in the second. The loop does not stop at a match, so overlapping
                // strata each count the return.
                if (params.strata[s].lower <= h && h < params.strata[s].upper) {
                    ++strata[s].all;
                    if (first)
                        ++strata[s].first;
                }
            }
            // These lists grow in step with heights and intensities: index j describes the same
            // return in all of them. A new filter has to come before the first append, or the
            // lists drift apart.
            attrs.x->push_back(static_cast<double>(p.x));
            attrs.y->push_back(static_cast<double>(p.y));
            attrs.z->push_back(Z);
            attrs.hag->push_back(HAG);
            attrs.intensity->push_back(static_cast<double>(p.intensity));
            attrs.return_number->push_back(static_cast<double>(p.return_number));
            attrs.number_of_returns->push_back(static_cast<double>(p.number_of_returns));
            attrs.classification->push_back(static_cast<double>(p.classification));
            attrs.scan_angle->push_back(static_cast<double>(p.scan_angle));
            attrs.r->push_back(static_cast<double>(p.red));
            attrs.g->push_back(static_cast<double>(p.green));
            attrs.b->push_back(static_cast<double>(p.blue));
            attrs.tree_id->push_back(static_cast<double>(p.tree_id));
        }

        const std::uint64_t count = heights.size();
        // The minimum is at least 1, so the divisions by n and the front and back accesses below
        // have a value to work on.
        if (count < minimum_points)
            continue;

        GridMetricsCell result;
        result.col = col;
        result.row = row;
        // With column 3, cell size 10 and origin 100 the centre is 3.5 x 10 + 100 = 135, in the
        // coordinates of the loaded points.
        result.center_x = (static_cast<double>(col) + 0.5) * grid_size + context.origin_x;
        result.center_y = (static_cast<double>(row) + 0.5) * grid_size + context.origin_y;
        result.point_count = count;
        std::map<std::string, double>& m = result.metrics;

        const double n = static_cast<double>(count);
        const double mean = sum_of(heights) / n;
        // Sums of powers of the deviations from the mean, shared by the spread, skewness, kurtosis
        // and mean absolute deviation below.
        double s2 = 0.0, s3 = 0.0, s4 = 0.0, sabs = 0.0;
        for (double h : heights) {
            const double d = h - mean;
            s2 += d * d;
            s3 += d * d * d;
            s4 += d * d * d * d;
            sabs += std::fabs(d);
        }
        // Sample deviation with n - 1. For a single point the divisor is raised to 1 and the
        // result is 0 instead of 0 / 0.
        const double sd = std::sqrt(s2 / std::max(n - 1.0, 1.0));
        // Sorted copies serve the percentiles; heights itself keeps the retained order, because it
        // later takes the place of an attribute list.
        std::vector<double> sorted_h = heights;
        std::sort(sorted_h.begin(), sorted_h.end());
        std::vector<double> sorted_i = intensities;
        std::sort(sorted_i.begin(), sorted_i.end());
        const double zmin = sorted_h.front();
        const double zmax = sorted_h.back();
        const double fr = static_cast<double>(first_returns);
        const double ab = static_cast<double>(above);
        const double intensity_mean = sum_of(intensities) / n;

        m["n"] = n;
        m["point_density"] = n / area;
        m["zmean"] = mean;
        m["zmin"] = zmin;
        m["zmax"] = zmax;
        m["zsd"] = sd;
        m["zcv"] = mean == 0.0 ? 0.0 : sd / mean;
        // The share of first returns at or above the threshold: 30 of 40 give 75. Without first
        // returns the share is undefined, hence NaN and not 0.
        m["canopy_cover_pct"] = first_returns == 0 ? kNaN : static_cast<double>(first_above) * 100.0 / fr;
        m["all_returns_above_threshold_pct"] = ab * 100.0 / n;
        m["all_returns_above_threshold_count"] = ab;
        m["all_returns_below_threshold_count"] = n - ab;
        m["density_above_canopy"] = ab / area;
        m["density_below_canopy"] = (n - ab) / area;
        m["first_return_count"] = fr;
        m["first_return_density"] = fr / area;
        m["first_returns_above_canopy"] = static_cast<double>(first_above);
        m["intensity_mean"] = intensity_mean;
        for (std::int32_t q : params.percentiles)
            m[grid_percentile_name("p", q)] = grid_percentile(sorted_h, q);

        if (params.compute_return_metrics) {
            // The four groups exclude each other and cover each retained return. Return 1 of 1 is
            // single, 1 of 3 is first of many, 2 of 3 is intermediate and 3 of 3 is last, so the
            // percentages add up to 100.
            std::uint64_t single = 0, first_of_many = 0, intermediate = 0, last = 0;
            for (std::size_t j = 0; j < count; ++j) {
                const auto rn = static_cast<long long>((*attrs.return_number)[j]);
                const auto nr = static_cast<long long>((*attrs.number_of_returns)[j]);
                if (nr < 2)
                    ++single;
                else if (rn < 2)
                    ++first_of_many;
                else if (rn < nr)
                    ++intermediate;
                else
                    ++last;
            }
            m["single_return_pct"] = static_cast<double>(single) * 100.0 / n;
            m["first_of_many_pct"] = static_cast<double>(first_of_many) * 100.0 / n;
            m["last_return_pct"] = static_cast<double>(last) * 100.0 / n;
            m["intermediate_return_pct"] = static_cast<double>(intermediate) * 100.0 / n;
        }
        if (params.compute_class_metrics) {
            std::array<std::uint64_t, 256> classes{};
            // The mask keeps the index within the 256 counters for whatever class value is stored.
            for (double c : *attrs.classification)
                ++classes[static_cast<std::size_t>(static_cast<long long>(c) & 0xFF)];
            for (int c = 0; c < 256; ++c) {
                const std::uint64_t cc = classes[static_cast<std::size_t>(c)];
                // Only classes present in the cell get keys, so the set of metrics can differ
                // between cells.
                if (cc == 0)
                    continue;
                m["class_" + std::to_string(c) + "_count"] = static_cast<double>(cc);
                m["class_" + std::to_string(c) + "_pct"] = static_cast<double>(cc) * 100.0 / n;
            }
        }
        if (params.compute_intensity) {
            double si = 0.0;
            for (double v : intensities)
                si += (v - intensity_mean) * (v - intensity_mean);
            m["intensity_mean"] = intensity_mean;
            m["intensity_sd"] = count < 2 ? 0.0 : std::sqrt(si / std::max(n - 1.0, 1.0));
            m["intensity_min"] = sorted_i.front();
            m["intensity_max"] = sorted_i.back();
            m["intensity_median"] = grid_percentile(sorted_i, 50.0);
            for (std::int32_t q : params.percentiles)
                m[grid_percentile_name("intensity_p", q)] = grid_percentile(sorted_i, q);
        }

        // Skewness and kurtosis divide by n, while zvariance keeps the n - 1 of the sample
        // deviation. For heights 0, 0, 0, 4, m2 is 12 / 4 = 3 and zvariance 12 / 3 = 4; skewness
        // is 6 / 3^1.5 = 1.155 and kurtosis 21 / 9 - 3 = -0.667.
        const double m2 = std::max(s2 / n, 0.0);
        m["zvariance"] = sd * sd;
        m["zskewness"] = m2 == 0.0 ? 0.0 : (s3 / n) / std::pow(m2, 1.5);
        m["zkurtosis"] = m2 == 0.0 ? 0.0 : (s4 / n) / (m2 * m2) - 3.0;
        m["zaad"] = sabs / n;
        m["zmode"] = grid_height_mode(heights);
        m["zmedian"] = grid_percentile(sorted_h, 50.0);
        m["ziqr"] = grid_percentile(sorted_h, 75.0) - grid_percentile(sorted_h, 25.0);
        m["p90_p10"] = grid_percentile(sorted_h, 90.0) - grid_percentile(sorted_h, 10.0);
        m["p95_p05"] = grid_percentile(sorted_h, 95.0) - grid_percentile(sorted_h, 5.0);
        // The position of the mean between lowest and highest height, from 0 to 1; a cell of equal
        // heights gets 0 instead of a division by zero.
        m["canopy_relief_ratio"] = zmax > zmin ? (mean - zmin) / (zmax - zmin) : 0.0;

        for (std::size_t s = 0; s < strata_count; ++s) {
            const std::string key = "strata_" + stratum_names[s];
            const double c = static_cast<double>(strata[s].all);
            m[key + "_count"] = c;
            m[key + "_pct"] = c * 100.0 / n;
            m[key + "_density"] = area > 0.0 ? c / area : kNaN;
            m[key + "_first_pct"] =
                first_returns == 0 ? kNaN : static_cast<double>(strata[s].first) * 100.0 / fr;
        }

        // The predefined groups read their heights from "HAG". They get the
        // cell's metric heights there, so that an elevation run does not mix
        // elevations and heights above ground in one row, and the values this
        // cell already computed from its retained points stay as they are.
        {
            MetricMap groups;
            std::vector<double> hag_values;
            if (!params.use_height_above_ground) {
                // The true heights above ground are moved aside and put back after the call, so
                // that user expressions find them under "HAG" again.
                hag_values = std::move(*attrs.hag);
                *attrs.hag = heights;
            }
            compute_standard_cloud_metrics(vars.attributes, params.metric_groups, params.percentiles, area, groups);
            if (!params.use_height_above_ground)
                *attrs.hag = std::move(hag_values);
            // emplace leaves an existing key alone, which is what protects the values computed
            // above.
            for (auto& [name, value] : groups)
                m.emplace(name, value);
        }
        // Hands the metrics so far to the expression variables. The leaf-area block adds more keys
        // and therefore assigns again.
        vars.metrics = m;

        if (params.compute_lai) {
            LaiSettings lai = params.lai;
            lai.cell_size = context.grid_size;
            // The points already carry the metric height as Z, so no further height reference is
            // wanted.
            lai.heights_from_lowest_point = false;
            LaiProfileGrid profiles = estimate_lai_profile(lai_points, lai);
            // One cell of points is expected to give one profile, so only the first is read. An
            // empty result simply leaves the leaf-area keys out.
            if (!profiles.profiles.empty()) {
                LaiProfile& first = profiles.profiles.front();
                m["effective_lai"] = first.effective_lai;
                m["corrected_lai"] = first.corrected_lai;
                m["plant_area_index"] = first.plant_area_index;
                m["gap_fraction"] = first.gap_fraction;
                m["ground_light_transmittance"] = first.ground_light_transmittance;
                m["leaf_area_height_volume"] = first.leaf_area_height_volume;
                m["mean_leaf_area_height"] = first.mean_leaf_area_height;
                m["foliage_height_diversity"] = first.foliage_height_diversity;
                m["foliage_height_evenness"] = first.foliage_height_evenness;
                m["foliage_gini_simpson"] = first.foliage_gini_simpson;
                m["foliage_gini_simpson_evenness"] = first.foliage_gini_simpson_evenness;
                m["lai_reliability"] = first.lai_reliability;
                // The layers are moved out last, after the scalar values have been read.
                result.light_profile = std::move(first.layers);
            }
            vars.metrics = m;
        }

        if (context.definitions != nullptr) {
            for (const MetricDefinition& d : *context.definitions) {
                // vars is not reassigned inside this loop, so a definition should not count on the
                // result of an earlier one.
                MetricExpression expression(d.expression, vars);
                double value = 0.0;
                std::string error;
                // A successful value replaces a metric of the same name. A failure adds a message
                // and leaves the map as it was, and the cell is still output.
                if (expression.evaluate(value, error))
                    m[d.name] = value;
                else
                    out.messages.push_back(d.name + " at cell " + std::to_string(col) + "," + std::to_string(row) +
                                           ": " + error);
            }
        }
        out.cells.push_back(std::move(result));
    }
}

} // namespace tarvik
