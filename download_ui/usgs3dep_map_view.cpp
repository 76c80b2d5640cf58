/*
 * Draws a pannable Web Mercator map of lidar datasets over downloaded basemap tiles and turns
 * mouse and key input into areas, selections and callbacks to its owner. The dataset and tile
 * setters project longitude and latitude to metres once; painting and hit tests then need just the
 * centre and metresPerPixel to reach widget pixels. Input handlers change this state and call
 * update(); paintEvent draws from it and requests missing basemap tiles, whose arrival triggers
 * another paint. A zoom set before the widget has a usable size waits as pending spans until it is
 * shown or resized.
 */
#include "download_ui/usgs3dep_map_view.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QSettings>
#include <QToolButton>
#include <QUrl>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <limits>

#include "download/usgs3dep_plan.h"
#include "download/usgs3dep_web.h"

namespace tarvik {
namespace {

// The sphere radius of Web Mercator, in metres. The projection and the tile grid both build on it,
// so they line up only while they share this value.
constexpr double kEarthRadius = 6378137.0;
constexpr double kPi = 3.14159265358979323846;
// Distance from the map's origin to its edge, about 20,037,508 m. The tile grid starts at x =
// -kHalfWorld and y = +kHalfWorld, its north-west corner.
constexpr double kHalfWorld = kPi * kEarthRadius;
constexpr double kWorld = 2.0 * kPi * kEarthRadius;
// Upper limit on basemap downloads running at once; requests beyond it are dropped, and a later
// paint asks again.
constexpr int kMaxPendingTiles = 25;
constexpr int kTileTimeoutMs = 20000;

const char* const kButtonStyle =
    "QToolButton{background:rgba(255,255,255,230);color:#1e1e1e;border:1px solid #7d858d;border-radius:4px;"
    "padding:3px 9px;}QToolButton:hover{border-color:#202020;}QToolButton:checked{background:#d0392e;"
    "color:white;border-color:#8f1f17;}";

QPen makePen(const QColor& colour, double width, bool dashed)
{
    // Widths are in widget pixels, because the painter has no transform. Bevel joins keep sharp
    // outline corners from growing long spikes.
    QPen pen(colour, width, dashed ? Qt::DashLine : Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    return pen;
}

QString withSlash(QString base)
{
    // The service paths are appended directly to the base, so a configured address without a final
    // slash would otherwise run into them.
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    return base;
}

// One point smaller, never below 7 points.
void shrinkFont(QPainter& p)
{
    QFont font = p.font();
    // A font sized in pixels reports a point size of -1 and is left alone. The smaller font stays
    // on the painter, so repeated calls in one paint add up: 9 becomes 8, then 7, then stays at 7.
    if (font.pointSizeF() > 0.0)
        font.setPointSizeF(std::max(7.0, font.pointSizeF() - 1.0));
    p.setFont(font);
}

bool polygonContains(const QPolygonF& polygon, QPointF point)
{
    return polygon.containsPoint(point, Qt::OddEvenFill);
}

QString yearLabel(const QString& name, int year)
{
    // Both values go through one arg() call, so a percent sequence inside the dataset name is not
    // taken for the second placeholder. A year of 0 or less reads as unknown.
    return QStringLiteral("%1 (%2)").arg(name, year > 0 ? QString::number(year) : QStringLiteral("year unknown"));
}

// The place field keeps its Return: in a dialog the key would otherwise also
// press the default button (Find data) right after the place search.
class PlaceSearchEdit : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        // The base handler comes first because it emits returnPressed, which starts the search.
        // Accepting afterwards overrides what the base did with the event, so the key does not
        // travel on to the dialog.
        QLineEdit::keyPressEvent(event);
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
            event->accept();
    }
};

} // namespace

// Maps a year to an index from 0 to 5 that the label table, the colour table, yearClassVisible and
// the legend rows share; changing the classes means changing those together. Upper limits are
// inclusive: 2015 gives 1, 2016 gives 2, and 0 or a negative year gives 5.
int usgs3depYearClass(int year)
{
    if (year <= 0)
        return 5;
    if (year <= 2011)
        return 0;
    if (year <= 2015)
        return 1;
    if (year <= 2018)
        return 2;
    if (year <= 2021)
        return 3;
    return 4;
}

QString usgs3depYearClassLabel(int yearClass)
{
    static const char* const kLabels[6] = {"before 2012", "2012-2015", "2016-2018",
                                           "2019-2021",   "2022 and later", "year unknown"};
    // Clamping keeps the table access in range: -1 reads as the first label, 9 as the last.
    return QString::fromLatin1(kLabels[std::clamp(yearClass, 0, 5)]);
}

QColor usgs3depYearColor(int year, int alpha)
{
    static const int kRgb[6][3] = {{120, 110, 190}, {60, 140, 210}, {40, 170, 140},
                                   {240, 160, 40},  {220, 70, 60},  {150, 150, 150}};
    // The class is between 0 and 5 for any year, so the index needs no check here.
    const int* c = kRgb[usgs3depYearClass(year)];
    return QColor(c[0], c[1], c[2], alpha);
}

// Tries three places for the message and takes the first where the wrapped text avoids the legend
// and the bottom rows: the whole map, the strip under the legend, then the strip beside it. The
// last is returned even if the text does not fit. The result depends on the font in metrics, so
// the caller must draw with the same font and the returned flags; flags must not be null.
QRectF usgs3depMapMessageRect(const QSizeF& size, const QFontMetricsF& metrics, const QString& text, int* flags)
{
    // The year legend's box, with a margin, and the bottom line of the map
    // (status line, attribution, search row).
    const QRectF legend(8.0 - 6.0, 8.0 - 6.0, 138.0 + 12.0, 124.0 + 12.0);
    const double bottom = size.height() - 60.0;
    const double w = size.width();
    // Wrapped, so that a long error stays readable in a narrow map.
    const int centred = Qt::AlignCenter | Qt::TextWordWrap;
    // Measures the area the wrapped text would cover inside the rectangle, not the rectangle
    // itself; a short centred text can thus pass although its rectangle overlaps the legend.
    const auto used = [&](const QRectF& r, int f) { return metrics.boundingRect(r, f, text); };
    const auto clear = [&](const QRectF& inked) { return !inked.intersects(legend) && inked.bottom() <= bottom; };

    const QRectF whole(20.0, 0.0, std::max(w - 40.0, 1.0), size.height());
    if (clear(used(whole, centred))) {
        *flags = centred;
        return whole;
    }
    const double below = legend.bottom() + 4.0;
    // The padded legend ends at 138, so this strip starts at 142. The lower bound of 1.0 keeps the
    // size positive on a tiny map.
    const QRectF underLegend(20.0, below, std::max(w - 40.0, 1.0), std::max(bottom - below, 1.0));
    if (clear(used(underLegend, centred))) {
        *flags = centred;
        return underLegend;
    }
    // Beside the legend, under the map's buttons; a text too long even there
    // starts at the top, so that it runs down over the map, not over the legend.
    const double top = 44.0;
    // The padded legend ends at x = 152, so the strip starts at 160 and leaves 20 pixels at the
    // right: a map 800 wide gives a width of 620.
    const QRectF beside(legend.right() + 8.0, top, std::max(w - legend.right() - 28.0, 1.0),
                        std::max(bottom - top, 1.0));
    *flags = clear(used(beside, centred)) ? centred : (Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap);
    return beside;
}

// A stored setting replaces the default server; blank text counts as unset. The setting is read on
// each tile request, so a change takes effect with the next download.
QString usgs3depBasemapBase()
{
    const QString value = QSettings().value(QStringLiteral("usgs3dep/basemapUrl")).toString().trimmed();
    return withSlash(value.isEmpty() ? QStringLiteral("https://basemap.nationalmap.gov/") : value);
}

QString usgs3depPlaceSearchBase()
{
    // Handled like the basemap address: trimmed, replaced by the default when empty, and given a
    // final slash.
    const QString value = QSettings().value(QStringLiteral("usgs3dep/placeSearchUrl")).toString().trimmed();
    return withSlash(value.isEmpty() ? QStringLiteral("https://nominatim.openstreetmap.org/") : value);
}

