// Painting of the 2D map: the cached map picture (live basemap, rasters,
// points) and the overlays drawn over it on every paint.

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QTextLayout>
#include <QTransform>

#include <algorithm>
#include <cmath>

#include "app/theme.h"
#include "catalog/streaming_project_catalog.h"
#include "scene/display_colors.h"
#include "scene/scene_model.h"
#include "scene/scene_units.h"
#include "views/map_canvas.h"
#include "views/map_helpers.h"

namespace tarvik {

namespace {

constexpr double kDegToRad = 3.14159265358979323846 / 180.0;
// These keys must match the entries of the model's overlay order exactly. Other entries in that
// order are passed over when drawing.
const QString kFootprintsKey = QStringLiteral("catalogsourcefootprints");
const QString kCoreKey = QStringLiteral("catalogcore");
const QString kBufferKey = QStringLiteral("catalogbuffer");

// A font sized in pixels reports a negative point size, so 9 stands in for it. The result does not
// fall below 7 points: 9 less 1 gives 8, but 8 less 2 gives 7.
QFont smallerFont(const QFont& base, int by)
{
    QFont f = base;
    const double size = base.pointSizeF() > 0 ? base.pointSizeF() : 9.0;
    f.setPointSizeF(std::max(7.0, size - by));
    return f;
}

QPen overlayPen(const CatalogOverlayStyle& style, double opacity)
{
    QPen pen(tarvikScaledAlpha(style.lineColor, opacity), style.lineWidth, tarvikPenStyleForIndex(style.lineStyle));
    // A cosmetic pen keeps its width in pixels whatever transform the painter has.
    pen.setCosmetic(true);
    return pen;
}

QBrush overlayBrush(const CatalogOverlayStyle& style)
{
    return style.fillEnabled ? QBrush(tarvikScaledAlpha(style.fillColor, style.opacity)) : QBrush(Qt::NoBrush);
}

// The 64-band colour bar with its white outline.
void drawRampBar(QPainter& p, const QRect& bar, int palette, bool reverse)
{
    const int hb = bar.height();
    for (int i = 0; i < 64; ++i) {
        // Both edges are computed from the band number, not summed up, so neighbouring bands meet
        // without gaps. For a 90 px bar, band 0 covers pixel 0, band 1 pixel 1 and band 2 pixels 2
        // and 3.
        const int top = bar.top() + i * hb / 64;
        const int bottom = bar.top() + (i + 1) * hb / 64;
        // The middle of the band, counted from the top down: 0.992 for the first band and 0.008
        // for the last, so high values are at the top.
        const double t = 1.0 - (i + 0.5) / 64.0;
        p.fillRect(QRect(bar.left(), top, bar.width(), std::max(1, bottom - top)),
                   tarvikRampColor(t, std::max(0, palette), reverse));
    }
    p.setPen(QPen(Qt::white, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(bar);
}

} // namespace

// --- Cached map picture ----------------------------------------------------------------------------

MapImageKey TarvikMapCanvas::currentMapImageKey() const
{
    MapImageKey key;
    key.centerX = view.centerX;
    key.centerY = view.centerY;
    key.unitsPerPixel = view.unitsPerPixel;
    key.rotationDeg = view.rotationDeg;
    key.width = width();
    key.height = height();
    key.devicePixelRatio = devicePixelRatioF();
    if (model) {
        key.points = model->points.data();
        key.pointCount = model->points.size();
        key.displayRevision = tarvikMapDisplayRevision(*model);
        key.pointsShown = model->pointCloudVisible;
        key.rasterCount = model->rasters.size();
    }
    key.displayStateHash = displayStateHash();
    // When the interaction window has passed this flag changes, so the settle repaint gets a
    // different key and rebuilds the picture in its settled form.
    key.interacting = isInteracting();
    return key;
}

void TarvikMapCanvas::rebuildMapImage(const MapImageKey& key)
{
    const double dpr = key.devicePixelRatio;
    // The picture is sized in device pixels: a width of 800 at a ratio of 1.25 gives 1000. The
    // minimum of 1 avoids a null image, which cannot be painted on.
    const QSize size(std::max(1, static_cast<int>(std::lround(key.width * dpr))),
                     std::max(1, static_cast<int>(std::lround(key.height * dpr))));
    // The buffer is reused while size and format stay the same, which saves an allocation on each
    // rebuild. It still holds the old picture, so the fill below is needed.
    if (mapImage.size() != size || mapImage.format() != QImage::Format_ARGB32_Premultiplied)
        mapImage = QImage(size, QImage::Format_ARGB32_Premultiplied);
    // With the ratio set, the painter below works in widget coordinates, the same ones
    // mapToScreen() returns.
    mapImage.setDevicePixelRatio(dpr);
    // Places that no layer covers stay transparent, so the background filled by paintEvent shows
    // through.
    mapImage.fill(Qt::transparent);
    const QRectF plot = plotRect();
    {
        // The block ends this painter before the point pass gets the image, since an image can
        // have only one active painter at a time. Basemap first, rasters next and points last also
        // sets what covers what.
        QPainter painter(&mapImage);
        painter.setRenderHint(QPainter::Antialiasing);
        if (frameSettings.showFrame)
            painter.setClipRect(plot);
        paintLiveBasemap(painter);
        drawRasterLayers(painter);
    }
    if (model && model->pointCloudVisible && !model->points.empty()) {
        // The span is measured again only for another buffer or another count, so panning and
        // zooming do not go through the points for it.
        if (pointSpanData != model->points.data() || pointSpanCount != model->points.size()) {
            pointSpan = tarvikMapPointSpan(*model);
            pointSpanData = model->points.data();
            pointSpanCount = model->points.size();
        }
        MapPointPassInput in;
        in.projector = MapPointProjector(view.centerX, view.centerY, view.unitsPerPixel, view.rotationDeg, plot);
        in.width = key.width;
        in.height = key.height;
        in.devicePixelRatio = dpr;
        // The point pass gets its limits as a pixel clip made from the plot, since the clip set on
        // the painter above ended with that painter.
        in.pixelClip = tarvikMapPixelClip(mapImage.size(), dpr, frameSettings.showFrame, plot);
        in.pointSpan = pointSpan;
        in.unitsPerPixel = view.unitsPerPixel;
        in.interacting = key.interacting;
        lastPointPass = tarvikPaintMapPoints(mapImage, *model, in);
    } else {
        // Without a point pass the figures are reset, so that those of an earlier picture do not
        // remain.
        lastPointPass = MapPointPassStats{};
    }
    // The key handed in is stored, not a newly taken one: the interaction flag can change while
    // the picture is built, and the stored key must describe what was drawn.
    mapImageKey = key;
    mapImageValid = true;
    ++mapImageBuilds;
}

void TarvikMapCanvas::drawRasterLayers(QPainter& painter)
{
    if (!model)
        return;
    // Later layers cover earlier ones. The caption and the colour legend walk the list backwards
    // for this reason, to find the topmost layer first.
    for (const RasterLayerRecord& layer : model->rasters) {
        if (!layer.visible || !layer.visible2d || layer.image.isNull())
            continue;
        painter.save();
        painter.setOpacity(std::clamp(layer.opacity, 0.0, 1.0));
        const QRectF imageRect(QPointF(0, 0), QSizeF(layer.image.size()));
        // Multiplying by white changes nothing, so a white tint is treated like no tint.
        const bool tinted = layer.tint.isValid() && layer.tint != QColor(255, 255, 255);
        if (layer.hasExtent) {
            painter.setRenderHint(QPainter::SmoothPixmapTransform, layer.smooth);
            // Image rows run downwards while map y runs upwards, so the image's top-left corner
            // goes to (minX, maxY). Mapping four corners, not a rectangle, lets the raster follow
            // a rotated map.
            const QPolygonF from{imageRect.topLeft(), imageRect.topRight(), imageRect.bottomRight(),
                                 imageRect.bottomLeft()};
            const QPolygonF to{mapToScreen(layer.minX, layer.maxY), mapToScreen(layer.maxX, layer.maxY),
                               mapToScreen(layer.maxX, layer.minY), mapToScreen(layer.minX, layer.minY)};
            QTransform transform;
            // No transform exists when the corners collapse, for example for an extent without
            // width, and the layer is then not drawn.
            if (QTransform::quadToQuad(from, to, transform)) {
                // Passing true adds the mapping to the painter's present transform instead of
                // replacing it. From here on coordinates are image pixels, so the tint rectangle
                // falls exactly on the image.
                painter.setTransform(transform, true);
                painter.drawImage(QPointF(0, 0), layer.image);
                if (tinted) {
                    // Multiply scales each colour channel by the tint: 200 under a tint of 128
                    // becomes about 100. The restore at the end of the layer puts the normal mode
                    // back.
                    painter.setCompositionMode(QPainter::CompositionMode_Multiply);
                    painter.fillRect(imageRect, layer.tint);
                }
            }
        } else {
            painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
            // A raster without an extent has no place on the map. It is fitted to the widget and
            // centred, whatever the view: a 1000 by 500 image in an 800 by 600 widget becomes 800
            // by 400, starting at y = 100.
            const QSize target = layer.image.size().scaled(size(), Qt::KeepAspectRatio);
            const QRect into(QPoint((width() - target.width()) / 2, (height() - target.height()) / 2), target);
            painter.drawImage(into, layer.image);
            if (tinted) {
                painter.setCompositionMode(QPainter::CompositionMode_Multiply);
                painter.fillRect(rect(), layer.tint);
            }
        }
        painter.restore();
    }
}

// --- Paint -------------------------------------------------------------------------------------------

void TarvikMapCanvas::paintEvent(QPaintEvent*)
{
    // The view must be final before anything reads it, so the first fit and the clamp come ahead
    // of the compass, the picture key and the overlays. The clamp is repeated here because the
    // widget size or the data may have changed since the last zoom.
    ensureInitialView();
    clampZoomToData();
    layoutNavigationPanel();
    if (compass)
        compass->setHeading(tarvikWrapDegrees(360.0 - view.rotationDeg));

    QPainter p(this);
    p.fillRect(rect(), tarvikLightThemeActive() ? QColor(232, 236, 240) : QColor(34, 38, 42));
    p.setRenderHint(QPainter::Antialiasing);
    p.save();
    if (frameSettings.showFrame)
        p.setClipRect(plotRect());

    const MapImageKey key = currentMapImageKey();
    // Rebuilding only on a changed key lets paints caused by markers, tools or the cursor reuse
    // the expensive layers.
    if (!mapImageValid || !(key == mapImageKey))
        rebuildMapImage(key);
    p.drawImage(QPointF(0, 0), mapImage);

    drawCatalogOverlays(p);
    // The legend may lie outside the plot, so clipping is off while it is drawn. The inner save
    // and restore bring the plot clip back for the overlays that follow.
    p.save();
    p.setClipping(false);
    drawCatalogLegend(p);
    p.restore();
    drawVectorLayers(p);
    if (model && model->roiVisible && !model->roiPolygon.empty())
        drawShapeOverlay(p, model->roiPolygon, QColor(0, 220, 170));
    drawClipPolygonInProgress(p);
    drawProfileLine(p);
    drawMeasures(p);
    drawFlightPath(p);
    drawForesterDragMarker(p);
    drawForesterMarker(p);
    drawFlightCameraMarker(p);
    // This ends the plot clip. The frame's labels and titles, the caption, the scale bar and the
    // colour legend can use the margins.
    p.restore();

    if (frameSettings.showFrame)
        drawMapFrame(p);
    drawRasterCaption(p);
    drawScaleBar(p);
    drawColorLegend(p);
}

// The caption of the topmost shown raster that asks for one, in a dark box
// 8 px inside the bottom-right corner.
void TarvikMapCanvas::drawRasterCaption(QPainter& painter)
{
    if (!model)
        return;
    QString caption;
    // The search goes on past a layer whose caption is blank, so a lower layer's caption can still
    // be shown.
    for (auto it = model->rasters.rbegin(); it != model->rasters.rend() && caption.isEmpty(); ++it)
        if (it->visible && it->visible2d && it->showCaption)
            caption = it->caption.trimmed().isEmpty() ? QString() : it->caption;
    if (caption.isEmpty())
        return;
    painter.save();
    QFont font = painter.font();
    font.setPointSizeF(std::max(7.0, font.pointSizeF() - 1.0));
    painter.setFont(font);
    const QFontMetricsF metrics(font);
    // The 16 and 8 px added here are the margins of 8 at the sides and 4 above and below that are
    // taken off again when the text is drawn.
    const QSizeF size(metrics.horizontalAdvance(caption) + 16.0, metrics.height() + 8.0);
    const QRectF box(QPointF(width() - 8.0 - size.width(), height() - 8.0 - size.height()), size);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(20, 24, 28, 205));
    painter.drawRect(box);
    painter.setPen(Qt::white);
    painter.drawText(box.adjusted(8, 4, -8, -4), Qt::AlignCenter, caption);
    painter.restore();
}

// --- Catalog overlays --------------------------------------------------------------------------------

bool TarvikMapCanvas::catalogFootprintsAvailable() const
{
    return model && model->streaming && model->catalog && !model->catalog->sources.empty();
}

bool TarvikMapCanvas::catalogTilesAvailable() const
{
    return model && model->showCatalogTiles && !model->catalogTiles.empty();
}

// Keeps the first of repeated entries and appends the built-in keys that are missing, so each of
// the three occurs exactly once. An order holding only the buffer key twice becomes buffer,
// footprints, cores.
QStringList TarvikMapCanvas::effectiveOverlayOrder() const
{
    QStringList order;
    if (model)
        for (const QString& key : model->catalogOverlayOrder)
            if (!order.contains(key))
                order.append(key);
    for (const QString& key : {kFootprintsKey, kCoreKey, kBufferKey})
        if (!order.contains(key))
            order.append(key);
    return order;
}

void TarvikMapCanvas::drawCatalogOverlays(QPainter& painter)
{
    // These checks also guard the pointers: the three drawing methods below use the model, and the
    // footprints the catalog, without testing them.
    const bool footprints = catalogFootprintsAvailable();
    const bool tiles = catalogTilesAvailable();
    if (!footprints && !tiles)
        return;
    painter.save();
    painter.setFont(smallerFont(painter.font(), 1));
    // Overlays are painted in list order, so the last entry lies on top.
    for (const QString& key : effectiveOverlayOrder()) {
        if (key == kFootprintsKey && footprints && model->showSourceFootprints)
            drawSourceFootprints(painter);
        else if (key == kCoreKey && tiles && model->showCatalogCore)
            drawTileCores(painter);
        else if (key == kBufferKey && tiles && model->showCatalogBuffers)
            drawTileBuffers(painter);
    }
    painter.restore();
}

void TarvikMapCanvas::drawSourceFootprints(QPainter& painter)
{
    const CatalogOverlayStyle& style = model->sourceFootprintStyle;
    painter.setPen(overlayPen(style, style.opacity));
    painter.setBrush(overlayBrush(style));
    const PointCloudLoadTransform& t = model->catalog->transform;
    for (const CatalogSource& source : model->catalog->sources) {
        // File coordinates are shifted first and scaled second to reach the scene frame. A minimum
        // of 500010 with a shift of -500000 and a scale of 2 becomes 20. toDisplayX() goes the
        // other way, dividing first.
        const double minX = (source.header.min_x + t.shift_x) * t.scale;
        const double maxX = (source.header.max_x + t.shift_x) * t.scale;
        const double minY = (source.header.min_y + t.shift_y) * t.scale;
        const double maxY = (source.header.max_y + t.shift_y) * t.scale;
        // All four corners are converted on their own, because the box is no longer parallel to
        // the screen when the map is rotated.
        painter.drawPolygon(QPolygonF{mapToScreen(minX, minY), mapToScreen(maxX, minY), mapToScreen(maxX, maxY),
                                      mapToScreen(minX, maxY)});
    }
}

void TarvikMapCanvas::drawTileCores(QPainter& painter)
{
    const CatalogOverlayStyle& style = model->coreTileStyle;
    for (const CatalogPlanTile& tile : model->catalogTiles) {
        const QPolygonF poly{mapToScreen(tile.min_x, tile.min_y), mapToScreen(tile.max_x, tile.min_y),
                             mapToScreen(tile.max_x, tile.max_y), mapToScreen(tile.min_x, tile.max_y)};
        const QColor stateColour = tarvikCatalogStateColor(tile.state);
        painter.setPen(overlayPen(style, style.opacity));
        // The fill shows the tile's state, while the border keeps the overlay style. With the
        // style's fill off, the state colour is still painted, at a fixed alpha of 120, about 47
        // percent.
        QColor fill = stateColour;
        if (style.fillEnabled)
            fill = tarvikScaledAlpha(stateColour, style.opacity);
        else
            fill.setAlpha(120);
        painter.setBrush(fill);
        painter.drawPolygon(poly);
        if (tile.highlighted) {
            QPen outline(QColor(255, 255, 255, 235), 3);
            outline.setCosmetic(true);
            painter.setPen(outline);
            painter.setBrush(Qt::NoBrush);
            painter.drawPolygon(poly);
        }

        // The overlay list holds display codes; the badge reads them as well.
        const CatalogTileBadge badge = tarvikCatalogTileBadge(tile.state, tile.progress, *model);
        const QString& text = badge.text;
        const double r = tarvikCatalogBadgeRadius(QFontMetricsF(painter.font()).horizontalAdvance(text));
        const QRectF box = poly.boundingRect();
        // The badge grows with its text and is left out when the tile is too narrow on screen, so
        // zooming out leaves only the coloured tiles.
        if (!tarvikCatalogBadgeFits(r, box.width()))
            continue;
        const QPointF c = mapToScreen((tile.min_x + tile.max_x) / 2.0, (tile.min_y + tile.max_y) / 2.0);
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(badge.ring, 2));
        painter.setBrush(QColor(36, 42, 48, 215));
        painter.drawEllipse(c, r, r);
        painter.setPen(QColor(246, 249, 251));
        painter.drawText(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), Qt::AlignCenter, text);
        painter.restore();
    }
}

