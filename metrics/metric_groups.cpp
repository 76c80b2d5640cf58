#include "metrics/metric_groups.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <locale>
#include <numbers>
#include <sstream>
#include <unordered_set>

#include "metrics/metric_expression.h"

namespace tarvik {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A units-per-given-unit factor, 1 where it is not a usable number.
double usable_factor(double f) { return std::isfinite(f) && f > 0.0 ? f : 1.0; }

// A height break given in another unit, in the heights' units: a height the
// conversion rounded a hair below the break still meets it (`above` false),
// or, for a threshold a height must exceed, one a hair above it still does
// not (`above` true).
double converted_edge(double given, double factor, bool above = false)
{
    if (factor == 1.0)
        return given;
    const double edge = given * factor;
    const double slack = std::ldexp(std::fabs(edge), -48);
    return above ? edge + slack : edge - slack;
}

double percentage(std::size_t count, double n) { return 100.0 * static_cast<double>(count) / n; }

long long round_half_away(double v) { return static_cast<long long>(std::llround(v)); }

} // namespace

std::vector<double> attribute_values(const MetricAttributeMap& attributes, const std::string& name)
{
    const auto it = attributes.find(name);
    return it == attributes.end() ? std::vector<double>{} : it->second;
}

std::string metric_number_suffix(double value)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    std::string text = out.str();
    std::replace(text.begin(), text.end(), '.', '_');
    return text;
}

double height_entropy(const std::vector<double>& values, std::int32_t bins)
{
    if (values.empty() || bins < 2)
        return kNaN;
    const auto [lo_it, hi_it] = std::minmax_element(values.begin(), values.end());
    const double lo = *lo_it;
    const double hi = *hi_it;
    if (lo >= hi)
        return 0.0;
    std::vector<std::size_t> counts(static_cast<std::size_t>(bins), 0);
    for (double v : values) {
        long long j = static_cast<long long>((v - lo) / (hi - lo) * bins);
        j = std::clamp<long long>(j, 0, bins - 1);
        ++counts[static_cast<std::size_t>(j)];
    }
    const double n = static_cast<double>(values.size());
    double h = 0.0;
    for (std::size_t c : counts)
        if (c > 0) {
            const double p = static_cast<double>(c) / n;
            h -= p * std::log(p);
        }
    return h / std::log(static_cast<double>(bins));
}

void compute_l_moments(std::vector<double> heights, MetricMap& metrics)
{
    heights.erase(remove_non_finite(heights.begin(), heights.end()), heights.end());
    if (heights.empty())
        return;
    std::sort(heights.begin(), heights.end());
    const std::size_t n = heights.size();
    auto binom = [](double a, int r) {
        double c = 1.0;
        for (int j = 0; j < r; ++j)
            c *= (a - j) / (j + 1);
        return c;
    };
    double b[4] = {0.0, 0.0, 0.0, 0.0};
    for (int r = 0; r < 4; ++r) {
        if (static_cast<std::size_t>(r) >= n)
            continue;
        const double denom = binom(static_cast<double>(n - 1), r);
        double sum = 0.0;
        for (std::size_t i = static_cast<std::size_t>(r); i < n; ++i)
            sum += binom(static_cast<double>(i), r) / denom * heights[i];
        b[r] = sum / static_cast<double>(n);
    }
    const double l1 = b[0];
    const double l2 = 2 * b[1] - b[0];
    const double l3 = 6 * b[2] - 6 * b[1] + b[0];
    const double l4 = 20 * b[3] - 30 * b[2] + 12 * b[1] - b[0];
    metrics["L1"] = l1;
    metrics["L2"] = l2;
    metrics["L3"] = l3;
    metrics["L4"] = l4;
    metrics["Lskew"] = l2 == 0.0 ? kNaN : l3 / l2;
    metrics["Lkurt"] = l2 == 0.0 ? kNaN : l4 / l2;
    metrics["Lcoefvar"] = l1 == 0.0 ? kNaN : l2 / l1;
}