QString usgs3depMapTooltip(const QList<QString>& labels)
{
    if (labels.isEmpty())
        return QStringLiteral("No 3DEP dataset here. Shift+drag to draw the area.");
    if (labels.size() <= 8)
        return labels.join(QLatin1Char('\n'));
    // Eight labels are listed in full, while eleven give the first eight and "...and 3 more",
    // which keeps the tooltip short where many datasets overlap.
    return labels.mid(0, 8).join(QLatin1Char('\n')) +
           QStringLiteral("\n...and %1 more").arg(labels.size() - 8);
}

Usgs3depMapView::Usgs3depMapView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("Usgs3depMap"));
    setMinimumHeight(300);
    // Without tracking, Qt sends move events only while a button is held, and neither the tooltip
    // nor the polygon's hover line would follow the cursor.
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // A click gives the map the focus, so that Enter, Backspace and Esc reach its keyPressEvent.
    setFocusPolicy(Qt::ClickFocus);
    network = new QNetworkAccessManager(this);

    // Builds an overlay button as a child of the map, so it floats above the painting. Positions
    // are set later by layoutOverlayWidgets.
    const auto button = [this](const QString& text, const char* name, bool checkable, const QString& tip) {
        auto* b = new QToolButton(this);
        b->setText(text);
        b->setObjectName(QString::fromLatin1(name));
        b->setCheckable(checkable);
        b->setToolTip(tip);
        b->setCursor(Qt::PointingHandCursor);
        b->setStyleSheet(QString::fromLatin1(kButtonStyle));
        return b;
    };
    rectangleButton =
        button(QStringLiteral("Rectangle"), "Usgs3depDrawRect", true,
               QStringLiteral("Draw the area as a rectangle: drag on the map. Shift+drag draws one in any mode."));
    polygonButton = button(
        QStringLiteral("Polygon"), "Usgs3depDrawPolygon", true,
        QStringLiteral("Draw the area as a polygon: click its corners, then double-click, press Enter or click the "
                       "first corner to close it.\nBackspace or a right-click removes the last corner, Esc cancels. "
                       "Dragging still pans the map."));
    expandButton = button(
        QStringLiteral("Expand map"), "Usgs3depExpandMap", false,
        QStringLiteral("Open the map on its own, as large as the screen; the area drawn there fills the form."));
    basemapButton =
        button(QStringLiteral("Topographic map"), "Usgs3depBasemap", false,
               QStringLiteral("Choose the map under the coverage: the USGS topographic map, or the USGS Earth imagery "
                              "(orthoimagery) of the same area."));
    searchButton = button(QStringLiteral("Search"), "Usgs3depSearchPlace", false,
                          QStringLiteral("Find a place by name and zoom the map to it, then draw the area there."));
    clearButton = button(QStringLiteral("Clear"), "Usgs3depClearDrawing", false,
                         QStringLiteral("Clear what has been drawn on the map: the rectangle, the polygon and the "
                                        "search marker."));
    // The clicked signal comes from user clicks, not from setChecked, so setDrawMode can set both
    // buttons without coming back here. Clicking a checked button unchecks it and leaves the
    // drawing mode.
    QObject::connect(rectangleButton, &QToolButton::clicked, this,
                     [this](bool checked) { setDrawMode(checked ? 1 : 0); });
    QObject::connect(polygonButton, &QToolButton::clicked, this,
                     [this](bool checked) { setDrawMode(checked ? 2 : 0); });
    QObject::connect(expandButton, &QToolButton::clicked, this, [this] {
        if (onExpandMap)
            onExpandMap();
    });
    QObject::connect(searchButton, &QToolButton::clicked, this, [this] { searchPlace(); });
    QObject::connect(clearButton, &QToolButton::clicked, this, [this] { clearDrawing(); });

    auto* menu = new QMenu(basemapButton);
    menu->setObjectName(QStringLiteral("Usgs3depBasemapMenu"));
    QAction* topo = menu->addAction(QStringLiteral("Topographic map"));
    topo->setObjectName(QStringLiteral("Usgs3depBasemapTopo"));
    topo->setCheckable(true);
    topo->setChecked(true);
    QAction* imagery = menu->addAction(QStringLiteral("Earth imagery"));
    imagery->setObjectName(QStringLiteral("Usgs3depBasemapImagery"));
    imagery->setCheckable(true);
    // Triggering a checkable action flips it, so choosing the current basemap again would uncheck
    // it. Setting both actions explicitly keeps exactly one checked.
    QObject::connect(topo, &QAction::triggered, this, [this, topo, imagery] {
        topo->setChecked(true);
        imagery->setChecked(false);
        setImageryBasemap(false);
    });
    QObject::connect(imagery, &QAction::triggered, this, [this, topo, imagery] {
        imagery->setChecked(true);
        topo->setChecked(false);
        setImageryBasemap(true);
    });
    basemapButton->setMenu(menu);
    basemapButton->setPopupMode(QToolButton::InstantPopup);

    searchEdit = new PlaceSearchEdit(this);
    searchEdit->setObjectName(QStringLiteral("Usgs3depSearchText"));
    searchEdit->setPlaceholderText(QStringLiteral("Search a place by name, e.g. Gainesville, Florida"));
    searchEdit->setStyleSheet(QStringLiteral("QLineEdit{background:rgba(255,255,255,240);color:#1e1e1e;border:1px "
                                             "solid #7d858d;border-radius:4px;padding:3px 7px;}"));
    QObject::connect(searchEdit, &QLineEdit::returnPressed, this, [this] { searchPlace(); });

    // The conterminous United States.
    zoomToLonLatBox({-125.0, 24.0, -66.0, 50.0}, 0.02);
}

Usgs3depMapView::~Usgs3depMapView() = default;

// Projects degrees to Web Mercator metres. The latitude is held within 85 degrees because the
// formula runs to infinity at the poles; a point further out comes back as 85 from the inverse.
// Longitude 180 gives x = kHalfWorld and latitude 0 gives y = 0.
QPointF Usgs3depMapView::lonLatToMercator(double lon, double lat)
{
    const double clamped = std::clamp(lat, -85.0, 85.0);
    return {kEarthRadius * lon * kPi / 180.0, kEarthRadius * std::log(std::tan(kPi * clamped / 360.0 + kPi / 4.0))};
}

// Inverse of lonLatToMercator. The x value is not wrapped, so a point beyond the map's east or
// west edge yields a longitude outside -180 to 180.
QPointF Usgs3depMapView::mercatorToLonLat(QPointF m)
{
    return {m.x() / kEarthRadius * 180.0 / kPi, (2.0 * std::atan(std::exp(m.y() / kEarthRadius)) - kPi / 2.0) * 180.0 / kPi};
}

// The map centre lies at the middle of the widget. The y term is subtracted because Mercator grows
// northwards and widget pixels grow downwards.
QPointF Usgs3depMapView::mercatorToScreen(QPointF m) const
{
    return {(m.x() - centreX) / metresPerPixel + width() / 2.0, height() / 2.0 - (m.y() - centreY) / metresPerPixel};
}

// Exact inverse of mercatorToScreen; the two must change together or clicks miss what is painted.
// In a widget 800 wide at 100 metres per pixel, x = 500 lies 10,000 m east of the centre.
QPointF Usgs3depMapView::screenToMercator(QPointF p) const
{
    return {(p.x() - width() / 2.0) * metresPerPixel + centreX, centreY - (p.y() - height() / 2.0) * metresPerPixel};
}

QPointF Usgs3depMapView::lonLatToScreen(double lon, double lat) const
{
    return mercatorToScreen(lonLatToMercator(lon, lat));
}

std::array<double, 4> Usgs3depMapView::visibleLonLatBounds() const
{
    // The bottom left pixel is the south-west corner, so the result is in the order west, south,
    // east, north used for boxes throughout.
    const QPointF sw = mercatorToLonLat(screenToMercator(QPointF(0.0, height())));
    const QPointF ne = mercatorToLonLat(screenToMercator(QPointF(width(), 0.0)));
    return {sw.x(), sw.y(), ne.x(), ne.y()};
}

