// Ground balance and ground elevations, height-above-ground details, the LAS
// class census and the noise share. Numbers come from the count tables a run
// wrote, else from a sample of one of its point products.

#include <algorithm>
#include <fstream>
#include <map>

#include "pointcloud/point_cloud.h"
#include "report/detail/report_sections.h"
#include "report/report_charts.h"
#include "report/report_inputs.h"
#include "report/report_rows.h"
#include "report/report_tables.h"
#include "report/report_text.h"
#include "report/report_units.h"

namespace tarvik::detail {

namespace {

// load passes this limit to the reader for each section here, so their shares and heights rest on
// samples read under the same setting.
constexpr std::uint64_t kSampleLimit = 600000;

bool file_exists(const std::filesystem::path& path)
{
    return !path.empty() && !report_first_existing({path}).empty();
}

// Returns a reference to one of its arguments, so sample must outlive the result; a temporary path
// would leave it dangling. The clip path is handed back without a check that it exists, which is
// left to the callers.
const std::filesystem::path& sample_or_clip(const std::filesystem::path& sample, const ReportData& data)
{
    return file_exists(sample) ? sample : data.clip_sample_path;
}

// True means that at least one point was loaded, and callers divide by the point count on the
// strength of it. The error text is dropped, as a section without a sample is simply left out or
// keeps its earlier figures.
bool load(const std::filesystem::path& path, PointCloud& cloud)
{
    std::string error;
    return file_exists(path) && report_load_sample(path, kSampleLimit, cloud, error) && !cloud.points.empty();
}

// The elevation histogram comes from the first workflow node that holds ground elevations and does
// not need the classification flag; the two percentage bars do.
void ground_section(const ReportData& data, ReportFragments& out)
{
    for (const ReportWorkflowNode& node : data.workflow_nodes) {
        if (!node.snapshot.ground_elevations.empty()) {
            out.ground_elev_hist =
                report_histogram_svg(report_unit_title("Elevation", data.units.height),
                                     node.snapshot.ground_elevations, 14, "Number of returns");
            // A Catalog run pictures its ground step on one tile: the
            // histogram says so, not only the stage block.
            if (data.catalog_run && !node.snapshot.source_note.empty())
                out.ground_elev_hist += "<p class=\"note\">" + html_escape(node.snapshot.source_note) + "</p>";
            break;
        }
    }
    if (!data.has_ground_classification)
        return;
    double ground = data.ground_pct;
    double other = data.non_ground_pct;
    // Written as a negated test so that NaN, like zero or a negative share, leads to a count from
    // the sample. If no sample loads, the given percentages are shown as they are.
    if (!(ground > 0.0)) {
        PointCloud cloud;
        if (load(sample_or_clip(data.ground_sample_path, data), cloud)) {
            std::size_t count = 0;
            for (const Point& p : cloud.points) {
                // Class 2 is ground in the LAS standard.
                if (p.classification == 2)
                    ++count;
            }
            // With 150 ground points among 600, this gives 25 and leaves 75 for the other bar.
            ground = 100.0 * static_cast<double>(count) / static_cast<double>(cloud.points.size());
            other = 100.0 - ground;
        }
    }
    report_percent_bar(out.ground_class_bars, "Ground", ground, "#3d4b42");
    report_percent_bar(out.ground_class_bars, "Non-ground (vegetation / other)", other, "#947e51");
}

// Reads the normalized sample itself, with no fallback to the clip sample, since z is taken here
// as height above ground. Without that sample both fields stay as they were.
void normalization_section(const ReportData& data, ReportFragments& out)
{
    if (!data.has_normalization)
        return;
    PointCloud cloud;
    if (!load(data.normalized_sample_path, cloud))
        return;
    std::vector<float> heights;
    heights.reserve(cloud.points.size());
    for (const Point& p : cloud.points)
        heights.push_back(p.z);
    // The sample keeps its cloud's z unit.
    const std::string unit = "<small>" + html_escape(data.units.height) + "</small>";
    out.norm_hist =
        report_histogram_svg(report_unit_title("Height above ground", data.units.height), heights, 14, "Number of points");
    // Sorted after the histogram is built and before the two quantiles are read, which take
    // positions in ascending order.
    std::sort(heights.begin(), heights.end());
    // Three negative heights among 600 points give 0.50 percent.
    const double negative =
        100.0 * static_cast<double>(report_count_negative(heights)) / static_cast<double>(std::max<std::size_t>(1, heights.size()));
    out.norm_detail_stats =
        "<div class=\"stats\"><div class=\"stat\"><div class=\"label\">Normalized sample</div><div class=\"value\">" +
        report_format_count(heights.size()) + "<small>points of " +
        html_escape(data.normalized_sample_path.filename().string()) + "</small></div></div><div class=\"stat\"><div class=\"label\">Median HAG</div><div "
        "class=\"value\">" +
        report_format_fixed(report_sorted_quantile(heights, 0.5), 2) + unit +
        "</div></div><div class=\"stat\"><div class=\"label\">95th percentile HAG</div><div "
        "class=\"value\">" +
        report_format_fixed(report_sorted_quantile(heights, 0.95), 2) + unit +
        "</div></div><div class=\"stat accent-terrain\"><div class=\"label\">Negative HAG</div><div "
        "class=\"value\">" +
        report_format_fixed(negative, 2) + "<small>%</small></div></div></div>";
}

// Class counts come from the table if its total is above zero, else from the sample. The sample
// file has to exist in both cases, or no bars are written.
void class_summary(const ReportData& data, ReportFragments& out)
{
    const std::filesystem::path& sample = sample_or_clip(data.classified_sample_path, data);
    if (!data.has_class_summary || !file_exists(sample))
        return;
    // An ordered map, so the bars appear by ascending class code whatever the order of the table
    // or the points.
    std::map<long long, std::uint64_t> counts;
    std::uint64_t total = 0;
    if (!data.class_counts_path.empty()) {
        std::ifstream in(data.class_counts_path);
        std::string line;
        // The first line is read and dropped as the header; a file that cannot be opened or is
        // empty leaves the total at 0.
        if (in.is_open() && std::getline(in, line)) {
            while (std::getline(in, line)) {
                if (line.empty())
                    continue;
                const std::vector<std::string> cells = report_split_csv_line(line);
                if (cells.size() <= 2)
                    continue;
                const long long code = report_parse_int(cells[0]);
                // Negative counts become 0 before the cast, because -1 would otherwise turn into a
                // huge unsigned number.
                const std::uint64_t count = static_cast<std::uint64_t>(std::max<std::int64_t>(0, report_parse_int(cells[1])));
                counts[code] = count;
                total += count;
            }
        }
    }
    out.class_source = data.class_counts_path;
    if (total == 0) {
        // The table may have listed classes with zero counts; clearing them keeps such codes from
        // showing up as empty bars beside the sample's classes.
        counts.clear();
        PointCloud cloud;
        if (load(sample, cloud)) {
            for (const Point& p : cloud.points)
                ++counts[p.classification];
            total = cloud.points.size();
        }
        out.class_source = sample;
    }
    // Reached with zero when neither table nor sample gave a point; class_source has been set by
    // then, but no bars are added.
    if (total == 0)
        return;
    std::size_t row = 0;
    for (const auto& [code, count] : counts) {
        const double percent = static_cast<double>(count) * 100.0 / static_cast<double>(std::max<std::uint64_t>(1, total));
        // One rounded text serves as both label and bar width: 150 of 1200 points reads 12.5% and
        // fills 12.5% of the track.
        const std::string p = report_format_fixed(percent, 1);
        out.class_summary_bars +=
            "<div style=\"margin-bottom:10px\"><div style=\"display:flex;justify-content:space-between;"
            "font-size:12.5px;margin-bottom:4px\"><span>" +
            report_class_label(static_cast<int>(code)) + "</span><span class=\"mono\">" + report_format_count(count) +
            " (" + p + "%)</span></div><div style=\"height:13px;border-radius:3px;background:var(--hairline)\">"
            "<div style=\"height:100%;width:" +
            p + "%;border-radius:3px;background:" + report_class_bar_color(row) + "\"></div></div></div>";
        // Bar colours follow the position in the list, not the class code.
        ++row;
    }
}

// Works like the class census: the table's counts come first, and the sample is read when they add
// up to nothing.
void noise_section(const ReportData& data, ReportFragments& out)
{
    const long long noise_class = data.noise_class;
    std::uint64_t total = 0;
    std::uint64_t noise = 0;
    if (!data.noise_counts_path.empty()) {
        std::ifstream in(data.noise_counts_path);
        std::string line;
        if (in.is_open() && std::getline(in, line)) {
            while (std::getline(in, line)) {
                if (line.empty())
                    continue;
                const std::vector<std::string> cells = report_split_csv_line(line);
                // Two cells are enough here, the class code and its count.
                if (cells.size() <= 1)
                    continue;
                const std::uint64_t count = static_cast<std::uint64_t>(std::max<std::int64_t>(0, report_parse_int(cells[1])));
                total += count;
                // Adds rather than assigns, so a noise class spread over several rows is counted
                // in full.
                if (report_parse_int(cells[0]) == noise_class)
                    noise += count;
            }
        }
    }
    double percent = 0.0;
    bool bars = false;
    if (total > 0) {
        // With 30 noise points among 1200, the share is 2.5 and the kept bar shows 97.5.
        percent = static_cast<double>(noise) * 100.0 / static_cast<double>(total);
        bars = true;
        out.noise_source = data.noise_counts_path;
    } else {
        const std::filesystem::path& sample = sample_or_clip(data.noise_sample_path, data);
        // Recorded before the checks, so the source names this path even when no bars follow.
        out.noise_source = sample;
        if (data.has_noise && file_exists(sample)) {
            noise = 0;
            PointCloud cloud;
            if (load(sample, cloud)) {
                for (const Point& p : cloud.points) {
                    if (p.classification == noise_class)
                        ++noise;
                }
                percent = static_cast<double>(noise) * 100.0 / static_cast<double>(cloud.points.size());
            }
            bars = true;
        }
    }
    if (!bars)
        return;
    // The kept share is taken as the remainder, so the two bars add up to 100.
    report_percent_bar(out.noise_bars, "Kept (not noise)", 100.0 - percent, "#3d4b42");
    report_percent_bar(out.noise_bars, "Flagged noise (class " + std::to_string(noise_class) + ")", percent, "#947e51");
    out.noise_count = noise;
    out.noise_pct = percent;
}

} // namespace

// Each step fills its own fields of out and reads nothing another one wrote, so their order does
// not affect the result.
void build_point_sections(const ReportData& data, ReportFragments& out)
{
    ground_section(data, out);
    normalization_section(data, out);
    class_summary(data, out);
    noise_section(data, out);
}

} // namespace tarvik::detail