void compute_lad_metrics(const std::vector<double>& heights, const MetricGroupSettings& settings, MetricMap& metrics)
{
    if (heights.empty())
        return;
    const auto [lo_it, hi_it] = std::minmax_element(heights.begin(), heights.end());
    const double lo = *lo_it;
    const double hi = *hi_it;
    const double b = std::max(settings.lad_bin, 0.1) * usable_factor(settings.z_per_given);
    const long long k = static_cast<long long>(std::ceil((hi - lo) / b));
    const long long bins = std::max<long long>(k, 1);
    std::vector<double> counts(static_cast<std::size_t>(bins), 0.0);
    for (double h : heights) {
        long long j = static_cast<long long>((h - lo) / b);
        j = std::clamp<long long>(j, 0, bins - 1);
        counts[static_cast<std::size_t>(j)] += 1.0;
    }
    const double kk = std::max(settings.lad_k, 1e-6);
    double g = static_cast<double>(heights.size());
    std::vector<double> lad(counts.size());
    for (std::size_t j = 0; j < counts.size(); ++j) {
        lad[j] = std::max(std::log(std::max(g, 1.0) / std::max(g - counts[j], 1.0)) / kk / b, 0.0);
        g -= counts[j];
    }
    const double mean = finite_mean(lad);
    const double var = finite_variance(lad);
    const double sd = std::sqrt(std::max(std::isnan(var) ? 0.0 : var, 0.0));
    double sum = 0.0;
    for (double v : lad)
        sum += v;
    metrics["lad_max"] = *std::max_element(lad.begin(), lad.end());
    metrics["lad_min"] = *std::min_element(lad.begin(), lad.end());
    metrics["lad_mean"] = mean;
    metrics["lad_cv"] = mean == 0.0 ? kNaN : sd / mean;
    metrics["lad_sum"] = b * sum;
}