void TarvikMapCanvas::drawTileBuffers(QPainter& painter)
{
    const CatalogOverlayStyle& style = model->bufferStyle;
    const double b = model->catalogTileBuffer;
    // Written as a negation so that a buffer that is not a number is turned away together with
    // zero and negative ones.
    if (!(b > 0.0))
        return;
    painter.setPen(overlayPen(style, style.opacity));
    painter.setBrush(overlayBrush(style));
    for (const CatalogPlanTile& tile : model->catalogTiles) {
        // The tile grows by the buffer on both sides: a tile 100 wide with a buffer of 10 is drawn
        // 120 wide, and the buffers of adjoining tiles overlap.
        const double minX = tile.min_x - b, maxX = tile.max_x + b, minY = tile.min_y - b, maxY = tile.max_y + b;
        painter.drawPolygon(QPolygonF{mapToScreen(minX, minY), mapToScreen(maxX, minY), mapToScreen(maxX, maxY),
                                      mapToScreen(minX, maxY)});
    }
}

void TarvikMapCanvas::drawOverlayLegendRow(QPainter& painter, const CatalogOverlayStyle& style, int rowY,
                                           const QString& label)
{
    // Left edge of the legend box is kept in the painter's transform by the caller.
    painter.setPen(overlayPen(style, style.opacity));
    painter.setBrush(overlayBrush(style));
    // The x values count from the legend box, but rowY is a widget coordinate, because the caller
    // shifts the painter in x only.
    painter.drawRect(QRectF(12, rowY - 7, 38, 12));
    painter.setPen(QColor(235, 240, 238));
    painter.drawText(QPointF(58, rowY + 4), label);
}

