/*
 * Collects the points lying in a corridor around a map line, draws them as distance against
 * elevation and exports them. A new line or width runs extractProfile, which picks a point source,
 * undoes the load transform on the heights and hands the geometry to tarvikProfileSamples. The
 * resulting samples list is a snapshot sorted by distance; painting, the CSV and text exports and
 * profilePoints all read it, so scene changes reach them only through another extractProfile call.
 * Painting also records where the movable legend and scale bar landed, and the mouse handlers rely
 * on those rectangles to start a drag.
 */
#include "views/profile_view.h"

#include <QImage>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <set>

#include "catalog/region_streaming.h"
#include "runtime/atomic_file.h"
#include "scene/display_colors.h"
#include "scene/scene_model.h"

namespace tarvik {

namespace {

constexpr std::uint64_t kStreamedProfileBudget = 2'000'000;
// Caps only the first allocation; a longer result still grows past it. Without the cap a huge
// cloud would reserve room for every point although a corridor usually keeps few.
constexpr std::size_t kReservedSamples = 500'000;
constexpr std::size_t kDrawnSamples = 400'000;

// Indexed directly by class code 0 to 18, so the order is fixed and the range test in
// tarvikProfileClassName must change together with the table.
const char* const kClassNames[] = {
    "Created / never classified", "Unclassified", "Ground", "Low vegetation", "Medium vegetation",
    "High vegetation", "Building", "Low point / noise", "Model key point", "Water", "Rail", "Road surface",
    "Overlap", "Wire guard", "Wire conductor", "Transmission tower", "Wire connector", "Bridge deck", "High noise"};

// Real numbers of the exports: fixed with three decimals, so that projected
// coordinates of seven digits keep their millimetres.
QString realText(double v)
{
    return QString::number(v, 'f', 3);
}

// Each field brings its own leading separator, so callers pass a line holding their first columns
// without a trailing one. The field order must match the header lines of both exports.
void appendFields(QString& line, const Point& p, QChar sep)
{
    line += sep + QString::number(p.intensity);
    line += sep + QString::number(p.classification);
    line += sep + QString::number(p.red);
    line += sep + QString::number(p.green);
    line += sep + QString::number(p.blue);
    line += sep + QString::number(p.tree_id);
    line += QLatin1Char('\n');
}

bool writeAtomically(const QString& path, const QByteArray& bytes)
{
    // The error text stays here; callers learn only success or failure.
    std::string error;
    return write_file_atomically(std::filesystem::path(path.toStdString()),
                                 std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), &error);
}

} // namespace

// Splits each point's offset from A into a part along the line (dot product over L) and a part
// across it (cross product over L). With A (0, 0), B (10, 0) and width 4, the point (3, 1.5) gives
// along 3 and across 1.5, within the half width 2, and is kept; (3, 2.5) is dropped.
std::vector<ProfileSample> tarvikProfileSamples(const std::vector<Point>& source, const QPointF& a, const QPointF& b,
                                                double corridorWidth,
                                                const std::function<bool(const Point&, std::size_t)>& keep,
                                                const std::function<double(const Point&, std::size_t)>& elevationOf)
{
    std::vector<ProfileSample> out;
    const double dx = b.x() - a.x();
    const double dy = b.y() - a.y();
    const double L = std::hypot(dx, dy);
    // L divides both projections below, so a line without length has to leave here.
    if (L < 1e-9)
        return out;
    const double h = std::max(0.01, corridorWidth) / 2.0;
    out.reserve(std::min(source.size(), kReservedSamples));
    for (std::size_t i = 0; i < source.size(); ++i) {
        const Point& p = source[i];
        // The filter sees the index in the source list and runs before the geometry, so it is
        // called for points far from the line too.
        if (keep && !keep(p, i))
            continue;
        const double qx = p.x - a.x();
        const double qy = p.y - a.y();
        const double along = (qx * dx + qy * dy) / L;
        const double across = std::abs(dx * qy - dy * qx) / L;
        // The corridor ends square at A and B, with no round caps; points exactly on an edge are
        // kept.
        if (along < 0.0 || along > L || across > h)
            continue;
        // Without elevationOf the stored z is used as it is, still in scene units.
        out.push_back({along, elevationOf ? elevationOf(p, i) : double(p.z), p, i});
    }
    // The drawing takes the last sample's distance as the axis length, so the order is required.
    // The stable sort keeps points at equal distance in source order, which makes exports
    // repeatable.
    std::stable_sort(out.begin(), out.end(),
                     [](const ProfileSample& l, const ProfileSample& r) { return l.distance < r.distance; });
    return out;
}