void compute_kde_peaks(const std::vector<double>& heights, const MetricGroupSettings& settings, MetricMap& metrics)
{
    if (heights.size() < 3)
        return;
    const auto [lo_it, hi_it] = std::minmax_element(heights.begin(), heights.end());
    const double lo = *lo_it;
    const double hi = *hi_it;
    if (lo >= hi) {
        metrics["kde_peaks_count"] = 1.0;
        metrics["kde_peak1_elev"] = lo;
        return;
    }
    const double n = static_cast<double>(heights.size());
    const double sd = std::sqrt(std::max(finite_variance(heights), 0.0));
    const double w = settings.kde_bandwidth > 0.0 ? settings.kde_bandwidth * usable_factor(settings.z_per_given)
                                                  : 1.06 * sd * std::pow(n, -0.2);
    const double h = std::max((hi - lo) / 512.0, w);
    const double norm = n * h * std::sqrt(2.0 * std::numbers::pi);
    std::vector<double> z(256), f(256);
    for (int i = 0; i < 256; ++i) {
        z[i] = lo + i * (hi - lo) / 255.0;
        double s = 0.0;
        for (double v : heights) {
            const double u = (z[i] - v) / h;
            s += std::exp(-0.5 * u * u);
        }
        f[i] = s / norm;
    }
    std::vector<std::pair<double, double>> peaks;
    for (int i = 1; i < 255; ++i)
        if (f[i] >= f[i - 1] && f[i] > f[i + 1])
            peaks.emplace_back(z[i], f[i]);
    std::stable_sort(peaks.begin(), peaks.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    const std::size_t keep = static_cast<std::size_t>(std::max(settings.kde_max_peaks, 1));
    if (peaks.size() > keep)
        peaks.resize(keep);
    std::stable_sort(peaks.begin(), peaks.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    metrics["kde_peaks_count"] = static_cast<double>(peaks.size());
    for (std::size_t k = 0; k < peaks.size(); ++k) {
        const std::string prefix = "kde_peak" + std::to_string(k + 1);
        metrics[prefix + "_elev"] = peaks[k].first;
        metrics[prefix + "_value"] = peaks[k].second;
        if (k + 1 < peaks.size())
            metrics[prefix + "_diff"] = peaks[k].first - peaks[k + 1].first;
    }
}

bool compute_canopy_structure_metrics(const MetricAttributeMap& attributes, const MetricGroupSettings& settings,
                                      bool rumple, bool voxel_structure, MetricMap& metrics)
{
    const std::vector<double> X = attribute_values(attributes, "X");
    const std::vector<double> Y = attribute_values(attributes, "Y");
    const std::vector<double> Z = attribute_values(attributes, "Z");
    const std::size_t m = std::min({X.size(), Y.size(), Z.size()});
    if (m < 3)
        return true;
    double xmin = X[0], xmax = X[0], ymin = Y[0], ymax = Y[0], zmin = Z[0], zmax = Z[0];
    for (std::size_t i = 1; i < m; ++i) {
        xmin = std::min(xmin, X[i]);
        xmax = std::max(xmax, X[i]);
        ymin = std::min(ymin, Y[i]);
        ymax = std::max(ymax, Y[i]);
        zmin = std::min(zmin, Z[i]);
        zmax = std::max(zmax, Z[i]);
    }
    bool complete = true;
    auto cells_of = [](double extent, double size) {
        const double c = std::ceil(extent / size);
        return std::isfinite(c) ? std::max(c, 1.0) : std::numeric_limits<double>::infinity();
    };
    if (rumple) {
        const double r = std::max(settings.rumple_resolution, 0.1) * usable_factor(settings.xy_per_given);
        const double colsd = cells_of(xmax - xmin, r);
        const double rowsd = cells_of(ymax - ymin, r);
        if (colsd * rowsd > static_cast<double>(kMaxStructureGridCells)) {
            complete = false;
        } else {
            const std::size_t cols = static_cast<std::size_t>(colsd);
            const std::size_t rows = static_cast<std::size_t>(rowsd);
            std::vector<double> grid(cols * rows, -std::numeric_limits<double>::infinity());
            for (std::size_t i = 0; i < m; ++i) {
                const long long c = std::clamp<long long>(static_cast<long long>((X[i] - xmin) / r), 0,
                                                          static_cast<long long>(cols) - 1);
                const long long rr = std::clamp<long long>(static_cast<long long>((Y[i] - ymin) / r), 0,
                                                           static_cast<long long>(rows) - 1);
                double& cell = grid[static_cast<std::size_t>(rr) * cols + static_cast<std::size_t>(c)];
                if (Z[i] > cell)
                    cell = Z[i];
            }
            auto tri = [r](double c, double a, double b) {
                const double da = r * (a - c);
                const double db = r * (b - c);
                return 0.5 * std::sqrt(da * da + db * db + r * r * r * r);
            };
            double surface = 0.0, plan = 0.0;
            for (std::size_t row = 0; row + 1 < rows; ++row)
                for (std::size_t col = 0; col + 1 < cols; ++col) {
                    const double z00 = grid[row * cols + col];
                    const double z01 = grid[row * cols + col + 1];
                    const double z10 = grid[(row + 1) * cols + col];
                    const double z11 = grid[(row + 1) * cols + col + 1];
                    if (!std::isfinite(z00) || !std::isfinite(z01) || !std::isfinite(z10) || !std::isfinite(z11))
                        continue;
                    // Split along the (row, col+1)-(row+1, col) diagonal: corners (row, col) and (row+1, col+1).
                    surface += tri(z00, z10, z01) + tri(z11, z01, z10);
                    plan += r * r;
                }
            metrics["rumple"] = plan > 0.0 ? surface / plan : kNaN;
        }
    }
    if (voxel_structure) {
        const double v = std::max(settings.voxel_size, 0.1) * usable_factor(settings.xy_per_given);
        const double colsd = cells_of(xmax - xmin, v);
        const double rowsd = cells_of(ymax - ymin, v);
        const double layersd = cells_of(zmax - zmin, v);
        if (colsd * rowsd > static_cast<double>(kMaxStructureGridCells) ||
            colsd * rowsd * layersd > 9.0e18) {
            return false;
        }
        const std::uint64_t cols = static_cast<std::uint64_t>(colsd);
        const std::uint64_t rows = static_cast<std::uint64_t>(rowsd);
        const std::uint64_t layers = static_cast<std::uint64_t>(layersd);
        std::unordered_set<std::uint64_t> occupied;
        std::vector<std::int32_t> top(cols * rows, -1);
        for (std::size_t i = 0; i < m; ++i) {
            const auto c = static_cast<std::uint64_t>(
                std::clamp<long long>(static_cast<long long>((X[i] - xmin) / v), 0, static_cast<long long>(cols) - 1));
            const auto r = static_cast<std::uint64_t>(
                std::clamp<long long>(static_cast<long long>((Y[i] - ymin) / v), 0, static_cast<long long>(rows) - 1));
            const auto l = static_cast<std::uint64_t>(std::clamp<long long>(
                static_cast<long long>((Z[i] - zmin) / v), 0, static_cast<long long>(layers) - 1));
            occupied.insert((l * rows + r) * cols + c);
            std::int32_t& t = top[r * cols + c];
            t = std::max(t, static_cast<std::int32_t>(l));
        }
        const double vn = static_cast<double>(occupied.size());
        metrics["vn"] = vn;
        metrics["vFRall"] = vn / (colsd * rowsd * layersd);
        double below = 0.0;
        for (std::int32_t t : top)
            if (t >= 0)
                below += t + 1.0;
        metrics["vFRcanopy"] = below == 0.0 ? kNaN : vn / below;
        std::vector<double> centres;
        centres.reserve(occupied.size());
        for (std::uint64_t key : occupied)
            centres.push_back(zmin + (static_cast<double>(key / (rows * cols)) + 0.5) * v);
        // The set's iteration order varies; sort so the sums are reproducible.
        std::sort(centres.begin(), centres.end());
        const double vzsd = std::sqrt(std::max(finite_variance(centres), 0.0));
        const double vzmean = finite_mean(centres);
        metrics["vzsd"] = vzsd;
        metrics["vzcv"] = vzmean == 0.0 ? kNaN : vzsd / vzmean;
        metrics["vzrumple"] = zmax > zmin ? vzsd / (zmax - zmin) + 1.0 : 1.0;
        std::uint64_t open = 0, closed = 0, eu = 0, oligo = 0;
        for (std::uint64_t r = 0; r < rows; ++r)
            for (std::uint64_t c = 0; c < cols; ++c) {
                const std::int32_t t = top[r * cols + c];
                if (t < 0)
                    continue;
                bool met = false;
                for (long long l = static_cast<long long>(layers) - 1; l >= 0; --l) {
                    const std::uint64_t key = (static_cast<std::uint64_t>(l) * rows + r) * cols + c;
                    if (occupied.count(key)) {
                        met = true;
                        if (l >= t / 2)
                            ++eu;
                        else
                            ++oligo;
                    } else if (!met) {
                        ++open;
                    } else {
                        ++closed;
                    }
                }
            }
        const double total = static_cast<double>(open + closed + eu + oligo);
        if (total > 0.0) {
            metrics["OpenGapSpace"] = 100.0 * static_cast<double>(open) / total;
            metrics["ClosedGapSpace"] = 100.0 * static_cast<double>(closed) / total;
            metrics["Euphotic"] = 100.0 * static_cast<double>(eu) / total;
            metrics["Oligophotic"] = 100.0 * static_cast<double>(oligo) / total;
        }
    }
    return complete;
}

void compute_standard_cloud_metrics(const MetricAttributeMap& attributes, const MetricGroupSettings& settings,
                                    const std::vector<std::int32_t>& percentiles, double area, MetricMap& metrics)
{
    std::vector<double> H = attribute_values(attributes, "HAG");
    if (H.empty())
        H = attribute_values(attributes, "Z");
    H.erase(remove_non_finite(H.begin(), H.end()), H.end());
    if (H.empty())
        return;
    const double n = static_cast<double>(H.size());
    const double zf = usable_factor(settings.z_per_given);
    std::vector<double> S = H;
    std::sort(S.begin(), S.end());
    const double zmin = S.front();
    const double zmax = S.back();
    const double zmean = finite_mean(H);
    const double zvar = finite_variance(H);
    const double zsd = std::sqrt(std::max(zvar, 0.0));
    auto q = [&S](double p) { return sorted_quantile(S, p); };

    if (settings.basic) {
        double s3 = 0.0, s4 = 0.0;
        for (double h : H) {
            const double d = h - zmean;
            s3 += d * d * d;
            s4 += d * d * d * d;
        }
        metrics["n"] = n;
        metrics["zmin"] = zmin;
        metrics["zmax"] = zmax;
        metrics["zmean"] = zmean;
        metrics["zvar"] = zvar;
        metrics["zsd"] = zsd;
        metrics["zcv"] = zmean == 0.0 ? kNaN : zsd / zmean;
        metrics["zskew"] = zsd > 0.0 ? (s3 / n) / (zsd * zsd * zsd) : 0.0;
        metrics["zkurt"] = zvar > 0.0 ? (s4 / n) / (zvar * zvar) - 3.0 : 0.0;
        if (area > 0.0)
            metrics["point_density"] = n / area;
    }
    if (settings.percentiles) {
        for (std::int32_t p : percentiles)
            metrics["zq" + std::to_string(p)] = q(static_cast<double>(p));
    }
    if (settings.percent_above) {
        auto above = [&H, n](double t) {
            std::size_t c = 0;
            for (double h : H)
                if (h > t)
                    ++c;
            return percentage(c, n);
        };
        metrics["pzabovemean"] = above(zmean);
        for (double t : settings.percent_above_thresholds)
            metrics["pzabove" + metric_number_suffix(t)] = above(converted_edge(t, zf, true));
    }
    if (settings.dispersion) {
        metrics["ziqr"] = q(75) - q(25);
        const double median = q(50);
        double mad_mean = 0.0, mad_median = 0.0;
        for (double h : H) {
            mad_mean += std::fabs(h - zmean);
            mad_median += std::fabs(h - median);
        }
        metrics["zMADmean"] = mad_mean / n;
        metrics["zMADmedian"] = mad_median / n;
        metrics["CRR"] = zmax > zmin ? (zmean - zmin) / (zmax - zmin) : 0.0;
        // Layers one given unit (a metre) deep.
        const std::int32_t e = static_cast<std::int32_t>(std::clamp(std::ceil((zmax - zmin) / zf), 5.0, 100.0));
        metrics["zentropy"] = height_entropy(H, e);
        metrics["VCI"] = height_entropy(H, std::max(e, 2));
    }
    if (settings.canopy_density) {
        const std::int32_t layers = std::clamp(settings.canopy_density_layers, 2, 100);
        for (std::int32_t i = 1; i < layers; ++i) {
            const double t = zmin + i * (zmax - zmin) / layers;
            std::size_t c = 0;
            for (double h : H)
                if (h <= t)
                    ++c;
            metrics["zpcum" + std::to_string(i)] = percentage(c, n);
        }
    }
    if (settings.l_moments)
        compute_l_moments(H, metrics);
    if (settings.lad)
        compute_lad_metrics(H, settings, metrics);
    if (settings.height_intervals && !settings.height_breaks.empty()) {
        std::vector<double> B = settings.height_breaks;
        std::sort(B.begin(), B.end());
        auto count_if = [&H](auto pred) {
            std::size_t c = 0;
            for (double h : H)
                if (pred(h))
                    ++c;
            return c;
        };
        const double first = converted_edge(B.front(), zf);
        const double last = converted_edge(B.back(), zf);
        metrics["pz_below_" + metric_number_suffix(B.front())] =
            percentage(count_if([&](double h) { return h < first; }), n);
        for (std::size_t i = 0; i + 1 < B.size(); ++i) {
            const double a = converted_edge(B[i], zf), b = converted_edge(B[i + 1], zf);
            metrics["pz_" + metric_number_suffix(B[i]) + "_" + metric_number_suffix(B[i + 1])] =
                percentage(count_if([&](double h) { return a <= h && h < b; }), n);
        }
        metrics["pz_above_" + metric_number_suffix(B.back())] =
            percentage(count_if([&](double h) { return h >= last; }), n);
    }
    const std::vector<double> RN = attribute_values(attributes, "ReturnNumber");
    if (settings.echo && !RN.empty()) {
        const std::vector<double> NR = attribute_values(attributes, "NumberOfReturns");
        const std::size_t m = std::min(H.size(), RN.size());
        double first = 0, inter = 0, last = 0, single = 0, multiple = 0;
        for (std::size_t k = 0; k < m; ++k) {
            const long long r = round_half_away(RN[k]);
            const long long c = k < NR.size() ? round_half_away(NR[k]) : std::max<long long>(r, 1);
            if (r <= 1)
                first += 1;
            if (c <= 1) {
                single += 1;
            } else {
                multiple += 1;
                if (r >= 2 && r < c)
                    inter += 1;
                else if (r >= c)
                    last += 1;
            }
        }
        const double md = static_cast<double>(m);
        metrics["n_first"] = first;
        metrics["n_intermediate"] = inter;
        metrics["n_last"] = last;
        metrics["n_single"] = single;
        metrics["n_multiple"] = multiple;
        metrics["p_first"] = 100.0 * first / md;
        metrics["p_intermediate"] = 100.0 * inter / md;
        metrics["p_last"] = 100.0 * last / md;
        metrics["p_single"] = 100.0 * single / md;
        metrics["p_multiple"] = 100.0 * multiple / md;
        metrics["ratio_last_first"] = first == 0 ? kNaN : last / first;
        metrics["ratio_intermediate_first"] = first == 0 ? kNaN : inter / first;
        metrics["ratio_multiple_single"] = single == 0 ? kNaN : multiple / single;
    }
    if (settings.extended_echo && !RN.empty()) {
        std::map<long long, std::size_t> counts;
        for (double r : RN)
            ++counts[round_half_away(r)];
        for (const auto& [k, c] : counts)
            metrics["n_return_" + std::to_string(k)] = static_cast<double>(c);
    }
    if (settings.rumple || settings.voxel_structure)
        compute_canopy_structure_metrics(attributes, settings, settings.rumple, settings.voxel_structure, metrics);
    if (settings.kde)
        compute_kde_peaks(H, settings, metrics);
    if (settings.home) {
        const std::vector<double> I = attribute_values(attributes, "Intensity");
        if (I.size() == H.size()) {
            std::vector<std::pair<double, double>> pairs;
            double total = 0.0;
            for (std::size_t i = 0; i < I.size(); ++i)
                if (std::isfinite(I[i]) && I[i] >= 0.0) {
                    pairs.emplace_back(H[i], I[i]);
                    total += I[i];
                }
            if (!pairs.empty() && total > 0.0) {
                std::sort(pairs.begin(), pairs.end(),
                          [](const auto& a, const auto& b) { return a.first < b.first; });
                double run = 0.0;
                for (const auto& [h, w] : pairs) {
                    run += w;
                    if (run >= total / 2.0) {
                        metrics["HOME"] = h;
                        break;
                    }
                }
            }
        }
    }
}

} // namespace tarvik
