#include "metrics/metric_definition_text.h"

#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "metrics/voxel_metric_values.h"
#include "metrics/voxel_settings.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"

namespace tarvik {

namespace fs = std::filesystem;

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Calls `visit` with every "\n"-separated line (the last one without a line end too).
template <typename Visit>
void forEachLine(std::string_view text, Visit visit)
{
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            visit(text.substr(start));
            return;
        }
        visit(text.substr(start, end - start));
        start = end + 1;
    }
}

} // namespace

std::vector<CustomMetricRow> tarvikParseMetricDefinitions(std::string_view text)
{
    std::vector<CustomMetricRow> rows;
    forEachLine(text, [&rows](std::string_view line) {
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0)
            return;
        const std::string_view name = trimmed(line.substr(0, equals));
        const std::string_view expression = trimmed(line.substr(equals + 1));
        if (name.empty() || expression.empty())
            return;
        rows.push_back({std::string(name), std::string(expression), true});
    });
    return rows;
}

std::string joinCustomMetricRows(const std::vector<CustomMetricRow>& rows)
{
    std::string text;
    for (const CustomMetricRow& row : rows) {
        if (!row.enabled)
            continue;
        const std::string_view name = trimmed(row.name);
        const std::string_view expression = trimmed(row.expression);
        if (name.empty() || expression.empty())
            continue;
        if (!text.empty())
            text += '\n';
        text.append(name);
        text += '=';
        text.append(expression);
    }
    return text;
}

fs::path customMetricPoolPath()
{
    const fs::path folder = app_data_directory();
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    return folder / "custom_metric_pool.tsv";
}

std::vector<CustomMetricRow> metricPoolRows(std::string_view poolText, std::string_view context)
{
    std::vector<CustomMetricRow> rows;
    forEachLine(poolText, [&](std::string_view line) {
        line = trimmed(line);
        const std::size_t first = line.find('\t');
        if (first == std::string_view::npos)
            return;
        const std::size_t second = line.find('\t', first + 1);
        if (second == std::string_view::npos)
            return;
        if (line.substr(0, first) != context)
            return;
        const std::size_t third = line.find('\t', second + 1);
        const std::string_view name = line.substr(first + 1, second - first - 1);
        const std::string_view expression =
            third == std::string_view::npos ? line.substr(second + 1) : line.substr(second + 1, third - second - 1);
        rows.push_back({std::string(name), std::string(expression), false});
    });
    return rows;
}

namespace {

// The whole pool file; false when it is not a readable regular file (a
// folder or a device in its place is never read).
bool readPoolText(const fs::path& path, std::string& text)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return false;
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return false;
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return !in.bad();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

std::vector<CustomMetricRow> readMetricPool(const fs::path& path, std::string_view context)
{
    std::string text;
    if (!readPoolText(path, text))
        return {};
    return metricPoolRows(text, context);
}

bool appendMetricPool(const fs::path& path, std::string_view context, const std::vector<CustomMetricRow>& rows,
                      std::string& error)
{
    // The pool is rewritten whole rather than appended in place: an append
    // cut short by a full disk would leave a torn last line behind.
    std::string text;
    std::error_code ec;
    if (fs::exists(path, ec)) {
        if (!readPoolText(path, text)) {
            error = "Could not open metric pool file.";
            return false;
        }
        if (!text.empty() && text.back() != '\n')
            text += '\n'; // a hand-edited pool without a last line end keeps its last line apart
    }
    for (const CustomMetricRow& row : rows) {
        text.append(context);
        text += '\t';
        text.append(trimmed(row.name));
        text += '\t';
        text.append(trimmed(row.expression));
        text += '\n';
    }
    std::string detail;
    if (!write_file_atomically(path, text, &detail)) {
        error = "Could not open metric pool file.";
        if (!detail.empty())
            write_log_line("WARNING", "Metric pool not saved: " + detail);
        return false;
    }
    error.clear();
    return true;
}

bool validateVoxelMetricDefinition(const std::string& name, const std::string& expression, std::string& error)
{
    VoxelMetricSettings settings;
    settings.custom.push_back(MetricDefinition{name, expression});
    try {
        validate_voxel_metric_names(settings);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    error.clear();
    return true;
}

} // namespace tarvik
