// Voxel metrics section: the occupied voxels in view, height and class-share
// box plots, the dimension diagram, statistics and class composition bars.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <utility>

#include "pointcloud/point_cloud.h"
#include "report/detail/report_sections.h"
#include "report/report_charts.h"
#include "report/report_inputs.h"
#include "report/report_rows.h"
#include "report/report_text.h"
#include "report/report_units.h"

namespace tarvik::detail {

namespace {

// The table reduced to what the section draws. centres and centre_heights grow together, one entry
// per accepted row, but the five lists after them skip NaN values, so the same index need not mean
// the same voxel in them.
struct VoxelTable {
    std::vector<ReportPoint3> centres;
    std::vector<double> centre_heights;
    // Heights stay in the table's own unit, while the three shares are stored as percentages.
    std::vector<double> z_min, z_max, vegetation, ground, building;
    // Distinct (ix, iy) pairs: voxels stacked in one column count once, which gives the occupied
    // ground area instead of the voxel number.
    std::set<std::pair<long long, long long>> cells;
    std::uint64_t count = 0, vegetation_count = 0, ground_count = 0, building_count = 0, water_count = 0,
                  unclassified_count = 0, noise_count = 0, other_count = 0;
    // Both sizes keep 1.0 when no row supplies them.
    double size_xy = 1.0;
    double size_z = 1.0;
};

bool file_exists(const std::filesystem::path& path)
{
    return !path.empty() && !report_first_existing({path}).empty();
}

// Negative counts become 0 before the cast; -1 would otherwise turn into the largest unsigned
// value and swamp the sums.
std::uint64_t count_cell(const std::vector<std::string>& cells, int column)
{
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, report_csv_int(cells, column)));
}

// Converting a NaN, an infinity or a double beyond the integer range is undefined, so non-finite
// values become 0 and the rest are held just inside the range of long long. The fraction is
// dropped towards zero.
long long truncated(double value)
{
    if (!std::isfinite(value))
        return 0;
    return static_cast<long long>(std::clamp(value, -9.0e18, 9.0e18));
}

// Finds columns by header name, so their order in the file is free. If the file cannot be opened,
// is empty or lacks a centre column, the table stays as it was and the caller sees no centres.
void read_voxel_table(const std::filesystem::path& path, VoxelTable& table)
{
    std::ifstream in(path);
    std::string line;
    if (!in.is_open() || !std::getline(in, line))
        return;
    // getline leaves the carriage return of a CRLF file on the line, and the last column name
    // would then not match its lookup.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    const std::vector<std::string> header = report_split_csv_line(line);
    auto column = [&](const char* name) { return report_column_index(header, name); };
    const int cx = column("center_x"), cy = column("center_y"), cz = column("center_z");
    const int sxy = column("size_xy"), sz = column("size_z");
    const int zmin = column("z_min"), zmax = column("z_max");
    const int fveg = column("vegetation_fraction"), fground = column("ground_fraction"),
              fbuilding = column("building_fraction");
    const int ix = column("ix"), iy = column("iy");
    const int count = column("count"), cveg = column("vegetation_count"), cground = column("ground_count"),
              cbuilding = column("building_count"), cwater = column("water_count"),
              cunclassified = column("unclassified_count"), cnoise = column("noise_count"),
              cother = column("other_count");
    if (cx < 0 || cy < 0 || cz < 0)
        return;
    // The fewest fields a row needs for its centre: with the three columns at 2, 3 and 4, that is
    // 5.
    const std::size_t centre_fields = static_cast<std::size_t>(std::max({cx, cy, cz})) + 1;
    bool size_taken = false;
    // True when both columns exist in the header and this row is long enough to hold them.
    auto fits = [](const std::vector<std::string>& cells, int a, int b) {
        return a >= 0 && b >= 0 && static_cast<std::size_t>(std::max(a, b)) < cells.size();
    };
    // The factor is 1 for heights and 100 for shares, so a fraction of 0.25 is stored as 25
    // percent.
    auto add_unless_nan = [](std::vector<double>& list, double value, double factor) {
        if (!std::isnan(value))
            list.push_back(value * factor);
    };
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        const std::vector<std::string> cells = report_split_csv_line(line);
        // A row too short for its centre is dropped before anything is added, so it enters neither
        // the counts nor the lists.
        if (cells.size() < centre_fields)
            continue;
        ReportPoint3 centre{report_csv_double(cells, cx), report_csv_double(cells, cy), report_csv_double(cells, cz)};
        table.centres.push_back(centre);
        table.centre_heights.push_back(centre.z);
        if (fits(cells, ix, iy))
            table.cells.emplace(truncated(report_csv_double(cells, ix)), truncated(report_csv_double(cells, iy)));
        table.count += count_cell(cells, count);
        table.vegetation_count += count_cell(cells, cveg);
        table.ground_count += count_cell(cells, cground);
        table.building_count += count_cell(cells, cbuilding);
        table.water_count += count_cell(cells, cwater);
        table.unclassified_count += count_cell(cells, cunclassified);
        table.noise_count += count_cell(cells, cnoise);
        table.other_count += count_cell(cells, cother);
        // The first row that has both fields sets the size for the whole table; sizes in later
        // rows are not compared with it.
        if (!size_taken && fits(cells, sxy, sz)) {
            table.size_xy = report_csv_double(cells, sxy);
            table.size_z = report_csv_double(cells, sz);
            size_taken = true;
        }
        add_unless_nan(table.z_min, report_csv_double(cells, zmin), 1.0);
        add_unless_nan(table.z_max, report_csv_double(cells, zmax), 1.0);
        add_unless_nan(table.vegetation, report_csv_double(cells, fveg), 100.0);
        add_unless_nan(table.ground, report_csv_double(cells, fground), 100.0);
        add_unless_nan(table.building, report_csv_double(cells, fbuilding), 100.0);
    }
}