std::size_t tarvikProfileDrawStride(std::size_t sampleCount)
{
    // Integer division keeps the stride at 1 up to 799999 samples; 800000 gives 2. The number
    // drawn can therefore approach twice kDrawnSamples.
    return std::max<std::size_t>(1, sampleCount / kDrawnSamples);
}

double tarvikProfileScaleStep(double profileLength)
{
    // Rounds a quarter of the length down to a power of ten: 100 gives 25 and then 10, 1000 gives
    // 250 and then 100. The inner floor of 1 keeps the logarithm from going negative or undefined
    // for short profiles.
    return std::max(1.0, std::pow(10.0, std::floor(std::log10(std::max(1.0, profileLength / 4.0)))));
}

double tarvikProfileScaleBarLength(double plotWidth, double profileLength)
{
    const double D = std::max(1e-9, profileLength);
    // On a plot 850 pixels wide a profile of 100 has step 10 and a bar of 85 pixels. The bar is
    // held to 45% of the plot width.
    return std::min(plotWidth * tarvikProfileScaleStep(D) / D, 0.45 * plotWidth);
}

QString tarvikProfileClassName(int cls)
{
    if (cls >= 0 && cls <= 18)
        return QString::fromLatin1(kClassNames[cls]);
    return QStringLiteral("Class %1").arg(cls);
}

std::vector<int> tarvikProfileClasses(const std::vector<ProfileSample>& samples)
{
    // The set both removes duplicates and yields the ascending order in which the legend lists its
    // rows.
    std::set<int> set;
    for (const ProfileSample& s : samples)
        set.insert(s.point.classification);
    return {set.begin(), set.end()};
}

std::vector<std::uint32_t> tarvikProfileTreeIds(const std::vector<ProfileSample>& samples)
{
    std::set<std::uint32_t> set;
    for (const ProfileSample& s : samples)
        if (s.point.tree_id != 0)
            set.insert(s.point.tree_id);
    return {set.begin(), set.end()};
}

QByteArray tarvikProfileCsv(const std::vector<ProfileSample>& samples)
{
    // The names must stay in step with the two values written below and the order in appendFields.
    QString text = QStringLiteral("distance_m,z_m,intensity,classification,r,g,b,tree_id\n");
    for (const ProfileSample& s : samples) {
        QString line = realText(s.distance) + QLatin1Char(',') + realText(s.elevation);
        appendFields(line, s.point, QLatin1Char(','));
        text += line;
    }
    return text.toUtf8();
}

QByteArray tarvikProfileText(const std::vector<ProfileSample>& samples, double loadScale, double shiftX, double shiftY)
{
    // Keeps the divisions below finite when the scale is zero.
    const double c = std::max(1e-15, loadScale);
    QString text = QStringLiteral("distance_m x y z intensity classification r g b tree_id\n");
    for (const ProfileSample& s : samples) {
        // x and y are still in scene units, so the load transform is undone here: x 50 with scale
        // 0.5 and shift -1000 becomes 50 / 0.5 + 1000 = 1100. The elevation was already converted
        // in extractProfile and must not be converted again.
        QString line = realText(s.distance) + QLatin1Char(' ') + realText(s.point.x / c - shiftX) + QLatin1Char(' ') +
                       realText(s.point.y / c - shiftY) + QLatin1Char(' ') + realText(s.elevation);
        appendFields(line, s.point, QLatin1Char(' '));
        text += line;
    }
    return text.toUtf8();
}

// --- The view ---------------------------------------------------------------------------------------

QtProfileView::QtProfileView(std::shared_ptr<QtSceneModel> sceneModel, QWidget* parent)
    : QWidget(parent), model(std::move(sceneModel))
{
    setObjectName(QStringLiteral("ProfileView"));
    setMinimumHeight(220);
}

