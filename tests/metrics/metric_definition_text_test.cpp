// Metric definition text (parse and join), the pool file lines, the pool
// file kept across runs and left whole by a failed write, and the voxel
// metric validator.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <sys/resource.h>

#include "metrics/metric_definition_text.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

std::string readAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeAll(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

TEST(MetricDefinitionText, ParsesNameExpressionLinesAndSkipsBadOnes)
{
    struct Case {
        const char* text;
        std::vector<std::pair<std::string, std::string>> rows;
    };
    const Case cases[] = {
        {"a=mean(Z)\r\njunk\n=x\nb = p95 >= 10", {{"a", "mean(Z)"}, {"b", "p95 >= 10"}}},
        {"", {}},
        {"\n\n  \nno equals here\n", {}},
        {"name=\n  =expr\n x = \n", {}},
        {"c=Z==2\nc = max(Z)\n", {{"c", "Z==2"}, {"c", "max(Z)"}}}, // further "=" stay; names may repeat
        {"\tz_mean\t=\tmean(Z)\t", {{"z_mean", "mean(Z)"}}},
        {"last=1", {{"last", "1"}}},
    };
    for (const Case& c : cases) {
        const std::vector<CustomMetricRow> rows = tarvikParseMetricDefinitions(c.text);
        ASSERT_EQ(rows.size(), c.rows.size()) << c.text;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].name, c.rows[i].first) << c.text;
            EXPECT_EQ(rows[i].expression, c.rows[i].second) << c.text;
            EXPECT_TRUE(rows[i].enabled);
        }
    }
}

TEST(MetricDefinitionText, JoinWritesEnabledTrimmedRowsAndRoundTrips)
{
    const std::vector<CustomMetricRow> rows = {
        {" a ", " mean(Z) ", true}, {"off", "max(Z)", false}, {"", "p95", true}, {"e", "  ", true},
        {"b", "p95 >= 10", true},
    };
    const std::string text = joinCustomMetricRows(rows);
    EXPECT_EQ(text, "a=mean(Z)\nb=p95 >= 10");
    EXPECT_EQ(joinCustomMetricRows(tarvikParseMetricDefinitions(text)), text);
    EXPECT_EQ(joinCustomMetricRows(tarvikParseMetricDefinitions("a=mean(Z)\r\njunk\n=x\nb = p95 >= 10\n")), text);
    EXPECT_EQ(joinCustomMetricRows({{"x", "1", false}}), "");
    EXPECT_EQ(joinCustomMetricRows({}), "");
}

TEST(MetricPool, ReadsOnlyLinesOfTheContext)
{
    const std::string pool = "GridMetrics\tg1\tp95 - p50\r\n"
                             "gridmetrics\tlower\tmean(Z)\n"
                             "CloudMetrics\tc1\tmax(Z)\n"
                             "Voxel\tv1\tmean(Z)\n"
                             "GridMetrics\tshort\n"
                             "GridMetrics\tg2\tcover*zmean/100\textra\tfields\n"
                             "  GridMetrics\tg3\tsum(Z)  \n"
                             "GridMetrics\t\t\n" // trimmed to one field
                             "GridMetrics\t\tp50\n";
    const std::vector<CustomMetricRow> rows = metricPoolRows(pool, "GridMetrics");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].name, "g1");
    EXPECT_EQ(rows[0].expression, "p95 - p50");
    EXPECT_EQ(rows[1].name, "g2");
    EXPECT_EQ(rows[1].expression, "cover*zmean/100");
    EXPECT_EQ(rows[2].name, "g3");
    EXPECT_EQ(rows[2].expression, "sum(Z)");
    EXPECT_EQ(rows[3].name, ""); // empty fields are kept as stored
    EXPECT_EQ(rows[3].expression, "p50");
    for (const CustomMetricRow& row : rows)
        EXPECT_FALSE(row.enabled);
    EXPECT_TRUE(metricPoolRows(pool, "Other").empty());
}

TEST(MetricPool, FileGrowsAcrossRunsInTheUserDataFolder)
{
    test::ScopedHome home;
    const std::filesystem::path path = customMetricPoolPath();
    EXPECT_EQ(path, home.app_data() / "custom_metric_pool.tsv");
    EXPECT_TRUE(std::filesystem::is_directory(path.parent_path()));
    EXPECT_TRUE(readMetricPool(path, "CloudMetrics").empty()); // missing file: no rows, no failure

    std::string error;
    ASSERT_TRUE(appendMetricPool(path, "CloudMetrics", {{" a ", " mean(Z) ", true}, {"b", "max(Z)", false}}, error))
        << error;
    ASSERT_TRUE(appendMetricPool(path, "Voxel", {{"a", "mean(Z)", true}}, error)) << error;
    ASSERT_TRUE(appendMetricPool(path, "CloudMetrics", {{"a", "mean(Z)", true}}, error)) << error;
    EXPECT_EQ(readAll(path), "CloudMetrics\ta\tmean(Z)\nCloudMetrics\tb\tmax(Z)\nVoxel\ta\tmean(Z)\n"
                             "CloudMetrics\ta\tmean(Z)\n");
    EXPECT_EQ(readMetricPool(path, "CloudMetrics").size(), 3u);
    EXPECT_EQ(readMetricPool(path, "Voxel").size(), 1u);

    // A pool edited by hand without a last line end keeps its last line apart.
    writeAll(path, "GridMetrics\tg\tp95");
    ASSERT_TRUE(appendMetricPool(path, "GridMetrics", {{"h", "p50", true}}, error)) << error;
    EXPECT_EQ(readAll(path), "GridMetrics\tg\tp95\nGridMetrics\th\tp50\n");
}

TEST(MetricPool, FailedWriteLeavesThePoolWhole)
{
    test::ScopedHome home;
    const std::filesystem::path path = customMetricPoolPath();
    const std::string before = "CloudMetrics\ta\tmean(Z)\n";
    writeAll(path, before);

    // A file size limit makes the write fail part-way, as a full disk would.
    std::vector<CustomMetricRow> many(2000, CustomMetricRow{"long_metric_name", "sum(Z*Intensity)/sum(Intensity)", true});
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    std::string error;
    const bool ok = appendMetricPool(path, "CloudMetrics", many, error);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "Could not open metric pool file.");
    EXPECT_EQ(readAll(path), before);

    // A pool path that is a folder is refused, not replaced.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_FALSE(appendMetricPool(path, "CloudMetrics", {{"a", "mean(Z)", true}}, error));
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_TRUE(readMetricPool(path, "CloudMetrics").empty());
}

TEST(VoxelMetricValidator, AcceptsGoodMetricsAndNamesTheFault)
{
    std::string error;
    EXPECT_TRUE(validateVoxelMetricDefinition("dense", "mean(Z)", error)) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_FALSE(validateVoxelMetricDefinition("1bad", "mean(Z)", error));
    EXPECT_NE(error.find("Invalid, duplicate or reserved voxel metric name: 1bad"), std::string::npos) << error;
    EXPECT_FALSE(validateVoxelMetricDefinition("ok_name", "mean(Z", error));
    EXPECT_EQ(error.rfind("Voxel metric ok_name: ", 0), 0u) << error;
}

} // namespace
} // namespace tarvik
