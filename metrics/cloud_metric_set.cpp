/*
 * Gathers the points of a polygon one at a time and turns them into a row of named metrics. Each
 * point passes the filters, then updates exact counters and power sums, a height sample and the
 * attribute columns that the chosen metrics need. Both of these can be capped by reservoir
 * sampling, and pending_draw hands the height sample's draw to the columns so that they keep the
 * same points. At the end the basic metrics are computed first, then the standard groups, then the
 * user expressions, which can build on the earlier results. One set of parameters should serve all
 * stages, since the layer slots are sized at construction.
 */
#include "metrics/cloud_metric_set.h"

#include <algorithm>
#include <cmath>

#include "metrics/metric_expression.h"
#include "metrics/metric_variables.h"

namespace tarvik {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const char* const kReservoirWarning =
    "Percentiles/raw-expression samples use deterministic reservoir sampling when the configured sample limit is "
    "exceeded";

// Pads to two digits, so that 5 gives "p05" and 95 gives "p95" once the caller has put the "p" in
// front.
std::string percentile_name(std::int32_t p)
{
    return (p < 10 ? "0" : "") + std::to_string(p);
}
} // namespace

CloudMetricAccumulator::CloudMetricAccumulator(std::size_t strata, const std::set<std::string>& required,
                                               const CloudMetricsParams& params)
    : strata_counts(strata, 0), strata_first_counts(strata, 0), required_attributes(required)
{
    // Creates the empty columns up front, because append_point_attributes ignores a value whose
    // name has no column.
    for (const std::string& name : required)
        attributes[name];
    if (params.compute_lai) {
        // The floor of 0.05 keeps the divisor above zero. Rounding up gives a partial top layer
        // its own slot: base 2, top 10.5 and thickness 2 span 8.5, so ceil(4.25) = 5 layers. A top
        // at or below the base still yields one layer.
        const double t = std::max(params.lai.layer_thickness, 0.05f);
        const double span = std::max(static_cast<double>(params.lai.top_height) - params.lai.base_height, t);
        lai_hits.assign(static_cast<std::size_t>(std::max(std::ceil(span / t), 1.0)), 0.0);
    }
}

