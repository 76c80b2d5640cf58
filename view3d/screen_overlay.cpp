/*
 * Paints the flat overlay in widget pixels, on top of a frame whose matrices were recorded
 * beforehand. paintScreenOverlay picks one ink colour, then runs the drawing helpers in a fixed
 * order, so a later item covers an earlier one. The helpers set their own pens and take numbers
 * and texts from the value functions below them, which need no painter. Points of the scene reach
 * the widget through clipCoordinates and toWidget, either leniently for the frame and its grid or
 * strictly for the measure line. Brush and font changes may carry over from one helper to the
 * next, until the outer restore undoes them.
 */
#include "view3d/screen_overlay.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPen>
#include <QPolygonF>
#include <QRect>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "scene/display_colors.h"
#include "scene/scene_model.h"
#include "scene/scene_units.h"

namespace tarvik {

namespace {

// Square caps run half the pen width past both end points, so a 24 pixel stroke with a 4 pixel pen
// covers about 28.
QPen overlayPen(const QColor& colour, double width, Qt::PenStyle style = Qt::SolidLine)
{
    QPen pen(colour, width, style, Qt::SquareCap, Qt::BevelJoin);
    return pen;
}

// The 'f' format never turns to an exponent, so a large coordinate stays readable: 500000 with 2
// decimals gives 500000.00.
QString fixed(double v, int decimals) { return QString::number(v, 'f', decimals); }

// Starts at zero because clipCoordinates adds its products into it.
struct Clip {
    std::array<float, 4> c{};
};

// c = projection x model-view x (n, 1) with n the normalised point, all in
// single precision as the recorded matrices are.
Clip clipCoordinates(const ScreenOverlayInputs& in, const Vec3& local)
{
    // The centre is subtracted in double and the result narrowed afterwards. Narrowing first would
    // lose detail in large coordinates: 5000000.3 as a float is 5000000.5, while its offset 0.3
    // from a centre of 5000000 survives. dataScale has to be non-zero.
    const float s = static_cast<float>(in.dataScale);
    const std::array<float, 4> n{static_cast<float>((local[0] - in.dataCentre[0]) / s),
                                 static_cast<float>((local[1] - in.dataCentre[1]) / s),
                                 static_cast<float>((local[2] - in.dataCentre[2]) / s), 1.0f};
    std::array<float, 4> eye{};
    // Column-major storage puts row r of column k at k * 4 + r. Column 3 holds the translation,
    // which the 1 in n[3] brings in.
    for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 4; ++k)
            eye[static_cast<std::size_t>(r)] += in.modelView[static_cast<std::size_t>(k * 4 + r)] * n[k];
    Clip out;
    for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 4; ++k)
            out.c[static_cast<std::size_t>(r)] += in.projection[static_cast<std::size_t>(k * 4 + r)] * eye[k];
    return out;
}

QPointF toWidget(const ScreenOverlayInputs& in, double dx, double dy)
{
    // Maps -1..1 to the widget and turns y over, because widget y grows downwards. In an 800 x 600
    // widget (0.5, 0.5) lands on (600, 150).
    return QPointF(in.width * (dx + 1.0) / 2.0, in.height * (1.0 - dy) / 2.0);
}

// A single-band raster is shown through a palette and has a colour legend;
// colour composites (imagery) do not.
bool rasterUsesPalette(const RasterLayerRecord& r) { return r.scalar && !r.imagery; }

// When this holds, local z is a height above ground: it is converted by the scale alone and
// labelled as a height. Otherwise z goes through to_world_z. Frame, legend and measure text all
// ask here, so they agree.
bool heightsShown(const QtSceneModel& model) { return model.normalizedDisplay && model.heightAboveGroundCloud; }

// --- The items, in drawing order ---------------------------------------------------------------------

void drawCentreCross(QPainter& p, const ScreenOverlayInputs& in, const QColor& ink)
{
    const int cx = in.width / 2;
    const int cy = in.height / 2;
    // The wide dark stroke goes first and the thin ink stroke on top, which leaves a dark rim that
    // keeps the cross visible on a background close to the ink.
    for (const QPen& pen : {overlayPen(QColor(0, 0, 0, 200), 4.0), overlayPen(ink, 1.5)}) {
        p.setPen(pen);
        p.drawLine(QPointF(cx - 12, cy), QPointF(cx + 12, cy));
        p.drawLine(QPointF(cx, cy - 12), QPointF(cx, cy + 12));
    }
}

