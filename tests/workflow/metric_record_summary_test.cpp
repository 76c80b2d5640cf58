// The summary a metrics node leaves in its report snapshot: record count,
// field means in name order up to the limit, and the twelve-bin distribution
// of the first field.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "workflow/metric_record_summary.h"

namespace tarvik {
namespace {

std::string fact(const WorkflowStageSnapshot& s, const std::string& label)
{
    for (const auto& [l, v] : s.facts)
        if (l == label)
            return v;
    return "<missing>";
}

TEST(MetricRecordSummary, MeansOfTheFirst24FieldsAndTheLimitNote)
{
    // 30 fields "m00".."m29"; record r holds value r + field index.
    std::vector<CloudMetricsRow> rows(5);
    for (int r = 0; r < 5; ++r)
        for (int f = 0; f < 30; ++f)
            rows[static_cast<std::size_t>(r)].metrics[(f < 10 ? "m0" : "m") + std::to_string(f)] = r + f;
    WorkflowStageSnapshot s;
    log_metric_record_summary(s, rows);
    ASSERT_EQ(s.facts.size(), 2u + 24u + 1u);
    EXPECT_EQ(s.facts[0], (std::pair<std::string, std::string>{"Metric records", "5"}));
    EXPECT_EQ(s.facts[1], (std::pair<std::string, std::string>{"Numeric metric fields", "30"}));
    EXPECT_EQ(s.facts[2], (std::pair<std::string, std::string>{"Record mean: m00", "2.000000"}));
    EXPECT_EQ(s.facts[25], (std::pair<std::string, std::string>{"Record mean: m23", "25.000000"}));
    EXPECT_EQ(s.facts[26], (std::pair<std::string, std::string>{
                               "Summary limit", "First 24 metric fields shown; exported metric tables retain all "
                                                "fields."}));
}

TEST(MetricRecordSummary, DistributionOfTheFirstFieldHasTwelveBinsAndTheMaximumInTheLast)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<GridMetricsCell> cells(4);
    const double values[] = {0.0, 5.0, 10.0, 12.0};
    for (std::size_t i = 0; i < cells.size(); ++i) {
        cells[i].metrics["a_first"] = values[i];
        cells[i].metrics["b_mean"] = 1.0 + static_cast<double>(i);
        cells[i].metrics["c_nan"] = nan; // never finite: not a numeric field
    }
    cells[3].metrics.erase("b_mean");
    WorkflowStageSnapshot s;
    log_metric_record_summary(s, cells);
    EXPECT_EQ(fact(s, "Numeric metric fields"), "2");
    EXPECT_EQ(fact(s, "Record mean: a_first"), "6.750000");
    EXPECT_EQ(fact(s, "Record mean: b_mean"), "2.000000");
    EXPECT_EQ(fact(s, "Record mean: c_nan"), "<missing>");
    EXPECT_EQ(fact(s, "Summary limit"), "<missing>");
    EXPECT_EQ(s.distribution_caption, "Record distribution: a_first");
    ASSERT_EQ(s.histogram.size(), 12u);
    const std::vector<double> counts{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1};
    for (std::size_t i = 0; i < 12; ++i)
        EXPECT_EQ(s.histogram[i].second, counts[i]) << i;
    EXPECT_EQ(s.histogram[0].first, "0");
    EXPECT_EQ(s.histogram[1].first, "1");
    EXPECT_EQ(s.histogram[11].first, "11");

    // Equal values: range 0, all in bin 0, every label shows the value.
    std::vector<CloudMetricsRow> same(3);
    for (CloudMetricsRow& row : same)
        row.metrics["h"] = 1234.5678;
    WorkflowStageSnapshot t;
    log_metric_record_summary(t, same);
    ASSERT_EQ(t.histogram.size(), 12u);
    EXPECT_EQ(t.histogram[0].second, 3.0);
    for (const auto& [label, count] : t.histogram)
        EXPECT_EQ(label, "1235");
}

TEST(MetricRecordSummary, ACapturedSnapshotOrNoRecordsChangeNothing)
{
    std::vector<CloudMetricsRow> rows(1);
    rows[0].metrics["x"] = 1.0;
    WorkflowStageSnapshot captured;
    captured.captured = true;
    log_metric_record_summary(captured, rows);
    EXPECT_TRUE(captured.facts.empty());
    WorkflowStageSnapshot empty;
    log_metric_record_summary(empty, std::vector<CloudMetricsRow>{});
    EXPECT_TRUE(empty.facts.empty());
    EXPECT_TRUE(empty.histogram.empty());
}

} // namespace
} // namespace tarvik
