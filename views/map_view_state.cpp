/*
 * Holds the arithmetic of the 2D map view: where the plot lies, how map and screen positions
 * convert, how the view is fitted, zoomed and limited, and a hash of the display settings. The
 * functions share a MapViewState passed in by the caller, together with the plot rectangle and the
 * data extent. Both fit functions set centre and scale, then finish in tarvikClampViewToData when
 * there is something to fit. Zooming enforces only the smallest scale, so the zoom-out limit takes
 * effect only through a later clamp.
 */
#include "views/map_view_state.h"

#include <QByteArray>
#include <QDataStream>
#include <QHash>
#include <QIODevice>

#include <algorithm>
#include <cmath>
#include <limits>

#include "scene/scene_model.h"

namespace tarvik {

namespace {

constexpr double kDegToRad = 3.14159265358979323846 / 180.0;

// The first box replaces the extent outright, so its earlier content never counts. The flag must
// be carried through all calls that build one extent.
void grow(MapExtent& extent, bool& any, double minX, double minY, double maxX, double maxY)
{
    if (!any) {
        extent = {minX, minY, maxX, maxY};
        any = true;
        return;
    }
    extent.minX = std::min(extent.minX, minX);
    extent.minY = std::min(extent.minY, minY);
    extent.maxX = std::max(extent.maxX, maxX);
    extent.maxY = std::max(extent.maxY, maxY);
}

double zoomOutLimit(const QRectF& plot, const MapExtent& data, bool liveBasemap)
{
    // The scale that fits all data is the furthest zoom out; a live basemap multiplies it so that
    // the surroundings can be seen.
    const double span = tarvikFitUnitsPerPixel(data, plot.width(), plot.height(), kFitMargin);
    return std::max(liveBasemap ? span * kBasemapZoomOutFactor : span, kMinUnitsPerPixel);
}

} // namespace

// An 800 by 600 widget with margin 60, title, axis titles and legend column gives a plot of 648 by
// 490 at (60, 52). The minimum size of 1 keeps tiny widgets from producing a negative rectangle.
QRectF tarvikMapPlotRect(int width, int height, const MapFrameSettings& frame, bool legendColumn)
{
    if (!frame.showFrame)
        return QRectF(0, 0, width, height);
    const double left = std::clamp(frame.frameMargin, 48, 120);
    const double top = frame.showTitle ? 52 : 20;
    const double bottom = frame.showAxisTitles ? 58 : 42;
    const double right = 24 + (legendColumn ? 68 : 0);
    return QRectF(left, top, std::max(1.0, width - left - right), std::max(1.0, height - top - bottom));
}

bool tarvikMapHasLegendColumn(const QtSceneModel& scene)
{
    for (const RasterLayerRecord& raster : scene.rasters)
        if (raster.visible && raster.colorBar)
            return true;
    return scene.pointCloudVisible && !scene.points.empty() && (scene.colorMode == 1 || scene.colorMode == 2);
}

// The y axis is flipped before rotating, since map y grows upwards and screen y downwards; a
// positive rotation therefore turns the map clockwise. At 2 units per pixel without rotation, a
// point 10 east and 4 north of the centre lands 5 pixels right and 2 up.
QPointF tarvikMapToScreen(const MapViewState& view, const QRectF& plot, double x, double y)
{
    const QPointF c = plot.center();
    const double s = view.unitsPerPixel;
    const double t = view.rotationDeg * kDegToRad;
    const double dx = (x - view.centerX) / s;
    const double dy = -(y - view.centerY) / s;
    const double ct = std::cos(t), st = std::sin(t);
    return QPointF(dx * ct - dy * st + c.x(), dx * st + dy * ct + c.y());
}

// Exact inverse of tarvikMapToScreen: undo the rotation with the transposed matrix, then scale and
// flip y. Change both together, or zooming will no longer hold its anchor.
QPointF tarvikScreenToMap(const MapViewState& view, const QRectF& plot, const QPointF& p)
{
    const QPointF c = plot.center();
    const double s = view.unitsPerPixel;
    const double t = view.rotationDeg * kDegToRad;
    const double px = p.x() - c.x();
    const double py = p.y() - c.y();
    const double ct = std::cos(t), st = std::sin(t);
    return QPointF(view.centerX + (px * ct + py * st) * s, view.centerY - (py * ct - px * st) * s);
}

// All four corners are needed once the view is rotated: a plot 100 pixels square at 45 degrees and
// 1 unit per pixel spans about 141 units each way.
MapExtent tarvikVisibleMapExtent(const MapViewState& view, const QRectF& plot)
{
    const QPointF corners[4] = {plot.topLeft(), plot.topRight(), plot.bottomRight(), plot.bottomLeft()};
    MapExtent extent;
    bool any = false;
    for (const QPointF& corner : corners) {
        const QPointF m = tarvikScreenToMap(view, plot, corner);
        grow(extent, any, m.x(), m.y(), m.x(), m.y());
    }
    return extent;
}

bool tarvikPointXYRange(const QtSceneModel& scene, MapExtent& extent)
{
    const std::vector<Point>& points = scene.points;
    if (points.empty())
        return false;
    float minX = std::numeric_limits<float>::infinity(), minY = minX;
    float maxX = -minX, maxY = -minX;
    for (const Point& p : points) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    // Fails for points that share one x or one y, and leaves the caller's extent untouched.
    if (!(maxX > minX && maxY > minY))
        return false;
    extent = {minX, minY, maxX, maxY};
    return true;
}

// Sources have an order of precedence. Visible rasters and catalog tiles decide the extent alone
// if any of them has an area; only otherwise do the points and vector layers count, and those two
// are merged. On false the extent is not written.
bool tarvikMapDataExtent(const QtSceneModel& scene, MapExtent& extent)
{
    bool any = false;
    for (const RasterLayerRecord& raster : scene.rasters)
        if (raster.visible && raster.visible2d && raster.hasExtent && raster.maxX > raster.minX &&
            raster.maxY > raster.minY)
            grow(extent, any, raster.minX, raster.minY, raster.maxX, raster.maxY);
    if (scene.showCatalogTiles) {
        const double buffer = std::max(scene.catalogTileBuffer, 0.0);
        for (const CatalogPlanTile& tile : scene.catalogTiles) {
            const double minX = tile.min_x - buffer, maxX = tile.max_x + buffer;
            const double minY = tile.min_y - buffer, maxY = tile.max_y + buffer;
            if (maxX > minX && maxY > minY)
                grow(extent, any, minX, minY, maxX, maxY);
        }
    }
    if (any)
        return true;

    // The header extent is known without reading the points, and covers
    // points that a thinned display leaves out.
    const Extent6& header = scene.header_extent;
    MapExtent points;
    // A header extent without area is skipped, and the points are not scanned in its place.
    if (scene.has_header_extent) {
        if (header[3] > header[0] && header[4] > header[1])
            grow(extent, any, header[0], header[1], header[3], header[4]);
    } else if (tarvikPointXYRange(scene, points)) {
        grow(extent, any, points.minX, points.minY, points.maxX, points.maxY);
    }
    for (const VectorLayerRecord& layer : scene.vectors) {
        if (!layer.visible || !layer.visible2d)
            continue;
        // Each vertex enters as a tiny box, so even a single one is enough to report an extent.
        for (const QtVectorFeature& feature : layer.features)
            for (const QPointF& v : feature.vertices)
                grow(extent, any, v.x() - 1e-9, v.y() - 1e-9, v.x() + 1e-9, v.y() + 1e-9);
    }
    return any;
}

// The larger ratio wins so that both axes fit: 1000 by 200 units in a 500 by 400 plot need 2 and
// 0.5, so 2 is used, times the margin. The lower bounds keep the result positive for an extent
// without size.
double tarvikFitUnitsPerPixel(const MapExtent& extent, double plotWidth, double plotHeight, double margin)
{
    return std::max(std::max(extent.maxY - extent.minY, kMinUnitsPerPixel) / std::max(plotHeight, 1.0),
                    std::max(extent.maxX - extent.minX, kMinUnitsPerPixel) / std::max(plotWidth, 1.0)) *
           margin;
}

void tarvikFitViewToData(MapViewState& view, const QRectF& plot, bool hasData, const MapExtent& data,
                         bool liveBasemap)
{
    view.viewInitialized = true;
    // Without data the view falls back to the origin at one unit per pixel; the rotation is kept
    // in either case.
    if (!hasData) {
        view.centerX = 0.0;
        view.centerY = 0.0;
        view.unitsPerPixel = 1.0;
        return;
    }
    view.centerX = 0.5 * (data.minX + data.maxX);
    view.centerY = 0.5 * (data.minY + data.maxY);
    view.unitsPerPixel = tarvikFitUnitsPerPixel(data, plot.width(), plot.height(), kFitMargin);
    tarvikClampViewToData(view, plot, hasData, data, liveBasemap);
}

bool tarvikFitViewToExtent(MapViewState& view, const QRectF& plot, const MapExtent& rect, bool hasData,
                           const MapExtent& data, bool liveBasemap)
{
    // Rejects empty, inverted and NaN rectangles before the view is touched.
    if (!(rect.minX < rect.maxX && rect.minY < rect.maxY))
        return false;
    view.centerX = 0.5 * (rect.minX + rect.maxX);
    view.centerY = 0.5 * (rect.minY + rect.maxY);
    view.viewInitialized = true;
    view.unitsPerPixel =
        std::max(kMinUnitsPerPixel, tarvikFitUnitsPerPixel(rect, plot.width(), plot.height(), kExtentFitMargin));
    // A rectangle much larger than the data is pulled back to the zoom-out limit here, while its
    // centre stays.
    tarvikClampViewToData(view, plot, hasData, data, liveBasemap);
    return true;
}

void tarvikClampViewToData(MapViewState& view, const QRectF& plot, bool hasData, const MapExtent& data,
                           bool liveBasemap)
{
    // A plot this small, as before a first layout, would yield a meaningless limit and ruin the
    // scale.
    if (!hasData || plot.width() < 2 || plot.height() < 2)
        return;
    const double limit = zoomOutLimit(plot, data, liveBasemap);
    if (!(view.unitsPerPixel <= limit)) // also catches NaN
        view.unitsPerPixel = limit;
    view.unitsPerPixel = std::max(view.unitsPerPixel, kMinUnitsPerPixel);
    // Only a non-finite centre is replaced; a finite one may lie anywhere, even off the data.
    if (!std::isfinite(view.centerX))
        view.centerX = 0.5 * (data.minX + data.maxX);
    if (!std::isfinite(view.centerY))
        view.centerY = 0.5 * (data.minY + data.maxY);
}

// Keeps the map point under the anchor in place by measuring it before and after the scale change
// and shifting the centre by the difference. With the anchor 100 pixels right of the centre, going
// from 2 to 1 units per pixel moves the centre 100 units east. The first reading must come before
// the new scale is set.
void tarvikZoomViewAt(MapViewState& view, const QRectF& plot, const QPointF& anchor, double factor)
{
    const QPointF before = tarvikScreenToMap(view, plot, anchor);
    view.unitsPerPixel = std::max(view.unitsPerPixel * factor, kMinUnitsPerPixel);
    const QPointF after = tarvikScreenToMap(view, plot, anchor);
    view.centerX += before.x() - after.x();
    view.centerY += before.y() - after.y();
}

double tarvikWrapDegrees(double degrees)
{
    double d = std::fmod(degrees, 360.0);
    if (d < 0)
        d += 360.0;
    // A tiny negative angle plus 360 can round to exactly 360, which must become 0 to stay inside
    // the half-open range.
    return d >= 360.0 ? 0.0 : d;
}

// Writes the settings into one byte string in a fixed order and hashes that. A setting that
// affects the picture but is not written here can change without changing the hash. The filter and
// streaming counters are covered by tarvikMapDisplayRevision instead.
std::uint64_t tarvikMapDisplayStateHash(const QtSceneModel& scene, const MapCanvasDisplayFlags& canvas)
{
    QByteArray bytes;
    bytes.reserve(1024);
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // Pinning the stream version keeps the byte layout independent of the Qt release in use.
    out.setVersion(QDataStream::Qt_6_0);
    const auto flag = [&out](bool b) { out << static_cast<quint8>(b ? 1 : 0); };
    const auto u64 = [&out](std::uint64_t v) { out << static_cast<quint64>(v); };
    const auto i32 = [&out](std::int32_t v) { out << static_cast<qint32>(v); };
    const auto rgba = [&out](const QColor& c) { out << static_cast<quint32>(c.rgba()); };

    u64(scene.colorRevision);
    i32(scene.colorMode);
    u64(scene.colorStyleGeneration);
    i32(scene.paletteIndex);
    flag(scene.reversePalette);
    i32(scene.colorStretchMode);
    out << scene.pointSize;
    rgba(scene.singleColor);
    out << scene.pointOpacity;
    i32(scene.filterMode);
    i32(scene.treeIdMin);
    i32(scene.treeIdMax);
    out << scene.rangeMin << scene.rangeMax;
    flag(scene.quickClipPreview);
    flag(scene.quickClipKeepSelected);
    // Only the mask's size is written; a change of its entries shows through
    // quickClipPreviewRevision further down.
    u64(scene.quickClipMask.size());
    flag(scene.heightAboveGroundCloud);
    flag(scene.normalizedDisplay);
    flag(scene.planViewCanopy);
    u64(scene.sourceColorStyles.size());

    flag(canvas.showFrame);
    flag(canvas.liveBasemapEnabled);
    flag(canvas.liveBasemapVisible);
    u64(canvas.liveTilesReceived);

    u64(scene.quickClipPreviewRevision);
    for (bool visible : scene.classVisible)
        flag(visible);
    for (const RasterLayerRecord& raster : scene.rasters) {
        flag(raster.visible);
        flag(raster.visible2d);
        out << raster.opacity;
        // The cache key stands in for the pixels: QImage gives altered content a new key, so large
        // rasters need not be read.
        out << static_cast<qint64>(raster.image.cacheKey());
        out << raster.minX << raster.maxX << raster.minY << raster.maxY;
        flag(raster.tint != QColor(255, 255, 255));
        rgba(raster.tint);
        flag(raster.smooth);
    }
    return static_cast<std::uint64_t>(qHash(bytes, 0));
}

} // namespace tarvik
