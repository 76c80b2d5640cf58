#include "workflow/metric_record_summary.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <string>

#include "runtime/number_text.h"

namespace tarvik {
namespace {

using MetricMap = std::map<std::string, double>;

// A bin's lower edge: four significant digits, the shorter of fixed and
// exponent form, as a report axis label reads best.
std::string edgeLabel(double value)
{
    std::array<char, 64> buffer{};
    const auto [end, ec] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::general, 4);
    return ec == std::errc() ? std::string(buffer.data(), end) : std::string();
}

void summarise(WorkflowStageSnapshot& snapshot, const std::vector<const MetricMap*>& records)
{
    if (snapshot.captured || records.empty())
        return;
    snapshot.facts.emplace_back("Metric records", std::to_string(records.size()));

    struct Sum {
        double sum = 0.0;
        std::uint64_t count = 0;
    };
    std::map<std::string, Sum> sums;
    for (const MetricMap* record : records) {
        for (const auto& [name, value] : *record) {
            if (!std::isfinite(value))
                continue;
            Sum& s = sums[name];
            s.sum += value;
            ++s.count;
        }
    }
    snapshot.facts.emplace_back("Numeric metric fields", std::to_string(sums.size()));
    std::size_t listed = 0;
    for (const auto& [name, s] : sums) {
        if (listed++ == kMetricSummaryFieldLimit)
            break;
        snapshot.facts.emplace_back("Record mean: " + name, format_fixed(s.sum / static_cast<double>(s.count), 6));
    }
    if (sums.size() > kMetricSummaryFieldLimit)
        snapshot.facts.emplace_back("Summary limit", "First 24 metric fields shown; exported metric tables retain "
                                                     "all fields.");
    if (sums.empty())
        return;

    const std::string& first = sums.begin()->first;
    double minimum = 1e300;
    double maximum = -1e300;
    for (const MetricMap* record : records) {
        const auto found = record->find(first);
        if (found == record->end() || !std::isfinite(found->second))
            continue;
        minimum = std::min(minimum, found->second);
        maximum = std::max(maximum, found->second);
    }
    const double range = maximum - minimum;
    std::array<double, 12> bins{};
    for (const MetricMap* record : records) {
        const auto found = record->find(first);
        if (found == record->end() || !std::isfinite(found->second))
            continue;
        const double position = (found->second - minimum) / std::max(range, 1e-12) * 12.0;
        const int bin = std::clamp(static_cast<int>(position), 0, 11);
        bins[static_cast<std::size_t>(bin)] += 1.0;
    }
    snapshot.distribution_caption = "Record distribution: " + first;
    for (std::size_t i = 0; i < bins.size(); ++i)
        snapshot.histogram.emplace_back(edgeLabel(static_cast<double>(i) * range / 12.0 + minimum), bins[i]);
}

template <class Record>
std::vector<const MetricMap*> metricMaps(const std::vector<Record>& records)
{
    std::vector<const MetricMap*> maps;
    maps.reserve(records.size());
    for (const Record& record : records)
        maps.push_back(&record.metrics);
    return maps;
}

} // namespace

void log_metric_record_summary(WorkflowStageSnapshot& snapshot, const std::vector<GridMetricsCell>& cells)
{
    summarise(snapshot, metricMaps(cells));
}

void log_metric_record_summary(WorkflowStageSnapshot& snapshot, const std::vector<CloudMetricsRow>& rows)
{
    summarise(snapshot, metricMaps(rows));
}

} // namespace tarvik