void TarvikMapCanvas::drawCatalogLegend(QPainter& painter)
{
    // The availability checks come first because both are false without a model, which makes the
    // model safe to read after them.
    if (!(catalogFootprintsAvailable() || catalogTilesAvailable()) || !model->showCatalogLegend)
        return;
    if (!model->showSourceFootprints && !model->showCatalogCore && !model->showCatalogBuffers)
        return;
    painter.save();
    const QFont base = painter.font();
    const QString status = tarvikCatalogLegendStatusText(model->catalogPlanStatusText, model->catalogProgressPercent);
    const QStringList labels{QStringLiteral("Source file boundary"), QStringLiteral("Computed tile boundary"),
                             QStringLiteral("Processing buffer"),    QStringLiteral("Pending"),
                             QStringLiteral("Running"),              QStringLiteral("Done"),
                             QStringLiteral("Failed")};
    const QFontMetrics fm(painter.font());
    int widest = 0;
    for (const QString& l : labels)
        widest = std::max(widest, fm.horizontalAdvance(l));
    // The extra 82 px hold the colour sample and the margins. A widest label of 160 px gives 242;
    // short labels still get 230, and a narrow widget limits the box to its own width less 16.
    const int w = std::min(width() - 16, std::max(230, widest + 82));
    QFont bold = painter.font();
    bold.setBold(true);
    int textHeight = 0;
    // The text is measured in the bold font it is drawn with, since a normal font could wrap into
    // fewer lines and leave the box too low.
    if (!status.isEmpty())
        textHeight = QFontMetrics(bold)
                         .boundingRect(QRect(0, 0, std::max(120, w - 20), 10000), Qt::TextWordWrap, status)
                         .height();
    // The height follows the fixed rows below: overlays at 16, 38 and 60, states from 94 to 154,
    // and the status text from 170. A change to one of these offsets needs a change here.
    const int h = status.isEmpty() ? 174 : 180 + textHeight;
    // The box prefers (16, 42), moves left or up when the widget is too small for that, and stops
    // 8 px from the edge.
    const int x = std::clamp(16, 8, std::max(8, width() - w - 8));
    const int y = std::clamp(42, 8, std::max(8, height() - h - 8));
    painter.fillRect(QRect(x, y, w, h), QColor(20, 25, 28, 220));
    painter.translate(x, 0);
    int rowY = y + 16;
    // Rows follow the painting order, so the first row names the lowest overlay. The order holds
    // each of the three keys once, so the rows end above the state list.
    for (const QString& key : effectiveOverlayOrder()) {
        if (key == kFootprintsKey)
            drawOverlayLegendRow(painter, model->sourceFootprintStyle, rowY, labels[0]);
        else if (key == kCoreKey)
            drawOverlayLegendRow(painter, model->coreTileStyle, rowY, labels[1]);
        else if (key == kBufferKey)
            drawOverlayLegendRow(painter, model->bufferStyle, rowY, labels[2]);
        else
            continue;
        rowY += 22;
    }
    painter.translate(-x, 0);
    if (!status.isEmpty()) {
        painter.setFont(bold);
        painter.setPen(QColor(255, 214, 102));
        painter.drawText(QRect(x + 12, y + 170, w - 20, textHeight + 4), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                         status);
        painter.setFont(base);
    }
    for (int k = 0; k < 4; ++k) {
        const int stateRow = y + 94 + 20 * k;
        painter.fillRect(QRect(x + 12, stateRow - 10, 14, 12), tarvikCatalogStateColor(k));
        painter.setPen(QColor(235, 240, 238));
        painter.drawText(QPointF(x + 34, stateRow), tarvikCatalogStateName(k));
    }
    painter.restore();
}

