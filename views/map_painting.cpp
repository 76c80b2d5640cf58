/*
 * Paints the scene's points into the pixels of a premultiplied ARGB32 image and works out the
 * small values drawn around them. tarvikPaintMapPoints leads: it fixes colour range, splat kernel
 * and opacity, then takes one of two routes. The canopy route keeps the highest point per screen
 * cell; the normal route projects and colours a strided subset in parallel into slots, then splats
 * the slots serially. The catalog, scale bar and feature shape functions depend on their arguments
 * alone, and nothing here keeps state between calls.
 */
#include "views/map_painting.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "scene/display_colors.h"
#include "runtime/worker_pool.h"
#include "pointcloud/crs_units.h"
#include "pointcloud/las/las_reader.h"
#include "scene/scene_model.h"

namespace tarvik {

namespace {

constexpr double kDegToRad = 3.14159265358979323846 / 180.0;
// Divides the point count to get the canopy step while interacting. The division rounds down, so
// 499,999 points still give step 1 and are all visited.
constexpr int kCanopyInteractionCap = 250'000;

// Colour value of a point: z, or the elevation kept from before normalising
// while the heights are not shown.
struct ValueOf {
    const QtSceneModel& scene;
    bool useKept;
    // The choice between z and kept elevation is made once here, so an instance must not outlive a
    // change of either flag.
    explicit ValueOf(const QtSceneModel& s)
        : scene(s), useKept(s.heightAboveGroundCloud && !s.normalizedDisplay)
    {
    }
    double operator()(const Point& p, std::size_t i) const
    {
        if (useKept && i < scene.pointElevations.size())
            return scene.pointElevations[i];
        return p.z;
    }
};

// Point colour with the kept elevation and the Quick Clip preview marks.
struct MapPointColorizer {
    const QtSceneModel& scene;
    ValueOf value;
    PointColorRanges ranges;
    // True only when the mask has one entry per point, which is what lets operator() index it
    // without a check.
    bool preview;
    QRgb previewColour;

    MapPointColorizer(const QtSceneModel& s, double lo, double hi)
        : scene(s), value(s), ranges(tarvikPointColorRanges(s, lo, hi)),
          preview(s.quickClipPreview && s.quickClipMask.size() == s.points.size()),
          previewColour(s.quickClipKeepSelected ? qRgb(40, 220, 90) : qRgb(245, 55, 55))
    {
    }
    QRgb operator()(const Point& p, std::size_t i) const
    {
        if (preview && scene.quickClipMask[i])
            return previewColour;
        // Works on a copy because the scene is shared by the threads of the parallel pass and must
        // stay unchanged.
        Point copy = p;
        if (value.useKept && i < scene.pointElevations.size())
            copy.z = scene.pointElevations[i];
        return tarvikPointColor(scene, copy, ranges).rgb();
    }
};

// Writes one point's kernel into the image rows.
struct MapSplatWriter {
    uchar* bits;
    qsizetype bytesPerLine;
    const std::vector<QPoint>& kernel;
    QRect clip;
    double dpr;
    int alpha;

