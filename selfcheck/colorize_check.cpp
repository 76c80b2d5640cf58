/*
 * Colours four points from an image built in memory, compares the result with the known pixel
 * values, then copies the colours into the window's cloud and checks what the cloud reports.
 * Points, coordinates and colours are matched by index throughout, so their order must stay the
 * same. The cloud part also runs when the colouring failed, and its lines then fail in turn.
 * Outcomes collect in one list and one flag until the result file is written.
 */
#include "selfcheck/colorize_check.h"

#include <QDir>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pointcloud/imagery_colorization.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "scene/scene_model.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

constexpr int kColumns = 4;
constexpr int kRows = 4;

// A 4 x 4 north-up image of 1 m pixels from (500000, 4700000) in UTM 17N.
// Band b holds, in every row, (o - 74), (o - 37), o and (o + 37), each
// mod 200 plus 20, with o = 74 + 11 b; the red band declares a no-data value
// no cell holds.
ColorizeOptions syntheticImage()
{
    ColorizeOptions image;
    image.width = kColumns;
    image.height = kRows;
    // Origin x, pixel width, rotation, origin y, rotation, pixel height. The negative height makes
    // rows run south, so the image spans x 500000 to 500004 and y 4699996 to 4700000, and the
    // centre of the first pixel is (500000.5, 4699999.5).
    image.geotransform = {500000.0, 1.0, 0.0, 4700000.0, 0.0, -1.0};
    image.projection = "EPSG:32617";
    for (int b = 0; b < 3; ++b) {
        ColorizeBand& band = image.bands[static_cast<std::size_t>(b)];
        band.data_type = 1;
        band.minimum = 0.0;
        band.maximum = 255.0;
        const int o = 74 + 11 * b;
        for (int row = 0; row < kRows; ++row)
            for (int offset : {o - 74, o - 37, o, o + 37})
                band.values.push_back(static_cast<float>(offset % 200 + 20));
    }
    image.bands[0].has_nodata = true;
    image.bands[0].nodata = 999.0;
    return image;
}

bool imageValid(const ColorizeOptions& image)
{
    // Tested before the casts below, where a negative size would turn into a huge unsigned number.
    if (image.width <= 0 || image.height <= 0)
        return false;
    const std::size_t cells = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    return std::all_of(image.bands.begin(), image.bands.end(),
                       [cells](const ColorizeBand& band) { return band.values.size() == cells; });
}

} // namespace

bool tarvikRunColorizeCheck(TarvikMainWindow& window, const QString& outputFolder)
{
    QStringList lines;
    bool passed = true;
    auto line = [&](bool ok, const QString& text) { tarvikCheckResultLine(lines, passed, ok, text); };
    QDir().mkpath(outputFolder);

    const ColorizeOptions image = syntheticImage();
    line(imageValid(image), QStringLiteral("the synthetic imagery source is valid"));

    // Three pixel centres of the top row and one point far outside the image.
    const std::vector<double> xs = {500000.5, 500001.5, 500002.5, 600000.0};
    const std::vector<double> ys = {4699999.5, 4699999.5, 4699999.5, 4800000.0};
    ColorizeSettings settings;
    settings.sampling = 0;
    settings.scaling = 0;
    settings.keep_existing = true;
    settings.point_crs = "EPSG:32617";
    // The same system as the points and the image, so no reprojection shifts the points off their
    // pixel centres.
    settings.imagery_crs = "EPSG:32617";
    std::vector<std::array<std::uint16_t, 3>> colours;
    ColorizeStats stats;
    std::string error;
    const bool ran = image.colorize_points_from_imagery(settings, xs, ys, colours, stats, error);
    line(ran, error.empty() ? QStringLiteral("the in-place colouring ran") : QString::fromStdString(error));
    if (ran) {
        line(stats.colored == 3 && stats.uncovered == 1,
             QStringLiteral("three covered points and one outside the imagery (%1 / %2)")
                 .arg(stats.colored)
                 .arg(stats.uncovered));
        bool match = colours.size() == xs.size();
        for (std::size_t i = 0; match && i < 3; ++i)
            for (std::size_t b = 0; match && b < 3; ++b) {
                // The points lie in the top row at columns 0 to 2, so the point index is also the
                // cell index. The factor 257 stretches 0..255 to 0..65535: pixel 57 becomes 14649.
                // The tolerance of 300 lets a pixel value be off by one step, while the
                // neighbouring pixel, 37 steps away, is clearly rejected.
                const int expected = 257 * static_cast<int>(image.bands[b].values[i]);
                match = std::abs(static_cast<int>(colours[i][b]) - expected) <= 300;
            }
        line(match, QStringLiteral("the colours match the imagery pixels the points fall in"));
        // The size is tested first because an incomplete result may have no fourth entry to index.
        line(colours.size() == xs.size() && colours[3][0] == 0 && colours[3][1] == 0 && colours[3][2] == 0,
             QStringLiteral("a point outside the imagery gets no colour"));
    }

    // The colours applied in place to the window's cloud, as the tool does.
    QtSceneModel& cloud = *window.sceneModel;
    cloud.clear();
    std::vector<Point> points(3);
    for (std::size_t i = 0; i < points.size(); ++i) {
        // Floats near 4.7 million are 0.5 apart, so these half-metre coordinates are still held
        // exactly.
        points[i].x = static_cast<float>(xs[i]);
        points[i].y = static_cast<float>(ys[i]);
        points[i].z = 200.0f;
    }
    cloud.assign_points(std::move(points), {std::filesystem::path("colorize_check.las")}, PointCloudLoadTransform());
    cloud.point_total = 3;
    cloud.update_extent();
    cloud.update_colour_flags();
    // There are four colours but only three points in the cloud, and a failed colouring may leave
    // fewer colours, so the shorter length limits the loop.
    const std::size_t coloured = std::min(cloud.points.size(), colours.size());
    for (std::size_t i = 0; i < coloured; ++i) {
        Point& p = cloud.points[i];
        // Integer division brings the 16-bit value back to the 8-bit pixel: 14649 / 256 gives 57.
        p.red = static_cast<std::uint8_t>(colours[i][0] / 256);
        p.green = static_cast<std::uint8_t>(colours[i][1] / 256);
        p.blue = static_cast<std::uint8_t>(colours[i][2] / 256);
        p.has_rgb = 1;
    }
    // The colours were written straight into the points, so the flags are refreshed again before
    // has_rgb is read.
    cloud.update_colour_flags();
    line(cloud.has_rgb, QStringLiteral("the cloud reports RGB once the colours are applied"));
    line(std::any_of(cloud.points.begin(), cloud.points.end(),
                     [](const Point& p) { return p.red > 0 || p.green > 0 || p.blue > 0; }),
         QStringLiteral("the applied colours are not black"));

    const QString resultPath = QDir(outputFolder).filePath(QStringLiteral("colorize_results.txt"));
    const std::string text = (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toStdString();
    if (!write_file_atomically(tarvikFsPath(resultPath), text, &error)) {
        write_log_line("ERROR", "The colourisation check could not write " + resultPath.toStdString() + ": " + error);
        return false;
    }
    return passed;
}

} // namespace tarvik