void QtProfileView::setProfileLine(const QPointF& a, const QPointF& b, double width)
{
    lineA = a;
    lineB = b;
    // extractProfile derives its query box from this value, so it is bounded here as well as in
    // tarvikProfileSamples.
    corridorWidth = std::max(0.01, width);
    hasLine = true;
    extractProfile();
}

void QtProfileView::setCorridorWidth(double width)
{
    corridorWidth = std::max(0.01, width);
    // Without a line only the stored width changes, and the next setProfileLine replaces it with
    // its own argument.
    if (hasLine)
        extractProfile();
}

void QtProfileView::clearProfile()
{
    // The end points keep their values; this flag alone stops extractProfile from using them.
    hasLine = false;
    samples.clear();
    update();
}

void QtProfileView::extractProfile()
{
    // Cleared before the checks, so an early return leaves no samples of a former line.
    samples.clear();
    if (!hasLine || !model)
        return;
    if (std::hypot(lineB.x() - lineA.x(), lineB.y() - lineA.y()) < 1e-9)
        return;
    const QtSceneModel& scene = *model;
    const double h = corridorWidth / 2.0;
    std::vector<Point> streamed;
    // Tells whether the points come from scene.points. It matters beyond the choice of source,
    // because pointElevations runs parallel to that list and its indices mean nothing for streamed
    // points.
    bool resident = true;
    if (scene.catalog) {
        std::string error;
        // The box around the line, grown by half the width: (0, 0) to (100, 50) with width 4 asks
        // for -2 to 102 by -2 to 52. For a slanted line it holds far more than the corridor, and
        // tarvikProfileSamples trims the rest.
        const double minX = std::min(lineA.x(), lineB.x()) - h, minY = std::min(lineA.y(), lineB.y()) - h;
        const double maxX = std::max(lineA.x(), lineB.x()) + h, maxY = std::max(lineA.y(), lineB.y()) + h;
        // Straight from the files: every point of the corridor counts.
        if (stream_catalog_region(scene.catalog, minX, minY, maxX, maxY, kStreamedProfileBudget, 15, streamed, error,
                                  std::nullopt, false, false))
            resident = false;
        else
            streamed.clear();
    }
    // A failed stream falls back to the points in memory, its partial result having been dropped.
    const std::vector<Point>& source = resident ? scene.points : streamed;
    const double c = std::max(1e-15, scene.transform.scale);
    const double s = scene.transform.shift_z;
    const bool hag = scene.heightAboveGroundCloud;
    const bool normalized = scene.normalizedDisplay;
    // Turns a point into its shown height by undoing the load scale and, except for normalized
    // heights, the z shift. A z of 60 with scale 0.5 and shift -100 shows as 220; as a normalized
    // height it shows as 120.
    const auto elevationOf = [&](const Point& p, std::size_t i) {
        // A height cloud that is not shown normalized takes its elevation from the parallel array;
        // the size test sends points without an entry to the plain conversion below.
        if (resident && hag && !normalized && i < scene.pointElevations.size())
            return double(scene.pointElevations[i]) / c - s;
        if (resident && hag && normalized)
            return double(p.z) / c;
        return double(p.z) / c - s;
    };
    // Left empty when the profile ignores the scene filter; tarvikProfileSamples then skips the
    // test.
    std::function<bool(const Point&, std::size_t)> keep;
    if (scene.profileFollowsFilter)
        keep = [&scene](const Point& p, std::size_t i) { return scene.isPointVisible(p, i); };
    samples = tarvikProfileSamples(source, lineA, lineB, corridorWidth, keep, elevationOf);
    update();
}

std::vector<Point> QtProfileView::profilePoints() const
{
    std::vector<Point> out;
    out.reserve(samples.size());
    for (const ProfileSample& s : samples)
        out.push_back(s.point);
    return out;
}

bool QtProfileView::exportCsv(const QString& path) const
{
    return writeAtomically(path, tarvikProfileCsv(samples));
}

bool QtProfileView::exportText(const QString& path) const
{
    // Without a model the transform is the identity, so coordinates are written unchanged.
    const double scale = model ? model->transform.scale : 1.0;
    const double sx = model ? model->transform.shift_x : 0.0;
    const double sy = model ? model->transform.shift_y : 0.0;
    return writeAtomically(path, tarvikProfileText(samples, scale, sx, sy));
}

