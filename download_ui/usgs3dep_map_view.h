#pragma once
// The map of the 3DEP download dialog: over a web basemap (Web Mercator
// tiles) it shows where 3DEP EPT datasets exist, coloured by year, the boxes
// of whole-file entries, the tiles of a tile plan by state, the project's
// data and the download area. The user pans, zooms, draws the area as a
// rectangle or polygon, clicks tiles and datasets and searches a place by
// name. It decides nothing about downloads: every user action goes to its
// owner through a callback, and the owner writes what the map shows.

#include <QHash>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QPolygonF>
#include <QRectF>
#include <QSet>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "download/usgs3dep_records.h"

class QLineEdit;
class QNetworkAccessManager;
class QNetworkReply;
class QFontMetricsF;
class QPainter;
class QToolButton;

namespace tarvik {

// The year class of a dataset year: 0 before 2012, 1 2012-2015, 2 2016-2018,
// 3 2019-2021, 4 2022 and later, 5 unknown (0 or less).
int usgs3depYearClass(int year);
// The legend label of a year class.
QString usgs3depYearClassLabel(int yearClass);
// The colour of a year's class at `alpha`.
QColor usgs3depYearColor(int year, int alpha);

// Where the map's message (the coverage could not be loaded, still loading)
// is drawn in a map of `size` with the text's font `metrics`: centred in the
// map when it stays clear of the year legend and the bottom line, otherwise
// in the free band below the legend or, failing that, beside it. `flags`
// receives the alignment to draw with.
QRectF usgs3depMapMessageRect(const QSizeF& size, const QFontMetricsF& metrics, const QString& text, int* flags);

// The basemap tile service and the place search: settings
// "usgs3dep/basemapUrl" and "usgs3dep/placeSearchUrl", each ending in "/".
QString usgs3depBasemapBase();
QString usgs3depPlaceSearchBase();

class Usgs3depMapView : public QWidget {
public:
    struct DatasetOutline {
        QString name;
        int year = 0;
        std::vector<QPolygonF> rings; // Web Mercator
        QRectF bounds;
    };
    struct FileTileMark {
        QRectF bounds; // Web Mercator; in degrees when handed to setFileTiles
        bool ticked = false;
        int state = 0;
        double progress = 0.0;
    };
    struct PlanTileShape {
        QPolygonF polygon; // Web Mercator; in degrees when handed to setPlanTiles
        int status = 0;
        double progress = 0.0;
        bool selected = true;
    };

    explicit Usgs3depMapView(QWidget* parent = nullptr);
    ~Usgs3depMapView() override;

    // What the view reports to its owner.
    std::function<void(const std::array<double, 4>&)> onAreaRectangle;
    std::function<void(const std::vector<QPointF>&)> onAreaPolygon;
    std::function<void()> onExpandMap;
    std::function<void()> onDrawingCleared;
    std::function<void()> onAreaClicked;
    std::function<void(const QList<QString>&)> onDatasetsClicked;
    std::function<void(int)> onFileTileClicked;
    std::function<const std::vector<std::vector<QPointF>>*()> areaPolygonsProvider;
    std::function<void(int)> onPlanTileClicked;

    QPainter* currentPainter = nullptr;
    bool yearClassVisible[6] = {true, true, true, true, true, true};
    std::shared_ptr<std::vector<UsgsEptDataset>> datasetList;
    std::vector<DatasetOutline> outlines;
    QString statusText = QStringLiteral("Loading the 3DEP coverage...");
    double centreX = 0.0, centreY = 0.0;
    double metresPerPixel = 5000.0;
    double pendingSpanX = -1.0, pendingSpanY = -1.0;
    std::array<double, 4> area{0.0, 0.0, 0.0, 0.0};
    std::array<double, 4> projectBox{0.0, 0.0, 0.0, 0.0};
    bool hasArea = false;
    bool hasProjectBox = false;
    QList<QString> highlightedNames;
    bool panning = false;
    bool rectDragging = false;
    QPointF lastPanPos, pressPos;
    QPointF rectStart, rectEnd;
    std::vector<PlanTileShape> planTiles;
    std::vector<FileTileMark> fileTiles;
    QList<QString> tickedNames;
    QList<QString> selectedNames;
    int mode = 0; // 0 none, 1 rectangle, 2 polygon
    std::vector<QPointF> polygonCorners; // Web Mercator
    QPointF hoverPoint;
    bool hoverValid = false;
    QToolButton* rectangleButton = nullptr;
    QToolButton* polygonButton = nullptr;
    QToolButton* expandButton = nullptr;
    QToolButton* searchButton = nullptr;
    QToolButton* clearButton = nullptr;
    QLineEdit* searchEdit = nullptr;
    QString statusLine;
    QRectF searchMarker;
    QToolButton* basemapButton = nullptr;
    bool imageryBasemap = false;
    double tileBuffer = 0.0;
    double tileOpacity = 150.0 / 255.0;
    QNetworkAccessManager* network = nullptr;
    QHash<QString, QImage> tileCache;
    QSet<QString> pendingTiles;

    void setDatasets(std::shared_ptr<std::vector<UsgsEptDataset>> list);
    void setFileTiles(const std::vector<FileTileMark>& tiles);
    void setPlanTiles(const std::vector<PlanTileShape>& tiles);
    void setImageryBasemap(bool imagery);
    void setTileOpacity(double opacity);
    void setDrawMode(int m);
    void zoomToLonLatBox(const std::array<double, 4>& box, double margin);

    int drawMode() const { return mode; }
    bool isImageryBasemap() const { return imageryBasemap; }
    const QList<QString>* selectedDatasetNames() const { return &selectedNames; }
    qint64 tileCount() const { return static_cast<qint64>(outlines.size()); }
    qint64 fileTileCount() const { return static_cast<qint64>(fileTiles.size()); }
    qint64 planTileCount() const { return static_cast<qint64>(planTiles.size()); }
    QPointF tileScreenCenter(int i) const;
    QPointF lonLatToScreen(double lon, double lat) const;
    std::array<double, 4> visibleLonLatBounds() const;
    QList<QString> datasetsAt(QPointF widgetPoint) const;
    QList<QString> datasetLabelsAt(QPointF widgetPoint) const;
    QPointF mercatorToScreen(QPointF m) const;
    QPointF screenToMercator(QPointF p) const;
    static QPointF lonLatToMercator(double lon, double lat);
    static QPointF mercatorToLonLat(QPointF m);

    void layoutOverlayWidgets();
    void closePolygon();
    void clearDrawing();
    void searchPlace();

    // The basemap zoom level for the current scale and screen.
    int basemapZoom() const;
    void requestBasemapTile(const QString& key);
    void trimTileCache(int z);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void cancelDrawing();
    void fitPendingSpans(bool needVisible);
    void handleClick(QPointF cursor);
    void paintBasemap(QPainter& p);
    void drawLonLatBox(const std::array<double, 4>& box, const QColor& colour, const QString& label);
    void drawTileProgress(const QPolygonF& polygon, double progress);
    QString tooltipAt(QPointF widgetPoint) const;
};

// The tooltip of the labels under the cursor: at most 8 lines, then
// "...and <n> more".
QString usgs3depMapTooltip(const QList<QString>& labels);

} // namespace tarvik