    void operator()(double sx, double sy, QRgb colour) const
    {
        // Floor, not a plain cast: -0.6 must land in column -1, while truncation would pull it
        // into column 0 at the image edge.
        const int cx = static_cast<int>(std::floor(sx * dpr));
        const int cy = static_cast<int>(std::floor(sy * dpr));
        const int r = qRed(colour), g = qGreen(colour), b = qBlue(colour);
        for (const QPoint& o : kernel) {
            const int px = cx + o.x();
            const int py = cy + o.y();
            // The only bounds check before the raw row access below, so the clip rectangle must
            // lie inside the image.
            if (!clip.contains(px, py))
                continue;
            auto* row = reinterpret_cast<std::uint32_t*>(bits + py * bytesPerLine);
            row[px] = alpha >= 255 ? (0xFF000000u | (colour & 0x00FFFFFFu)) : tarvikMapBlendPixel(row[px], r, g, b, alpha);
        }
    }
};

// One slot of the normal-mode pass.
struct PointSlot {
    float sx = 0.0f, sy = 0.0f;
    QRgb colour = 0;
    std::uint8_t drawn = 0;
};

// Slot k takes point k * stride, and each iteration writes only its own slot, so no lock is needed
// and the result does not depend on the thread count. The caller sizes the slots to the point
// count over stride, rounded up, which keeps the last index in range. Splatting is left to the
// caller because overlapping kernels would make threads write the same pixels.
void mapPointPassParallel(const QtSceneModel& scene, const MapPointPassInput& in, const MapPointColorizer& colorize,
                          std::uint64_t stride, std::vector<PointSlot>& pointSlots)
{
    const auto count = static_cast<std::int64_t>(pointSlots.size());
    const std::vector<Point>& points = scene.points;
    // Points up to 8 widget pixels outside are kept because their disc, at most 5 widget pixels in
    // radius, can still reach into the picture.
    const double maxX = in.width + 8.0, maxY = in.height + 8.0;
    // Small passes stay on the GUI thread: waking a team costs more than they do.
    const int threads = static_cast<int>(std::clamp<std::int64_t>(count / 20'000, 1, std::max(1, worker_count())));
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t k = 0; k < count; ++k) {
        const std::size_t i = static_cast<std::size_t>(k) * stride;
        PointSlot& slot = pointSlots[static_cast<std::size_t>(k)];
        slot.drawn = 0;
        const Point& p = points[i];
        if (!scene.isPointVisible(p, i))
            continue;
        double sx, sy;
        in.projector(p.x, p.y, sx, sy);
        // Written as a negated test so that NaN coordinates are rejected too.
        if (!(sx >= -8.0 && sx <= maxX && sy >= -8.0 && sy <= maxY))
            continue;
        slot.sx = static_cast<float>(sx);
        slot.sy = static_cast<float>(sy);
        slot.colour = colorize(p, i);
        slot.drawn = 1;
    }
}

} // namespace

std::uint64_t tarvikMapDisplayRevision(const QtSceneModel& scene)
{
    // The scene keeps separate counters; combine them with the enabled
    // sources so that any change shows.
    std::uint64_t h = scene.filterRevision * 0x9E3779B97F4A7C15ull ^
                      scene.streamingSelectionRevision * 0xC2B2AE3D27D4EB4Full;
    // Multiplying after each flag makes its position count, so swapping an enabled and a disabled
    // source changes the result.
    for (bool enabled : scene.source_enabled)
        h = (h ^ (enabled ? 0x5bd1e995u : 0x27d4eb2fu)) * 0x100000001B3ull;
    return h ^ scene.source_enabled.size();
}

// The budget grows as the view shows a smaller part of the cloud. A span of 1000 in 1000 pixels at
// 0.5 units each gives ratio 2 and budget 360,000; a million points then get stride 2, or stride 4
// while interacting, where the 250,000 cap is lower. The stride rounds down, so the points visited
// can approach twice the limit.
MapPointBudget tarvikMapPointBudget(std::uint64_t n, double pointSpan, int widgetWidth, double unitsPerPixel,
                                    bool interacting)
{
    MapPointBudget out;
    const double visibleWidth = std::max(1, widgetWidth) * unitsPerPixel;
    double ratio = pointSpan / std::max(1e-9, visibleWidth);
    // NaN would pass through the clamp and make the integer conversion below undefined.
    if (!std::isfinite(ratio))
        ratio = 6.0;
    ratio = std::clamp(ratio, 0.12, 6.0);
    out.budget = static_cast<std::uint64_t>(std::clamp(ratio * static_cast<double>(kMapPointBudgetBase),
                                                       static_cast<double>(kMapPointBudgetMin),
                                                       static_cast<double>(kMapPointBudgetMax)));
    out.cap = interacting ? kMapInteractionPointCap : 0;
    const std::uint64_t limit = out.cap ? std::min(out.cap, out.budget) : out.budget;
    out.stride = std::max<std::uint64_t>(1, n / std::max<std::uint64_t>(1, limit));
    return out;
}

// Size 2 at ratio 1 gives radius 1 and a cross of 5 pixels; size 4 gives radius 1.8 and a full 3
// by 3 block. Up to size 1.2, or for NaN, it stays one device pixel at any ratio.
std::vector<QPoint> tarvikMapSplatKernel(double pointSize, double devicePixelRatio)
{
    if (!(pointSize > 1.2))
        return {QPoint(0, 0)};
    const double r = devicePixelRatio * std::clamp(0.45 * pointSize, 1.0, 5.0);
    const int R = static_cast<int>(std::ceil(r));
    std::vector<QPoint> kernel;
    for (int dy = -R; dy <= R; ++dy)
        for (int dx = -R; dx <= R; ++dx)
            if (dx * dx + dy * dy <= r * r + 0.25)
                kernel.emplace_back(dx, dy);
    return kernel;
}

// The new colour is weighted by a and the stored pixel by 255 - a, with alpha mixed towards 255 by
// the same formula. Red 200 at a = 128 over an empty pixel gives red 100 and alpha 128, so the
// result is already premultiplied and no channel exceeds its alpha.
std::uint32_t tarvikMapBlendPixel(std::uint32_t old, int r, int g, int b, int a)
{
    const int inv = 255 - a;
    const auto mix = [&](int o, int n) { return (o * inv + n * a + 127) / 255; };
    const int oa = static_cast<int>(old >> 24), orr = static_cast<int>((old >> 16) & 0xFF),
              og = static_cast<int>((old >> 8) & 0xFF), ob = static_cast<int>(old & 0xFF);
    return static_cast<std::uint32_t>(mix(oa, 255)) << 24 | static_cast<std::uint32_t>(mix(orr, r)) << 16 |
           static_cast<std::uint32_t>(mix(og, g)) << 8 | static_cast<std::uint32_t>(mix(ob, b));
}

// Must stay the same transform as tarvikMapToScreen, or points shift against whatever is placed
// with that function. unitsPerPixel must not be zero.
MapPointProjector::MapPointProjector(double cx, double cy, double unitsPerPixel, double rotationDeg, const QRectF& plot)
    : centerX(cx), centerY(cy), inverseUnitsPerPixel(1.0 / unitsPerPixel), cosR(std::cos(rotationDeg * kDegToRad)),
      sinR(std::sin(rotationDeg * kDegToRad)), plotCenterX(plot.center().x()), plotCenterY(plot.center().y())
{
}

void tarvikMapColorStretch(const QtSceneModel& scene, double& low, double& high)
{
    low = 0.0;
    high = 1.0;
    if (scene.colorValueRange(low, high))
        return;
    // Every resident point counts here: the scene keeps no shown-point set
    // apart from the visibility rule, which the stretch does not apply.
    const ValueOf value(scene);
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < scene.points.size(); ++i) {
        const double v = value(scene.points[i], i);
        // One infinite or NaN value would otherwise spoil the range for the whole cloud.
        if (!std::isfinite(v))
            continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    if (std::isfinite(lo) && std::isfinite(hi)) {
        low = lo;
        high = hi;
    } else {
        low = 0.0;
        high = 1.0;
    }
}

double tarvikMapPointSpan(const QtSceneModel& scene)
{
    if (scene.points.empty())
        return 1.0;
    // NaN coordinates lose every comparison below and are skipped; an infinite one makes the span
    // non-finite, which returns 1.
    float minX = std::numeric_limits<float>::infinity(), maxX = -minX, minY = minX, maxY = -minX;
    for (const Point& p : scene.points) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    const double span = std::max({static_cast<double>(maxX) - minX, static_cast<double>(maxY) - minY, 1.0});
    return std::isfinite(span) ? span : 1.0;
}

QRect tarvikMapPixelClip(const QSize& imageSize, double devicePixelRatio, bool frameShown, const QRectF& plot)
{
    const QRect whole(QPoint(0, 0), imageSize);
    if (!frameShown)
        return whole;
    const QRectF device(plot.x() * devicePixelRatio, plot.y() * devicePixelRatio, plot.width() * devicePixelRatio,
                        plot.height() * devicePixelRatio);
    // Aligning outwards keeps partly covered edge pixels, and the intersection provides the bounds
    // that MapSplatWriter relies on.
    return device.toAlignedRect().intersected(whole);
}

MapPointPassStats tarvikPaintMapPoints(QImage& image, const QtSceneModel& scene, const MapPointPassInput& in)
{
    MapPointPassStats stats;
    const std::size_t n = scene.points.size();
    // The writer addresses pixels as 32-bit premultiplied words, so other formats are left
    // untouched and the default stats come back.
    if (n == 0 || image.isNull() || image.format() != QImage::Format_ARGB32_Premultiplied)
        return stats;

    tarvikMapColorStretch(scene, stats.low, stats.high);
    const std::vector<QPoint> kernel = tarvikMapSplatKernel(scene.pointSize, in.devicePixelRatio);
    const int alpha = static_cast<int>(std::lround(std::clamp(scene.pointOpacity, 0.0, 1.0) * 255.0));
    const MapPointColorizer colorize(scene, stats.low, stats.high);
    // bits() detaches a shared QImage, so the pointer is taken once, and the image must not be
    // copied or resized while the writer is in use.
    const MapSplatWriter splat{image.bits(), image.bytesPerLine(), kernel, in.pixelClip, in.devicePixelRatio, alpha};

    if (scene.planViewCanopy) {
        const std::size_t step = in.interacting ? std::max<std::size_t>(1, n / kCanopyInteractionCap) : 1;
        stats.stride = step;
        // Cells measure 2 by 2 widget pixels, not device pixels.
        const int cols = std::max(1, in.width / 2);
        const int rows = std::max(1, in.height / 2);
        std::vector<double> best(static_cast<std::size_t>(cols) * rows, -std::numeric_limits<double>::infinity());
        std::vector<int> index(best.size(), -1);
        const ValueOf value(scene);
        for (std::size_t i = 0; i < n; i += step) {
            const Point& p = scene.points[i];
            if (!scene.isPointVisible(p, i))
                continue;
            const double v = value(p, i);
            double sx, sy;
            in.projector(p.x, p.y, sx, sy);
            // No margin here, unlike the normal pass: a point outside the widget has no cell to
            // compete in.
            if (!(sx >= 0.0 && sx < in.width && sy >= 0.0 && sy < in.height))
                continue;
            // An odd width needs the clamp: 101 pixels make 50 columns, and x = 100.5 would fall
            // into column 50.
            const int cx = std::clamp(static_cast<int>(sx) / 2, 0, cols - 1);
            const int cy = std::clamp(static_cast<int>(sy) / 2, 0, rows - 1);
            const std::size_t cell = static_cast<std::size_t>(cx) + static_cast<std::size_t>(cy) * cols;
            // The strict comparison lets the first of equal points win and keeps NaN from ever
            // winning.
            if (v > best[cell]) {
                best[cell] = v;
                index[cell] = static_cast<int>(i);
            }
        }
        // Only the winners are coloured, and they are drawn row by row from the top, so lower
        // cells cover upper ones where discs overlap.
        for (int id : index) {
            if (id < 0)
                continue;
            const Point& p = scene.points[static_cast<std::size_t>(id)];
            double sx, sy;
            in.projector(p.x, p.y, sx, sy);
            splat(sx, sy, colorize(p, static_cast<std::size_t>(id)));
            ++stats.drawn;
        }
        return stats;
    }

    const MapPointBudget budget = tarvikMapPointBudget(n, in.pointSpan, in.width, in.unitsPerPixel, in.interacting);
    stats.stride = budget.stride;
    // Rounded up so the tail is not lost: 10 points at stride 3 need 4 slots, for points 0, 3, 6
    // and 9.
    std::vector<PointSlot> pointSlots((n + budget.stride - 1) / budget.stride);
    mapPointPassParallel(scene, in, colorize, budget.stride, pointSlots);
    // Serial and in index order, so later points cover earlier ones the same way on every run.
    for (const PointSlot& slot : pointSlots) {
        if (!slot.drawn)
            continue;
        splat(slot.sx, slot.sy, slot.colour);
        ++stats.drawn;
    }
    return stats;
}

QColor tarvikCatalogStateColor(int state)
{
    switch (state) {
    case 1:
    case 4:
    case 5:
        return QColor(245, 154, 35);
    case 2:
        return QColor(45, 180, 90);
    case 3:
        return QColor(215, 55, 55);
    default:
        return QColor(140, 148, 156);
    }
}

// States 4 and 5 share the colour of state 1 but get an empty name here.
QString tarvikCatalogStateName(int state)
{
    switch (state) {
    case 0:
        return QStringLiteral("Pending");
    case 1:
        return QStringLiteral("Running");
    case 2:
        return QStringLiteral("Done");
    case 3:
        return QStringLiteral("Failed");
    default:
        return {};
    }
}

// Progress 0.5 in state 1 gives 47, or 42 while collecting in the first phase and 90 in a later
// one. State 4 holds 85, where those two ranges meet. State 5 runs from 95 and stops at 99, so
// only state 2 reports 100.
int tarvikCatalogBadgePercent(int state, double progress, bool collecting, int runPhase, double phaseFraction)
{
    const double p = std::clamp(std::isfinite(progress) ? progress : 0.0, 0.0, 1.0);
    switch (state) {
    case 1:
        if (collecting && runPhase > 1)
            return static_cast<int>(85.0 + 10.0 * p);
        return static_cast<int>((collecting ? 85.0 : 95.0) * p);
    case 2:
        return 100;
    case 3:
        return -1;
    case 4:
        return 85;
    case 5: {
        const double f = std::clamp(std::isfinite(phaseFraction) ? phaseFraction : 0.0, 0.0, 1.0);
        return static_cast<int>(std::min(99.0, 95.0 + 5.0 * f));
    }
    default:
        return 0;
    }
}

QString tarvikCatalogBadgeText(int percent)
{
    return percent < 0 ? QStringLiteral("!") : QStringLiteral("%1%").arg(percent);
}

CatalogTileBadge tarvikCatalogTileBadge(int displayCode, double progress, const QtSceneModel& scene)
{
    CatalogTileBadge badge;
    badge.percent = tarvikCatalogBadgePercent(displayCode, progress, scene.catalogParallelRun, scene.catalogRunStage,
                                              scene.catalogStageFraction);
    badge.text = tarvikCatalogBadgeText(badge.percent);
    badge.ring = tarvikCatalogStateColor(displayCode);
    return badge;
}

double tarvikCatalogBadgeRadius(double textAdvance)
{
    // A text 30 wide gives radius 24, and tarvikCatalogBadgeFits then asks for a tile at least 54
    // wide, 3 pixels to spare on either side.
    return std::max(15.0, textAdvance / 2.0 + 9.0);
}

bool tarvikCatalogBadgeFits(double radius, double tileScreenWidth)
{
    return 2.0 * radius + 6.0 <= tileScreenWidth;
}

QString tarvikCatalogLegendStatusText(const QString& text, int percent)
{
    if (text.isEmpty())
        return {};
    if (percent < 0)
        return text;
    // The text goes in last, so a marker such as %1 inside it is not replaced.
    return QStringLiteral("Progress: %1%\n%2").arg(percent).arg(text);
}

// Picks the longest 1, 2 or 5 times a power of ten that fits into 120 pixels: at 0.5 units per
// pixel the target is 60 and the bar 50.
double tarvikScaleBarLength(double unitsPerPixel)
{
    double target = unitsPerPixel * 120.0;
    if (!std::isfinite(target))
        target = 1.0;
    target = std::max(1e-9, target);
    const double base = std::pow(10.0, std::floor(std::log10(target)));
    double length = base;
    // Factor 10 recovers the right decade when log10 lands just below a whole number, and the
    // small tolerance absorbs rounding at an exact match.
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (base * m <= target * (1.0 + 1e-12))
            length = base * m;
    return length;
}

// Rounding happens in metres, so the map unit length is usually not round: 1 unit per pixel at
// 0.3048 metres gives 20 metres, about 65.6 units.
ScaleBarSpan tarvikScaleBarSpan(double unitsPerPixel, double metresPerMapUnit)
{
    const double m = std::isfinite(metresPerMapUnit) && metresPerMapUnit > 0.0 ? metresPerMapUnit : 1.0;
    ScaleBarSpan span;
    span.metres = tarvikScaleBarLength(unitsPerPixel * m);
    span.mapUnits = span.metres / m;
    return span;
}

MapFeatureShape tarvikMapFeatureShape(bool closed, std::size_t vertexCount, const QRectF& screenBounds)
{
    if (vertexCount == 0)
        return MapFeatureShape::Nothing;
    if (closed) {
        if (vertexCount > 2 && screenBounds.width() < 9.0 && screenBounds.height() < 9.0)
            return MapFeatureShape::SmallRing;
        return MapFeatureShape::Polygon;
    }
    return vertexCount == 1 ? MapFeatureShape::Dot : MapFeatureShape::Polyline;
}

} // namespace tarvik