bool QtProfileView::savePng(const QString& path) const
{
    const qreal dpr = devicePixelRatioF();
    // Sized in device pixels while the ratio set below lets painting keep its logical coordinates:
    // a widget of 800 by 400 at ratio 2 gives an image of 1600 by 800.
    QImage image(size() * dpr, QImage::Format_ARGB32);
    image.setDevicePixelRatio(dpr);
    // A new QImage holds undefined pixels until it is filled.
    image.fill(Qt::transparent);
    // render is not const because it runs paintEvent, which also refreshes the legend and scale
    // bar rectangles.
    const_cast<QtProfileView*>(this)->render(&image);
    std::string error;
    return write_output_atomically(
        std::filesystem::path(path.toStdString()),
        [&image](const std::filesystem::path& temporary, std::string*) {
            // Naming the format keeps QImage from deducing it from the temporary file's suffix.
            return image.save(QString::fromStdString(temporary.string()), "PNG");
        },
        &error);
}

QRectF QtProfileView::plotArea() const
{
    // Leaves 70 pixels on the left, 80 on the right, 34 above and 44 below for labels.
    // mouseMoveEvent repeats the totals 150 and 78 and must change with them.
    return QRectF(70, 34, width() - 150, height() - 78);
}

void QtProfileView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), backgroundColour);
    painter.setRenderHint(QPainter::Antialiasing, false);
    if (samples.empty()) {
        // Emptied so that a press cannot grab a legend or bar that is no longer drawn.
        legendRect = scaleBarRect = QRectF();
        painter.setPen(QColor(145, 155, 165));
        painter.drawText(QPointF(10, 46), QStringLiteral("Use Profile > Create Profile, then click two points on the 2D map."));
        return;
    }
    const QRectF plot = plotArea();
    const double left = plot.left(), top = plot.top(), w = plot.width(), ht = plot.height();
    // The axis ends at the farthest sample, not at B: if the last point of a 100 long line lies at
    // 96, the right edge means 96.
    const double D = std::max(1e-9, samples.back().distance);
    double zmin = samples.front().elevation, zmax = zmin;
    for (const ProfileSample& s : samples) {
        zmin = std::min(zmin, s.elevation);
        zmax = std::max(zmax, s.elevation);
    }
    const int palette = model ? model->paletteIndex : 14;
    const bool reverse = model ? model->reversePalette : false;
    const int g = followSceneColours && model ? model->colorMode : colourMode;
    // The colour range starts as the profile's own height range; intensity mode and the scene's
    // range may replace it below.
    double lo = zmin, hi = zmax;
    if (g == 2) {
        lo = hi = samples.front().point.intensity;
        for (const ProfileSample& s : samples) {
            lo = std::min<double>(lo, s.point.intensity);
            hi = std::max<double>(hi, s.point.intensity);
        }
    }
    double rlo = 0.0, rhi = 0.0;
    // Following the scene also means sharing its value range, so that a colour stands for the same
    // value in both views.
    if (followSceneColours && model && (g == 1 || g == 2) && model->colorValueRange(rlo, rhi)) {
        if (g == 1) {
            // The scene's range is in scene units, while samples hold converted heights. It needs
            // the same scale and shift as in extractProfile, including no shift for normalized
            // heights.
            const double c = std::max(1e-15, model->transform.scale);
            const bool heights = model->heightAboveGroundCloud && model->normalizedDisplay;
            const double s = heights ? 0.0 : model->transform.shift_z;
            lo = rlo / c - s;
            hi = rhi / c - s;
        } else {
            lo = rlo;
            hi = rhi;
        }
    }

    painter.setPen(gridColour);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(plot);
    if (showGrid) {
        QPen pen(gridColour, 1, Qt::DashLine);
        painter.setPen(pen);
        const int cols = std::max(1, gridColumns), rows = std::max(1, gridRows);
        // Starts at 1 because the frame already draws the outer edges; 5 columns need 4 lines.
        for (int i = 1; i < cols; ++i)
            painter.drawLine(QPointF(left + i * w / cols, top), QPointF(left + i * w / cols, top + ht));
        for (int j = 1; j < rows; ++j)
            painter.drawLine(QPointF(left, top + j * ht / rows), QPointF(left + w, top + j * ht / rows));
    }

    const std::size_t stride = tarvikProfileDrawStride(samples.size());
    // A flat profile would divide by zero; with this floor its points lie on the bottom edge.
    const double zspan = std::max(1e-9, zmax - zmin);
    for (std::size_t i = 0; i < samples.size(); i += stride) {
        const ProfileSample& s = samples[i];
        // Widget y grows downwards, so height is subtracted from the bottom. With 200 pixels for
        // 10 to 30, an elevation of 15 lies 50 pixels above the bottom edge.
        const QPointF at(left + w * s.distance / D, top + ht - (s.elevation - zmin) * ht / zspan);
        Point copy = s.point;
        // lo and hi are in shown heights, so the point to be coloured carries that height too; the
        // sample itself stays unchanged.
        if (g == 1)
            copy.z = static_cast<float>(s.elevation);
        const QColor colour = tarvikColorByMode(copy, g, lo, hi, palette, reverse);
        if (pointSize > 1) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(colour);
            painter.drawEllipse(at, pointSize / 2.0, pointSize / 2.0);
        } else {
            painter.setPen(colour);
            painter.drawPoint(at);
        }
    }

    // The dots leave a filled brush behind, which would make the legend's drawRect cover its
    // colour ramp.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(textColour);
    painter.drawText(QPointF(10, top + 8), QString::number(zmax, 'f', 1));
    painter.drawText(QPointF(10, top + ht), QString::number(zmin, 'f', 1));
    painter.drawText(QPointF(left, height() - 26), QStringLiteral("0"));
    painter.drawText(QPointF(left + w - 50, height() - 26), QString::number(D, 'f', 1));
    painter.drawText(QRectF(left, height() - 22, w, 20), Qt::AlignCenter, xAxisTitle);
    // The turned axis title needs its own coordinate system; restoring it returns later drawing to
    // widget coordinates.
    painter.save();
    painter.translate(18, top + ht / 2.0);
    painter.rotate(-90);
    painter.drawText(QRectF(-ht / 2.0, -10, ht, 20), Qt::AlignCenter, yAxisTitle);
    painter.restore();

    // Only the colour ramp sets this again, so the class and tree ID lists cannot be dragged.
    legendRect = QRectF();
    if (showLegend && (g == 1 || g == 2)) {
        const double barH = std::max(90, static_cast<int>(0.46 * ht));
        double x = left + w * legendPos.x(), y = top + ht * legendPos.y();
        // legendPos is a fraction of the plot; the two limits keep the bar 8 pixels inside the
        // right and bottom widget edges.
        x = std::min(x, width() - 8.0 - 18.0);
        y = std::min(y, height() - 8.0 - barH);
        // Paints 80 strips from the high end at the top to the low end; each is one pixel taller
        // than its share so that rounding leaves no gaps.
        for (int i = 0; i < 80; ++i) {
            painter.fillRect(QRectF(x, y + i * barH / 80.0, 18, barH / 80.0 + 1),
                             tarvikRampColor(1.0 - (i + 0.5) / 80.0, palette, reverse));
        }
        painter.setPen(textColour);
        painter.drawRect(QRectF(x, y, 18, barH));
        const int decimals = g == 1 ? 1 : 0;
        painter.drawText(QPointF(x + 18 + 5, y + 8), QString::number(hi, 'f', decimals));
        painter.drawText(QPointF(x + 18 + 5, y + barH), QString::number(lo, 'f', decimals));
        legendRect = QRectF(x - 8, y - 8, 71, barH + 16);
    } else if (showLegend && g == 3) {
        const std::vector<int> classes = tarvikProfileClasses(samples);
        const double t = std::max(8.0, left + w - 185);
        painter.setPen(textColour);
        painter.drawText(QPointF(t, top + 8), QStringLiteral("Classification"));
        for (std::size_t k = 0; k < classes.size() && k < 16; ++k) {
            const double y = top + 36 + 18.0 * k;
            // A blank point carrying only the class gets its swatch from the same function as the
            // samples, so both match.
            Point p;
            p.classification = static_cast<std::uint8_t>(classes[k]);
            painter.fillRect(QRectF(t, y - 11, 12, 12), tarvikColorByMode(p, 3, lo, hi, palette, reverse));
            painter.drawText(QPointF(t + 18, y),
                             QStringLiteral("%1: %2").arg(classes[k]).arg(tarvikProfileClassName(classes[k])));
        }
        // 324 is 36 + 18 * 16, the row after the last listed class.
        if (classes.size() > 16)
            painter.drawText(QPointF(t + 18, top + 324),
                             QStringLiteral("+ %1 more classes").arg(classes.size() - 16));
    } else if (showLegend && g == 4) {
        const std::vector<std::uint32_t> ids = tarvikProfileTreeIds(samples);
        const double t = std::max(8.0, left + w - 150);
        painter.setPen(textColour);
        painter.drawText(QPointF(t, top + 8), QStringLiteral("Tree ID"));
        for (std::size_t k = 0; k < ids.size() && k < 12; ++k) {
            const double y = top + 36 + 18.0 * k;
            Point p;
            p.tree_id = ids[k];
            painter.fillRect(QRectF(t, y - 11, 12, 12), tarvikColorByMode(p, 4, lo, hi, palette, reverse));
            painter.drawText(QPointF(t + 18, y), QString::number(ids[k]));
        }
        // 252 is 36 + 18 * 12, the row after the last listed ID.
        if (ids.size() > 12)
            painter.drawText(QPointF(t + 18, top + 252), QStringLiteral("+ %1 more IDs").arg(ids.size() - 12));
    }

    scaleBarRect = QRectF();
    if (showScaleBar) {
        const double step = tarvikProfileScaleStep(D);
        const double C = tarvikProfileScaleBarLength(w, D);
        double x = left + w * scaleBarPos.x(), y = top + ht * scaleBarPos.y();
        // A bar reaching past the right edge moves back to end 4 pixels inside it; scaleBarPos
        // itself is not changed.
        if (x + C > left + w)
            x = left + w - C - 4;
        if (y > top + ht - 4)
            y = top + ht - 8;
        painter.setPen(QPen(QColor(235, 235, 235), 2));
        painter.drawLine(QPointF(x, y), QPointF(x + C, y));
        painter.drawLine(QPointF(x, y - 4), QPointF(x, y + 4));
        painter.drawLine(QPointF(x + C, y - 4), QPointF(x + C, y + 4));
        painter.drawText(QRectF(x, y - 24, C, 18), Qt::AlignCenter,
                         QStringLiteral("%1 m").arg(QString::number(step, 'g', 3)));
        // The grab area also takes in the label above the bar and the end ticks.
        scaleBarRect = QRectF(x - 8, y - 28, C + 16, 40);
    }
}