// --- Vector layers and shapes -------------------------------------------------------------------------

void TarvikMapCanvas::drawVectorLayers(QPainter& painter)
{
    if (!model)
        return;
    for (const VectorLayerRecord& layer : model->vectors) {
        if (!layer.visible || !layer.visible2d)
            continue;
        painter.save();
        painter.setOpacity(std::clamp(layer.opacity, 0.0, 1.0));
        for (const QtVectorFeature& feature : layer.features) {
            if (feature.vertices.empty())
                continue;
            // The feature's own colour comes first, then a colour made from its value where the
            // layer asks for that and the value is finite, and last the layer's line colour.
            QColor colour = layer.lineColor;
            if (feature.color.isValid())
                colour = feature.color;
            else if (layer.colorByGapId && std::isfinite(feature.value))
                colour = tarvikIdColor(feature.value, 255);
            QPen pen(colour, layer.lineWidth, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
            QBrush brush(Qt::NoBrush);
            if (layer.fill) {
                // A feature coloured on its own is filled in that same colour, and only the
                // transparency comes from the layer's fill.
                if (layer.colorByGapId || feature.color.isValid()) {
                    QColor c = colour;
                    c.setAlpha(layer.fillColor.alpha());
                    brush = QBrush(c);
                } else {
                    brush = QBrush(layer.fillColor);
                }
            }
            QPolygonF screen;
            screen.reserve(static_cast<qsizetype>(feature.vertices.size()));
            for (const QPointF& v : feature.vertices)
                screen.append(mapToScreen(v.x(), v.y()));
            const QRectF box = screen.boundingRect();
            painter.setPen(pen);
            // The shape depends on the size on screen as well as on the vertices, so the same
            // feature can be drawn differently after a zoom.
            switch (tarvikMapFeatureShape(feature.closed, feature.vertices.size(), box)) {
            case MapFeatureShape::SmallRing:
                painter.setBrush(Qt::NoBrush);
                painter.drawEllipse(box.center(), 4.5, 4.5);
                break;
            case MapFeatureShape::Polygon:
                painter.setBrush(brush);
                // With the odd-even rule, an area that the outline encloses twice stays unfilled.
                painter.drawPolygon(screen, Qt::OddEvenFill);
                break;
            case MapFeatureShape::Dot:
                painter.setPen(Qt::NoPen);
                painter.setBrush(colour);
                painter.drawEllipse(screen.front(), 2.5, 2.5);
                break;
            case MapFeatureShape::Polyline:
                painter.setBrush(Qt::NoBrush);
                painter.drawPolyline(screen);
                break;
            case MapFeatureShape::Nothing:
                break;
            }
            // Labels are left out for points and single segments, and where the feature is 30 px
            // wide or less on screen.
            if (!feature.label.isEmpty() && feature.vertices.size() > 2 && box.width() > 30) {
                painter.setPen(QColor(20, 20, 20));
                painter.drawText(box, Qt::AlignCenter, feature.label);
            }
        }
        painter.restore();
    }
}

void TarvikMapCanvas::drawShapeOverlay(QPainter& painter, const std::vector<QPointF>& points, const QColor& colour)
{
    if (points.empty())
        return;
    QPolygonF screen;
    for (const QPointF& v : points)
        screen.append(mapToScreen(v.x(), v.y()));
    painter.save();
    painter.setPen(QPen(colour, 2));
    QColor fill = colour;
    fill.setAlpha(40);
    painter.setBrush(fill);
    // One or two points enclose no area, so they are joined by a line at most. The dots below
    // still show a single point.
    if (screen.size() >= 3)
        painter.drawPolygon(screen);
    else
        painter.drawPolyline(screen);
    painter.setBrush(colour);
    for (const QPointF& v : screen)
        painter.drawEllipse(v, 3.0, 3.0);
    painter.restore();
}

void TarvikMapCanvas::drawForesterMarker(QPainter& painter)
{
    if (!foresterMarkerVisible)
        return;
    const QPointF p0 = mapToScreen(foresterMarkerPos.x(), foresterMarkerPos.y());
    const double h = foresterMarkerHeadingDeg * kDegToRad;
    // The heading runs clockwise from north, so its sine is the step east and its cosine the step
    // north. Converting a second point one unit ahead brings the map's rotation into the screen
    // angle.
    const QPointF p1 = mapToScreen(foresterMarkerPos.x() + std::sin(h), foresterMarkerPos.y() + std::cos(h));
    const double a = std::atan2(p1.y() - p0.y(), p1.x() - p0.x()) / kDegToRad;
    painter.save();
    QPainterPath wedge(p0);
    // arcTo counts counterclockwise from the right, while the angle found above runs clockwise on
    // screen, hence the minus sign. Facing north on an unrotated map gives a = -90, so the wedge
    // runs from 120 to 60 degrees, centred on straight up.
    wedge.arcTo(QRectF(p0.x() - 46, p0.y() - 46, 92, 92), 30.0 - a, -60.0);
    wedge.closeSubpath();
    painter.setPen(QPen(QColor(255, 200, 40, 200), 1.5));
    painter.setBrush(QColor(255, 200, 40, 80));
    painter.drawPath(wedge);
    const QPixmap figure = tarvikForesterPixmap(34);
    const double dpr = figure.devicePixelRatio();
    // The pixmap's size is in device pixels and is divided by its ratio to get widget units. The
    // lower edge ends 3 px below the marked point.
    painter.drawPixmap(QPointF(p0.x() - figure.width() / (2 * dpr), p0.y() - figure.height() / dpr + 3), figure);
    painter.restore();
}

// --- Display coordinates and the frame --------------------------------------------------------------------

namespace {
// A scale of zero counts as no transform, which keeps the conversions below from dividing by zero.
bool displayTransformActive(const QtSceneModel* scene)
{
    return scene && (scene->shiftX != 0.0 || scene->shiftY != 0.0 || scene->scale != 1.0) && scene->scale != 0.0;
}
} // namespace

double TarvikMapCanvas::toDisplayX(double x) const
{
    // Display coordinates are those before the load shift and scale. With a shift of -500000 and a
    // scale of 1, x = 10 is shown as 500010. fromDisplayX() must remain the exact inverse, because
    // grid lines are chosen in display values and placed through it.
    return displayTransformActive(model.get()) ? x / model->scale - model->shiftX : x;
}
double TarvikMapCanvas::toDisplayY(double y) const
{
    return displayTransformActive(model.get()) ? y / model->scale - model->shiftY : y;
}
double TarvikMapCanvas::fromDisplayX(double v) const
{
    return displayTransformActive(model.get()) ? (v + model->shiftX) * model->scale : v;
}
double TarvikMapCanvas::fromDisplayY(double v) const
{
    return displayTransformActive(model.get()) ? (v + model->shiftY) * model->scale : v;
}

QString TarvikMapCanvas::gridLabelText(double value, int axis) const
{
    const int decimals = std::clamp(frameSettings.decimals, 0, 12);
    // drawMapFrame() settles this format before it asks for labels, so the choice made for the
    // current frame applies here.
    switch (effectiveCoordinateFormat) {
    case 2:
        return tarvikCoordinateText(value, decimals, axis == 1);
    case 3:
        return tarvikDmsText(value, decimals, axis == 1);
    default:
        return QString::number(value, 'f', decimals);
    }
}

void TarvikMapCanvas::drawMapFrame(QPainter& painter)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    const QRectF plot = plotRect();
    QRectF frame = plot;
    double sMinX, sMinY, sMaxX, sMaxY;
    if (dataExtent(sMinX, sMinY, sMaxX, sMaxY)) {
        // Only an unrotated map keeps the data box parallel to the screen, so only then can the
        // frame shrink to the visible data. If less than 2 px of it is visible, the frame stays at
        // the full plot.
        if (std::abs(view.rotationDeg) < 1e-9) {
            const QRectF data =
                QRectF(mapToScreen(sMinX, sMaxY), mapToScreen(sMaxX, sMinY)).normalized().intersected(plot);
            if (data.width() >= 2 && data.height() >= 2)
                frame = data;
        }
    } else {
        // Without data the grid covers the visible part of the map instead.
        const auto e = visibleMapExtent();
        sMinX = e[0];
        sMinY = e[1];
        sMaxX = e[2];
        sMaxY = e[3];
    }
    // Grid lines are drawn across the whole extent and cut to the frame here, with 1 px to spare
    // for lines that fall on its edge.
    painter.setClipRect(frame.adjusted(-1, -1, 1, 1));
    double x0 = toDisplayX(sMinX), x1 = toDisplayX(sMaxX), y0 = toDisplayY(sMinY), y1 = toDisplayY(sMaxY);
    // A negative scale reverses the order of the display values, and the loops below count
    // upwards.
    if (x0 > x1)
        std::swap(x0, x1);
    if (y0 > y1)
        std::swap(y0, y1);
    effectiveCoordinateFormat = frameSettings.coordinateFormat;
    // Format 0 chooses by range: values that all fit longitude and latitude, within 180 and 90,
    // are labelled in decimal degrees, and a coordinate such as 500000 selects projected ones.
    if (effectiveCoordinateFormat == 0)
        effectiveCoordinateFormat = (std::abs(x0) <= 180 && std::abs(x1) <= 180 && std::abs(y0) <= 90 &&
                                     std::abs(y1) <= 90)
                                        ? 2
                                        : 1;
    double sx, sy;
    if (frameSettings.autoGridSpacing) {
        // One interval is counted per 115 px of frame width, and at least two. A 920 px frame over
        // a range of 400 passes 400 / 8 = 50 to be turned into the step.
        sx = tarvikNiceStep((x1 - x0) / std::max(2.0, frame.width() / 115.0));
        sy = tarvikNiceStep((y1 - y0) / std::max(2.0, frame.height() / 85.0));
    } else {
        // A spacing of zero or less from the settings would break the division and the loops
        // below, so it is raised to a tiny positive step.
        sx = std::max(1e-12, frameSettings.xGridSpacing);
        sy = std::max(1e-12, frameSettings.yGridSpacing);
    }
    std::vector<double> xs, ys;
    QPen gridPen(QColor(190, 198, 205, 95), 1, Qt::DashLine);
    painter.setPen(gridPen);
    // Starts at the first multiple of the step inside the range: from 103 with a step of 25 that
    // is 125. The small slack keeps a last line that rounding puts just past the end, and the
    // limit of 1000 stops a very small step from running on.
    for (double v = std::ceil(x0 / sx) * sx; v <= x1 + sx * 1e-8 && xs.size() < 1000; v += sx) {
        // Values are collected even with the grid hidden, because ticks and labels are placed from
        // them.
        xs.push_back(v);
        if (frameSettings.showGrid)
            painter.drawLine(mapToScreen(fromDisplayX(v), sMinY), mapToScreen(fromDisplayX(v), sMaxY));
    }
    for (double v = std::ceil(y0 / sy) * sy; v <= y1 + sy * 1e-8 && ys.size() < 1000; v += sy) {
        ys.push_back(v);
        if (frameSettings.showGrid)
            painter.drawLine(mapToScreen(sMinX, fromDisplayY(v)), mapToScreen(sMaxX, fromDisplayY(v)));
    }
    // Ticks and labels lie outside the frame, so the grid's clip is lifted first.
    painter.setClipping(false);
    painter.setPen(QPen(QColor(220, 225, 230), 1.25));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(frame);
    painter.setFont(smallerFont(painter.font(), 1));
    const QFontMetricsF fm(painter.font());
    if (frameSettings.showTicks || frameSettings.showLabels) {
        for (double v : xs) {
            const double px = mapToScreen(fromDisplayX(v), view.centerY).x();
            // The values span the whole extent, so those that fall outside the frame after zooming
            // in get no tick or label.
            if (px < frame.left() - 1 || px > frame.right() + 1)
                continue;
            if (frameSettings.showTicks) {
                painter.drawLine(QPointF(px, frame.bottom()), QPointF(px, frame.bottom() + 5));
                painter.drawLine(QPointF(px, frame.top() - 5), QPointF(px, frame.top()));
            }
            if (frameSettings.showLabels) {
                const QString text = gridLabelText(v, 0);
                const double adv = fm.horizontalAdvance(text);
                painter.drawText(QRectF(px - adv / 2, frame.bottom() + 7, adv + 4, 18), Qt::AlignCenter, text);
            }
        }
        for (double v : ys) {
            const double py = mapToScreen(view.centerX, fromDisplayY(v)).y();
            if (py < frame.top() - 1 || py > frame.bottom() + 1)
                continue;
            if (frameSettings.showTicks) {
                painter.drawLine(QPointF(frame.left() - 5, py), QPointF(frame.left(), py));
                painter.drawLine(QPointF(frame.right(), py), QPointF(frame.right() + 5, py));
            }
            if (frameSettings.showLabels)
                painter.drawText(QRectF(1, py - 9, frame.left() - 8, 18), Qt::AlignRight | Qt::AlignVCenter,
                                 gridLabelText(v, 1));
        }
    }
    if (frameSettings.showAxisTitles) {
        QFont bold = painter.font();
        bold.setBold(true);
        painter.setFont(bold);
        painter.drawText(QRectF(frame.left(), height() - 27, frame.width(), 20), Qt::AlignCenter,
                         frameSettings.xAxisTitle);
        painter.save();
        // After moving to the middle of the frame's left side and turning by -90 degrees, the
        // painter's x axis runs up the screen, so the title is centred along the frame's height.
        painter.translate(13, frame.center().y());
        painter.rotate(-90);
        painter.drawText(QRectF(-frame.height() / 2, -9, frame.height(), 18), Qt::AlignCenter,
                         frameSettings.yAxisTitle);
        painter.restore();
    }
    const QString title = frameSettings.title.trimmed();
    if (frameSettings.showTitle && !title.isEmpty()) {
        // Title and subtitle start from the widget's font, since the painter's has already been
        // made smaller and perhaps bold for the labels.
        QFont f = font();
        f.setPointSizeF((f.pointSizeF() > 0 ? f.pointSizeF() : 9.0) + 2);
        f.setBold(true);
        painter.setFont(f);
        painter.drawText(QRectF(frame.left(), 4, frame.width(), 22), Qt::AlignCenter, title);
        const QString subtitle = frameSettings.subtitle.trimmed();
        // The subtitle sits inside the title's test, so it is not shown without a title.
        if (frameSettings.showSubtitle && !subtitle.isEmpty()) {
            painter.setFont(smallerFont(font(), 2));
            painter.drawText(QRectF(frame.left(), 25, frame.width(), 18), Qt::AlignCenter, subtitle);
        }
    }
    painter.restore();
}