void drawScaleBar(QPainter& p, const QtSceneModel& model, const ScreenOverlayInputs& in, const QColor& ink)
{
    if (!model.showScaleBar)
        return;
    const ScaleBarGeometry bar =
        scaleBarGeometry(in.bounds, in.width, in.height, in.zoom, model.scaleBarAnchor, in.metresPerUnit);
    p.setPen(overlayPen(ink, 2.0));
    p.drawLine(QPointF(bar.x0, bar.y0), QPointF(bar.x0 + bar.length, bar.y0));
    p.drawLine(QPointF(bar.x0, bar.y0 - 5), QPointF(bar.x0, bar.y0 + 5));
    p.drawLine(QPointF(bar.x0 + bar.length, bar.y0 - 5), QPointF(bar.x0 + bar.length, bar.y0 + 5));
    // The baseline lies 8 pixels above the bar, clear of the end ticks, which reach up 5.
    if (model.showOverlayText)
        p.drawText(QPointF(bar.x0, bar.y0 - 8), scaleBarLabel(bar));
}

void drawColourBar(QPainter& p, const QtSceneModel& model, const ScreenOverlayInputs& in, const QColor& ink)
{
    if (!model.showColorBar)
        return;
    const ColourBarLegend legend = colourBarLegend(model);
    if (!legend.shown)
        return;
    const int left = static_cast<int>(in.width * model.colorBarAnchor.x());
    const int top = static_cast<int>(in.height * model.colorBarAnchor.y());
    const int barHeight = colourBarHeight(in.height);
    constexpr int kWidth = 16;
    constexpr int kBands = 64;
    p.setPen(Qt::NoPen);
    // Both band edges come from the same cumulative division, so neighbours share an edge and
    // rounding leaves no gap: at height 90 the first edges are 0, 1, 2, 4. Position t is taken at
    // the band's middle and falls from about 0.992 at the top to 0.008 at the bottom, so the high
    // colour is on top, next to the high label.
    for (int j = 0; j < kBands; ++j) {
        const int t0 = top + (barHeight * j) / kBands;
        const int t1 = top + (barHeight * (j + 1)) / kBands;
        const double t = 1.0 - (j + 0.5) / kBands;
        p.fillRect(QRect(left, t0, kWidth, std::max(1, t1 - t0)),
                   tarvikRampColor(t, legend.palette, legend.reverse));
    }
    p.setPen(overlayPen(ink, 1.0));
    // drawRect fills with the current brush, so one left set by the caller would paint over the
    // bands.
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRect(left, top, kWidth, barHeight));
    if (!model.showOverlayText)
        return;
    p.drawText(QPointF(left - 82, top - 8), legend.title);
    p.drawText(QPointF(left - 58, top + 8), fixed(legend.high, legend.decimals));
    p.drawText(QPointF(left - 58, top + barHeight - 1), fixed(legend.low, legend.decimals));
}

void drawOrientationAxis(QPainter& p, const ScreenOverlayInputs& in)
{
    const QPointF origin(48, in.height - 62);
    struct Arm {
        Vec3 direction;
        QColor colour;
        const char* letter;
    };
    const Arm arms[] = {{{1, 0, 0}, QColor(255, 85, 85), "X"},
                        {{0, 1, 0}, QColor(90, 235, 120), "Y"},
                        {{0, 0, 1}, QColor(90, 150, 255), "Z"}};
    // The arms are painted in array order without sorting by depth, so where they overlap Z covers
    // Y and Y covers X, whichever points towards the viewer.
    for (const Arm& arm : arms) {
        const QPointF end = orientationAxisEnd(origin, in.yawDeg, in.pitchDeg, arm.direction);
        p.setPen(overlayPen(arm.colour, 2.0));
        p.drawLine(origin, end);
        p.drawText(end + QPointF(3, 0), QString::fromLatin1(arm.letter));
    }
}

