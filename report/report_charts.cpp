/*
 * Builds the charts of a report as SVG text, piece by piece, from plain values, point clouds and
 * voxel centres. The histogram, the returns chart and the plot shape come back as bare markup,
 * while the other charts pass through svg_data_uri and come back as a data URI for an image
 * source. The height profile first lets report_pick_transect choose where to cut the cloud, then
 * paints the points into a PNG that it embeds. The isometric view sends its world coordinates
 * through IsoProjection and then IsoViewport, whose extent has to be gathered before anything is
 * drawn. The functions share no mutable state, so they can be called in any order.
 */
#include "report/report_charts.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "report/report_raster.h"
#include "report/report_text.h"

namespace tarvik {

namespace {

constexpr const char* kSvgNamespace = "http://www.w3.org/2000/svg";

std::string f1(double value)
{
    return report_format_fixed(value, 1);
}

std::string f0(double value)
{
    return report_format_fixed(value, 0);
}

// The result is an image source, not markup: a caller that pastes it inline would show the encoded
// text instead of the chart.
std::string svg_data_uri(const std::string& svg)
{
    return "data:image/svg+xml;base64," + base64_encode(svg);
}

} // namespace

// Pairs the values with a fixed title and colour for their kind. The unit appears in the height
// titles alone, since the other kinds are percentages. The values are taken by value and moved on,
// so a caller can hand over its vector without a copy.
ReportBoxSeries report_series(ReportSeries kind, std::vector<double> values, const std::string& unit)
{
    const auto height = [&unit](const char* title) { return std::string(title) + " (" + unit + ")"; };
    switch (kind) {
    case ReportSeries::MeanHeight: return ReportBoxSeries(height("Mean height"), std::move(values), "#3d4b42");
    case ReportSeries::HeightSd: return ReportBoxSeries(height("Height SD"), std::move(values), "#6f8592");
    case ReportSeries::MaxHeight: return ReportBoxSeries(height("Max height"), std::move(values), "#26312c");
    case ReportSeries::MinHeight: return ReportBoxSeries(height("Min height"), std::move(values), "#6f8592");
    case ReportSeries::CanopyCover: return ReportBoxSeries("Canopy cover (%)", std::move(values), "#c5913d");
    case ReportSeries::Vegetation: return ReportBoxSeries("Vegetation (%)", std::move(values), "#3d4b42");
    case ReportSeries::Ground: return ReportBoxSeries("Ground (%)", std::move(values), "#947e51");
    case ReportSeries::Building: return ReportBoxSeries("Building (%)", std::move(values), "#6f8592");
    }
    // Reached when kind matches none of the cases; the series keeps its values but has an empty
    // label.
    return ReportBoxSeries(std::string(), std::move(values), "#3d4b42");
}

// ---------------------------------------------------------------- histogram

double report_linear_scale(double value, float lo, float hi, double left, double right)
{
    const float span = hi - lo;
    // Maps lo to left and hi to right in a straight line: value 5 on a range of 0 to 10 between 58
    // and 748 gives 58 + 690 * 0.5 = 403. The floor of 1e-9 avoids division by zero when lo equals
    // hi. Nothing is clamped, so a value outside the range lands outside left and right.
    return left + (right - left) * (value - static_cast<double>(lo)) / std::max(static_cast<double>(span), 1e-9);
}

// Counts the values into equal bins and, in the same pass, sums them for the mean and the standard
// deviation drawn on top. Returns bare SVG markup, or an empty string when there are no values.
std::string report_histogram_svg(const std::string& x_title, const std::vector<float>& values, int bins,
                                 const std::string& y_title)
{
    if (values.empty())
        return std::string();
    // A bin count below one falls back to 14, which also keeps the later division by bins valid.
    if (bins < 1)
        bins = 14;
    float lo = values.front();
    float hi = values.front();
    for (float v : values) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // When the values are all equal the range would be zero, so it is widened by one and the
    // values fall into the first bin.
    if (lo >= hi)
        hi = lo + 1.0f;
    std::vector<std::uint64_t> counts(static_cast<std::size_t>(bins), 0);
    const float span = hi - lo;
    double sum = 0.0;
    double squares = 0.0;
    for (float v : values) {
        // Gives the position in units of bins: with a range of 0 to 28 and 14 bins, the value 7
        // gives 3.5 and goes into bin 3.
        const float position = (v - lo) / span * static_cast<float>(bins);
        // Converting a non-finite float to int is undefined behaviour, so such a position is sent
        // to bin 0 instead.
        int bin = std::isfinite(position) ? static_cast<int>(position) : 0;
        // The largest value has a position equal to bins, one past the end; the clamp puts it into
        // the last bin.
        bin = std::clamp(bin, 0, bins - 1);
        ++counts[static_cast<std::size_t>(bin)];
        sum += v;
        squares += static_cast<double>(v) * static_cast<double>(v);
    }
    const double n = static_cast<double>(values.size());
    const double mean = sum / n;
    // Mean of the squares minus the square of the mean, dividing by n rather than n - 1. Rounding
    // can push the result slightly below zero for nearly equal values, which is why the root below
    // is taken for positive variance alone.
    const double variance = squares / n - mean * mean;
    const double sd = variance > 0.0 ? std::sqrt(variance) : 0.0;
    // The fullest bin defines the full bar height of 220 pixels. The minimum of 1 keeps the
    // divisor away from zero.
    const std::uint64_t tallest = std::max<std::uint64_t>(1, *std::max_element(counts.begin(), counts.end()));

    const auto x_of = [&](double v) { return report_linear_scale(v, lo, hi, 58.0, 748.0); };
    // The plot area is 690 pixels wide, from 58 to 748 as in x_of, so bars and marker lines share
    // one horizontal scale. Change these numbers together.
    const double slot = 690.0 / bins;

    std::string svg;
    svg += "<svg viewBox=\"0 0 800 300\" class=\"histogram-svg\" xmlns=\"";
    svg += kSvgNamespace;
    svg += "\">";
    svg += "<line x1=\"58.0\" y1=\"245.0\" x2=\"748.0\" y2=\"245.0\" stroke=\"#c9c5bb\"/>";
    svg += "<line x1=\"58.0\" y1=\"25.0\" x2=\"58.0\" y2=\"245.0\" stroke=\"#c9c5bb\"/>";
    for (int i = 0; i < bins; ++i) {
        const double height = static_cast<double>(counts[static_cast<std::size_t>(i)]) * 220.0 /
                              static_cast<double>(tallest);
        // SVG y grows downwards, so a bar starts at the baseline minus its height. Starting one
        // pixel in and being two pixels narrower than the slot leaves a gap between neighbours.
        svg += "<rect x=\"" + f1(59.0 + i * slot) + "\" y=\"" + f1(245.0 - height) + "\" width=\"" +
               f1(slot - 2.0) + "\" height=\"" + f1(height) + "\" fill=\"#e4e3de\" stroke=\"#947e51\"/>";
    }
    const std::string xm = f1(x_of(mean));
    const std::string xl = f1(x_of(mean - sd));
    const std::string xh = f1(x_of(mean + sd));
    svg += "<line x1=\"" + xm + "\" y1=\"25.0\" x2=\"" + xm + "\" y2=\"245.0\" stroke=\"#252a2e\" stroke-width=\"2\"/>";
    svg += "<line x1=\"" + xl + "\" y1=\"25.0\" x2=\"" + xl +
           "\" y2=\"245.0\" stroke=\"#c5913d\" stroke-dasharray=\"6 4\"/>";
    svg += "<line x1=\"" + xh + "\" y1=\"25.0\" x2=\"" + xh +
           "\" y2=\"245.0\" stroke=\"#c5913d\" stroke-dasharray=\"6 4\"/>";
    svg += "<text x=\"58.0\" y=\"267.0\" font-size=\"11\">" + f1(lo) + "</text>";
    svg += "<text x=\"748.0\" y=\"267.0\" font-size=\"11\" text-anchor=\"end\">" + f1(hi) + "</text>";
    svg += "<text x=\"403.0\" y=\"283.0\" font-size=\"12\" text-anchor=\"middle\" font-weight=\"600\">" +
           html_escape(x_title) + "</text>";
    svg += "<text x=\"8\" y=\"135.0\" font-size=\"11\" transform=\"rotate(-90 8 135.0)\" text-anchor=\"middle\">" +
           html_escape(y_title) + "</text>";
    svg += "<line x1=\"588.0\" y1=\"35.0\" x2=\"608.0\" y2=\"35.0\" stroke=\"#252a2e\" stroke-width=\"2\"/>";
    svg += "<text x=\"614.0\" y=\"39.0\" font-size=\"11\">Mean " + report_format_fixed(mean, 2) + "</text>";
    svg += "<line x1=\"588.0\" y1=\"52.0\" x2=\"608.0\" y2=\"52.0\" stroke=\"#c5913d\" stroke-width=\"2\" "
           "stroke-dasharray=\"5 3\"/>";
    svg += "<text x=\"614.0\" y=\"56.0\" font-size=\"11\">SD " + report_format_fixed(sd, 2) + "</text>";
    svg += "</svg>";
    return svg;
}

// ------------------------------------------------------------- tree profile

std::string report_tree_profile_svg(const ReportTreeSample& tree, const ReportUnits& units)
{
    // Missing measurements may arrive as NaN or infinity; they count as 0 here so that no such
    // number reaches the SVG coordinates.
    const double height = std::isfinite(tree.height) ? tree.height : 0.0;
    // Pixels per unit of height, aiming at a tree 280 pixels tall above the ground line at y =
    // 370. A height of 20 gives 14 and puts the top at 370 - 280 = 90. A height of 5 would give 56
    // and is held at 26, so small trees still look smaller.
    const double k = std::clamp(280.0 / std::max(height, 1.0), 6.0, 26.0);
    const double yt = 370.0 - height * k;
    double cb = std::isfinite(tree.crown_base_height) ? tree.crown_base_height : 0.0;
    // Keeps at least a tenth of the height for the crown: with height 20, a base of 19 becomes 18.
    // The floor at zero has to come second, because a negative height would make this cap
    // negative. The capped value is also the one printed.
    cb = std::min(cb, 0.9 * height);
    cb = std::max(cb, 0.0);
    const double yb = 370.0 - cb * k;
    const double diameter = std::isfinite(tree.crown_diameter) ? tree.crown_diameter : 0.0;
    // Half the crown width in pixels, at the same scale as the height: diameter 6 at 14 pixels per
    // unit gives 42. The minimum of 14 keeps a narrow or unknown crown visible, while the label
    // still prints the diameter itself.
    const double w = std::max(k * diameter * 0.5, 14.0);
    // Height of the widest part of the crown, 42% of the way from its base to its top. With yb =
    // 300 and yt = 90 this is 300 - 88.2 = 211.8.
    const double ym = yb - (yb - yt) * 0.42;
    // The height dimension stands 55 pixels right of the crown edge and so moves outwards with a
    // wider crown.
    const double xh = 260.0 + w + 55.0;
    const double yd = yt - 20.0;

    const auto curve = [](double a, double b, double c, double d, double e, double f) {
        return " C " + f1(a) + " " + f1(b) + " " + f1(c) + " " + f1(d) + " " + f1(e) + " " + f1(f);
    };
    // The outline is four cubic curves: from the base up the left side, over to the top, down the
    // right side and back to the base. Each curve starts where the previous one ended, and the
    // right half mirrors the left, so a changed control point needs the same change on its
    // partner.
    std::string path = "M " + f1(260.0) + " " + f1(yb);
    path += curve(260.0 - 0.7 * w, yb - 8.0, 260.0 - w, ym + 30.0, 260.0 - w, ym);
    path += curve(260.0 - w, yt + 18.0, 260.0 - 0.35 * w, yt, 260.0, yt);
    path += curve(260.0 + 0.35 * w, yt, 260.0 + w, yt + 18.0, 260.0 + w, ym);
    path += curve(260.0 + w, ym + 30.0, 260.0 + 0.7 * w, yb - 8.0, 260.0, yb);
    path += " Z";

    std::string suffix;
    if (!tree.condition.empty() && tree.condition != "n/a")
        suffix = " &middot; " + html_escape(tree.condition);

    // Begins with the quote that closes the last attribute, so text joined in front of it must
    // stop right after a bare number, as y2=\"370.0 does below.
    const std::string dim = "\" stroke=\"#252a2e\" stroke-width=\"1.5\"/>";
    std::string svg;
    svg += "<svg viewBox=\"0 0 700 420\" xmlns=\"";
    svg += kSvgNamespace;
    svg += "\">";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>";
    svg += "<line x1=\"30\" y1=\"370.0\" x2=\"670.0\" y2=\"370.0\" stroke=\"#947e51\" stroke-width=\"3\"/>";
    const std::string z = html_escape(units.height);
    svg += "<text x=\"34\" y=\"388.0\" font-size=\"12\" fill=\"#69716d\">Ground (0 " + z + ")</text>";
    svg += "<line x1=\"260.0\" y1=\"370.0\" x2=\"260.0\" y2=\"" + f1(yb) + "\" stroke=\"#6b4a2a\" stroke-width=\"4\"/>";
    svg += "<path d=\"" + path +
           "\" fill=\"#5a9664\" fill-opacity=\"0.75\" stroke=\"#3d4b42\" stroke-width=\"1.5\"/>";
    svg += "<circle cx=\"260.0\" cy=\"" + f1(yt) +
           "\" r=\"4\" fill=\"#141414\" stroke=\"#ffffff\" stroke-width=\"1.2\"/>";
    svg += "<line x1=\"" + f1(xh) + "\" y1=\"370.0\" x2=\"" + f1(xh) + "\" y2=\"" + f1(yt) + dim;
    svg += "<line x1=\"" + f1(xh - 5.0) + "\" y1=\"370.0\" x2=\"" + f1(xh + 5.0) + "\" y2=\"370.0" + dim;
    svg += "<line x1=\"" + f1(xh - 5.0) + "\" y1=\"" + f1(yt) + "\" x2=\"" + f1(xh + 5.0) + "\" y2=\"" + f1(yt) + dim;
    svg += "<text x=\"" + f1(xh + 10.0) + "\" y=\"" + f1((yt + 370.0) * 0.5) +
           "\" font-size=\"13\" font-weight=\"600\">Height " + f1(height) + " " + z + "</text>";
    svg += "<line x1=\"30\" y1=\"" + f1(yb) + "\" x2=\"" + f1(300.0 + w) + "\" y2=\"" + f1(yb) +
           "\" stroke=\"#c5913d\" stroke-dasharray=\"6 4\" stroke-width=\"1.5\"/>";
    svg += "<text x=\"34\" y=\"" + f1(yb - 6.0) + "\" font-size=\"12\" fill=\"#8a6a2e\">Crown base " + f1(cb) +
           " " + z + "</text>";
    svg += "<line x1=\"" + f1(260.0 - w) + "\" y1=\"" + f1(yd) + "\" x2=\"" + f1(260.0 + w) + "\" y2=\"" + f1(yd) + dim;
    svg += "<line x1=\"" + f1(260.0 - w) + "\" y1=\"" + f1(yd - 5.0) + "\" x2=\"" + f1(260.0 - w) + "\" y2=\"" +
           f1(yd + 5.0) + dim;
    svg += "<line x1=\"" + f1(260.0 + w) + "\" y1=\"" + f1(yd - 5.0) + "\" x2=\"" + f1(260.0 + w) + "\" y2=\"" +
           f1(yd + 5.0) + dim;
    svg += "<text x=\"260.0\" y=\"" + f1(yd - 8.0) +
           "\" font-size=\"13\" font-weight=\"600\" text-anchor=\"middle\">Crown diam. " + f1(diameter) + " " +
           html_escape(units.length) + "</text>";
    svg += "<text x=\"350.0\" y=\"24\" font-size=\"13\" text-anchor=\"middle\" fill=\"#69716d\">Tree ID " +
           std::to_string(tree.id) + suffix + "</text>";
    svg += "</svg>";
    return svg_data_uri(svg);
}

// ---------------------------------------------------------- transect pick

ReportTransectPick report_pick_transect(const std::vector<Point>& points, double window,
                                        float half_width)
{
    // Works in two passes: first the y level whose strip holds the most points outside class 2,
    // then, within that strip, the x around which a window of the given length holds the most.
    // Points of class 2 never influence the counts.
    ReportTransectPick pick;
    if (points.empty())
        return pick;
    float min_x = std::numeric_limits<float>::max();
    // The negated maximum is needed here because min() of a float type is its smallest positive
    // normal value, not its lowest.
    float max_x = -std::numeric_limits<float>::max();
    float min_y = min_x;
    float max_y = max_x;
    for (const Point& p : points) {
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
    }
    // The middle of the extent is the answer if the search below finds no point to count.
    pick.line_y = (max_y + min_y) * 0.5f;
    pick.center_x = (static_cast<double>(max_x) + static_cast<double>(min_x)) * 0.5;

    // The search tries 25 evenly spaced levels including both edges. An extent from 0 to 240 is
    // tested at 0, 10, 20 and so on. The floor keeps the levels distinct steps for a flat cloud
    // near zero.
    const float span = std::max(max_y - min_y, 0.001f);
    std::size_t best = 0;
    float best_level = pick.line_y;
    for (int i = 0; i <= 24; ++i) {
        const float level = min_y + static_cast<float>(i) * span / 24.0f;
        std::size_t count = 0;
        for (const Point& p : points) {
            if (p.classification != 2 && std::fabs(p.y - level) <= half_width)
                ++count;
        }
        // The strict comparison means that the lowest of several equally full levels wins, which
        // keeps the result repeatable.
        if (count > best) {
            best = count;
            best_level = level;
        }
    }
    // No strip held a point outside class 2, so the centre of the extent stays as the pick.
    if (best == 0)
        return pick;
    pick.line_y = best_level;

    std::vector<double> xs;
    for (const Point& p : points) {
        if (p.classification != 2 && std::fabs(p.y - pick.line_y) <= half_width)
            xs.push_back(static_cast<double>(p.x));
    }
    // The binary searches in the loop below require sorted values.
    std::sort(xs.begin(), xs.end());
    const double half = window / 2.0;
    std::ptrdiff_t best_count = 0;
    for (double t : xs) {
        // The difference between the two bounds counts the points within half a window of t, both
        // ends included. For x values 0, 1, 2 and 10 with a window of 2, t = 0 counts two and t =
        // 1 counts three, so the centre becomes 1. On a tie the smaller x stays.
        const auto upper = std::upper_bound(xs.begin(), xs.end(), t + half);
        const auto lower = std::lower_bound(xs.begin(), xs.end(), t - half);
        const std::ptrdiff_t count = upper - lower;
        if (count > best_count) {
            best_count = count;
            pick.center_x = t;
        }
    }
    return pick;
}

// --------------------------------------------------------- transect charts

std::string report_height_profile_svg(const std::vector<Point>& points,
                                      const std::string& axis_title, double transect_length,
                                      const std::string& length_unit)
{
    if (points.empty())
        return std::string();
    const double L = transect_length;
    // The half width of 5 must equal the one in the strip test below; otherwise the strip that is
    // drawn would differ from the one that won the count.
    const ReportTransectPick pick = report_pick_transect(points, L, 5.0f);

    std::vector<const Point*> strip;
    for (const Point& p : points) {
        // Points of class 2 are kept here although the pick ignored them, so they show up in the
        // profile too.
        if (std::fabs(p.y - pick.line_y) <= 5.0f)
            strip.push_back(&p);
    }
    // A strip is judged too thin when it has fewer than 2000 points and also less than half of the
    // cloud. With 1500 points out of 10000 the whole cloud is projected instead; 1500 out of 2500
    // are kept.
    if (strip.size() < 2000 && strip.size() < points.size() / 2) {
        strip.clear();
        for (const Point& p : points)
            strip.push_back(&p);
    }
    // For a cloud of one point the half above is 1 / 2 = 0 in integers, so an empty strip would
    // pass that test. The range loop below needs at least one point.
    if (strip.empty()) {
        for (const Point& p : points)
            strip.push_back(&p);
    }

    // The declarations run left to right, so xmin already has its value when xmax is set to its
    // negative.
    float xmin = std::numeric_limits<float>::max(), xmax = -xmin;
    float zmin = xmin, zmax = -xmin;
    for (const Point* p : strip) {
        xmin = std::min(xmin, p->x);
        xmax = std::max(xmax, p->x);
        zmin = std::min(zmin, p->z);
        zmax = std::max(zmax, p->z);
    }
    double span = std::max(xmax - xmin, 0.001f);
    double view_start = xmin;
    double view_end = xmax;
    // The transect is shorter than the data, so the view is cut to L around the picked centre.
    // Otherwise the full x range is shown and span stays the data width.
    if (L < span) {
        const double lo = static_cast<double>(xmin) + L / 2.0;
        const double hi = static_cast<double>(xmax) - L / 2.0;
        // Shifts the window so that it does not run past the data: with x from 0 to 100, L = 20
        // and a centre of 95, the centre becomes 90 and the view 80 to 100. Taking max(lo, hi)
        // protects std::clamp, which requires its lower bound not to exceed the upper.
        const double centre = std::clamp(pick.center_x, lo, std::max(lo, hi));
        const double start = centre - L / 2.0;
        const double end = centre + L / 2.0;
        std::vector<const Point*> narrowed;
        for (const Point* p : strip) {
            if (start <= p->x && p->x <= end)
                narrowed.push_back(p);
        }
        if (!narrowed.empty())
            strip.swap(narrowed);
        view_start = start;
        view_end = end;
        span = L;
    }

    ReportRgbImage image(900, 280, 255, 255, 255);
    // zmin and zmax were measured before the strip was narrowed, so the height scale and the
    // colours refer to the whole strip, not just the visible window.
    const double height_range = std::max(zmax - zmin, 0.001f);
    for (const Point* p : strip) {
        if (p->x < view_start || p->x > view_end)
            continue;
        const double t = (static_cast<double>(p->z) - zmin) / height_range;
        const long column = std::lround((p->x - view_start) / span * 899.0);
        // Image rows count downwards: the lowest point goes to row 270 and the highest to row 10,
        // leaving ten rows free at either end.
        const long row = std::lround(270.0 - t * 260.0);
        std::uint8_t r = 0, g = 0, b = 0;
        // The voxel charts use the same palette number, 1, so that a colour means the same
        // relative height in those pictures.
        report_palette_color(1, std::clamp(t, 0.0, 1.0), r, g, b);
        // Draws a small block rather than one pixel so that sparse points stay visible. At column
        // 0 the left bound is -1, so the call counts on fill_rect coping with bounds outside the
        // image.
        image.fill_rect(static_cast<int>(column - 1), static_cast<int>(row - 1), static_cast<int>(column + 2),
                        static_cast<int>(row + 2), r, g, b);
    }
    std::string png;
    ReportRgbImage::encode_png(image, png);   // a failed encoding leaves the prefix alone
    // Embedding a raster keeps the chart at a bounded size, whereas one SVG element per point
    // would grow with the cloud.
    const std::string source = "data:image/png;base64," + base64_encode(png);

    std::string svg;
    svg += "<svg viewBox=\"0 0 974 336\" xmlns=\"";
    svg += kSvgNamespace;
    svg += "\">";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>";
    svg += "<image x=\"54.0\" y=\"10\" width=\"900\" height=\"280\" href=\"" + source + "\"/>";
    svg += "<rect x=\"54.0\" y=\"10\" width=\"900\" height=\"280\" fill=\"none\" stroke=\"#c9c5bb\"/>";
    const std::string unit = html_escape(length_unit);
    svg += "<text x=\"54.0\" y=\"314.0\" font-size=\"11\">0 " + unit + "</text>";
    // The right end of the axis shows the length actually drawn, which is L after a cut and the
    // data width otherwise.
    svg += "<text x=\"954.0\" y=\"314.0\" font-size=\"11\" text-anchor=\"end\">" + f0(span) + " " + unit +
           "</text>";
    svg += "<text x=\"504.0\" y=\"314.0\" font-size=\"12\" text-anchor=\"middle\" font-weight=\"600\">"
           "Distance along transect (" + unit + ")</text>";
    svg += "<text x=\"12\" y=\"150.0\" font-size=\"11\" transform=\"rotate(-90 12 150.0)\" text-anchor=\"middle\">" +
           html_escape(axis_title) + "</text>";
    svg += "</svg>";
    return svg_data_uri(svg);
}

std::string report_voxel_blocks_svg(const std::vector<ReportPoint3>& centres, double voxel_size,
                                    double voxel_height, double transect_length, const ReportUnits& units)
{
    if (centres.empty())
        return std::string();
    const double s = voxel_size;
    const double h = voxel_height;
    const double L = transect_length;
    double least_y = centres.front().y, greatest_y = centres.front().y;
    for (const ReportPoint3& c : centres) {
        least_y = std::min(least_y, c.y);
        greatest_y = std::max(greatest_y, c.y);
    }
    // The cut runs through the middle of the y extent; unlike the height profile, no search for
    // the fullest strip takes place.
    const double middle = (least_y + greatest_y) / 2.0;
    // The band reaches three voxels to either side but at least 5 units: a size of 1 gives 5 and a
    // size of 2 gives 6.
    const double half_width = std::max(3.0 * s, 5.0);
    std::vector<const ReportPoint3*> band;
    for (const ReportPoint3& c : centres) {
        if (std::fabs(c.y - middle) <= half_width)
            band.push_back(&c);
    }
    // Fewer than three blocks would say little, so the band falls back to all centres. That also
    // guarantees that front() below has an element.
    if (band.size() < 3) {
        band.clear();
        for (const ReportPoint3& c : centres)
            band.push_back(&c);
    }
    double xmin = band.front()->x, xmax = xmin, zmin = band.front()->z, zmax = zmin;
    for (const ReportPoint3* c : band) {
        xmin = std::min(xmin, c->x);
        xmax = std::max(xmax, c->x);
        zmin = std::min(zmin, c->z);
        zmax = std::max(zmax, c->z);
    }
    // A band longer than the transect is cut to L around its middle. xmin and xmax are overwritten
    // because they then serve as the origin and span of the drawing, while the z range stays that
    // of the whole band.
    if (xmax - xmin > L) {
        const double centre = (xmin + xmax) / 2.0;
        xmin = centre - L / 2.0;
        xmax = centre + L / 2.0;
        std::vector<const ReportPoint3*> narrowed;
        for (const ReportPoint3* c : band) {
            if (xmin <= c->x && c->x <= xmax)
                narrowed.push_back(c);
        }
        if (!narrowed.empty())
            band.swap(narrowed);
    }
    const double span = std::max(xmax - xmin, 0.001);
    // One scale for both directions keeps the blocks in proportion. The height h is added because
    // a block rises by h above its z. With a span of 89, a z range of 20 and h = 1 the choice is
    // min(300 / 21, 890 / 89) = 10 pixels per unit.
    const double scale = std::min(300.0 / std::max(zmax - zmin + h, 0.001), 890.0 / span);
    const double height_range = std::max(zmax - zmin, 0.001);

    std::string svg;
    svg += "<svg viewBox=\"0 0 974 376\" xmlns=\"";
    svg += kSvgNamespace;
    svg += "\">";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>";
    for (const ReportPoint3* c : band) {
        // The x of a centre is the middle of its block, so half a voxel lies on either side, and
        // 54 is the left edge of the frame.
        const double left = (c->x - s / 2.0 - xmin) * scale + 54.0;
        const double right = (c->x + s / 2.0 - xmin) * scale + 54.0;
        const double top = 310.0 - (c->z + h - zmin) * scale;
        const double bottom = 310.0 - (c->z - zmin) * scale;
        // Blocks get at least one pixel in both directions, so that a long transect with small
        // voxels does not lose them.
        svg += "<rect x=\"" + f1(left) + "\" y=\"" + f1(top) + "\" width=\"" + f1(std::max(right - left, 1.0)) +
               "\" height=\"" + f1(std::max(bottom - top, 1.0)) + "\" fill=\"" +
               report_palette_hex(1, std::clamp((c->z - zmin) / height_range, 0.0, 1.0)) +
               "\" stroke=\"#252a2e\" stroke-width=\"0.4\"/>";
    }
    svg += "<rect x=\"54.0\" y=\"10\" width=\"900.0\" height=\"300.0\" fill=\"none\" stroke=\"#c9c5bb\"/>";
    const std::string length = html_escape(units.length);
    svg += "<text x=\"54.0\" y=\"354.0\" font-size=\"11\">0 " + length + "</text>";
    svg += "<text x=\"954.0\" y=\"354.0\" font-size=\"11\" text-anchor=\"end\">" + f0(span) + " " + length +
           "</text>";
    svg += "<text x=\"504.0\" y=\"354.0\" font-size=\"12\" text-anchor=\"middle\" font-weight=\"600\">"
           "Distance along transect (" + length + ")</text>";
    svg += "<text x=\"12\" y=\"170.0\" font-size=\"11\" transform=\"rotate(-90 12 170.0)\" "
           "text-anchor=\"middle\">Height (" + html_escape(units.height) + ")</text>";
    svg += "</svg>";
    return svg_data_uri(svg);
}

// ---------------------------------------------------- isometric voxel view

namespace {

// Flattens world coordinates into an isometric view at 30 degrees, still in world units;
// IsoViewport turns the result into pixels. The centre and base height have to be set before the
// first call, or the view is taken relative to the origin.
struct IsoProjection {
    double centre_x = 0.0;
    double centre_y = 0.0;
    float base_height = 0.0f;
    double cosine = 0.8660254;
    double sine = 0.5;