QPointF Usgs3depMapView::tileScreenCenter(int i) const
{
    // A bad index or a tile without a polygon gives (0, 0).
    if (i < 0 || i >= static_cast<int>(planTiles.size()) || planTiles[static_cast<std::size_t>(i)].polygon.isEmpty())
        return {0.0, 0.0};
    return mercatorToScreen(planTiles[static_cast<std::size_t>(i)].polygon.boundingRect().center());
}

// Projects the outlines once, so painting and hit tests do no trigonometry per corner. The shared
// list is kept as well. A null list empties the map, which then shows statusText.
void Usgs3depMapView::setDatasets(std::shared_ptr<std::vector<UsgsEptDataset>> list)
{
    datasetList = std::move(list);
    outlines.clear();
    if (datasetList) {
        outlines.reserve(datasetList->size());
        for (const UsgsEptDataset& dataset : *datasetList) {
            DatasetOutline outline;
            outline.name = dataset.name;
            outline.year = dataset.year;
            for (const std::vector<QPointF>& ring : dataset.outline) {
                QPolygonF polygon;
                polygon.reserve(static_cast<qsizetype>(ring.size()));
                for (const QPointF& corner : ring)
                    polygon.append(lonLatToMercator(corner.x(), corner.y()));
                // The first ring sets the bounds and later ones extend them. This has to precede
                // the push_back, which empties the polygon and makes the ring list non-empty.
                outline.bounds = outline.rings.empty() ? polygon.boundingRect()
                                                       : outline.bounds.united(polygon.boundingRect());
                outline.rings.push_back(std::move(polygon));
            }
            outlines.push_back(std::move(outline));
        }
    }
    update();
}

void Usgs3depMapView::setFileTiles(const std::vector<FileTileMark>& tiles)
{
    fileTiles.clear();
    for (const FileTileMark& tile : tiles) {
        // The copy carries the mark's other fields over; just its bounds change from degrees to
        // metres. Entries keep their order, so the index given to onFileTileClicked is also the
        // index in the caller's list.
        FileTileMark mark = tile;
        const QRectF& b = tile.bounds;
        mark.bounds = QRectF(lonLatToMercator(b.x(), b.y()), lonLatToMercator(b.x() + b.width(), b.y() + b.height()))
                          .normalized();
        fileTiles.push_back(mark);
    }
    update();
}

void Usgs3depMapView::setPlanTiles(const std::vector<PlanTileShape>& tiles)
{
    planTiles.clear();
    for (const PlanTileShape& tile : tiles) {
        PlanTileShape shape = tile;
        // One shape is stored per input tile, even for an empty polygon, so positions here match
        // the caller's list in onPlanTileClicked and tileScreenCenter.
        shape.polygon.clear();
        for (const QPointF& corner : tile.polygon)
            shape.polygon.append(lonLatToMercator(corner.x(), corner.y()));
        planTiles.push_back(std::move(shape));
    }
    update();
}

// Switching the layer empties both containers because their keys hold zoom, row and column but not
// the layer. Old images would otherwise count as tiles of the new layer, and pending keys would
// block its requests.
void Usgs3depMapView::setImageryBasemap(bool imagery)
{
    if (imagery == imageryBasemap)
        return;
    imageryBasemap = imagery;
    tileCache.clear();
    pendingTiles.clear();
    if (basemapButton)
        basemapButton->setText(imagery ? QStringLiteral("Earth imagery") : QStringLiteral("Topographic map"));
    update();
}

void Usgs3depMapView::setTileOpacity(double opacity)
{
    // Clamped because paintEvent turns it into a colour alpha from 0 to 255; 0.5 becomes 128.
    const double clamped = std::clamp(opacity, 0.0, 1.0);
    if (clamped == tileOpacity)
        return;
    tileOpacity = clamped;
    update();
}

// Modes are 0 for panning and clicking, 1 for a rectangle and 2 for a polygon. A change of mode
// drops a half-drawn shape. Taking the focus lets the drawing keys work before the map has been
// clicked.
void Usgs3depMapView::setDrawMode(int m)
{
    mode = m;
    polygonCorners.clear();
    rectDragging = false;
    rectangleButton->setChecked(m == 1);
    polygonButton->setChecked(m == 2);
    setCursor(m != 0 ? Qt::CrossCursor : Qt::ArrowCursor);
    if (m != 0)
        setFocus();
    update();
}

// Returns to mode 0 and drops the unfinished shape. The finished area and the search marker stay
// as they are.
void Usgs3depMapView::cancelDrawing()
{
    mode = 0;
    polygonCorners.clear();
    rectDragging = false;
    rectangleButton->setChecked(false);
    polygonButton->setChecked(false);
    setCursor(Qt::ArrowCursor);
    update();
}

// Centres on a box given as west, south, east, north. The margin is a share of the box added on
// each side: 0.02 widens the span by 1.04 and 2.0 by 5. Spans are at least 6000 Mercator metres,
// so a single point gives a usable view.
void Usgs3depMapView::zoomToLonLatBox(const std::array<double, 4>& box, double margin)
{
    const QPointF a = lonLatToMercator(box[0], box[1]);
    const QPointF b = lonLatToMercator(box[2], box[3]);
    centreX = (a.x() + b.x()) / 2.0;
    centreY = (a.y() + b.y()) / 2.0;
    // std::max(NaN, 6000) would keep the NaN: compare the other way round.
    const double spanX = (b.x() - a.x()) * (2.0 * margin + 1.0);
    const double spanY = (b.y() - a.y()) * (2.0 * margin + 1.0);
    pendingSpanX = spanX > 6000.0 ? spanX : 6000.0;
    pendingSpanY = spanY > 6000.0 ? spanY : 6000.0;
    // The larger ratio wins, so the whole box fits: spans of 60,000 by 30,000 m in a widget of 800
    // by 600 need 75 and 50 metres per pixel, and 75 is used. A hidden or tiny widget keeps its
    // scale until fitPendingSpans runs.
    if (isVisible() && width() >= 50 && height() >= 50)
        metresPerPixel = std::max(pendingSpanY / height(), pendingSpanX / width());
    update();
}

// Reapplies the last requested box to the current size. The spans remain set, so the box is
// refitted on later resizes until a pan or wheel zoom sets them to -1; from then on the user's
// scale is kept.
void Usgs3depMapView::fitPendingSpans(bool needVisible)
{
    if (pendingSpanX >= 0.0 && pendingSpanY >= 0.0 && width() >= 50 && height() >= 50 &&
        (!needVisible || isVisible()))
        metresPerPixel = std::max(pendingSpanY / height(), pendingSpanX / width());
}

void Usgs3depMapView::layoutOverlayWidgets()
{
    if (expandButton && polygonButton && rectangleButton && basemapButton) {
        // Placed from right to left, 8 pixels from the edge with gaps of 6. In a map 800 wide, an
        // expand button of 90 starts at 702 and the next one ends at 696. adjustSize comes first
        // because a changed text changes the width.
        int x = width() - 8;
        for (QToolButton* b : {expandButton, polygonButton, rectangleButton, basemapButton}) {
            b->adjustSize();
            b->move(x - b->width(), 8);
            x -= b->width() + 6;
        }
    }
    if (searchEdit && searchButton && clearButton) {
        // The row sits near the bottom but not above y = 8. The field takes a third of the map,
        // kept between 150 and 320 pixels, and the clear button's height, which is why that button
        // is sized first.
        const int y = std::max(height() - 38, 8);
        clearButton->adjustSize();
        searchButton->adjustSize();
        searchEdit->setGeometry(8, y, std::max(150, std::min(width() / 3, 320)), clearButton->height());
        searchButton->move(searchEdit->x() + searchEdit->width() + 6, y);
        clearButton->move(width() - clearButton->width() - 8, y);
    }
}

