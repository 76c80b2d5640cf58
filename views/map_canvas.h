#pragma once
// TarvikMapCanvas: the 2D map of the main window, a plain widget that shows
// the shared scene model from above. It owns the view (centre, units per
// pixel, rotation), the zoom and fit rules, the settle clock of interactive
// zooms and pans, the digest that tells a cached map picture it is stale, and
// the navigation panel (compass and forester button) in the bottom-right
// corner. It talks to the main window only through its callback members; an
// empty callback is skipped.
//
// Painting keeps the expensive layers (live basemap, rasters, points) in a
// cached picture keyed on view and scene values and draws the cheap overlays
// fresh over it on every paint.

#include <QColor>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QPointF>
#include <QSet>
#include <QStringList>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "views/map_frame_settings.h"
#include "views/map_painting.h"
#include "views/map_view_state.h"
#include "views/web_tiles.h"

class QTimer;
class QLabel;
class QNetworkAccessManager;
class QNetworkReply;
class QPainter;

namespace tarvik {

class QtSceneModel;
struct CatalogOverlayStyle;
class TarvikMapCanvas;

// The compass of the navigation panel: shows the compass direction of the top
// of the screen; a press near the centre turns north up, a press on a letter
// turns that direction up, a drag turns the map with the pointer.
class MapCompassWidget : public QWidget {
public:
    explicit MapCompassWidget(QWidget* parent);
    ~MapCompassWidget() override;

    std::function<void(double headingDeg)> onHeadingPicked;
    double heading = 0.0;
    bool dragging = false;
    double lastPointerAngleDeg = 0.0;

    void setHeading(double degrees);
    // Radius of the rose and the drawing point of a letter at `letterDeg`.
    double roseRadius() const;
    QPointF letterPoint(double letterDeg) const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QPointF pointOnRose(double angleDeg, double radius) const;
};

// The forester of the navigation panel: dragged onto the map it walks there
// in 3D; clicked, it arms the walk-to pick of the map.
class ForesterButton : public QWidget {
public:
    explicit ForesterButton(TarvikMapCanvas* owner);
    ~ForesterButton() override;

    std::function<void()> onClicked;
    TarvikMapCanvas* canvas = nullptr;
    QPoint pressPos;
    bool dragStarted = false;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

class TarvikMapCanvas : public QWidget {
public:
    std::function<void(const std::vector<QPointF>& mapPoints)> onFlightPathDrawn;
    std::function<void(const QPointF& mapPoint, double headingDeg)> onWalkTo;
    std::function<void()> onClipGeometryAdded;
    std::function<void(const QPointF& a, const QPointF& b)> onProfileLineChanged;
    std::function<void(const QString& kind, int index)> onLayerDropped;
    std::function<void()> onViewChanged;
    std::function<void(const QPoint& globalPos)> onContextMenuRequested;
    std::function<void(const QPointF& mapPoint)> onCursorMoved;
    std::function<void()> onCursorLeft;
    std::function<void(const QString& text)> onStatusMessage;

    TarvikMapCanvas(std::shared_ptr<QtSceneModel> model, QWidget* parent);
    ~TarvikMapCanvas() override;

    std::shared_ptr<QtSceneModel> model;

    QElapsedTimer interactionClock;
    QTimer* settleTimer = nullptr;
    MapViewState view;

    ForesterButton* foresterButton = nullptr;
    bool walkPickArmed = false;
    QPointF foresterMarkerPos;
    double foresterMarkerHeadingDeg = 0.0;
    bool foresterMarkerVisible = false;

    MapCompassWidget* compass = nullptr;
    QLabel* attributionLabel = nullptr;
    MapFrameSettings frameSettings;

    // Profile transect look and corridor; the profile dock sets them, the
    // transect drawing reads them.
    double profileCorridorWidth = 4.0;
    QColor profileLineColor{255, 70, 40};
    QColor profileBufferColor{255, 165, 40};

    // Tool state (map_canvas_tools.cpp). Map points are in the local frame.
    // The flags are independent; the press rules decide which tool takes a click.
    bool panning = false;
    bool clipPolygonMode = false;
    bool profilePlacing = false;
    bool profileDragging = false;
    bool clipRectangleMode = false;
    bool measureDistanceMode = false;
    bool measureAreaMode = false;
    bool measureAngleMode = false;
    QPointF clipRectFirstCorner; // exactly (0,0) means not set
    std::vector<QPointF> distancePoints;
    std::vector<QPointF> areaPoints;
    std::vector<QPointF> anglePoints; // vertex second
    double measuredArea = 0.0;
    double measuredPerimeter = 0.0;
    double measuredAngle = 0.0; // degrees
    QPoint lastPanPos;
    QPoint rightPressPos;
    bool rightDragged = false;
    std::vector<QPointF> clipPolygonPoints;
    std::vector<QPointF> profileLine; // none or exactly A, B
    bool foresterDragActive = false;
    std::vector<QPointF> foresterTrail; // widget positions, at most 64
    bool flightPathDrawing = false;
    std::vector<QPointF> flightPath;
    std::vector<QPointF> flightPathClicks;
    QPointF flightPathHover; // (0,0) means none
    QPointF flightCameraMarker;
    bool flightCameraMarkerVisible = false;
    QPointF profileDragStart;
    QPointF profileDragA;
    QPointF profileDragB;