std::uint64_t uniform_index(std::mt19937_64& rng, std::uint64_t m)
{
    std::uint64_t x = rng();
    unsigned __int128 product = static_cast<unsigned __int128>(x) * m;
    std::uint64_t low = static_cast<std::uint64_t>(product);
    if (low < m) {
        const std::uint64_t threshold = (0 - m) % m; // (2^64 - m) mod m
        while (low < threshold) {
            x = rng();
            product = static_cast<unsigned __int128>(x) * m;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

// Works byte by byte and without the locale, so a multi-byte UTF-8 letter turns into several
// underscores. Only trailing underscores are dropped: "Height (m)" becomes "Height__m". Different
// names can end up equal.
std::string sanitize_metric_name(std::string text)
{
    for (char& c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok)
            c = '_';
    }
    while (!text.empty() && text.back() == '_')
        text.pop_back();
    return text.empty() ? "polygon" : text;
}

// Collects the names of the columns to keep per point, so that memory goes only to what the
// metrics read. The names must be spelled as in append_point_attributes, or their columns stay
// empty.
std::set<std::string> required_point_attributes(const CloudMetricsParams& params,
                                                const std::vector<MetricDefinition>& user_metrics)
{
    std::set<std::string> out;
    for (const MetricDefinition& d : user_metrics)
        for (const std::string& name : point_attribute_index(d.expression))
            out.insert(name);
    // The height column follows height_mode by the same rule as in compute_cloud_metrics; the two
    // must change together.
    const std::string key = params.height_mode == 1 ? "HAG" : "Z";
    const MetricGroupSettings& g = params.metric_groups;
    if (g.rumple || g.voxel_structure) {
        out.insert("X");
        out.insert("Y");
        out.insert(key);
    }
    if (g.home) {
        out.insert("Intensity");
        out.insert(key);
    }
    if (g.echo || g.extended_echo) {
        out.insert("ReturnNumber");
        out.insert("NumberOfReturns");
    }
    return out;
}

// Stores one point as a row across the columns, or drops it once the sample is full. Expects a
// point that has passed the filters and whose height has just been sampled.
void append_point_attributes(CloudMetricAccumulator& acc, double x, double y, double z, double h, double lai_h,
                             double intensity, std::int32_t return_number, std::int32_t number_of_returns,
                             std::int32_t classification, std::int32_t scan_angle, double r, double g, double b,
                             double tree_id, const CloudMetricsParams& params)
{
    if (acc.required_attributes.empty())
        return;
    // Counts dropped rows too, since the draw below has to range over every row offered so far.
    ++acc.attribute_rows;
    std::int64_t slot = -1; // -1: append
    // The first column's length stands for the number of rows, which holds as long as that column
    // is among the names written below.
    const std::size_t stored = acc.attributes.empty() ? 0 : acc.attributes.begin()->second.size();
    if (params.sample_limit > 0 && stored >= params.sample_limit) {
        acc.sample_limit_exceeded = true;
        // Reuse the height sample's draw for the same point when there was one,
        // so heights and coordinates keep belonging to the same points.
        const std::uint64_t j = acc.pending_draw >= 0 ? static_cast<std::uint64_t>(acc.pending_draw)
                                                      : uniform_index(acc.rng, acc.attribute_rows);
        // A full sample keeps the new row with chance limit / rows: with limit 1000 and 4000 rows,
        // a draw from 0 to 3999 lands below 1000 one time in four.
        if (j >= params.sample_limit) {
            acc.pending_draw = -1;
            return;
        }
        slot = static_cast<std::int64_t>(j);
    }
    acc.pending_draw = -1;
    // All columns use the same slot, so index i refers to one point in each of them. Functions
    // that pair X, Y and height rely on this.
    auto put = [&](const char* name, double value) {
        const auto it = acc.attributes.find(name);
        if (it == acc.attributes.end())
            return;
        if (slot < 0)
            it->second.push_back(value);
        else
            it->second[static_cast<std::size_t>(slot)] = value;
    };
    put("X", x);
    put("Y", y);
    put("Z", z);
    put("HAG", h);
    put("Intensity", intensity);
    put("ReturnNumber", return_number);
    put("NumberOfReturns", number_of_returns);
    put("Classification", classification);
    put("ScanAngle", scan_angle);
    put("R", r);
    put("G", g);
    put("B", b);
    put("TreeID", tree_id);
}

// The order of the filters matters: class and return filters apply to everything, while the height
// range applies only after the leaf-area tally, which therefore also sees points outside that
// range.
void accumulate_cloud_point(CloudMetricAccumulator& acc, double x, double y, double z, double h, double lai_h,
                            double intensity, std::int32_t return_number, std::int32_t number_of_returns,
                            std::int32_t classification, std::int32_t scan_angle, double r, double g, double b,
                            double tree_id, const CloudMetricsParams& params)
{
    // A single NaN or infinity would spoil the sums for the whole polygon.
    if (!std::isfinite(h))
        return;
    if (!params.classes.empty() &&
        std::find(params.classes.begin(), params.classes.end(), classification) == params.classes.end())
        return;
    // 1 keeps first returns, 2 and 3 the second and third, 4 last returns including single ones, 5
    // single returns; other values keep all. A return number of 0 passes as a first return, as in
    // the counters below.
    switch (params.return_filter) {
    case 1: if (return_number > 1) return; break;
    case 2: if (return_number != 2) return; break;
    case 3: if (return_number != 3) return; break;
    case 4: if (return_number < number_of_returns) return; break;
    case 5: if (number_of_returns > 1) return; break;
    default: break;
    }
    if (params.compute_lai && !acc.lai_hits.empty()) {
        const LaiSettings& lai = params.lai;
        // Class 2, the LAS code for ground, and points below the base count as having passed
        // through the canopy. A NaN lai_h fails both comparisons, so unless the class is 2 the
        // point is not tallied at all.
        if (classification == 2 || lai_h < lai.base_height) {
            acc.lai_ground += 1.0;
        } else if (std::isfinite(lai_h) && lai_h <= lai.top_height &&
                   (!lai.class5_hits_only || classification == 5)) {
            const double t = std::max(lai.layer_thickness, 0.05f);
            // With base 2 and thickness 2, height 7.5 falls in layer floor(2.75) = 2. The clamp
            // catches the top edge: with top 10 there are four slots, and height 10 gives 4, which
            // becomes 3.
            const double layer = std::floor((lai_h - lai.base_height) / t);
            const std::size_t idx = static_cast<std::size_t>(
                std::clamp(layer, 0.0, static_cast<double>(acc.lai_hits.size() - 1)));
            acc.lai_hits[idx] += 1.0;
        }
    }
    if (h < params.minimum_height || h > params.maximum_height)
        return;
    ++acc.point_count;
    // The four power sums are enough for mean, variance, skewness and kurtosis, so these stay
    // exact however far the samples are thinned.
    acc.sum_h += h;
    acc.sum_h2 += h * h;
    acc.sum_h3 += h * h * h;
    acc.sum_h4 += h * h * h * h;
    acc.h_min = std::min(acc.h_min, h);
    acc.h_max = std::max(acc.h_max, h);
    // Cleared for every point, because append_point_attributes returns before clearing it when no
    // attributes are required.
    acc.pending_draw = -1;
    if (params.exact_percentiles || params.sample_limit == 0 || acc.height_sample.size() < params.sample_limit) {
        acc.height_sample.push_back(h);
    } else {
        acc.sample_limit_exceeded = true;
        // point_count already includes this point, so the draw runs from 0 to point_count - 1 and
        // each accepted point has the same chance to be in the sample.
        const std::uint64_t j = uniform_index(acc.rng, acc.point_count);
        if (j < acc.height_sample.size())
            acc.height_sample[j] = h;
        // Kept even when the height was not stored, so that the attribute row is dropped along
        // with it.
        acc.pending_draw = static_cast<std::int64_t>(j);
    }
    append_point_attributes(acc, x, y, z, h, lai_h, intensity, return_number, number_of_returns, classification,
                            scan_angle, r, g, b, tree_id, params);
    if (return_number <= 1)
        ++acc.first_count;
    if (h >= params.canopy_threshold) {
        ++acc.above_count;
        if (return_number <= 1)
            ++acc.first_above_count;
    }
    // The four groups exclude each other and add up to point_count: 1 of 1 is single, 1 of 3 first
    // of many, 2 of 3 intermediate, 3 of 3 last. first_count above differs in that it includes
    // single returns.
    if (number_of_returns <= 1)
        ++acc.single_count;
    else if (return_number <= 1)
        ++acc.first_of_many_count;
    else if (return_number < number_of_returns)
        ++acc.intermediate_count;
    else
        ++acc.last_count;
    if (params.compute_intensity) {
        ++acc.intensity_count;
        acc.intensity_sum += intensity;
        acc.intensity_sum2 += intensity * intensity;
        if (params.exact_percentiles || params.sample_limit == 0 || acc.intensity_sample.size() < params.sample_limit)
            acc.intensity_sample.push_back(intensity);
    }
    // The check guards the array index; a point with a class outside 0 to 255 still counts in all
    // other figures.
    if (classification >= 0 && classification <= 255)
        ++acc.class_counts[static_cast<std::size_t>(classification)];
    for (std::size_t s = 0; s < params.strata.size() && s < acc.strata_counts.size(); ++s) {
        // The lower bound belongs to a stratum and the upper does not: with strata 2 to 5 and 5 to
        // 10, height 5 counts only in the second. Overlapping strata each count the point.
        if (params.strata[s].lower <= h && h < params.strata[s].upper) {
            ++acc.strata_counts[s];
            if (return_number <= 1)
                ++acc.strata_first_counts[s];
        }
    }
}

// Adds signed shoelace areas, so a hole is subtracted only if it winds against its outer ring: 100
// for a 10 by 10 square and -4 for a 2 by 2 hole give 96. p starts at the last vertex and closes
// the ring; a repeated closing vertex adds zero.
double polygon_ring_area(const MetricPolygon& polygon)
{
    double sum = 0.0;
    for (const auto& ring : polygon.rings) {
        if (ring.size() < 3)
            continue;
        double s = 0.0;
        for (std::size_t i = 0, p = ring.size() - 1; i < ring.size(); p = i++)
            s += ring[p].first * ring[i].second - ring[i].first * ring[p].second;
        sum += 0.5 * s;
    }
    return std::fabs(sum);
}

// Takes the values by copy, so sorting leaves the caller's order alone.
double vector_quantile(std::vector<double> values, double p)
{
    if (values.empty())
        return kNaN;
    std::sort(values.begin(), values.end());
    return sorted_quantile(values, p);
}

// Estimates the most frequent value as the centre of the fullest histogram bin; on a tie the
// lowest bin wins. Equal values return early, which avoids dividing by a zero range.
double histogram_mode(const std::vector<double>& values)
{
    if (values.empty())
        return kNaN;
    const auto [lo_it, hi_it] = std::minmax_element(values.begin(), values.end());
    const double lo = *lo_it, hi = *hi_it;
    if (lo >= hi)
        return lo;
    // The bin count is the square root of the sample size within 16 to 256: 10000 values give 100
    // bins.
    const std::size_t bins = std::clamp<std::size_t>(
        static_cast<std::size_t>(std::floor(std::sqrt(static_cast<double>(values.size())))), 16, 256);
    std::vector<std::size_t> counts(bins, 0);
    for (double v : values) {
        const double j = std::floor(static_cast<double>(bins) * (v - lo) / (hi - lo));
        // The largest value computes to index bins, one past the end, and is put in the last bin.
        ++counts[std::min(static_cast<std::size_t>(std::max(j, 0.0)), bins - 1)];
    }
    const std::size_t best = static_cast<std::size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    return lo + (static_cast<double>(best) + 0.5) * (hi - lo) / static_cast<double>(bins);
}

void compute_cloud_metrics(const CloudMetricAccumulator& acc, const MetricPolygon& polygon,
                           const CloudMetricsParams& params, const std::vector<MetricDefinition>& user_metrics,
                           CloudMetricsRow& row, std::vector<std::string>& errors)
{
    const double n = static_cast<double>(acc.point_count);
    // Converts map units to metres, squared for the area: a 100 square foot polygon with unit
    // 0.3048 has about 9.29 square metres. An unusable unit counts as 1.
    const double unit = std::isfinite(params.horizontal_unit_m) && params.horizontal_unit_m > 0.0
                            ? params.horizontal_unit_m
                            : 1.0;
    const double area = polygon_ring_area(polygon) * unit * unit; // square metres
    row.id = polygon.id;
    row.name = polygon.name;
    row.polygon_area = area;
    row.point_count = acc.point_count;
    auto& m = row.metrics;
    m["polygon_area"] = area;
    m["n"] = n;
    m["point_density"] = area > 0.0 ? n / area : kNaN;
    // A sparse polygon keeps the area, count and density set above and gets no other metrics. The
    // minimum of 1 also ensures that n is not zero in the divisions below.
    if (acc.point_count < static_cast<std::uint64_t>(std::max(params.minimum_points, 1))) {
        row.warnings.push_back("Too few points for stable metrics");
        return;
    }
    const double mean = acc.sum_h / n;
    // Rounding can push the difference slightly below zero, which would make the square root NaN.
    // The sample variance then divides by n - 1: heights 1 and 3 give pvar 1 and svar 2.
    const double pvar = std::max(acc.sum_h2 / n - mean * mean, 0.0);
    const double svar = n >= 2 ? pvar * n / (n - 1) : 0.0;
    const double sd = std::sqrt(svar);
    m["zmin"] = acc.h_min;
    m["zmax"] = acc.h_max;
    m["zmean"] = mean;
    m["zvariance"] = sd * sd;
    m["zsd"] = sd;
    m["zcv"] = mean == 0.0 ? kNaN : sd / mean;
    // The central moments are expanded from the raw power sums. Both shape figures use the
    // population variance, and kurtosis subtracts 3 so that a normal distribution gives 0.
    m["zskewness"] = pvar > 0.0
                         ? (acc.sum_h3 / n - 3 * mean * acc.sum_h2 / n + 2 * mean * mean * mean) / std::pow(pvar, 1.5)
                         : 0.0;
    m["zkurtosis"] = pvar > 0.0 ? (acc.sum_h4 / n - 4 * mean * acc.sum_h3 / n + 6 * mean * mean * acc.sum_h2 / n -
                                   3 * mean * mean * mean * mean) /
                                          (pvar * pvar) -
                                      3.0
                                : 0.0;
    // The deviations come from the sample, which may be thinned, but are taken around the exact
    // mean.
    const std::vector<double>& S = acc.height_sample;
    if (S.empty()) {
        m["zaad"] = kNaN;
    } else {
        double aad = 0.0;
        for (double s : S)
            aad += std::fabs(s - mean);
        m["zaad"] = aad / static_cast<double>(S.size());
    }
    m["zmode"] = histogram_mode(S);
    std::vector<double> sorted = S;
    std::sort(sorted.begin(), sorted.end());
    auto q = [&sorted](double p) { return sorted.empty() ? kNaN : sorted_quantile(sorted, p); };
    m["zmedian"] = q(50);
    for (std::int32_t p : params.percentiles)
        m["p" + percentile_name(p)] = q(p);
    m["ziqr"] = q(75) - q(25);
    m["p90_p10"] = q(90) - q(10);
    m["p95_p05"] = q(95) - q(5);
    // Position of the mean between lowest and highest point: 2, 22 and mean 12 give 0.5.
    m["canopy_relief_ratio"] = acc.h_min < acc.h_max ? (mean - acc.h_min) / (acc.h_max - acc.h_min) : 0.0;
    m["all_returns_above_threshold_pct"] = 100.0 * static_cast<double>(acc.above_count) / n;
    // NaN when the return filter let no first returns through, for example when it keeps only
    // second returns.
    m["canopy_cover_pct"] = acc.first_count == 0
                                ? kNaN
                                : 100.0 * static_cast<double>(acc.first_above_count) / static_cast<double>(acc.first_count);
    if (params.compute_lai) {
        LaiProfile p = lai_layers(acc.lai_hits, acc.lai_ground, params.lai);
        m["effective_lai"] = p.effective_lai;
        m["corrected_lai"] = p.corrected_lai;
        m["plant_area_index"] = p.plant_area_index;
        m["gap_fraction"] = p.gap_fraction;
        m["ground_light_transmittance"] = p.ground_light_transmittance;
        m["leaf_area_height_volume"] = p.leaf_area_height_volume;
        m["mean_leaf_area_height"] = p.mean_leaf_area_height;
        m["foliage_height_diversity"] = p.foliage_height_diversity;
        m["foliage_height_evenness"] = p.foliage_height_evenness;
        m["foliage_gini_simpson"] = p.foliage_gini_simpson;
        m["foliage_gini_simpson_evenness"] = p.foliage_gini_simpson_evenness;
        // Moved last, after the other fields of the profile have been read.
        row.light_profile = std::move(p.layers);
    }
    const double above = static_cast<double>(acc.above_count);
    const double first = static_cast<double>(acc.first_count);
    m["density_above_canopy"] = area > 0.0 ? above / area : kNaN;
    m["density_below_canopy"] = area > 0.0 ? (n - above) / area : kNaN;
    m["all_returns_above_threshold_count"] = above;
    m["all_returns_below_threshold_count"] = n - above;
    m["first_return_count"] = first;
    m["first_return_density"] = area > 0.0 ? first / area : kNaN;
    m["first_returns_above_canopy"] = static_cast<double>(acc.first_above_count);
    if (params.compute_return_metrics) {
        m["single_return_pct"] = 100.0 * static_cast<double>(acc.single_count) / n;
        m["first_of_many_pct"] = 100.0 * static_cast<double>(acc.first_of_many_count) / n;
        m["last_return_pct"] = 100.0 * static_cast<double>(acc.last_count) / n;
        m["intermediate_return_pct"] = 100.0 * static_cast<double>(acc.intermediate_count) / n;
    }
    if (params.compute_intensity && acc.intensity_count > 0) {
        const double ic = static_cast<double>(acc.intensity_count);
        const double mi = acc.intensity_sum / ic;
        m["intensity_mean"] = mi;
        m["intensity_sd"] = std::sqrt(std::max(acc.intensity_sum2 / ic - mi * mi, 0.0));
        const auto& I = acc.intensity_sample;
        m["intensity_min"] = I.empty() ? kNaN : *std::min_element(I.begin(), I.end());
        m["intensity_max"] = I.empty() ? kNaN : *std::max_element(I.begin(), I.end());
        std::vector<double> si = I;
        std::sort(si.begin(), si.end());
        auto qi = [&si](double p) { return si.empty() ? kNaN : sorted_quantile(si, p); };
        m["intensity_median"] = qi(50);
        for (std::int32_t p : params.percentiles)
            m["intensity_p" + percentile_name(p)] = qi(p);
    }
    if (params.compute_strata) {
        for (std::size_t s = 0; s < params.strata.size() && s < acc.strata_counts.size(); ++s) {
            const std::string key = "strata_" + sanitize_metric_name(params.strata[s].name);
            const double c = static_cast<double>(acc.strata_counts[s]);
            m[key + "_count"] = c;
            m[key + "_pct"] = 100.0 * c / n;
            m[key + "_density"] = area > 0.0 ? c / area : kNaN;
            // The share of all first returns that lie in this stratum, not the share of first
            // returns among its points.
            m[key + "_first_pct"] =
                first == 0.0 ? kNaN : 100.0 * static_cast<double>(acc.strata_first_counts[s]) / first;
        }
    }
    if (params.compute_class_metrics) {
        for (int c = 0; c < 256; ++c) {
            // Classes without points get no entries, so a reader must take a missing name as zero.
            const std::uint64_t count = acc.class_counts[static_cast<std::size_t>(c)];
            if (count == 0)
                continue;
            m["class_" + std::to_string(c) + "_count"] = static_cast<double>(count);
            m["class_" + std::to_string(c) + "_pct"] = 100.0 * static_cast<double>(count) / n;
        }
    }
    MetricVariables vars;
    vars.attributes = acc.attributes;
    const std::string key = params.height_mode == 1 ? "HAG" : "Z";
    // Without a collected column the height sample stands in, which serves metrics that need
    // heights alone.
    if (!vars.attributes.count(key))
        vars.attributes[key] = acc.height_sample;
    if (key == "HAG" && !vars.attributes.count("Z")) {
        // The collected "HAG" vector is thinned together with "X" and "Y", so it
        // pairs with them point by point; the height sample need not.
        vars.attributes["Z"] = vars.attributes["HAG"];
    }
    // The counters above are exact over every accepted point; the standard
    // groups read a (possibly thinned) vector, so their versions of the shared
    // names must not replace the exact ones.
    static const char* const kExact[] = {"n", "zmin", "zmax", "zmean", "zsd", "zcv", "point_density"};
    std::map<std::string, double> exact;
    // All seven names were set above, so this lookup reads values and does not insert zeros.
    for (const char* name : kExact)
        exact[name] = m[name];
    compute_standard_cloud_metrics(vars.attributes, params.metric_groups, params.percentiles, area, m);
    for (const auto& [name, value] : exact)
        m[name] = value;
    // Taken after the exact values are back and before the loop, so expressions see the built-in
    // metrics but not each other's results.
    vars.metrics = m;
    if (acc.sample_limit_exceeded)
        row.warnings.push_back(kReservoirWarning);
    for (const MetricDefinition& d : user_metrics) {
        MetricExpression expr(d.expression, vars);
        double value = 0.0;
        std::string error;
        // A failing expression leaves its metric out and adds a message; the remaining ones are
        // still evaluated.
        if (expr.evaluate(value, error))
            m[d.name] = value;
        else
            errors.push_back("Polygon " + std::to_string(static_cast<std::uint64_t>(row.id)) + ", metric " + d.name +
                             ": " + error);
    }
}

} // namespace tarvik