// Names the datasets under a widget point. Hidden year classes cannot be hit, and the bounds check
// spares most polygon tests. A name shared by several outlines is listed once.
QList<QString> Usgs3depMapView::datasetsAt(QPointF widgetPoint) const
{
    const QPointF m = screenToMercator(widgetPoint);
    QList<QString> names;
    for (const DatasetOutline& outline : outlines) {
        if (!yearClassVisible[usgs3depYearClass(outline.year)] || !outline.bounds.contains(m))
            continue;
        const bool hit = std::any_of(outline.rings.begin(), outline.rings.end(),
                                     [&](const QPolygonF& ring) { return polygonContains(ring, m); });
        if (hit && !names.contains(outline.name))
            names.append(outline.name);
    }
    return names;
}

// Same hit test as datasetsAt, but with the year in the text and without removing repeats, so
// entries that share a name can appear more than once.
QList<QString> Usgs3depMapView::datasetLabelsAt(QPointF widgetPoint) const
{
    const QPointF m = screenToMercator(widgetPoint);
    QList<QString> labels;
    for (const DatasetOutline& outline : outlines) {
        if (!yearClassVisible[usgs3depYearClass(outline.year)] || !outline.bounds.contains(m))
            continue;
        if (std::any_of(outline.rings.begin(), outline.rings.end(),
                        [&](const QPolygonF& ring) { return polygonContains(ring, m); }))
            labels.append(yearLabel(outline.name, outline.year));
    }
    return labels;
}

QString Usgs3depMapView::tooltipAt(QPointF widgetPoint) const
{
    return usgs3depMapTooltip(datasetLabelsAt(widgetPoint));
}

// With fewer than three corners nothing is closed and drawing goes on. Otherwise the corners leave
// in longitude and latitude, as an open ring whose first point is not repeated at the end.
void Usgs3depMapView::closePolygon()
{
    if (polygonCorners.size() < 3) {
        update();
        return;
    }
    std::vector<QPointF> corners;
    corners.reserve(polygonCorners.size());
    for (const QPointF& m : polygonCorners)
        corners.push_back(mercatorToLonLat(m));
    // The corners are copied beforehand because this clears them. Leaving the mode before the
    // callback means the owner finds the map idle and can start a new drawing.
    cancelDrawing();
    if (onAreaPolygon)
        onAreaPolygon(corners);
}

// Removes the map's own drawing state but keeps the current mode. The finished area is not touched
// here; the owner is told through onDrawingCleared.
void Usgs3depMapView::clearDrawing()
{
    polygonCorners.clear();
    rectDragging = false;
    searchMarker = QRectF();
    statusLine.clear();
    update();
    if (onDrawingCleared)
        onDrawingCleared();
}

void Usgs3depMapView::mousePressEvent(QMouseEvent* event)
{
    const QPointF cursor = event->position();
    if (event->button() == Qt::RightButton) {
        // A right press does nothing except take back the last polygon corner.
        if (mode == 2 && !polygonCorners.empty()) {
            polygonCorners.pop_back();
            update();
        }
        return;
    }
    // Shift with the left button draws a rectangle in any mode, so this test must come before
    // panning.
    if (event->button() == Qt::LeftButton && ((event->modifiers() & Qt::ShiftModifier) || mode == 1)) {
        rectDragging = true;
        rectStart = rectEnd = cursor;
        return;
    }
    // A left press starts as a pan even if it turns out to be a click; the release decides by
    // distance from pressPos. Dropping the pending spans keeps a later resize from undoing the
    // user's view.
    if (event->button() == Qt::LeftButton || event->button() == Qt::MiddleButton) {
        panning = true;
        pendingSpanX = pendingSpanY = -1.0;
        lastPanPos = pressPos = cursor;
        setCursor(Qt::ClosedHandCursor);
    }
}

void Usgs3depMapView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The first click of the pair has already placed its corner on release. Closing here starts no
    // pan, so the second release adds no duplicate corner. In other modes the second press counts
    // as an ordinary one.
    if (mode == 2 && event->button() == Qt::LeftButton) {
        closePolygon();
        return;
    }
    mousePressEvent(event);
}

void Usgs3depMapView::mouseMoveEvent(QMouseEvent* event)
{
    const QPointF cursor = event->position();
    if (rectDragging) {
        rectEnd = cursor;
        update();
        return;
    }
    if (panning) {
        const QPointF d = cursor - lastPanPos;
        lastPanPos = cursor;
        // The centre moves against the cursor so that the ground follows it: 10 pixels to the
        // right at 100 metres per pixel shift centreX by -1000. The y sign differs because screen
        // y points down.
        centreX -= d.x() * metresPerPixel;
        centreY += d.y() * metresPerPixel;
        update();
        return;
    }
    if (mode == 2) {
        hoverPoint = cursor;
        hoverValid = true;
        update();
    }
    setToolTip(tooltipAt(cursor));
}

void Usgs3depMapView::mouseReleaseEvent(QMouseEvent* event)
{
    const QPointF cursor = event->position();
    if (rectDragging) {
        rectDragging = false;
        const QRectF r = QRectF(rectStart, cursor).normalized();
        update();
        // A drag of 4 pixels or less in either direction is dropped and the mode stays, so a stray
        // click does not replace the area.
        if (r.width() > 4.0 && r.height() > 4.0) {
            // Screen y grows downwards, so the rectangle's bottom left is its south-west corner
            // and its top right the north-east one.
            const QPointF sw = mercatorToLonLat(screenToMercator(r.bottomLeft()));
            const QPointF ne = mercatorToLonLat(screenToMercator(r.topRight()));
            // Rectangle mode ends after one rectangle. A Shift+drag made in polygon mode leaves
            // the corners placed so far alone.
            if (mode == 1)
                cancelDrawing();
            if (onAreaRectangle)
                onAreaRectangle({sw.x(), sw.y(), ne.x(), ne.y()});
        }
        return;
    }
    const QPointF moved = cursor - pressPos;
    // Counts as a click if the left button was pressed for a pan and the cursor ended less than 4
    // pixels from the press. Requiring panning ignores releases without such a press, for which
    // pressPos is stale.
    const bool click = panning && event->button() == Qt::LeftButton &&
                       std::hypot(moved.x(), moved.y()) < 4.0;
    panning = false;
    setCursor(mode != 0 ? Qt::CrossCursor : Qt::ArrowCursor);
    if (click)
        handleClick(cursor);
}