void drawCoordinateFrame(QPainter& p, const QtSceneModel& model, const ScreenOverlayInputs& in)
{
    if (!model.showCoordinateFrame)
        return;
    const SceneBounds& b = in.bounds;
    std::array<QPointF, 8> corner;
    for (int i = 0; i < 8; ++i) {
        // Bit 0 of i selects the maximum in x, bit 1 in y and bit 2 in z, so corner 5 is max x,
        // min y, max z. The edge table and the label corners 0, 3 and 4 depend on this numbering.
        const Vec3 q{(i & 1) ? b.max[0] : b.min[0], (i & 2) ? b.max[1] : b.min[1], (i & 4) ? b.max[2] : b.min[2]};
        corner[static_cast<std::size_t>(i)] = projectOverlayPoint(in, q);
    }
    // Two corners share an edge when their numbers differ in exactly one bit.
    static constexpr int kEdges[12][2] = {{0, 1}, {0, 2}, {1, 3}, {2, 3}, {4, 5}, {4, 6},
                                          {5, 7}, {6, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    p.setPen(overlayPen(QColor(210, 215, 220, 210), 1.0));
    for (const auto& e : kEdges)
        p.drawLine(corner[static_cast<std::size_t>(e[0])], corner[static_cast<std::size_t>(e[1])]);

    // Local x is (world + shift) * k, so world is local / k - shift. With scale 0.5 and shift
    // -1000, local 10 is world 1020. The floor keeps a zero scale from dividing by zero.
    const double k = std::max(model.transform.scale, 1e-15);
    const bool hag = heightsShown(model);
    const double shiftX = model.transform.shift_x;
    const double shiftY = model.transform.shift_y;
    const double xs0 = b.min[0] / k - shiftX;
    const double xs1 = b.max[0] / k - shiftX;
    const double ys0 = b.min[1] / k - shiftY;
    const double ys1 = b.max[1] / k - shiftY;
    const double zs0 = hag ? b.min[2] / k : model.to_world_z(b.min[2]);
    const double zs1 = hag ? b.max[2] / k : model.to_world_z(b.max[2]);
    // The shift cancels in a difference, so these are plain extents in world units.
    const double dX = std::abs(xs1 - xs0);
    const double dY = std::abs(ys1 - ys0);
    const double dZ = std::abs(zs1 - zs0);

    if (model.showFrameGrid) {
        // The spacing is in world units. A value that is not positive asks for the automatic step,
        // derived from the largest extent but at least 1.
        const double spacing =
            model.gridSpacing > 0.0 ? model.gridSpacing : autoGridSpacing(std::max({dX, dY, dZ, 1.0}));
        const double t = std::max(1e-12, spacing * k);
        // Rounds up to a multiple of the spacing in world coordinates and only then goes back to
        // local, so the lines fall on round world values. With spacing 10, scale 1 and shift
        // -1000, a minimum of 1003.2 gives the world tick 1010, which is local 10.
        auto firstTick = [&](double s0, double shift) { return (std::ceil(s0 / spacing) * spacing + shift) * k; };
        const std::vector<double> xt = frameGridTicks(b.min[0], b.max[0], firstTick(xs0, shiftX), t);
        const std::vector<double> yt = frameGridTicks(b.min[1], b.max[1], firstTick(ys0, shiftY), t);
        // Heights carry no shift. Adding shift_z here would move the lines off the multiples of
        // the spacing counted from height zero.
        const double z0 = hag ? std::ceil(b.min[2] / k / spacing) * spacing * k
                              : firstTick(zs0, model.transform.shift_z);
        const std::vector<double> zt = frameGridTicks(b.min[2], b.max[2], z0, t);
        p.setPen(overlayPen(QColor(145, 155, 165, 105), 1.0, Qt::DotLine));
        auto line = [&](const Vec3& a, const Vec3& c) {
            p.drawLine(projectOverlayPoint(in, a), projectOverlayPoint(in, c));
        };
        // The floor lies at min z and the side grids at min y and min x, so the three planes meet
        // in corner 0.
        if (model.showFloorGridXY) {
            for (double x : xt)
                line({x, b.min[1], b.min[2]}, {x, b.max[1], b.min[2]});
            for (double y : yt)
                line({b.min[0], y, b.min[2]}, {b.max[0], y, b.min[2]});
        }
        if (model.showSideGridXZ) {
            for (double x : xt)
                line({x, b.min[1], b.min[2]}, {x, b.min[1], b.max[2]});
            for (double z : zt)
                line({b.min[0], b.min[1], z}, {b.max[0], b.min[1], z});
        }
        if (model.showSideGridYZ) {
            for (double y : yt)
                line({b.min[0], y, b.min[2]}, {b.min[0], y, b.max[2]});
            for (double z : zt)
                line({b.min[0], b.min[1], z}, {b.min[0], b.max[1], z});
        }
    }

    const QColor labelColour(245, 245, 245);
    if (model.showAxisLabels) {
        p.setPen(overlayPen(labelColour, 1.0));
        const QString word = hag ? QStringLiteral("HAG") : QStringLiteral("Z");
        // Corners 0 and 3 are opposite corners of the floor, so their labels give the full x and y
        // range. Corner 4 stands above corner 0 and carries the top z. The lower z goes 14 pixels
        // below corner 0 to stay clear of the X and Y text there.
        p.drawText(corner[0] + QPointF(4, -4), QStringLiteral("X %1   Y %2").arg(fixed(xs0, 2), fixed(ys0, 2)));
        p.drawText(corner[3] + QPointF(4, -4), QStringLiteral("X %1   Y %2").arg(fixed(xs1, 2), fixed(ys1, 2)));
        p.drawText(corner[0] + QPointF(4, 14), QStringLiteral("%1 %2").arg(word, fixed(zs0, 2)));
        p.drawText(corner[4] + QPointF(4, -4), QStringLiteral("%1 %2").arg(word, fixed(zs1, 2)));
    }
    if (model.showDatasetDimensions) {
        // The pen is set again because the axis labels may be off, which would leave the frame or
        // grid pen active.
        p.setPen(overlayPen(labelColour, 1.0));
        p.drawText(QPointF(18, 70), QStringLiteral("Dimensions: X %1 m   Y %2 m   Z %3 m")
                                        .arg(fixed(dX, 2), fixed(dY, 2), fixed(dZ, 2)));
    }
}

void drawMeasure(QPainter& p, const QtSceneModel& model, const ScreenOverlayInputs& in)
{
    if (in.measurePoints.empty())
        return;
    const Vec3& a = in.measurePoints[0];
    // Without valid matrices the points cannot be placed, so lines and markers are skipped, but
    // the result text below is still painted.
    if (in.matricesValid) {
        // The marker brush and the pens stay inside this save and restore pair, so the yellow fill
        // does not reach later items.
        p.save();
        p.setRenderHint(QPainter::Antialiasing, true);
        // The strict projection yields nothing for a point behind the eye. The lenient one would
        // accept its negative w and mirror the point into view.
        const std::optional<QPointF> pa = projectOverlayPointStrict(in, a);
        std::optional<QPointF> pb;
        if (in.measurePoints.size() > 1)
            pb = projectOverlayPointStrict(in, in.measurePoints[1]);
        if (pa && pb) {
            p.setPen(overlayPen(QColor(0, 0, 0, 220), 5.0));
            p.drawLine(*pa, *pb);
            p.setPen(overlayPen(QColor(255, 225, 80), 2.0));
            p.drawLine(*pa, *pb);
        }
        // The helper point has the x and y of A and the z of B, which splits the measure into a
        // vertical and a horizontal leg. For A (0, 0, 2) and B (3, 4, 10) it is (0, 0, 10), with
        // legs of 8 and 5. A leg is drawn when both its ends project, even if the direct line was
        // not.
        if (in.measureMode == 1 && in.measurePoints.size() > 1) {
            const Vec3& b = in.measurePoints[1];
            const std::optional<QPointF> ph = projectOverlayPointStrict(in, {a[0], a[1], b[2]});
            if (ph) {
                p.setPen(overlayPen(QColor(80, 235, 255), 2.0, Qt::DashLine));
                if (pa)
                    p.drawLine(*pa, *ph);
                if (pb)
                    p.drawLine(*ph, *pb);
            }
        }
        auto marker = [&p](const std::optional<QPointF>& at, const QString& letter) {
            if (!at)
                return;
            p.setPen(overlayPen(QColor(0, 0, 0), 2.0));
            p.setBrush(QColor(255, 225, 80));
            p.drawEllipse(*at, 5.0, 5.0);
            p.setPen(overlayPen(QColor(255, 255, 255), 1.0));
            p.drawText(*at + QPointF(9, -9), letter);
        };
        // Markers come after the lines so that their discs cover the line ends.
        marker(pa, QStringLiteral("A"));
        marker(pb, QStringLiteral("B"));
        p.restore();
    }
    const QString text = measureResultText(model, heightsShown(model), in.measureMode, in.measurePoints);
    if (!text.isEmpty()) {
        p.setPen(overlayPen(QColor(255, 225, 80), 2.0));
        p.drawText(QPointF(100, 48), text);
    }
}

void drawQuickClip(QPainter& p, const ScreenOverlayInputs& in)
{
    // If both modes are set, the rectangle takes precedence in the shape and in the prompt.
    if (!in.quickClipPolygonMode && !in.quickClipRectangleMode)
        return;
    p.setPen(overlayPen(QColor(255, 210, 60), 2.0, Qt::DashLine));
    p.setBrush(QColor(255, 210, 60, 40));
    if (in.quickClipRectangleMode) {
        // A drag up or to the left gives a negative width or height, and normalized swaps the
        // edges. Before the drag starts only the prompt appears.
        if (in.quickClipDragging)
            p.drawRect(QRectF(in.quickClipRectStart, in.quickClipRectEnd).normalized());
    } else if (in.quickClipVertices.size() >= 2) {
        // A polyline is neither closed nor filled, so the outline stays visibly open while
        // vertices are added.
        p.drawPolyline(QPolygonF(QList<QPointF>(in.quickClipVertices.begin(), in.quickClipVertices.end())));
    } else if (in.quickClipVertices.size() == 1) {
        // One vertex makes no line yet, so a small dot confirms the first click.
        p.drawEllipse(in.quickClipVertices.front(), 3.0, 3.0);
    }
    p.setPen(overlayPen(QColor(255, 225, 120), 1.0));
    p.drawText(QPointF(18, in.height - 16), quickClipPrompt(in.quickClipRectangleMode));
}

void drawAttribution(QPainter& p, const QtSceneModel& model, const ScreenOverlayInputs& in, const QColor& ink)
{
    const QString text = imageryAttributionText(model.rasters);
    if (text.isEmpty())
        return;
    QFont font = p.font();
    // pointSizeF is -1 for a font sized in pixels, and such a font is kept as it is. Otherwise the
    // text gets one point smaller but not below 7: 9 becomes 8 and 7.5 becomes 7.
    if (font.pointSizeF() > 0)
        font.setPointSizeF(std::max(font.pointSizeF() - 1.0, 7.0));
    p.setFont(font);
    // The metrics must come from the reduced font, since the box is sized from them. The 16 and 8
    // added are the margins of 8 and 4 per side that adjusted takes off again for the text.
    const QFontMetrics metrics(font);
    const int boxWidth = metrics.horizontalAdvance(text) + 16;
    const int boxHeight = metrics.height() + 8;
    // The box's bottom-right pixel is (w - 8, h - 8).
    const QRect box(in.width - 8 - boxWidth + 1, in.height - 8 - boxHeight + 1, boxWidth, boxHeight);
    p.fillRect(box, QColor(20, 24, 28, 205));
    p.setPen(overlayPen(ink, 1.0));
    p.drawText(box.adjusted(8, 4, -8, -4), Qt::AlignCenter, text);
}

} // namespace

// --- Value rules -------------------------------------------------------------------------------------

QColor overlayInkColour(const QColor& background)
{
    // QColor's lightness is the mean of the strongest and weakest channel, so pure yellow (255,
    // 255, 0) counts as 127 and gets light ink.
    const int level = background.lightness() > 155 ? 25 : 245;
    return QColor(level, level, level, 255);
}

double scaleBarValue(double target)
{
    // The floor of 1e-9 keeps log10 away from zero and negative targets.
    const double p = std::pow(10.0, std::floor(std::log10(std::max(1e-9, target))));
    double value = p;
    // The multipliers rise and the loop does not stop early, so the last one that fits wins. For a
    // target of 70, p is 10; 10, 20 and 50 fit, 100 does not, and the result is 50.
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p <= target)
            value = m * p;
    return value;
}

