#include "metrics/voxel_metric_values.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

#include "metrics/metric_expression.h"

namespace tarvik {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The class metrics as one fixed record, so the code plan and the named map
// read the very same numbers.
struct ClassMetrics {
    std::array<double, 20> values{};
};

ClassMetrics class_metrics(const VoxelAccumulator& a)
{
    const double d = static_cast<double>(std::max<std::uint64_t>(a.count, 1));
    const auto votes = [&](std::int32_t c) { return voxel_class_votes(a, c); };
    std::map<std::int32_t, double> type_votes;
    double class_count = 0.0;
    for (const auto& [value, count] : a.class_votes) {
        type_votes[voxel_type_of_class(value)] += static_cast<double>(count);
        if (count > 0)
            class_count += 1.0;
    }
    // Lowest type code among those with the most type votes; a second code
    // with the same top count marks a tie.
    std::int32_t type = 0;
    double best = 0.0;
    bool tie = false;
    bool first = true;
    for (const auto& [code, total] : type_votes) {
        if (first || total > best) {
            type = code;
            best = total;
            tie = false;
            first = false;
        } else if (total == best) {
            tie = true;
        }
    }
    const auto type_total = [&](std::int32_t code) {
        const auto it = type_votes.find(code);
        return it == type_votes.end() ? 0.0 : it->second;
    };
    ClassMetrics m;
    m.values = {static_cast<double>(voxel_majority_class(a).class_value),
                static_cast<double>(type),
                type_total(type) / d,
                tie ? 1.0 : 0.0,
                class_count,
                class_count > 1.0 ? 1.0 : 0.0,
                static_cast<double>(a.ground_count),
                static_cast<double>(a.vegetation_count),
                static_cast<double>(a.building_count),
                votes(9),
                votes(0) + votes(1),
                votes(7) + votes(18),
                type_total(0),
                votes(3) / d,
                votes(4) / d,
                votes(5) / d,
                votes(9) / d,
                (votes(0) + votes(1)) / d,
                (votes(7) + votes(18)) / d,
                type_total(0) / d};
    return m;
}

std::array<double, 12> pca_features(const VoxelPcaAccumulator& shape)
{
    std::array<double, 12> out;
    out.fill(kNaN);
    out[0] = 0.0;
    if (shape.n < 3)
        return out;
    const double n = static_cast<double>(shape.n);
    double a[3][3] = {{shape.c_xx / n, shape.c_xy / n, shape.c_xz / n},
                      {shape.c_xy / n, shape.c_yy / n, shape.c_yz / n},
                      {shape.c_xz / n, shape.c_yz / n, shape.c_zz / n}};
    double v[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    static const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (int rotation = 0; rotation < 32; ++rotation) {
        int p = 0;
        int q = 1;
        double largest = -1.0;
        for (const auto& pair : pairs) {
            const double magnitude = std::fabs(a[pair[0]][pair[1]]);
            if (magnitude > largest) {
                largest = magnitude;
                p = pair[0];
                q = pair[1];
            }
        }
        const double m = std::max({std::fabs(a[0][0]), std::fabs(a[1][1]), std::fabs(a[2][2])});
        if (m == 0.0 || largest <= 1e-14 * m)
            break;
        const double apq = a[p][q];
        const double app = a[p][p];
        const double aqq = a[q][q];
        const double theta = 0.5 * std::atan2(2.0 * apq, aqq - app);
        const double c = std::cos(theta);
        const double s = std::sin(theta);
        a[p][p] = c * c * app - 2.0 * s * c * apq + s * s * aqq;
        a[q][q] = s * s * app + 2.0 * s * c * apq + c * c * aqq;
        a[p][q] = a[q][p] = 0.0;
        const int r = 3 - p - q;
        const double arp = a[r][p];
        const double arq = a[r][q];
        a[r][p] = a[p][r] = c * arp - s * arq;
        a[r][q] = a[q][r] = s * arp + c * arq;
        for (auto& row : v) {
            const double vkp = row[p];
            const double vkq = row[q];
            row[p] = c * vkp - s * vkq;
            row[q] = s * vkp + c * vkq;
        }
    }
    // Largest first; an index moves ahead only of strictly smaller values.
    std::array<int, 3> order = {0, 1, 2};
    std::stable_sort(order.begin(), order.end(), [&](int i, int j) { return a[i][i] > a[j][j]; });
    const double l1 = std::max(a[order[0]][order[0]], 0.0);
    const double l2 = std::max(a[order[1]][order[1]], 0.0);
    const double l3 = std::max(a[order[2]][order[2]], 0.0);
    const double sum = l1 + l2 + l3;
    if (!(l1 > 0.0) || !std::isfinite(sum))
        return out;
    out[0] = 1.0;
    out[1] = l1;
    out[2] = l2;
    out[3] = l3;
    out[4] = (l1 - l2) / l1;
    out[5] = (l2 - l3) / l1;
    out[6] = l3 / l1;
    out[7] = (l1 - l3) / l1;
    out[8] = l3 / sum;
    out[9] = std::cbrt(l1 * l2 * l3);
    double entropy = 0.0;
    for (const double l : {l1, l2, l3}) {
        if (l > 0.0)
            entropy -= l * std::log(l);
    }
    out[10] = entropy;
    if (l2 - l3 > 1e-10 * l1)
        out[11] = 1.0 - std::fabs(v[2][order[2]]);
    return out;
}

bool valid_identifier(const std::string& name)
{
    if (name.empty())
        return false;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(name[0]))
        return false;
    return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

void put_class_metrics(const ClassMetrics& m, std::map<std::string, double>& values)
{
    const auto& names = voxel_class_metric_names();
    for (std::size_t i = 0; i < names.size(); ++i)
        values[names[i]] = m.values[i];
}

} // namespace

std::int32_t voxel_type_of_class(std::int32_t c)
{
    switch (c) {
    case 0:
    case 1: return 1;
    case 2: return 2;
    case 3:
    case 4:
    case 5: return 5;
    case 6: return 6;
    case 7:
    case 18: return 7;
    case 9: return 9;
    default: return 0;
    }
}

VoxelMajority voxel_majority_class(const VoxelAccumulator& accumulator)
{
    VoxelMajority best;
    for (const auto& [value, votes] : accumulator.class_votes) {
        if (votes > best.votes) {
            best.votes = votes;
            best.class_value = value;
            best.tie = false;
        } else if (votes == best.votes) {
            best.tie = true;
        }
    }
    return best;
}

double voxel_class_votes(const VoxelAccumulator& accumulator, std::int32_t class_value)
{
    const auto it = accumulator.class_votes.find(class_value);
    return it == accumulator.class_votes.end() ? 0.0 : static_cast<double>(it->second);
}

double voxel_base_metric(const VoxelAccumulator& a, int index, const VoxelMetricSettings& settings)
{
    if (a.count == 0)
        return kNaN;
    const double n = static_cast<double>(a.count);
    switch (index) {
    case 0: return n;
    case 1: {
        const double xy = a.size_xy > 0.0 ? a.size_xy : settings.xy;
        const double z = a.size_z > 0.0 ? a.size_z : settings.z;
        return n / (xy * xy * z);
    }
    case 2: return a.z_mean;
    case 3: return std::sqrt(std::max(a.z_m2 / n, 0.0));
    case 4: return a.intensity_sum / n;
    case 5: return static_cast<double>(a.vegetation_count) / n;
    case 6: return static_cast<double>(a.building_count) / n;
    case 7: return static_cast<double>(a.ground_count) / n;
    case 8: return static_cast<double>(voxel_majority_class(a).class_value);
    case 9: return static_cast<double>(voxel_majority_class(a).votes) / n;
    case 10: return voxel_majority_class(a).tie ? 1.0 : 0.0;
    case 11: return a.z_min;
    case 12: return a.z_max;
    default: return kNaN;
    }
}

void add_voxel_class_metrics(const VoxelAccumulator& accumulator, std::map<std::string, double>& values)
{
    put_class_metrics(class_metrics(accumulator), values);
}

std::map<std::string, double> compute_voxel_pca_features(const VoxelPcaAccumulator& shape)
{
    const std::array<double, 12> features = pca_features(shape);
    std::map<std::string, double> values;
    const auto& names = voxel_pca_metric_names();
    for (std::size_t i = 0; i < names.size(); ++i)
        values[names[i]] = features[i];
    return values;
}

double aggregate_voxel_values(const std::vector<double>& series, std::int32_t aggregation)
{
    std::vector<double> finite;
    finite.reserve(series.size());
    for (const double v : series) {
        if (std::isfinite(v))
            finite.push_back(v);
    }
    if (finite.empty())
        return kNaN;
    switch (aggregation) {
    case 0: {
        std::sort(finite.begin(), finite.end());
        double best = finite[0];
        std::size_t best_run = 0;
        for (std::size_t i = 0; i < finite.size();) {
            std::size_t j = i;
            while (j < finite.size() && finite[j] == finite[i])
                ++j;
            // Ascending runs: a later value wins only with strictly more occurrences.
            if (j - i > best_run) {
                best_run = j - i;
                best = finite[i];
            }
            i = j;
        }
        return best;
    }
    case 1:
    case 4: {
        double mean = 0.0;
        double m2 = 0.0;
        double k = 0.0;
        for (const double v : finite) {
            k += 1.0;
            const double d = v - mean;
            mean += d / k;
            m2 += d * (v - mean);
        }
        return aggregation == 1 ? mean : std::sqrt(std::max(m2 / k, 0.0));
    }
    case 2: return *std::min_element(finite.begin(), finite.end());
    case 3: return *std::max_element(finite.begin(), finite.end());
    default: return kNaN;
    }
}

void retain_selected_voxel_metrics(std::map<std::string, double>& values, const VoxelMetricSettings& settings)
{
    for (auto it = values.begin(); it != values.end();) {
        if (settings.is_selected(it->first))
            ++it;
        else
            it = values.erase(it);
    }
}

std::map<std::string, double> evaluate_voxel_expressions(const VoxelAccumulator& accumulator,
                                                         const VoxelMetricSettings& settings)
{
    std::map<std::string, double> values;
    const auto& base = voxel_base_metric_names();
    for (std::size_t i = 0; i < base.size(); ++i)
        values[base[i]] = voxel_base_metric(accumulator, static_cast<int>(i), settings);
    add_voxel_class_metrics(accumulator, values);
    if (settings.pca) {
        for (const auto& [name, value] : compute_voxel_pca_features(accumulator.shape))
            values[name] = value;
    }
    for (const VoxelAttributeMetric& metric : settings.attribute_metrics) {
        const auto it = accumulator.variables.attributes.find(metric.output);
        values[metric.output] =
            it == accumulator.variables.attributes.end() ? kNaN : aggregate_voxel_values(it->second, metric.aggregation);
    }
    if (settings.custom.empty()) {
        retain_selected_voxel_metrics(values, settings);
        return values;
    }
    MetricVariables environment;
    environment.attributes = accumulator.variables.attributes;
    environment.metrics = values;
    const double n = static_cast<double>(accumulator.count);
    environment.metrics["n"] = n;
    environment.metrics["zmean"] = accumulator.z_mean;
    environment.metrics["zvariance"] = accumulator.count == 0 ? 0.0 : accumulator.z_m2 / n;
    for (const MetricDefinition& definition : settings.custom) {
        double value = 0.0;
        std::string error;
        MetricExpression expression(definition.expression, environment);
        if (!expression.evaluate(value, error)) {
            // The evaluator refuses a non-finite result without a message; for
            // a voxel that is an ordinary missing value (no ground under the
            // points, an attribute without finite values), not a faulty expression.
            if (!error.empty())
                throw std::runtime_error("Voxel metric " + definition.name + ": " + error);
            value = kNaN;
        }
        values[definition.name] = value;
    }
    retain_selected_voxel_metrics(values, settings);
    return values;
}

VoxelMetricCodePlan resolve_voxel_metric_codes(const VoxelMetricSettings& settings,
                                               const std::vector<std::string>& output_names)
{
    VoxelMetricCodePlan plan;
    if (!settings.attribute_metrics.empty() || !settings.custom.empty())
        return plan;
    const auto position = [](const std::vector<std::string>& list, const std::string& name) {
        const auto it = std::find(list.begin(), list.end(), name);
        return it == list.end() ? -1 : static_cast<std::int32_t>(it - list.begin());
    };
    for (const std::string& name : output_names) {
        std::int32_t code = position(voxel_base_metric_names(), name);
        if (code < 0) {
            const std::int32_t c = position(voxel_class_metric_names(), name);
            if (c >= 0)
                code = 100 + c;
        }
        if (code < 0 && settings.pca) {
            const std::int32_t c = position(voxel_pca_metric_names(), name);
            if (c >= 0)
                code = 200 + c;
        }
        if (code < 0) {
            plan.codes.clear();
            return plan;
        }
        plan.codes.push_back(code);
    }
    plan.usable = true;
    return plan;
}

VoxelMetricCodeValues evaluate_voxel_metric_codes(const VoxelAccumulator& accumulator,
                                                  const VoxelMetricSettings& settings, const VoxelMetricCodePlan& plan)
{
    VoxelMetricCodeValues out;
    const ClassMetrics classes = class_metrics(accumulator);
    out.voxel_class = classes.values[0];
    out.voxel_type = classes.values[1];
    std::array<double, 12> pca{};
    bool pca_done = false;
    out.values.reserve(plan.codes.size());
    for (const std::int32_t code : plan.codes) {
        if (code >= 200) {
            if (!pca_done) {
                pca = pca_features(accumulator.shape);
                pca_done = true;
            }
            out.values.push_back(pca[static_cast<std::size_t>(code - 200)]);
        } else if (code >= 100) {
            out.values.push_back(classes.values[static_cast<std::size_t>(code - 100)]);
        } else {
            out.values.push_back(voxel_base_metric(accumulator, code, settings));
        }
    }
    return out;
}

void validate_voxel_metric_names(const VoxelMetricSettings& settings)
{
    std::set<std::string> taken;
    for (const auto* list : {&voxel_base_metric_names(), &voxel_class_metric_names(), &voxel_pca_metric_names(),
                             &voxel_position_column_names()})
        taken.insert(list->begin(), list->end());
    for (const VoxelAttributeMetric& metric : settings.attribute_metrics) {
        if (!valid_identifier(metric.output) || taken.count(metric.output) != 0 || metric.aggregation < 0 ||
            metric.aggregation > 4)
            throw std::runtime_error("Invalid, duplicate or reserved point-attribute voxel metric: " + metric.output);
        taken.insert(metric.output);
    }
    for (const MetricDefinition& definition : settings.custom) {
        if (!valid_identifier(definition.name) || taken.count(definition.name) != 0)
            throw std::runtime_error("Invalid, duplicate or reserved voxel metric name: " + definition.name);
        taken.insert(definition.name);
    }
    if (settings.custom.empty())
        return;
    VoxelAccumulator sample;
    sample.count = 2;
    sample.z_mean = 1.5;
    sample.z_m2 = 0.5;
    sample.z_min = 1.0;
    sample.z_max = 2.0;
    sample.class_votes[0] = 2;
    for (const std::string& name : point_attribute_names())
        sample.variables.attributes[name] = {1.0, 2.0};
    (void)evaluate_voxel_expressions(sample, settings);
}

} // namespace tarvik
