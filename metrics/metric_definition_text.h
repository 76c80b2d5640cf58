#pragma once
// User metrics travel between the tools, the workflow and the designer as
// definition text: one "name=expression" line per metric. The designer keeps
// validated metrics for reuse in a per-user pool file of tab-separated lines
// "context<TAB>name<TAB>expression", shared by every project of the user.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

struct CustomMetricRow {
    std::string name;
    std::string expression;
    bool enabled = true; // only enabled rows reach the definition text
};

// The metrics a definition text defines, in text order, each enabled. A line
// defines a metric when it holds "=" after at least one character: the name
// is the trimmed text before the first "=", the expression the trimmed rest
// (which may hold ">=" or "=="). Lines without a name or an expression are
// skipped; this never fails.
std::vector<CustomMetricRow> tarvikParseMetricDefinitions(std::string_view text);

// The definition text of the enabled rows whose trimmed name and expression
// are both non-empty, "\n"-joined, with no line end after the last line.
std::string joinCustomMetricRows(const std::vector<CustomMetricRow>& rows);

// <user data folder>/custom_metric_pool.tsv; the folder is created when
// missing (errors ignored: opening the file then reports them).
std::filesystem::path customMetricPoolPath();

// The pool lines of `context` (matched exactly) in file order, not enabled.
// A line is trimmed and split at every tab; fewer than three fields is
// skipped and fields after the third are ignored.
std::vector<CustomMetricRow> metricPoolRows(std::string_view poolText, std::string_view context);
// Reads the pool file; a missing or unreadable file gives no rows.
std::vector<CustomMetricRow> readMetricPool(const std::filesystem::path& path, std::string_view context);

// Appends one line per row (enabled or not, trimmed) to the pool file. The
// file is rewritten under a temporary name and moved into place, so a failed
// write leaves the earlier pool whole. False with a message on failure.
bool appendMetricPool(const std::filesystem::path& path, std::string_view context,
                      const std::vector<CustomMetricRow>& rows, std::string& error);

// The validator of voxel metrics: the one metric, in otherwise default voxel
// settings, must pass the voxel name checks and the evaluation on a sample
// voxel. False with the check's message.
bool validateVoxelMetricDefinition(const std::string& name, const std::string& expression, std::string& error);

} // namespace tarvik