    void project(double x, double y, double z, double& X, double& Y) const
    {
        const double dx = x - centre_x;
        const double dy = y - centre_y;
        // Growing x moves a point right and down, growing y moves it left and down. An offset of
        // 10 in x alone gives X = 8.66 and Y = 5.
        X = (dx - dy) * cosine;
        // Height is subtracted because Y grows downwards: a point 3 units above the base moves up
        // by 3, so that Y = 5 becomes 2.
        Y = (dx + dy) * sine - (z - static_cast<double>(base_height));
    }
};

// Y grows downwards like picture rows, and is mapped without turning it over,
// so higher points stand higher in the picture.
struct IsoViewport {
    // The sizing code subtracts 80, twice this margin, from the picture width and height. A change
    // here has to be made there as well.
    double margin = 40.0;
    double least_x = 0.0;
    double least_y = 0.0;
    double scale = 1.0;

    // The smallest projected X and Y land exactly on the margin, so least_x and least_y must cover
    // whatever is drawn.
    void to_svg(double X, double Y, double& x, double& y) const
    {
        x = (X - least_x) * scale + margin;
        y = (Y - least_y) * scale + margin;
    }
};

} // namespace

// Gives the x,y form that the points attribute of an SVG polygon expects.
std::string report_svg_point(double x, double y)
{
    return f1(x) + "," + f1(y);
}

// Draws a square window of the cloud in isometric view over a floor grid, with voxel cells on top
// when voxels is not null. A null pointer gives a plain point view, and an empty list does the
// same, without a legend entry. An empty cloud returns an empty string.
std::string report_voxel_points_svg(const std::vector<Point>& points, double window,
                                    const std::vector<ReportPoint3>* voxels, double voxel_size,
                                    double voxel_height, const std::string& length_unit)
{
    if (points.empty())
        return std::string();
    const double g = window / 2.0;
    const double s = voxel_size;
    const double h = voxel_height;

    float min_x = std::numeric_limits<float>::max(), max_x = -min_x;
    float min_y = min_x, max_y = -min_x;
    for (const Point& p : points) {
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
    }
    // The sum is formed in double so that large coordinates do not lose precision in float
    // arithmetic.
    const double cx = (static_cast<double>(min_x) + static_cast<double>(max_x)) / 2.0;
    const double cy = (static_cast<double>(min_y) + static_cast<double>(max_y)) / 2.0;

    std::vector<const Point*> in_window;
    for (const Point& p : points) {
        if (std::fabs(p.x - cx) <= g && std::fabs(p.y - cy) <= g)
            in_window.push_back(&p);
    }
    // Uses the same rule as the height profile: a window with under 2000 points and under half of
    // the cloud is replaced by the whole cloud.
    if (in_window.size() < 2000 && in_window.size() < points.size() / 2) {
        in_window.clear();
        for (const Point& p : points)
            in_window.push_back(&p);
    }
    std::vector<const Point*> sample;
    if (in_window.size() > 8000) {
        const double n = static_cast<double>(in_window.size());
        // Thins the points evenly to about 8000 to limit the size of the SVG. With 20000 points
        // the step is 2.5 and the indices run 0, 2, 5, 7 and so on. The loop condition keeps k *
        // step below n, so the index stays in range.
        const double step = n / 8000.0;
        for (std::size_t k = 0; static_cast<double>(k) * step < n; ++k)
            sample.push_back(in_window[static_cast<std::size_t>(std::floor(static_cast<double>(k) * step))]);
    } else {
        sample = in_window;
    }

    float base = std::numeric_limits<float>::max(), top = -base;
    for (const Point* p : sample) {
        base = std::min(base, p->z);
        top = std::max(top, p->z);
    }
    const double height_range = std::max(top - base, 0.001f);
    std::stable_sort(sample.begin(), sample.end(), [](const Point* a, const Point* b) {
        return static_cast<double>(a->x) + a->y - a->z < static_cast<double>(b->x) + b->y - b->z;
    });

    IsoProjection projection;
    projection.centre_x = cx;
    projection.centre_y = cy;
    projection.base_height = base;

    double least_x = 1e18, least_y = 1e18, greatest_x = -1e18, greatest_y = -1e18;
    // Extends the projected extent by one world point. What is to be fitted into the picture has
    // to pass through here before the viewport is set up.
    const auto widen = [&](double x, double y, double z) {
        double X = 0.0, Y = 0.0;
        projection.project(x, y, z, X, Y);
        least_x = std::min(least_x, X);
        least_y = std::min(least_y, Y);
        greatest_x = std::max(greatest_x, X);
        greatest_y = std::max(greatest_y, Y);
    };
    // The floor corners of the window count too, so the grid fits even where the points cover just
    // part of it.
    for (double sx : {-g, g}) {
        for (double sy : {-g, g})
            widen(cx + sx, cy + sy, base);
    }
    for (const Point* p : sample)
        widen(p->x, p->y, p->z);
    const bool with_voxels = voxels != nullptr;
    if (with_voxels) {
        for (const ReportPoint3& v : *voxels) {
            for (double z : {v.z - h / 2.0, v.z + h / 2.0}) {
                widen(v.x - s / 2.0, v.y - s / 2.0, z);
                widen(v.x + s / 2.0, v.y + s / 2.0, z);
            }
        }
    }

    const double span_x = std::max(greatest_x - least_x, 1e-6);
    const double span_y = std::max(greatest_y - least_y, 1e-6);
    // A first scale that fits the extent into 740 by 400 pixels; it serves to derive the picture
    // size. The size is then clamped, so the scale is worked out again for the viewport.
    const double s0 = std::min(400.0 / span_y, 740.0 / span_x);
    const double W = std::clamp(span_x * s0 + 80.0, 420.0, 820.0);
    const double H = std::clamp(span_y * s0 + 80.0, 320.0, 480.0);
    IsoViewport viewport;
    viewport.least_x = least_x;
    viewport.least_y = least_y;
    // For a projected extent of 100 by 20, s0 is 7.4 and the height 20 * 7.4 + 80 = 228 is raised
    // to 320. The final scale is min(240 / 20, 740 / 100) = 7.4, so the width still decides.
    viewport.scale = std::min((H - 80.0) / span_y, (W - 80.0) / span_x);

    // The single path from world coordinates to pixels; grid, points, cells and scale bar use it
    // and therefore line up.
    const auto to_svg = [&](double x, double y, double z, double& sx, double& sy) {
        double X = 0.0, Y = 0.0;
        projection.project(x, y, z, X, Y);
        viewport.to_svg(X, Y, sx, sy);
    };
    // The factors are fractions of the cell size, so -0.5 and 0.5 address opposite sides of a cell
    // around its centre.
    const auto iso_voxel_corner = [&](const ReportPoint3& c, double fx, double fy, double fz) {
        double sx = 0.0, sy = 0.0;
        to_svg(c.x + fx * s, c.y + fy * s, c.z + fz * h, sx, sy);
        return report_svg_point(sx, sy);
    };

    std::string svg;
    svg += "<svg viewBox=\"0 0 " + f0(W) + " " + f0(H) + "\" xmlns=\"";
    svg += kSvgNamespace;
    svg += "\">";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>";
    svg += "<g stroke=\"#e4e3de\" stroke-width=\"1\">";
    // Eight steps span the window: a window of 40 has g = 20 and a step of 5, which gives nine
    // lines per direction. The floor keeps the step above zero for a window of zero, so the loop
    // still ends.
    const double grid_step = std::max(g / 4.0, 1e-6);
    // Each value from its index, so that quarters of an inexact g do not drift.
    for (int k = 0;; ++k) {
        const double t = -g + k * grid_step;
        // The tolerance saves the last line from rounding. The negated form also ends the loop
        // when t is NaN, where a plain t > g test would run on.
        if (!(t <= g + 1e-6))
            break;
        double ax = 0, ay = 0, bx = 0, by = 0;
        to_svg(cx + t, cy - g, base, ax, ay);
        to_svg(cx + t, cy + g, base, bx, by);
        svg += "<line x1=\"" + f1(ax) + "\" x2=\"" + f1(bx) + "\" y1=\"" + f1(ay) + "\" y2=\"" + f1(by) + "\"/>";
        to_svg(cx - g, cy + t, base, ax, ay);
        to_svg(cx + g, cy + t, base, bx, by);
        svg += "<line x1=\"" + f1(ax) + "\" x2=\"" + f1(bx) + "\" y1=\"" + f1(ay) + "\" y2=\"" + f1(by) + "\"/>";
    }
    svg += "</g>";
    for (const Point* p : sample) {
        double px = 0, py = 0;
        to_svg(p->x, p->y, p->z, px, py);
        const double t = std::clamp((static_cast<double>(p->z) - base) / height_range, 0.0, 1.0);
        svg += "<circle cx=\"" + f1(px) + "\" cy=\"" + f1(py) + "\" r=\"1.5\" fill=\"" + report_palette_hex(1, t) +
               "\"/>";
    }
    if (with_voxels) {
        std::vector<const ReportPoint3*> ordered;
        for (const ReportPoint3& v : *voxels)
            ordered.push_back(&v);
        // Orders the cells from far to near. SVG paints later elements over earlier ones, so
        // nearer cells lie on top, and the stable sort keeps the input order for ties.
        std::stable_sort(ordered.begin(), ordered.end(), [](const ReportPoint3* a, const ReportPoint3* b) {
            return a->x + a->y + a->z < b->x + b->y + b->z;
        });
        for (const ReportPoint3* v : ordered) {
            // Draws the top face of the cell and no sides. The four corners go round the edge in
            // order, since a different order would make the polygon cross itself. The translucent
            // fill lets the points show through.
            svg += "<polygon points=\"" + iso_voxel_corner(*v, -0.5, -0.5, 0.5) + " " +
                   iso_voxel_corner(*v, 0.5, -0.5, 0.5) + " " + iso_voxel_corner(*v, 0.5, 0.5, 0.5) + " " +
                   iso_voxel_corner(*v, -0.5, 0.5, 0.5) +
                   "\" fill=\"rgba(255,255,255,0.22)\" stroke=\"#8a8a8a\" stroke-width=\"0.4\"/>";
        }
    }
    // The bar is a quarter of the window but no more than 5 units: a window of 40 would give 10
    // and is held at 5.
    const double bar = std::min(window / 4.0, 5.0);
    double ax = 0, ay = 0, bx = 0, by = 0;
    // The bar lies on the floor plane along the x direction, one unit inside the window corner. It
    // therefore slants like the grid and measures lengths along that axis.
    to_svg(cx - g + 1.0, cy + g - 1.0, base, ax, ay);
    to_svg(cx - g + 1.0 + bar, cy + g - 1.0, base, bx, by);
    svg += "<line x1=\"" + f1(ax) + "\" x2=\"" + f1(bx) + "\" y1=\"" + f1(ay) + "\" y2=\"" + f1(by) +
           "\" stroke=\"#252a2e\" stroke-width=\"2.5\"/>";
    svg += "<text x=\"" + f1(ax) + "\" y=\"" + f1(ay - 8.0) + "\" font-size=\"11\">" + f0(bar) + " " + html_escape(length_unit) +
           "</text>";
    if (with_voxels && !voxels->empty()) {
        svg += "<rect x=\"" + f1(W - 170.0) + "\" y=\"" + f1(H - 26.0) +
               "\" width=\"13\" height=\"13\" fill=\"rgba(255,255,255,0.5)\" stroke=\"#8a8a8a\"/>";
        svg += "<text x=\"" + f1(W - 150.0) + "\" y=\"" + f1(H - 16.0) + "\" font-size=\"11\">Voxel cell</text>";
    }
    svg += "</svg>";
    return svg_data_uri(svg);
}

// ---------------------------------------------------------------- box plot

std::string report_box_plot_svg(const std::vector<ReportBoxSeries>& series, const std::string& axis_title)
{
    // The limits cover the values of all series, because the boxes share one axis. The flag
    // records whether there was a value at all; without one the chart is an empty string.
    double least = 1e300;
    double greatest = -1e300;
    bool any = false;
    for (const ReportBoxSeries& one : series) {
        for (double v : one.values) {
            least = std::min(least, v);
            greatest = std::max(greatest, v);
            any = true;
        }
    }
    if (!any)
        return std::string();
    // Equal values would make the range zero and y_of divide by it, so the axis is stretched by
    // one unit.
    if (!(least < greatest))
        greatest = least + 1.0;
    const auto y_of = [&](double v) { return 250.0 - (250.0 - 34.0) * (v - least) / (greatest - least); };

    std::string svg;
    svg += "<svg viewBox=\"0 0 850 300\" class=\"histogram-svg\" xmlns=\"";
    svg += kSvgNamespace;
    svg += "\">";
    svg += "<line x1=\"70.0\" y1=\"34.0\" x2=\"70.0\" y2=\"250.0\" stroke=\"#c9c5bb\"/>";
    svg += "<line x1=\"70.0\" y1=\"250.0\" x2=\"780.0\" y2=\"250.0\" stroke=\"#c9c5bb\"/>";
    for (int i = 0; i <= 4; ++i) {
        // Five ticks stand 54 pixels apart. The label below uses the same quarter steps of the
        // value range, so positions and numbers agree.
        const double t = 250.0 - i * 216.0 * 0.25;
        svg += "<line x1=\"66.0\" y1=\"" + f1(t) + "\" x2=\"70.0\" y2=\"" + f1(t) + "\" stroke=\"#8a857a\"/>";
        svg += "<text x=\"62.0\" y=\"" + f1(t + 4.0) + "\" font-size=\"10\" text-anchor=\"end\">" +
               f1(least + (greatest - least) * i * 0.25) + "</text>";
    }
    svg += "<text x=\"16\" y=\"142.0\" font-size=\"11\" transform=\"rotate(-90 16 142.0)\" text-anchor=\"middle\">" +
           html_escape(axis_title) + "</text>";

    // Slots are counted over all series, including empty ones. An empty series leaves a gap in the
    // row but still appears in the legend.
    const double slot = 710.0 / static_cast<double>(std::max<std::size_t>(series.size(), 1));
    for (std::size_t i = 0; i < series.size(); ++i) {
        const ReportBoxSeries& one = series[i];
        if (one.values.empty())
            continue;
        const double cx = 70.0 + static_cast<double>(i) * slot + slot / 2.0;
        // Sorting works on a copy because the caller's series must stay unchanged.
        std::vector<double> sorted = one.values;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t k = sorted.size();
        const auto at = [&](double f) {
            // Picks an existing value by rounding the rank down, without interpolation. With ten
            // values the quartiles and median are at indices 2, 4 and 6, so the median of an even
            // count is the lower of the two middle values.
            return sorted[static_cast<std::size_t>(std::floor(f * static_cast<double>(k - 1)))];
        };
        const double lower = at(0.25);
        const double median = at(0.5);
        const double upper = at(0.75);
        // The line runs from the smallest to the largest value; no outliers are separated.
        svg += "<line x1=\"" + f1(cx) + "\" y1=\"" + f1(y_of(sorted.front())) + "\" x2=\"" + f1(cx) + "\" y2=\"" +
               f1(y_of(sorted.back())) + "\" stroke=\"#c9c5bb\"/>";
        // The upper quartile has the smaller y and so gives the top edge. The minimum height of
        // one pixel keeps a box visible when both quartiles coincide.
        svg += "<rect x=\"" + f1(cx - 26.0) + "\" y=\"" + f1(y_of(upper)) + "\" width=\"52\" height=\"" +
               f1(std::max(y_of(lower) - y_of(upper), 1.0)) + "\" fill=\"" + one.color + "\" stroke=\"#252a2e\"/>";
        svg += "<line x1=\"" + f1(cx - 26.0) + "\" y1=\"" + f1(y_of(median)) + "\" x2=\"" + f1(cx + 26.0) +
               "\" y2=\"" + f1(y_of(median)) + "\" stroke=\"#252a2e\" stroke-width=\"2\"/>";
        svg += "<text x=\"" + f1(cx) + "\" y=\"268.0\" font-size=\"11\" text-anchor=\"middle\" font-weight=\"600\">" +
               html_escape(one.label) + "</text>";
    }
    double running = 70.0;
    for (const ReportBoxSeries& one : series) {
        svg += "<rect x=\"" + f1(running) + "\" y=\"5.0\" width=\"12\" height=\"12\" fill=\"" + one.color +
               "\" stroke=\"#252a2e\"/>";
        svg += "<text x=\"" + f1(running + 16.0) + "\" y=\"15.0\" font-size=\"10\">" + html_escape(one.label) +
               "</text>";
        // The width of the label is estimated as 6.2 pixels per character, plus 16 for the colour
        // square and 22 as a gap. A label of 10 characters moves the next entry by 62 + 38 = 100.
        running += 6.2 * static_cast<double>(one.label.size()) + 16.0 + 22.0;
    }
    svg += "</svg>";
    return svg_data_uri(svg);
}

// ------------------------------------------------------- plot charts

std::string report_returns_chart_svg(const std::vector<std::string>& plot_names,
                                     const std::vector<std::uint64_t>& returns,
                                     const std::vector<std::uint64_t>& ground,
                                     const std::vector<std::uint64_t>& vegetation)
{
    // The returns list decides how many bars there are; the other lists may be shorter and are
    // checked by index below.
    const std::size_t n = returns.size();
    if (n == 0)
        return std::string();
    // Starting at 1 keeps the scale valid when every count is zero.
    std::uint64_t top = 1;
    for (std::uint64_t v : returns)
        top = std::max(top, v);
    // Ground and vegetation use the scale of the totals, so their bars can be compared with the
    // total bar behind them. The largest total is 224 pixels high.
    const auto scaled = [&](std::uint64_t v) { return static_cast<double>(v) * 224.0 / static_cast<double>(top); };
    const double s = 824.0 / static_cast<double>(n);
    // A slot is split into 12% space, 76% bar and the remaining space. Ten plots give slots of
    // 82.4 pixels, a gap of 9.9 and bars of 62.6. The minimums keep bars visible when there are
    // many plots.
    const double gap = std::max(0.12 * s, 0.5);
    const double w = std::max(0.76 * s, 1.0);
    // Up to 15 plots are labelled one by one; from 16 on about every eighth part is. With 40 plots
    // the step is 5, giving labels at 0, 5 and so on to 35, plus the last at 39.
    const std::size_t step = n >= 16 ? n / 8 : 1;

    std::string svg;
    svg += "<svg class=\"report-chart\" viewBox=\"0 0 900 300\" xmlns=\"";
    svg += kSvgNamespace;
    svg += "\">";
    svg += "<rect x=\"0.0\" y=\"0.0\" width=\"900.0\" height=\"300.0\" fill=\"#ffffff\"/>";
    svg += "<line x1=\"56.0\" y1=\"252.0\" x2=\"880.0\" y2=\"252.0\" stroke=\"#69716d\"/>";
    svg += "<line x1=\"56.0\" y1=\"28.0\" x2=\"56.0\" y2=\"252.0\" stroke=\"#69716d\"/>";
    for (std::size_t i = 0; i < n; ++i) {
        const double x = 56.0 + static_cast<double>(i) * s + gap;
        const double total = scaled(returns[i]);
        const double hg = i < ground.size() ? scaled(ground[i]) : 0.0;
        const double hv = i < vegetation.size() ? scaled(vegetation[i]) : 0.0;
        svg += "<rect x=\"" + f1(x) + "\" y=\"" + f1(252.0 - total) + "\" width=\"" + f1(w) + "\" height=\"" +
               f1(total) + "\" fill=\"#dfe4df\" stroke=\"#69716d\" stroke-width=\".5\"/>";
        if (hg > 0.0) {
            svg += "<rect x=\"" + f1(x) + "\" y=\"" + f1(252.0 - hg) + "\" width=\"" + f1(w) + "\" height=\"" +
                   f1(hg) + "\" fill=\"#b48c5a\"/>";
        }
        if (hv > 0.0) {
            // Vegetation is stacked on the ground bar, hence both heights are subtracted. What
            // stays uncovered of the total bar stands for returns in neither group.
            svg += "<rect x=\"" + f1(x) + "\" y=\"" + f1(252.0 - hg - hv) + "\" width=\"" + f1(w) + "\" height=\"" +
                   f1(hv) + "\" fill=\"#5a9664\"/>";
        }
        if (i == 0 || i == n - 1 || i % step == 0) {
            // A plot without a name, or beyond the end of the list, is labelled with its number
            // counted from 1.
            std::string label = i < plot_names.size() && !plot_names[i].empty() ? plot_names[i]
                                                                                 : std::to_string(i + 1);
            if (label.size() > 10)
                label.resize(10);
            // Escaping comes after the shortening; the other way round, the cut could fall inside
            // an entity.
            svg += "<text x=\"" + f1(x + w / 2.0) +
                   "\" y=\"270.0\" text-anchor=\"middle\" font-size=\"9\" fill=\"#69716d\">" + html_escape(label) +
                   "</text>";
        }
    }
    svg += "<text x=\"12.0\" y=\"150.0\" transform=\"rotate(-90 12.0 150.0)\" text-anchor=\"middle\" "
           "font-size=\"11\">Point returns</text>";
    // The colours repeat those of the bars above and have to be changed with them.
    struct Legend { double x; const char* fill; const char* text; };
    static const Legend kLegend[] = {
        {590.0, "#dfe4df", "Total"}, {665.0, "#b48c5a", "Ground"}, {750.0, "#5a9664", "Vegetation"}};
    for (const Legend& item : kLegend) {
        svg += "<rect x=\"" + f1(item.x) + "\" y=\"8.0\" width=\"12.0\" height=\"12.0\" fill=\"" +
               std::string(item.fill) + "\"/>";
        svg += "<text x=\"" + f1(item.x + 17.0) + "\" y=\"18.0\" font-size=\"10\">" + item.text + "</text>";
    }
    svg += "</svg>";
    return svg;
}

std::string report_plot_shape_svg(const std::string& shape, double area_ha)
{
    // One hectare is 10000 square metres. An area of 0.04 ha is 400 square metres, which gives a
    // side of 20.0 and a diameter of 22.6 metres. An area that is zero, negative or NaN is shown
    // as 0.0.
    const double a = 10000.0 * area_ha;
    const bool positive = a > 0.0;
    const double diameter = positive ? 2.0 * std::sqrt(a / 3.14159265358979323846) : 0.0;
    const double side = positive ? std::sqrt(a) : 0.0;
    // The match is a case-sensitive search for either word anywhere in the text; any other shape,
    // including an empty one, is drawn as a circle.
    const bool square = shape.find("box") != std::string::npos || shape.find("square") != std::string::npos;

    std::string svg;
    svg += "<svg class=\"report-chart\" viewBox=\"0 0 340 230\" xmlns=\"";
    svg += kSvgNamespace;
    svg += "\">";
    svg += "<rect x=\"0.0\" y=\"0.0\" width=\"340.0\" height=\"230.0\" fill=\"#ffffff\"/>";
    // The figure has a fixed size and is not to scale; the area changes nothing but the printed
    // length.
    if (square) {
        svg += "<rect x=\"85.0\" y=\"38.0\" width=\"170.0\" height=\"150.0\" rx=\"2.0\" fill=\"#eef3ef\" "
               "stroke=\"#006d77\" stroke-width=\"3.0\"/>";
        svg += "<line x1=\"85.0\" y1=\"205.0\" x2=\"255.0\" y2=\"205.0\" stroke=\"#252a2e\"/>";
        svg += "<text x=\"170.0\" y=\"222.0\" text-anchor=\"middle\" font-size=\"12\">" + f1(side) +
               " m representative side</text>";
    } else {
        svg += "<circle cx=\"170.0\" cy=\"112.0\" r=\"75.0\" fill=\"#eef3ef\" stroke=\"#006d77\" stroke-width=\"3.0\"/>";
        svg += "<line x1=\"95.0\" y1=\"112.0\" x2=\"245.0\" y2=\"112.0\" stroke=\"#252a2e\"/>";
        svg += "<polygon points=\"95.0,112.0 103.0,107.0 103.0,117.0\" fill=\"#252a2e\"/>";
        svg += "<polygon points=\"245.0,112.0 237.0,107.0 237.0,117.0\" fill=\"#252a2e\"/>";
        svg += "<text x=\"170.0\" y=\"103.0\" text-anchor=\"middle\" font-size=\"12\">" + f1(diameter) +
               " m equivalent diameter</text>";
    }
    svg += "<text x=\"170.0\" y=\"20.0\" text-anchor=\"middle\" font-size=\"12\" font-weight=\"700\">Representative " +
           html_escape(shape) + "</text>";
    svg += "</svg>";
    return svg;
}

} // namespace tarvik