ScaleBarGeometry scaleBarGeometry(const SceneBounds& bounds, int width, int height, double zoom,
                                  QPointF anchorFraction, double metresPerUnit)
{
    const double d = std::max({bounds.max[0] - bounds.min[0], bounds.max[1] - bounds.min[1],
                               bounds.max[2] - bounds.min[2], 1.0});
    const double aspect = height > 0 ? static_cast<double>(width) / height : 1.0;
    const double z = std::max(zoom, 0.25);
    // tan(pi / 8) is half the height seen by a 45 degree view at distance 1. Doubled and
    // multiplied by z * d it is the visible height at that distance, and the aspect turns it into
    // the width. With d 100, zoom 1 and 800 x 600 pixels this is about 110.5 units across, or
    // 0.138 per pixel.
    const double unitsPerPixel = std::tan(std::numbers::pi / 8.0) * 2.0 * z * d * aspect / std::max(width, 1);
    const double m = std::isfinite(metresPerUnit) && metresPerUnit > 0.0 ? metresPerUnit : 1.0;
    const double metresPerPixel = unitsPerPixel * m;
    ScaleBarGeometry bar;
    bar.value = scaleBarValue(120.0 * metresPerPixel);
    // Neighbouring nice values differ by at most a factor of 2.5, so the bar normally measures 48
    // to 120 pixels and the clamp acts only on extreme inputs. In the example above, 120 pixels
    // are 16.6 m, the value is 10 m and the length 72 pixels.
    bar.length = static_cast<int>(std::clamp(bar.value / std::max(1e-12, metresPerPixel), 45.0, 180.0));
    bar.x0 = static_cast<int>(width * anchorFraction.x());
    bar.y0 = static_cast<int>(height * anchorFraction.y());
    return bar;
}