// --- Scale bar and colour legend --------------------------------------------------------------------------

void TarvikMapCanvas::drawScaleBar(QPainter& painter)
{
    const double upp = std::max(1e-12, view.unitsPerPixel);
    // The label is in metres whatever the CRS unit, so the bar spans that many metres of map.
    const ScaleBarSpan span = tarvikScaleBarSpan(view.unitsPerPixel, model ? tarvikSceneMetresPerUnit(*model) : 1.0);
    const double length = span.metres;
    double x0, y0;
    if (frameSettings.showFrame) {
        const QRectF plot = plotRect();
        x0 = plot.left() + 12;
        y0 = plot.top() + plot.height() - 12;
    } else {
        x0 = 18;
        y0 = height() - 28;
    }
    // The bar is cut to whole pixels. In a map in feet, 100 m cover about 328 units, which at 2
    // units per pixel make a bar of 164 px.
    const double px = std::trunc(span.mapUnits / upp);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(tarvikLightThemeActive() ? QColor(40, 44, 50) : QColor(Qt::white), 2));
    painter.drawLine(QPointF(x0, y0), QPointF(x0 + px, y0));
    painter.drawLine(QPointF(x0, y0 - 5), QPointF(x0, y0 + 5));
    painter.drawLine(QPointF(x0 + px, y0 - 5), QPointF(x0 + px, y0 + 5));
    painter.drawText(QPointF(x0, y0 - 8), QStringLiteral("%1 m").arg(QString::number(length, 'g', 4)));
    painter.restore();
}