std::string f2(double value)
{
    return report_format_fixed(value, 2);
}

} // namespace

// Reads the voxel CSV once and derives each voxel fragment from that table. Without voxel data
// nothing in the output is touched; with a table that yields no rows only the count is written, as
// 0.
void build_voxel_section(const ReportData& data, ReportFragments& out)
{
    if (!data.has_voxels)
        return;
    VoxelTable table;
    read_voxel_table(data.voxel_csv_path, table);
    const std::size_t n = table.centres.size();
    out.voxel_count = n;
    if (n == 0)
        return;

    // The voxel view draws the sample points that fall on the voxels' area.
    std::filesystem::path sample;
    // The classified sample is preferred, then the normalized one. The clip sample is taken
    // without a test here because its existence is checked before loading.
    if (file_exists(data.classified_sample_path))
        sample = data.classified_sample_path;
    else if (file_exists(data.normalized_sample_path))
        sample = data.normalized_sample_path;
    else
        sample = data.clip_sample_path;
    std::vector<Point> kept;
    if (file_exists(sample)) {
        PointCloud cloud;
        std::string error;
        // A sample that fails to load or holds no points is not an error: kept stays empty and the
        // block view is drawn instead.
        if (report_load_sample(sample, 600000, cloud, error) && !cloud.points.empty()) {
            // The bounds start from the first centre, which exists because an empty table has
            // already returned.
            double x0 = table.centres.front().x, x1 = x0, y0 = table.centres.front().y, y1 = y0;
            for (const ReportPoint3& c : table.centres) {
                x0 = std::min(x0, c.x);
                x1 = std::max(x1, c.x);
                y0 = std::min(y0, c.y);
                y1 = std::max(y1, c.y);
            }
            // The box so far spans voxel centres, so the outer halves of the edge voxels lie
            // beyond it. The margin is five voxel widths but at least 5 units: a width of 2 gives
            // 10, a width of 0.5 gives 5.
            const double margin = std::max(5.0, 5.0 * table.size_xy);
            x0 -= margin;
            x1 += margin;
            y0 -= margin;
            y1 += margin;
            for (const Point& p : cloud.points) {
                if (p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1)
                    kept.push_back(p);
            }
        }
    }
    // A 30 m transect and a 20 m window, in the voxels' units.
    const double metre = 1.0 / data.units.length_m;
    // The drawing lengths are multiplied by voxel units per metre. For a cloud in feet, 1 / 0.3048
    // is about 3.28, so the 30 m transect becomes about 98.4 ft.
    out.voxel_iso_img =
        kept.empty() ? report_voxel_blocks_svg(table.centres, table.size_xy, table.size_z, 30.0 * metre, data.units)
                     : report_voxel_points_svg(kept, 20.0 * metre, &table.centres, table.size_xy, table.size_z,
                                               data.units.length);

    std::vector<ReportBoxSeries> heights;
    // The voxel table is in its cloud's units.
    const std::string& z = data.units.height;
    // This series is always present, since there is at least one centre. The other two are left
    // out when their column gave no values.
    heights.push_back(report_series(ReportSeries::MeanHeight, table.centre_heights, z));
    if (!table.z_min.empty())
        heights.push_back(report_series(ReportSeries::MinHeight, table.z_min, z));
    if (!table.z_max.empty())
        heights.push_back(report_series(ReportSeries::MaxHeight, table.z_max, z));
    out.voxel_boxplot = report_box_plot_svg(heights, report_unit_title("Height", z));

    std::vector<ReportBoxSeries> shares;
    if (!table.vegetation.empty())
        shares.push_back(report_series(ReportSeries::Vegetation, table.vegetation));
    if (!table.ground.empty())
        shares.push_back(report_series(ReportSeries::Ground, table.ground));
    if (!table.building.empty())
        shares.push_back(report_series(ReportSeries::Building, table.building));
    // With no share values at all, the composition fragment is not assigned.
    if (!shares.empty())
        out.voxel_boxplot_composition = report_box_plot_svg(shares, "Share of voxel points (%)");

    // The voxels are in their cloud's units; their dimensions are told in metres.
    const double size_xy = table.size_xy * data.units.length_m;
    // Each axis uses its own factor, because the vertical unit may differ from the horizontal one.
    // A size of 3.28084 ft times 0.3048 prints as 1.00 m.
    const double size_z = table.size_z * data.units.height_m;
    const std::string X = f2(size_xy);
    const std::string Z = f2(size_z);
    // The drawing is fixed and not to scale; only the three numbers change. Y repeats the X text
    // because a single horizontal size describes both directions.
    out.voxel_schematic =
        "<svg viewBox=\"0 0 360 250\" role=\"img\" aria-label=\"Voxel dimension diagram\"><defs><marker id=\"arr\" "
        "markerWidth=\"8\" markerHeight=\"8\" refX=\"6\" refY=\"3\" orient=\"auto\"><path d=\"M0,0 L0,6 L7,3 z\" "
        "fill=\"#c5913d\"/></marker></defs><path d=\"M90 82 L205 52 L275 98 L158 130 Z M90 82 V172 L158 218 V130 M158 "
        "218 L275 186 V98 M205 52 V142 L275 186 M90 172 L205 142\" fill=\"rgba(61,75,66,.12)\" stroke=\"#3d4b42\" "
        "stroke-width=\"2\"/><line x1=\"82\" y1=\"194\" x2=\"150\" y2=\"238\" stroke=\"#c5913d\" stroke-width=\"2\" "
        "marker-end=\"url(#arr)\"/><text x=\"72\" y=\"218\" fill=\"#26312c\" font-size=\"13\">X = " +
        X +
        " m</text><line x1=\"168\" y1=\"232\" x2=\"278\" y2=\"201\" stroke=\"#c5913d\" stroke-width=\"2\" "
        "marker-end=\"url(#arr)\"/><text x=\"220\" y=\"229\" fill=\"#26312c\" font-size=\"13\">Y = " +
        X +
        " m</text><line x1=\"304\" y1=\"190\" x2=\"304\" y2=\"92\" stroke=\"#c5913d\" stroke-width=\"2\" "
        "marker-end=\"url(#arr)\"/><text x=\"310\" y=\"145\" fill=\"#26312c\" font-size=\"13\">Z = " +
        Z + " m</text></svg>";

    // The size is already in metres here, so this is square metres whatever unit the cloud uses.
    const double footprint = size_xy * size_xy;
    const double cells = static_cast<double>(table.cells.size());
    // The occupied footprint multiplies distinct columns by the area of one: 2500 columns of 4
    // square metres are 10000, printed as 1.00 ha. The total volume uses the voxel number n
    // instead, so stacked voxels add volume but no area.
    out.voxel_stats =
        "<div class=\"stats\"><div class=\"stat accent-forest\"><div class=\"label\">Occupied voxels</div><div "
        "class=\"value\">" +
        report_format_count(n) +
        "</div></div><div class=\"stat\"><div class=\"label\">Voxel dimensions</div><div class=\"value\">" + X +
        " &times; " + X + " &times; " + Z +
        "<small>m</small></div></div><div class=\"stat\"><div class=\"label\">Voxel footprint</div><div "
        "class=\"value\">" +
        f2(footprint) +
        "<small>m&sup2;</small></div></div><div class=\"stat accent-terrain\"><div class=\"label\">Occupied "
        "footprint</div><div class=\"value\">" +
        f2(cells * footprint / 10000.0) +
        "<small>ha</small></div></div></div><table class=\"sample\"><tbody><tr><th>Points represented</th><td>" +
        report_format_count(table.count) + "</td></tr><tr><th>Volume of one voxel</th><td>" +
        f2(size_z * footprint) + " m&sup3;</td></tr><tr><th>Total occupied voxel volume</th><td>" +
        f2(size_z * footprint * static_cast<double>(n)) +
        " m&sup3;</td></tr><tr><th>Occupied horizontal cells</th><td>" + report_format_count(table.cells.size()) +
        "</td></tr></tbody></table>";

    // The bars are measured against the sum of the seven class counts, not the separate count
    // column, so the parts always match their whole.
    const std::uint64_t total = table.vegetation_count + table.ground_count + table.building_count +
                                table.water_count + table.unclassified_count + table.noise_count + table.other_count;
    // A reference to the output, so the calls below write the bars straight into the fragment in
    // this order.
    std::string& bars = out.voxel_composition_bars;
    report_count_bar(total, bars, "Vegetation", table.vegetation_count, "#3d4b42");
    report_count_bar(total, bars, "Ground", table.ground_count, "#947e51");
    report_count_bar(total, bars, "Building", table.building_count, "#6f8592");
    report_count_bar(total, bars, "Water", table.water_count, "#4f81a8");
    report_count_bar(total, bars, "Unclassified", table.unclassified_count, "#9a9a92");
    report_count_bar(total, bars, "Noise", table.noise_count, "#b23b3b");
    report_count_bar(total, bars, "Other", table.other_count, "#c5913d");
}

} // namespace tarvik::detail