    void cancelTools();
    void startClipPolygon();
    void startClipRectangle();
    void startMeasureDistance();
    void startMeasureArea();
    void startMeasureAngle();
    void setFlightPathDrawing(bool on);
    void finishFlightPath();
    void setFlightPath(const std::vector<QPointF>& points);
    void setFlightCameraMarker(const QPointF& point, bool visible);
    void startProfileLine();
    void clearProfileLine();
    bool offsetProfileLine(double d);
    // The tool overlays of one paint: clip polygon being drawn, profile line
    // and corridor, measures, flight path, forester drag and camera markers.
    void drawClipPolygonInProgress(QPainter& painter);
    void drawProfileLine(QPainter& painter);
    void drawMeasures(QPainter& painter);
    void drawFlightPath(QPainter& painter);
    void drawForesterDragMarker(QPainter& painter);
    void drawFlightCameraMarker(QPainter& painter);

    // Live basemap state the view rules and the digest read; the basemap
    // layer itself fills it.
    bool liveBasemapEnabled = false;
    bool liveBasemapVisible = true;
    // Tiles received so far; unlike the cache size it keeps rising once the
    // cache is full, so every new tile makes the cached picture stale.
    std::uint64_t liveTilesReceived = 0;
    EarthImagerySource liveSource;
    QNetworkAccessManager* networkManager = nullptr;
    QHash<QString, QImage> tileCache;
    QSet<QString> pendingTiles;
    QString lastBasemapMessage;
    bool firstTileLogged = false;

    // The cached map picture (basemap, rasters, points) and what it was built for.
    QImage mapImage;
    MapImageKey mapImageKey;
    bool mapImageValid = false;
    std::uint64_t mapImageBuilds = 0; // pictures built so far
    MapPointPassStats lastPointPass;
    // max(x extent, y extent, 1) of the resident points, with the buffer and
    // count it was measured from.
    double pointSpan = 1.0;
    const void* pointSpanData = nullptr;
    std::uint64_t pointSpanCount = 0;
    // Coordinate format of the grid labels of the last frame drawn (1 projected,
    // 2 decimal degrees, 3 degrees/minutes/seconds).
    int effectiveCoordinateFormat = 1;

    QRectF plotRect() const;
    QPointF mapToScreen(double x, double y) const;
    QPointF screenToMap(const QPointF& p) const;
    std::array<double, 4> visibleMapExtent() const;
    bool dataExtent(double& minX, double& minY, double& maxX, double& maxY) const;

    void zoomToData();
    // Puts back a view taken earlier (centre, scale, rotation).
    void setView(const MapViewState& state);
    void zoomToExtent(double minX, double minY, double maxX, double maxY);
    void zoomIn();
    void zoomOut();
    void setRotation(double degrees);
    void clampZoomToData();
    void ensureInitialView();

    void markInteraction();
    bool isInteracting() const;

    std::uint64_t displayStateHash() const;
    // The next paint rebuilds the cached picture from the points: their
    // classes or heights changed in place, which the display digest does not
    // see (it covers the display settings, not every point).
    void dropMapImage();

    void buildNavigationPanel();
    void layoutNavigationPanel();

    void setForesterMarker(const QPointF& mapPos, double headingDeg, bool visible);
    void setWalkPickArmed(bool armed);

    // Painting (map_canvas_paint.cpp).
    MapImageKey currentMapImageKey() const;
    void rebuildMapImage(const MapImageKey& key);
    void drawRasterLayers(QPainter& painter);
    void drawSourceFootprints(QPainter& painter);
    void drawTileCores(QPainter& painter);
    void drawTileBuffers(QPainter& painter);
    void drawCatalogOverlays(QPainter& painter);
    void drawCatalogLegend(QPainter& painter);
    void drawOverlayLegendRow(QPainter& painter, const CatalogOverlayStyle& style, int rowY, const QString& label);
    void drawVectorLayers(QPainter& painter);
    void drawShapeOverlay(QPainter& painter, const std::vector<QPointF>& points, const QColor& colour);
    void drawForesterMarker(QPainter& painter);
    void drawMapFrame(QPainter& painter);
    void drawRasterCaption(QPainter& painter);
    void drawScaleBar(QPainter& painter);
    void drawColorLegend(QPainter& painter);
    double toDisplayX(double x) const;
    double toDisplayY(double y) const;
    double fromDisplayX(double v) const;
    double fromDisplayY(double v) const;
    QString gridLabelText(double value, int axis) const;
    bool catalogFootprintsAvailable() const;
    bool catalogTilesAvailable() const;
    QStringList effectiveOverlayOrder() const;

    // Live basemap (map_live_basemap.cpp).
    void enableLiveBasemap(const EarthImagerySource& source);
    void setLiveBasemapVisible(bool visible);
    void disableLiveBasemap();
    void paintLiveBasemap(QPainter& painter);
    void requestLiveBasemapTile(int zoom, int x, int y);
    void handleLiveBasemapReply(QNetworkReply* reply, const QString& key, const QString& url);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void viewChanged();
};

} // namespace tarvik