QString scaleBarLabel(const ScaleBarGeometry& bar) { return QString::number(bar.value, 'g', 4) + QStringLiteral(" m"); }

// Height 200 gives 90, 500 gives 125 and 1000 gives 170.
int colourBarHeight(int height) { return std::min(std::max(height / 4, 90), 170); }

ColourBarLegend colourBarLegend(const QtSceneModel& model)
{
    ColourBarLegend legend;
    const RasterLayerRecord* raster = nullptr;
    // There is no break, so the last visible palette raster in the list supplies the legend. It
    // also takes precedence over the point colours, which are looked at only when no such raster
    // exists.
    for (const RasterLayerRecord& r : model.rasters)
        if (r.visible && rasterUsesPalette(r))
            raster = &r;
    if (raster) {
        legend.shown = true;
        legend.palette = std::max(0, raster->palette);
        legend.reverse = raster->reverse;
        legend.low = raster->valueMin;
        legend.high = raster->valueMax;
        legend.title = raster->bandDescription.isEmpty() ? raster->name : raster->bandDescription;
        return legend;
    }
    const bool pointScale = model.pointCloudVisible && !model.points.empty() &&
                            (model.colorMode == 1 || model.colorMode == 2);
    if (!pointScale)
        return legend;
    legend.shown = true;
    legend.palette = model.paletteIndex;
    legend.reverse = model.reversePalette;
    double low = 0.0;
    double high = 1.0;
    // The range is set again on failure, so the legend reads 0 to 1 whatever the call left in the
    // two variables.
    if (!model.colorValueRange(low, high)) {
        low = 0.0;
        high = 1.0;
    }
    if (model.colorMode == 1) {
        // A height is converted as a length and an elevation as a z position, in line with how the
        // frame labels treat them.
        if (heightsShown(model)) {
            legend.low = model.to_world_length(low);
            legend.high = model.to_world_length(high);
            legend.title = QStringLiteral("Height above ground (%1)").arg(tarvikSceneElevationUnit(model));
        } else {
            legend.low = model.to_world_z(low);
            legend.high = model.to_world_z(high);
            legend.title = QStringLiteral("Elevation (%1)").arg(tarvikSceneElevationUnit(model));
        }
    } else {
        legend.low = low;
        legend.high = high;
        legend.title = QStringLiteral("Intensity");
        legend.decimals = 0;
    }
    return legend;
}