// Offers the click to one target after another and stops at the first that takes it: year legend,
// polygon drawing, plan tiles, file tiles, the area, then the datasets.
void Usgs3depMapView::handleClick(QPointF cursor)
{
    if (mode == 0 && QRectF(8, 8, 138, 124).contains(cursor)) {
        // Rows are 16 pixels high from y = 30, matching the legend in paintEvent: y = 70 gives
        // 2.5, so row 2. Rounding down matters for the title, where y = 20 must give -1; plain
        // truncation would give 0 and toggle the first class.
        const int row = static_cast<int>(std::floor((cursor.y() - 30.0) / 16.0));
        if (row < 0) {
            // A click on the title shows all classes if one is hidden, and hides all of them
            // otherwise.
            const bool anyHidden = std::find(std::begin(yearClassVisible), std::end(yearClassVisible), false) !=
                                   std::end(yearClassVisible);
            std::fill(std::begin(yearClassVisible), std::end(yearClassVisible), anyHidden);
        } else if (row <= 5) {
            yearClassVisible[row] = !yearClassVisible[row];
        }
        update();
        return;
    }
    if (mode == 2) {
        // Clicking within 9 pixels of the first corner closes the polygon. The distance is
        // measured on screen, so the target keeps its size at any zoom.
        if (polygonCorners.size() >= 3) {
            const QPointF first = mercatorToScreen(polygonCorners.front());
            if (std::hypot(cursor.x() - first.x(), cursor.y() - first.y()) < 9.0) {
                closePolygon();
                return;
            }
        }
        polygonCorners.push_back(screenToMercator(cursor));
        update();
        return;
    }
    const QPointF m = screenToMercator(cursor);
    if (onPlanTileClicked) {
        for (std::size_t i = 0; i < planTiles.size(); ++i)
            if (polygonContains(planTiles[i].polygon, m)) {
                onPlanTileClicked(static_cast<int>(i));
                return;
            }
    }
    if (onFileTileClicked) {
        // Runs backwards because later marks are painted on top, so the one in view wins where
        // they overlap. The decrement inside the condition lets the unsigned index stop at 0.
        for (std::size_t i = fileTiles.size(); i-- > 0;)
            if (fileTiles[i].bounds.contains(m)) {
                onFileTileClicked(static_cast<int>(i));
                return;
            }
    }
    if (mode == 0 && hasArea) {
        const QPointF ll = mercatorToLonLat(m);
        // The box's corners may come in either order, hence the min and max. Outside the box, the
        // owner's polygons are tried; they are in degrees, so they are tested against the
        // longitude and latitude and not against Mercator metres.
        bool inside = ll.x() >= std::min(area[0], area[2]) && ll.x() <= std::max(area[0], area[2]) &&
                      ll.y() >= std::min(area[1], area[3]) && ll.y() <= std::max(area[1], area[3]);
        if (!inside && areaPolygonsProvider) {
            if (const std::vector<std::vector<QPointF>>* rings = areaPolygonsProvider()) {
                for (const std::vector<QPointF>& ring : *rings)
                    if (ring.size() >= 3 &&
                        QPolygonF(QList<QPointF>(ring.begin(), ring.end())).containsPoint(ll, Qt::OddEvenFill)) {
                        inside = true;
                        break;
                    }
            }
        }
        // A click in the area is used up even without a callback, so the datasets beneath it do
        // not get selected.
        if (inside) {
            if (onAreaClicked)
                onAreaClicked();
            return;
        }
    }
    // A click on empty ground gives an empty list, which clears the selection and is reported like
    // any other.
    selectedNames = datasetsAt(cursor);
    update();
    if (onDatasetsClicked)
        onDatasetsClicked(selectedNames);
}

void Usgs3depMapView::wheelEvent(QWheelEvent* event)
{
    pendingSpanX = pendingSpanY = -1.0;
    const QPointF cursor = event->position();
    // The ground point under the cursor is taken before and after the scale changes, and the
    // centre is shifted by the difference, so that point stays under the cursor.
    const QPointF m0 = screenToMercator(cursor);
    // Qt reports 120 units per wheel notch. One notch forward turns 100 metres per pixel into 85,
    // two into 72.25; fine-grained devices give fractions of a step.
    const double steps = event->angleDelta().y() / 120.0;
    metresPerPixel = std::clamp(metresPerPixel * std::pow(0.85, steps), 0.5, 80000.0);
    const QPointF m1 = screenToMercator(cursor);
    centreX += m0.x() - m1.x();
    centreY += m0.y() - m1.y();
    update();
    event->accept();
}

void Usgs3depMapView::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    if (mode == 2) {
        // Handled keys are accepted even when they change nothing, so Enter with too few corners
        // does not go on to the dialog and press its default button.
        if (key == Qt::Key_Backspace) {
            if (!polygonCorners.empty())
                polygonCorners.pop_back();
            update();
            event->accept();
            return;
        }
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            closePolygon();
            event->accept();
            return;
        }
    }
    // Taken here just while drawing. In mode 0 the key goes to the base class, which lets the
    // parent dialog react to it.
    if ((mode == 1 || mode == 2) && key == Qt::Key_Escape) {
        cancelDrawing();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void Usgs3depMapView::leaveEvent(QEvent* event)
{
    // Without this, the polygon's preview line would keep pointing to where the cursor left the
    // map.
    hoverValid = false;
    if (!polygonCorners.empty())
        update();
    QWidget::leaveEvent(event);
}

void Usgs3depMapView::resizeEvent(QResizeEvent* event)
{
    // The overlay row is anchored to the right and bottom edges and must move with them; the
    // pending box is then fitted to the new size.
    QWidget::resizeEvent(event);
    layoutOverlayWidgets();
    fitPendingSpans(true);
}

void Usgs3depMapView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    fitPendingSpans(false);
}

// ---------------------------------------------------------------------------
// Painting

int Usgs3depMapView::basemapZoom() const
{
    // On a high-density screen more tile pixels are needed per widget pixel. At 1000 metres per
    // pixel the logarithm is about 7.29, giving level 8; with a ratio of 2 it is 8.29, giving
    // level 9.
    const double ratio = std::max(devicePixelRatioF(), 1.0);
    // Subtracting 0.15 lets tiles be enlarged by about 11 percent before the next level, with four
    // times as many tiles, is loaded.
    const int z = static_cast<int>(std::ceil(std::log2(kWorld / (metresPerPixel / ratio * 256.0)) - 0.15));
    return std::clamp(z, 2, imageryBasemap ? 18 : 16);
}

void Usgs3depMapView::requestBasemapTile(const QString& key)
{
    // A refused request is not queued. The tile stays absent from the cache, so the repaint after
    // a finished download asks for it again.
    if (pendingTiles.contains(key) || pendingTiles.size() > kMaxPendingTiles - 1)
        return;
    pendingTiles.insert(key);
    const QString layer = imageryBasemap ? QStringLiteral("USGSImageryOnly") : QStringLiteral("USGSTopo");
    const QUrl url(usgs3depBasemapBase() + QStringLiteral("arcgis/rest/services/") + layer +
                   QStringLiteral("/MapServer/tile/") + key);
    QNetworkReply* reply = network->get(usgs3depRequest(url, kTileTimeoutMs));
    QObject::connect(reply, &QNetworkReply::finished, this, [this, reply, key] {
        QImage image;
        if (reply->error() == QNetworkReply::NoError)
            image.loadFromData(reply->readAll());
        // A failed download is stored as a null image. paintBasemap then finds an entry and does
        // not ask again on each paint, while a coarser tile can still fill the spot.
        tileCache.insert(key, image);
        pendingTiles.remove(key);
        reply->deleteLater();
        // The first part of the key is the zoom level, which becomes the level to favour when
        // trimming.
        trimTileCache(key.section(QLatin1Char('/'), 0, 0).toInt());
        update();
    });
}

// Does nothing up to 600 images, then cuts towards 450, so trimming is not repeated after each new
// tile.
void Usgs3depMapView::trimTileCache(int z)
{
    if (tileCache.size() <= 600)
        return;
    const auto level = [](const QString& key) { return key.section(QLatin1Char('/'), 0, 0).toInt(); };
    for (int d = 16; d >= 1 && tileCache.size() > 450; --d) {
        for (auto it = tileCache.begin(); it != tileCache.end();) {
            const int zk = level(it.key());
            if (std::abs(zk - z) == d && (zk > z || d > 6))
                it = tileCache.erase(it);
            else
                ++it;
        }
    }
    // If that was not enough, tiles of any other level go as well, in whatever order the container
    // holds them.
    for (auto it = tileCache.begin(); it != tileCache.end() && tileCache.size() > 450;) {
        if (level(it.key()) != z)
            it = tileCache.erase(it);
        else
            ++it;
    }
    // Reached with tiles of one level alone; with no level left to prefer, the cache starts
    // afresh.
    if (tileCache.size() > 600)
        tileCache.clear();
}