void QtProfileView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        const QPointF p = event->position();
        // Tests the rectangles of the last paint; where both overlap, the legend wins.
        if (showLegend && legendRect.contains(p))
            dragTarget = 1;
        else if (showScaleBar && scaleBarRect.contains(p))
            dragTarget = 2;
        if (dragTarget != 0) {
            dragLastPos = event->position().toPoint();
            setCursor(Qt::ClosedHandCursor);
            event->accept();
            return;
        }
    }
    QWidget::mousePressEvent(event);
}

void QtProfileView::mouseMoveEvent(QMouseEvent* event)
{
    if (dragTarget == 0) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    const QPoint pos = event->position().toPoint();
    // Turns pixels into a fraction of the plot, the unit of both positions: 17 pixels in a widget
    // 1000 wide move the item by 17 / 850 = 0.02. The floor of 1 guards against tiny widgets.
    const double fx = (pos.x() - dragLastPos.x()) / std::max(1.0, width() - 150.0);
    const double fy = (pos.y() - dragLastPos.y()) / std::max(1.0, height() - 78.0);
    QPointF& target = dragTarget == 1 ? legendPos : scaleBarPos;
    target.setX(std::clamp(target.x() + fx, 0.0, 1.0));
    target.setY(std::clamp(target.y() + fy, 0.0, 1.0));
    // Movement is added step by step, so the next event must measure from here.
    dragLastPos = pos;
    update();
}

void QtProfileView::mouseReleaseEvent(QMouseEvent* event)
{
    if (dragTarget != 0) {
        // Releasing any button ends the drag.
        dragTarget = 0;
        unsetCursor();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

} // namespace tarvik