double autoGridSpacing(double m)
{
    // Aims at no more than 8 steps across the extent. For m 300, v is 37.5 and p is 10; 10 and 20
    // are too small, so the step is 50 and 6 steps span the extent. The negated test below also
    // catches NaN.
    const double v = m / 8.0;
    if (!(v > 0.0))
        return 1.0;
    const double p = std::pow(10.0, std::floor(std::log10(v)));
    for (double f : {1.0, 2.0, 5.0, 10.0})
        if (f * p >= v)
            return f * p;
    return 10.0 * p;
}

std::vector<double> frameGridTicks(double lo, double hi, double e0, double t)
{
    std::vector<double> ticks;
    // The negated comparisons refuse NaN limits and steps as well as empty ranges.
    if (!(hi > lo) || !(t > 0.0) || !std::isfinite(e0))
        return ticks;
    for (int i = 0; ticks.size() < 200; ++i) {
        // Multiplying by i instead of adding t repeatedly keeps rounding errors from building up
        // along the axis.
        const double e = e0 + i * t;
        if (!(e <= hi + 0.25 * t))
            break;
        // Ticks on the frame's own edges are dropped. For range 0 to 10, first candidate 0 and
        // step 2, the result is 2, 4, 6 and 8; the loop ends at 12, which is beyond 10.5.
        if (e > lo + 0.05 * t && e < hi - 0.05 * t)
            ticks.push_back(e);
        if (i > 1000000) // a first candidate far below the range
            break;
    }
    return ticks;
}