void Usgs3depMapView::paintBasemap(QPainter& p)
{
    const int z = basemapZoom();
    // Side of one tile in metres. At level 2 the world is 4 tiles wide, each about 10,018,754 m,
    // and the last index is 3.
    const double s = kWorld / std::pow(2.0, z);
    const long long last = (1LL << z) - 1;
    const QPointF topLeft = screenToMercator(QPointF(0.0, 0.0));
    // Rows count southwards from the north edge and columns eastwards from the west edge. Clamping
    // to 0 and last leaves the space outside the world as plain background.
    const long long rowFrom = std::max(static_cast<long long>(std::floor((kHalfWorld - topLeft.y()) / s)), 0LL);
    const long long rowTo = std::min(
        static_cast<long long>(std::floor((kHalfWorld - (centreY - height() / 2.0 * metresPerPixel)) / s)), last);
    const long long colFrom = std::max(static_cast<long long>(std::floor((kHalfWorld + topLeft.x()) / s)), 0LL);
    const long long colTo = std::min(
        static_cast<long long>(std::floor((centreX + width() / 2.0 * metresPerPixel + kHalfWorld) / s)), last);
    for (long long y = rowFrom; y <= rowTo; ++y) {
        for (long long x = colFrom; x <= colTo; ++x) {
            const QPointF a = mercatorToScreen(QPointF(x * s - kHalfWorld, kHalfWorld - y * s));
            const QPointF b = mercatorToScreen(QPointF((x + 1) * s - kHalfWorld, kHalfWorld - (y + 1) * s));
            const QRectF target = QRectF(a, b).normalized();
            // Zoom, row, column is the order the tile service expects, so the same key serves the
            // cache and the end of the address.
            const QString key = QStringLiteral("%1/%2/%3").arg(z).arg(y).arg(x);
            const auto found = tileCache.constFind(key);
            if (found != tileCache.constEnd() && !found->isNull()) {
                p.drawImage(target, *found);
                continue;
            }
            // A coarser cached tile stands in while this one loads (or failed).
            for (int d = 1; d <= 6 && z - d >= 0; ++d) {
                const QString coarse = QStringLiteral("%1/%2/%3").arg(z - d).arg(y >> d).arg(x >> d);
                const auto parent = tileCache.constFind(coarse);
                if (parent == tileCache.constEnd() || parent->isNull())
                    continue;
                // Cuts this tile's part out of the coarser image. For x = 13 and d = 2 the parent
                // column is 3, which starts at 12, so the tile is one step in: with a parent 256
                // wide, w is 64 and the cut starts at 64.
                const double w = parent->width() / std::pow(2.0, d);
                const double h = parent->height() / std::pow(2.0, d);
                const QRectF source((x - ((x >> d) << d)) * w, (y - ((y >> d) << d)) * h, w, h);
                p.drawImage(target, *parent, source);
                break;
            }
            // Requests just tiles without an entry; a null entry marks a failed download.
            if (found == tileCache.constEnd())
                requestBasemapTile(key);
        }
    }
}

void Usgs3depMapView::drawLonLatBox(const std::array<double, 4>& box, const QColor& colour, const QString& label)
{
    // currentPainter is set only during paintEvent, so a call from elsewhere draws nothing.
    if (!currentPainter)
        return;
    QPainter& p = *currentPainter;
    QRectF r = QRectF(lonLatToScreen(box[0], box[3]), lonLatToScreen(box[2], box[1])).normalized();
    QColor fill = colour;
    fill.setAlpha(35);
    p.setPen(makePen(colour, 2.2, false));
    p.setBrush(fill);
    // The extra pixel keeps a box visible when it shrinks to nothing at a far zoom.
    p.drawRect(QRectF(r.x(), r.y(), r.width() + 1.0, r.height() + 1.0));
    p.setPen(QColor(20, 20, 20));
    p.drawText(r.topLeft() + QPointF(4.0, -4.0), label);
}

void Usgs3depMapView::drawTileProgress(const QPolygonF& polygon, double progress)
{
    if (!currentPainter)
        return;
    // Tiles under 3 pixels wide are too small to show progress.
    const QRectF r = polygon.boundingRect();
    if (r.width() < 3.0)
        return;
    QPainter& p = *currentPainter;
    p.save();
    QPainterPath clip;
    clip.addPolygon(polygon);
    // The bar is a plain rectangle, so clipping gives it the tile's shape. The surrounding save
    // and restore keep the clip from affecting what is painted next.
    p.setClipPath(clip);
    const double share = std::clamp(progress, 0.0, 1.0);
    // Grows from the bottom: with a share of 0.25, a tile 40 pixels high is filled over its lowest
    // 10. The percentage appears only on tiles wider than 34 pixels.
    p.fillRect(QRectF(r.x(), r.y() + r.height() - r.height() * share, r.width(), r.height() * share),
               QColor(40, 170, 70, 190));
    p.restore();
    if (r.width() > 34.0) {
        p.setPen(QColor(20, 20, 20));
        p.drawText(r, Qt::AlignCenter, QStringLiteral("%1%").arg(std::lround(share * 100.0)));
    }
}