void TarvikMapCanvas::drawColorLegend(QPainter& painter)
{
    if (!model)
        return;
    const QRectF plot = plotRect();
    // With a frame the bar stands to the right of the plot, and without one it is placed 110 px in
    // from the widget's right edge.
    const double v = frameSettings.showFrame ? plot.left() + plot.width() + 42 : width() - 110;
    // A quarter of the widget's height, kept between 90 and 170 px: a height of 600 gives 150.
    const int hb = std::min(170, std::max(90, height() / 4));
    const QRect bar(static_cast<int>(v - 8), 92, 16, hb);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    // The topmost shown raster with a colour bar takes the legend and the method returns after
    // drawing it. The points get a legend only when no raster has claimed the place.
    for (auto it = model->rasters.rbegin(); it != model->rasters.rend(); ++it) {
        const RasterLayerRecord& layer = *it;
        if (!layer.visible || !layer.visible2d || !layer.colorBar)
            continue;
        // Gap IDs are labels and not amounts, so a ramp would say nothing about them; their number
        // is shown instead.
        if (layer.gapIds) {
            const QRect box(static_cast<int>(v - 150), 84, 158, 48);
            painter.fillRect(box, QColor(20, 24, 28, 205));
            painter.setPen(QPen(Qt::white, 1));
            painter.drawRect(box);
            painter.drawText(box.adjusted(8, 7, -6, -22), Qt::AlignLeft | Qt::AlignVCenter,
                             QStringLiteral("Canopy gap IDs"));
            painter.drawText(box.adjusted(8, 25, -6, -5), Qt::AlignLeft | Qt::AlignVCenter,
                             QStringLiteral("%1 distinct gap%2")
                                 .arg(layer.gapIdCount)
                                 .arg(layer.gapIdCount == 1 ? QString() : QStringLiteral("s")));
        } else {
            drawRampBar(painter, bar, layer.palette, layer.reverse);
            painter.setPen(Qt::white);
            for (int k = 0; k <= 4; ++k) {
                // The labels go up from the lowest value at the bottom in quarters of the bar. For
                // values from 10 to 30, k = 1 is labelled 15.0 and k = 4 is 30.0 at the top.
                const int y = bar.bottom() - static_cast<int>(std::lround(hb * k / 4.0));
                painter.drawLine(bar.left() - 4, y, bar.left(), y);
                const double value = layer.valueMin + (layer.valueMax - layer.valueMin) * k / 4.0;
                painter.drawText(QPointF(bar.left() - 66, y + 4), QString::number(value, 'f', 1));
            }
            if (!layer.bandDescription.isEmpty())
                painter.drawText(QPointF(bar.left() - 68, bar.top() - 8), layer.bandDescription);
        }
        // Returning from inside the loop needs its own restore to match the save above.
        painter.restore();
        return;
    }
    if (model->pointCloudVisible && !model->points.empty() && (model->colorMode == 1 || model->colorMode == 2)) {
        double low = 0.0, high = 1.0;
        model->colorValueRange(low, high);
        QString title;
        int decimals = 1;
        if (model->colorMode == 1) {
            const double s = std::max(1e-15, model->scale);
            // Heights above ground are differences, so only the scale is taken out; elevations
            // lose the vertical shift as well. With a scale of 2 and a shift of -100, a stored 20
            // is shown as a height of 10 or an elevation of 110.
            if (model->normalizedDisplay && model->heightAboveGroundCloud) {
                low /= s;
                high /= s;
                title = QStringLiteral("Height (%1)").arg(tarvikSceneElevationUnit(*model));
            } else {
                low = low / s - model->shiftZ;
                high = high / s - model->shiftZ;
                title = QStringLiteral("Elevation (%1)").arg(tarvikSceneElevationUnit(*model));
            }
        } else {
            title = QStringLiteral("Intensity");
            decimals = 0;
        }
        drawRampBar(painter, bar, model->paletteIndex, model->reversePalette);
        painter.setPen(Qt::white);
        painter.drawText(QPointF(bar.left() - 68, bar.top() - 8), title);
        painter.drawText(QPointF(bar.left() - 52, bar.top() + 8), QString::number(high, 'f', decimals));
        painter.drawText(QPointF(bar.left() - 52, bar.bottom()), QString::number(low, 'f', decimals));
    }
    painter.restore();
}

} // namespace tarvik