QString measureResultText(const PointCloud& cloud, bool heightsAboveGround, int measureMode,
                          const std::vector<Vec3>& points)
{
    if (points.empty())
        return {};
    const double k = std::max(cloud.transform.scale, 1e-15);
    if (points.size() == 1) {
        const double z = heightsAboveGround ? points[0][2] / k : cloud.to_world_z(points[0][2]);
        // Only a measure of two points asks for the second: the point a
        // Point Query picked (its mode ended with the information box) is
        // still the picked point.
        const bool pair = measureMode >= 1 && measureMode <= 3;
        return pair ? QStringLiteral("Select second point   Z=%1 m").arg(fixed(z, 2))
                    : QStringLiteral("Point selected  Z=%1 m").arg(fixed(z, 2));
    }
    const Vec3& a = points[0];
    const Vec3& b = points[1];
    // Differences of local coordinates need only the scale, because the shift cancels.
    const double dx = (b[0] - a[0]) / k;
    const double dy = (b[1] - a[1]) / k;
    const double dz = (b[2] - a[2]) / k;
    const double hd = std::hypot(dx, dy);
    const double d3 = std::sqrt(dx * dx + dy * dy + dz * dz);
    switch (measureMode) {
    case 1:
        return QStringLiteral("Vertical height: %1 m").arg(fixed(std::abs(dz), 2));
    case 2:
        return QStringLiteral("Horizontal: %1 m   Vertical: %2 m   3D distance: %3 m")
            .arg(fixed(hd, 2), fixed(std::abs(dz), 2), fixed(d3, 2));
    case 3: {
        // The slope keeps the sign from A to B, while the angle is always positive: dz -3 over hd
        // 4 gives -75% and 36.87 degrees. The 1e-12 limits avoid a zero divisor, so points
        // straight above each other report slope 0 and an angle of 90.
        const double slope = hd > 1e-12 ? dz * 100.0 / hd : 0.0;
        const double angle = std::atan2(std::abs(dz), std::max(1e-12, hd)) * 180.0 / std::numbers::pi;
        return QString::fromUtf8("Horizontal: %1 m   \u0394Z: %2 m   Slope: %3%   Angle: %4\u00b0")
            .arg(fixed(hd, 2), fixed(dz, 2), fixed(slope, 1), fixed(angle, 2));
    }
    default:
        // An empty text tells drawMeasure to paint nothing, as with two points in mode 4.
        return {};
    }
}