// Paints from back to front: basemap, dataset outlines, file tiles, project box, area, unfinished
// polygon, plan tiles, then legends and texts. Later items cover earlier ones, so moving a block
// changes what stays visible.
void Usgs3depMapView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // Lets the drawing helpers reach this painter; it is reset at the end because the painter
    // lives on the stack.
    currentPainter = &p;
    const double w = width();
    const double h = height();
    p.fillRect(rect(), QColor(222, 228, 232));
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    const QRectF widgetRect(0.0, 0.0, w, h);
    const auto toScreen = [this](const QPolygonF& polygon) {
        QPolygonF out;
        out.reserve(polygon.size());
        for (const QPointF& m : polygon)
            out.append(mercatorToScreen(m));
        return out;
    };

    paintBasemap(p);

    // Dataset outlines by year class.
    const QRectF visible = QRectF(screenToMercator(QPointF(0.0, h)), screenToMercator(QPointF(w, 0.0))).normalized();
    // Outlines out of view or of a hidden year class are skipped, using the same visibility flags
    // as the hit tests.
    for (const DatasetOutline& outline : outlines) {
        if (!outline.bounds.intersects(visible) || !yearClassVisible[usgs3depYearClass(outline.year)])
            continue;
        const bool highlighted = highlightedNames.contains(outline.name);
        const bool ticked = tickedNames.contains(outline.name);
        const bool selected = selectedNames.contains(outline.name);
        // The states can overlap, so they are ranked: selected, then ticked, then highlighted. The
        // dashed line is left to outlines that are highlighted and nothing more.
        const double width = selected ? 3.2 : ticked ? 2.6 : highlighted ? 1.6 : 1.0;
        const QColor line = (highlighted || selected) ? QColor(20, 20, 20) : usgs3depYearColor(outline.year, 230);
        p.setPen(makePen(line, width, highlighted && !ticked && !selected));
        p.setBrush(usgs3depYearColor(outline.year, (ticked || selected) ? 135 : highlighted ? 90 : 70));
        for (const QPolygonF& ring : outline.rings) {
            QPolygonF screen;
            QPointF last(-1e9, -1e9);
            for (const QPointF& m : ring) {
                const QPointF s = mercatorToScreen(m);
                // Corners closer than 1.5 pixels to the last one kept are left out, which makes
                // detailed outlines cheap to draw at far zooms. A ring reduced to fewer than three
                // corners is not drawn.
                if (screen.isEmpty() || std::hypot(s.x() - last.x(), s.y() - last.y()) >= 1.5) {
                    screen.append(s);
                    last = s;
                }
            }
            if (screen.size() >= 3)
                p.drawPolygon(screen, Qt::OddEvenFill);
        }
    }

    // Whole-file entries.
    for (const FileTileMark& tile : fileTiles) {
        // The rectangle is stored with Mercator y growing north, so its top and bottom swap on
        // screen and it has to be normalized.
        const QRectF r = QRectF(mercatorToScreen(tile.bounds.topLeft()), mercatorToScreen(tile.bounds.bottomRight()))
                             .normalized();
        if (!r.intersects(widgetRect))
            continue;
        if (tile.ticked) {
            p.setPen(makePen(QColor(25, 25, 25), 1.4, false));
            p.setBrush(usgs3depStatusColor(tile.state, true, tile.state == 0 ? 95 : 150));
        } else {
            p.setPen(makePen(QColor(90, 90, 90), 1.0, true));
            p.setBrush(QColor(255, 255, 255, 30));
        }
        p.drawRect(r);
        if (tile.state == 1)
            drawTileProgress(QPolygonF(r), tile.progress);
    }

    // The box is stored in degrees and projected during painting, unlike the outlines and tiles.
    if (hasProjectBox)
        drawLonLatBox(projectBox, QColor(255, 255, 255), QStringLiteral("Project data"));

    // The area: the owner's polygons with their box, or the box alone.
    const std::vector<std::vector<QPointF>>* polygons = areaPolygonsProvider ? areaPolygonsProvider() : nullptr;
    // With polygons present, the solid shapes are the area and its box is a thin dashed frame;
    // without them the box itself is drawn filled.
    if (polygons && !polygons->empty()) {
        p.setPen(makePen(QColor(220, 30, 30), 2.4, false));
        p.setBrush(QColor(220, 30, 30, 55));
        for (const std::vector<QPointF>& ring : *polygons) {
            if (ring.size() < 3)
                continue;
            QPolygonF screen;
            for (const QPointF& corner : ring)
                screen.append(lonLatToScreen(corner.x(), corner.y()));
            p.drawPolygon(screen, Qt::OddEvenFill);
        }
        if (hasArea) {
            const QRectF r = QRectF(lonLatToScreen(area[0], area[3]), lonLatToScreen(area[2], area[1])).normalized();
            p.setPen(makePen(QColor(220, 30, 30), 1.0, true));
            p.setBrush(Qt::NoBrush);
            p.drawRect(r);
            p.setPen(QColor(20, 20, 20));
            p.drawText(r.topLeft() + QPointF(4.0, -4.0), QStringLiteral("Area"));
        }
    } else if (hasArea) {
        drawLonLatBox(area, QColor(220, 30, 30), QStringLiteral("Area"));
    }

    // The polygon being drawn.
    if (!polygonCorners.empty()) {
        QPolygonF corners;
        for (const QPointF& m : polygonCorners)
            corners.append(mercatorToScreen(m));
        // The cursor position is added as a provisional last corner, so the next edge and the fill
        // can be seen before the click.
        QPolygonF withHover = corners;
        if (hoverValid)
            withHover.append(hoverPoint);
        if (withHover.size() >= 3) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(220, 30, 30, 45));
            p.drawPolygon(withHover, Qt::OddEvenFill);
        }
        p.setPen(makePen(QColor(220, 30, 30), 2.2, false));
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(withHover);
        p.setPen(makePen(QColor(20, 20, 20), 1.2, false));
        p.setBrush(Qt::white);
        for (const QPointF& c : corners)
            p.drawRect(QRectF(c.x() - 3.0, c.y() - 3.0, 6.0, 6.0));
        // The red dot appears once a click on the first corner would close the polygon, the same
        // limit of three as in handleClick.
        if (corners.size() >= 3) {
            p.setBrush(QColor(220, 30, 30));
            p.drawEllipse(corners.front(), 6.0, 6.0);
        }
    }

    // Plan tiles by state.
    for (const PlanTileShape& tile : planTiles) {
        const QPolygonF screen = toScreen(tile.polygon);
        const QRectF bounds = screen.boundingRect();
        if (screen.size() < 3 || !bounds.intersects(widgetRect))
            continue;
        // Below 7 pixels the outlines would hide the fill colour, so they are left out.
        if (bounds.width() < 7.0)
            p.setPen(Qt::NoPen);
        else if (tile.selected)
            p.setPen(makePen(QColor(20, 20, 20), 1.2, false));
        else
            p.setPen(makePen(QColor(110, 110, 110), 1.0, true));
        p.setBrush(usgs3depStatusColor(tile.status, tile.selected, static_cast<int>(std::lround(255.0 * tileOpacity))));
        p.drawPolygon(screen, Qt::OddEvenFill);
        if (tile.status == 1)
            drawTileProgress(screen, tile.progress);
    }

    // The buffer around each selected tile; ground metres grow by 1 / cos(latitude) in Web Mercator.
    if (tileBuffer > 0.0 && !planTiles.empty()) {
        p.setPen(makePen(QColor(255, 150, 20, 230), 1.3, true));
        p.setBrush(Qt::NoBrush);
        for (const PlanTileShape& tile : planTiles) {
            if (!tile.selected || tile.polygon.isEmpty())
                continue;
            QRectF r = tile.polygon.boundingRect();
            const double latitude = mercatorToLonLat(r.center()).y();
            // At latitude 60 the cosine is 0.5, so a buffer of 10 m becomes 20 Mercator metres.
            // The lower limit of 0.05 keeps the division bounded near the poles.
            const double b = tileBuffer / std::max(std::cos(latitude * kPi / 180.0), 0.05);
            r.adjust(-b, -b, b, b);
            const QRectF s = QRectF(mercatorToScreen(r.topLeft()), mercatorToScreen(r.bottomRight())).normalized();
            if (s.intersects(widgetRect) && s.width() >= 5.0)
                p.drawRect(QRectF(s.x(), s.y(), s.width() + 1.0, s.height() + 1.0));
        }
    }

    // Tile legend.
    if (!planTiles.empty() || !fileTiles.empty()) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, 215));
        p.drawRoundedRect(QRectF(8.0, h - 158.0, 124.0, 104.0), 5.0, 5.0);
        static const char* const kWords[6] = {"pending", "downloading", "done", "failed", "no points", "not selected"};
        // The sixth row uses state 0 again, but drawn as not selected and with a dashed frame.
        static const int kStates[6] = {0, 1, 2, 3, 4, 0};
        for (int i = 0; i < 6; ++i) {
            const double y = h - 158.0 + 6.0 + 16.0 * i;
            p.setPen(makePen(QColor(20, 20, 20), 1.0, i == 5));
            p.setBrush(usgs3depStatusColor(kStates[i], i != 5, 150));
            p.drawRect(QRectF(16.0, y, 14.0, 11.0));
            p.setPen(QColor(30, 30, 30));
            p.drawText(QPointF(36.0, y + 10.0), QStringLiteral("Tile ") + QString::fromLatin1(kWords[i]));
        }
    }

    if (rectDragging) {
        p.setPen(makePen(QColor(220, 30, 30), 2.0, true));
        p.setBrush(QColor(220, 30, 30, 40));
        p.drawRect(QRectF(rectStart, rectEnd).normalized());
    }

    // Year legend.
    {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, 215));
        p.drawRoundedRect(QRectF(8.0, 8.0, 138.0, 124.0), 5.0, 5.0);
        p.setPen(QColor(30, 30, 30));
        // The smaller font set here stays on the painter, so the later texts start from it.
        QFont font = p.font();
        if (font.pointSizeF() > 0.0)
            font.setPointSizeF(std::max(7.0, font.pointSizeF() - 1.0));
        font.setBold(true);
        p.setFont(font);
        p.drawText(QPointF(16.0, 24.0), QStringLiteral("3DEP lidar, by year"));
        font.setBold(false);
        p.setFont(font);
        // One sample year per class, in class order, so row i gets the colour of class i; 0 stands
        // for the unknown year.
        static const int kYears[6] = {2010, 2014, 2017, 2020, 2023, 0};
        for (int i = 0; i < 6; ++i) {
            // These baselines must agree with the rows in handleClick: row i is drawn from y = 32
            // + 16 * i, inside the clickable band that starts at 30 + 16 * i.
            const int y = 42 + 16 * i;
            const QRect swatch(16, y - 10, 14, 11);
            if (yearClassVisible[i]) {
                p.setPen(Qt::NoPen);
                p.setBrush(usgs3depYearColor(kYears[i], 200));
                p.drawRect(swatch);
                p.setPen(makePen(QColor(20, 20, 20), 1.4, false));
                // The two lines meet at this low point and form a tick mark on a visible class.
                const QPoint corner(swatch.center().x() - 1, swatch.bottom() - 2);
                p.drawLine(QPoint(swatch.left() + 3, swatch.center().y()), corner);
                p.drawLine(corner, QPoint(swatch.right() - 2, swatch.top() + 2));
            } else {
                p.setPen(makePen(QColor(90, 90, 90), 1.0, false));
                p.setBrush(Qt::white);
                p.drawRect(swatch);
            }
            p.setPen(yearClassVisible[i] ? QColor(30, 30, 30) : QColor(130, 130, 130));
            p.drawText(QPointF(36.0, y), usgs3depYearClassLabel(i));
        }
    }

    // An empty rectangle means there is no marker; one non-zero side is enough to draw it.
    if (searchMarker.width() != 0.0 || searchMarker.height() != 0.0) {
        p.setPen(makePen(QColor(200, 30, 30), 1.8, true));
        p.setBrush(Qt::NoBrush);
        const QRectF r = QRectF(mercatorToScreen(searchMarker.topLeft()), mercatorToScreen(searchMarker.bottomRight()))
                             .normalized();
        p.drawRect(r.adjusted(-2.0, -2.0, 2.0, 2.0));
    }

    if (!statusLine.isEmpty()) {
        shrinkFont(p);
        // Leaves 470 pixels on the right for the attribution on the same line, but keeps at least
        // 120 for the text.
        const QRectF r(8.0, h - 56.0, std::max(w - 470.0, 120.0), 15.0);
        p.fillRect(r.adjusted(-3.0, -1.0, 3.0, 1.0), QColor(255, 255, 255, 215));
        p.setPen(QColor(40, 40, 40));
        p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, statusLine);
    }

    {
        const QString text = imageryBasemap
                                 ? QStringLiteral("Imagery: USGS The National Map (orthoimagery). Datasets: USGS 3DEP "
                                                  "on AWS.")
                                 : QStringLiteral("Basemap: USGS The National Map. Datasets: USGS 3DEP on AWS.");
        shrinkFont(p);
        const double advance = p.fontMetrics().horizontalAdvance(text);
        // The box is sized from the measured text, so it fits either wording and stays at the
        // right edge.
        const QRectF r(w - 8.0 - advance - 10.0, h - 56.0, advance + 10.0, 15.0);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, 205));
        p.drawRoundedRect(r.adjusted(-3.0, -1.0, 3.0, 1.0), 4.0, 4.0);
        p.setPen(QColor(45, 45, 45));
        p.drawText(r, Qt::AlignRight | Qt::AlignVCenter, text);
    }

    if (mode == 1 || mode == 2) {
        const QString text = mode == 1 ? QStringLiteral("Drag to draw the area. Esc cancels.")
                                       : QStringLiteral("Click the corners; double-click, Enter or the first corner "
                                                        "closes the polygon. Backspace removes a corner, Esc cancels.");
        QFont font = p.font();
        font.setBold(true);
        p.setFont(font);
        const double boxWidth = p.fontMetrics().horizontalAdvance(text) + 20.0;
        const QRectF r(w / 2.0 - boxWidth / 2.0, h - 60.0, boxWidth, 24.0);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(208, 57, 46, 235));
        p.drawRoundedRect(r, 5.0, 5.0);
        p.setPen(Qt::white);
        p.drawText(r, Qt::AlignCenter, text);
        // Bold is switched off again because the selection list and the message below are measured
        // and drawn with this font.
        font.setBold(false);
        p.setFont(font);
    }

    if (!selectedNames.isEmpty()) {
        QStringList lines;
        // Goes through the outlines to get at the years. Outlines that share a selected name give
        // a line each, and a selected name without an outline gives none.
        for (const DatasetOutline& outline : outlines)
            if (selectedNames.contains(outline.name))
                lines.append(yearLabel(outline.name, outline.year));
        // Nine lines become the first six and "...and 3 more".
        if (lines.size() > 6) {
            const qsizetype dropped = lines.size() - 6;
            lines = lines.mid(0, 6);
            lines.append(QStringLiteral("...and %1 more").arg(dropped));
        }
        if (!lines.isEmpty()) {
            double widest = 0.0;
            for (const QString& line : lines)
                widest = std::max(widest, static_cast<double>(p.fontMetrics().horizontalAdvance(line)));
            // The width includes 20 pixels of padding, so the box ends 8 pixels from the right
            // edge; y = 40 places it under the buttons.
            const QRectF r(w - widest - 28.0, 40.0, widest + 20.0, 16.0 * lines.size() + 10.0);
            p.setPen(makePen(QColor(20, 20, 20), 1.0, false));
            p.setBrush(QColor(255, 255, 255, 235));
            p.drawRoundedRect(r, 5.0, 5.0);
            p.setPen(QColor(25, 25, 25));
            for (qsizetype i = 0; i < lines.size(); ++i)
                p.drawText(QPointF(r.x() + 10.0, 58.0 + 16.0 * i), lines[i]);
        }
    }

    if (outlines.empty()) {
        p.setPen(QColor(40, 40, 40));
        int flags = 0;
        // Measured with the painter's current font, so the rectangle fits the text drawn next.
        const QRectF r = usgs3depMapMessageRect(widgetRect.size(), QFontMetricsF(p.font()), statusText, &flags);
        p.drawText(r, flags, statusText);
    }
    currentPainter = nullptr;
}

// ---------------------------------------------------------------------------
// Place search

void Usgs3depMapView::searchPlace()
{
    const QString text = searchEdit->text().trimmed();
    if (text.isEmpty()) {
        statusLine = QStringLiteral("Type a place name to search for.");
        update();
        return;
    }
    statusLine = QStringLiteral("Searching ") + text + QStringLiteral(" ...");
    update();
    // Gives the "Searching" text a chance to be painted before the request, whose result is used
    // directly after the call.
    QCoreApplication::processEvents();
    const QByteArray address = usgs3depPlaceSearchBase().toUtf8() + "search?format=jsonv2&limit=1&q=" +
                               QUrl::toPercentEncoding(text);
    QByteArray body;
    QString error;
    // The query is already percent-encoded, so the address is parsed as encoded text; spaces and
    // commas in the name are then not encoded again.
    const bool ok = usgs3depHttpGet(*network, QUrl::fromEncoded(address, QUrl::StrictMode), body, &error,
                                    kTileTimeoutMs, {});
    if (!ok || body.isEmpty()) {
        statusLine = QStringLiteral("The place could not be looked up (") + usgs3depFriendlyError(error) +
                     QStringLiteral(").");
        update();
        return;
    }
    const QString noMatch = QStringLiteral("No place matched ") + text + QStringLiteral(".");
    // A body that is not a JSON array gives an empty array here and so ends as "no place matched".
    const QJsonArray answer = QJsonDocument::fromJson(body).array();
    if (answer.isEmpty()) {
        statusLine = noMatch;
        update();
        return;
    }
    const QJsonObject first = answer.at(0).toObject();
    const QJsonArray box = first.value(QStringLiteral("boundingbox")).toArray();
    if (box.size() != 4) {
        statusLine = noMatch;
        update();
        return;
    }
    double b[4];
    // The service sends the four values as text in the order south, north, west, east, unlike the
    // boxes used elsewhere in the map.
    for (int i = 0; i < 4; ++i)
        b[i] = box.at(i).isString() ? box.at(i).toString().toDouble() : 0.0;
    searchMarker = QRectF(lonLatToMercator(b[3], b[0]), lonLatToMercator(b[2], b[1])).normalized();
    // Adds 35 percent of the longer side, or at least 0.02 degrees, all round: a place of 0.4 by
    // 0.2 degrees gets 0.14. The zoom call then needs no margin of its own.
    const double margin = std::max(std::max(std::abs(b[1] - b[0]), std::abs(b[3] - b[2])) * 0.35, 0.02);
    zoomToLonLatBox({b[2] - margin, b[0] - margin, b[3] + margin, b[1] + margin}, 0.0);
    const QString name = first.value(QStringLiteral("display_name")).toString();
    // The owner gets the place's own box without the viewing margin, through the same callback as
    // a drawn rectangle.
    if (onAreaRectangle)
        onAreaRectangle({b[2], b[0], b[3], b[1]});
    statusLine = name.isEmpty() ? QStringLiteral("Found %1.").arg(text) : QStringLiteral("Found: ") + name;
    update();
}

} // namespace tarvik