QString quickClipPrompt(bool rectangleMode)
{
    return rectangleMode ? QStringLiteral("3D Clip: drag two opposite corners")
                         : QStringLiteral("3D Clip: click to add vertices, double-click to finish");
}

QString imageryAttributionText(const std::vector<RasterLayerRecord>& rasters)
{
    QString text;
    for (const RasterLayerRecord& r : rasters) {
        if (!r.visible || !r.visible3d || !r.earthImagery)
            continue;
        const QString trimmed = r.imageryAttribution.trimmed();
        // A blank attribution does not erase the one found on an earlier raster.
        if (!trimmed.isEmpty())
            text = trimmed;
    }
    return text;
}

QPointF orientationAxisEnd(QPointF origin, double yawDeg, double pitchDeg, const Vec3& direction)
{
    const double y = yawDeg * std::numbers::pi / 180.0;
    const double p = pitchDeg * std::numbers::pi / 180.0;
    const double a = direction[0];
    const double b = direction[1];
    const double c = direction[2];
    // Yaw turns the direction about z, then pitch tilts it; the minus in dy is there because
    // widget y grows downwards. At yaw 0 and pitch 0, X points right, Y points up and Z shrinks to
    // a point, as seen from straight above. At pitch -90, Z points up at its full 28 pixels.
    const double dx = 28.0 * (a * std::cos(y) - b * std::sin(y));
    const double dy = -28.0 * (std::cos(p) * (b * std::cos(y) + a * std::sin(y)) - c * std::sin(p));
    return origin + QPointF(dx, dy);
}

QPointF projectOverlayPoint(const ScreenOverlayInputs& in, const Vec3& local)
{
    const Clip clip = clipCoordinates(in, local);
    const float w = clip.c[3];
    // Returns a far-off point instead of dividing by almost zero, so callers always get a position
    // to draw with.
    if (std::abs(w) < 1e-8f)
        return QPointF(-1e9, -1e9);
    return toWidget(in, clip.c[0] / w, clip.c[1] / w);
}

std::optional<QPointF> projectOverlayPointStrict(const ScreenOverlayInputs& in, const Vec3& local)
{
    const Clip clip = clipCoordinates(in, local);
    const float w = clip.c[3];
    if (w <= 1e-8f)
        return std::nullopt;
    const float dz = clip.c[2] / w;
    // Written as a negation so that a NaN depth is refused too. Only depth is tested: a point
    // beyond the widget's sides is still returned, and a line towards it keeps its direction.
    if (!(dz >= -1.0f && dz <= 1.0f))
        return std::nullopt;
    return toWidget(in, clip.c[0] / w, clip.c[1] / w);
}

// --- The pass ------------------------------------------------------------------------------------------

void paintScreenOverlay(QPainter& painter, const QtSceneModel& model, const ScreenOverlayInputs& in)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QColor ink = overlayInkColour(model.backgroundColor);
    if (in.rightPressActive)
        drawCentreCross(painter, in, ink);
    // The bar's scale is worked out from the zoom, so it is left out in the fly and walk modes.
    if (in.boundsValid && !in.flyCamera && !in.walkMode)
        drawScaleBar(painter, model, in, ink);
    if (in.boundsValid)
        drawColourBar(painter, model, in, ink);
    if (model.showOrientationAxis)
        drawOrientationAxis(painter, in);
    if (in.boundsValid)
        drawCoordinateFrame(painter, model, in);
    // Called without a bounds test, because drawMeasure checks its points and matrices itself.
    drawMeasure(painter, model, in);
    drawQuickClip(painter, in);
    // Comes last so that no other overlay item covers the attribution.
    drawAttribution(painter, model, in, ink);
    painter.restore();
}

} // namespace tarvik
