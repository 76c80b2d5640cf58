/*
 * Turns input on the map, its compass and its forester button into changes of one view state, from
 * which the canvas's conversions between map and screen are computed. The zoom methods and the
 * wheel change the scale, clamp it against the data extent, and then go through viewChanged(),
 * which schedules a repaint and tells the owner. The compass does not turn itself: it reports a
 * picked heading, the canvas stores the opposite rotation, and the next map paint hands the
 * resulting heading back to it. Wheel zooms also restart a clock that marks the view as
 * interacting, and a timer asks for one more repaint once the zooming has stopped.
 */
#include "views/map_canvas.h"

#include <QApplication>
#include <QDrag>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <vector>

#include "app/theme.h"
#include "scene/scene_model.h"
#include "views/map_helpers.h"

namespace tarvik {

namespace {

constexpr double kDegToRad = 3.14159265358979323846 / 180.0;
constexpr int kInteractionWindowMs = 240;
// This delay must stay longer than the interaction window. A repaint that came inside the window
// would still find isInteracting() true, and no later one is scheduled.
constexpr int kSettleDelayMs = 250;

// A letter of the rose with its bearing, in degrees clockwise from north.
struct CompassLetter {
    const char* text;
    double angleDeg;
};
constexpr CompassLetter kCompassLetters[] = {{"N", 0.0}, {"E", 90.0}, {"S", 180.0}, {"W", 270.0}};

// Raises `lower` and then `upper` above every other child of their parent.
// Raising a child that is not the parent's last child repaints it, even when
// nothing covers it. The panel is laid out at the start of every paint, and
// raising the two in turn moves both each time, so every paint would ask for
// the next one. When the two already end the parent's children in this order
// raising changes nothing, and it is left out.
void raiseInOrder(QWidget* lower, QWidget* upper)
{
    // Null widgets are left out, so the order can be kept even when one of the two does not exist.
    std::vector<QWidget*> order;
    for (QWidget* widget : {lower, upper})
        if (widget)
            order.push_back(widget);
    if (order.empty() || !order.front()->parentWidget())
        return;
    const QObjectList& children = order.front()->parentWidget()->children();
    // With fewer children than widgets the index below would go negative, so the size is tested
    // first. With 5 children and 2 widgets the loop compares children 3 and 4.
    bool inPlace = children.size() >= static_cast<qsizetype>(order.size());
    for (std::size_t i = 0; inPlace && i < order.size(); ++i)
        inPlace = children[children.size() - static_cast<qsizetype>(order.size() - i)] == order[i];
    if (inPlace)
        return;
    // The last widget raised ends on top, so the list runs from lowest to highest.
    for (QWidget* widget : order)
        widget->raise();
}

} // namespace

// --- Compass -----------------------------------------------------------------------------------

MapCompassWidget::MapCompassWidget(QWidget* parent) : QWidget(parent)
{
    setFixedSize(126, 126);
    setAttribute(Qt::WA_TranslucentBackground);
    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
}

MapCompassWidget::~MapCompassWidget() = default;

double MapCompassWidget::roseRadius() const
{
    return std::min(width(), height()) * 0.44;
}

// Subtracting the heading turns the rose against it. At heading 90 the letter E gives 90 - 90 - 90
// = -90 degrees, which is straight up because screen y grows downwards.
QPointF MapCompassWidget::pointOnRose(double angleDeg, double radius) const
{
    // Angles are measured clockwise from the widget's x axis; heading 0 puts north at the top.
    const double a = (angleDeg - heading - 90.0) * kDegToRad;
    return QPointF(width() / 2.0 + radius * std::cos(a), height() / 2.0 + radius * std::sin(a));
}

QPointF MapCompassWidget::letterPoint(double letterDeg) const
{
    return pointOnRose(letterDeg, 0.72 * roseRadius());
}

void MapCompassWidget::setHeading(double degrees)
{
    const double h = tarvikWrapDegrees(degrees);
    // The canvas calls this on each of its paints, so an unchanged heading must not ask for
    // another repaint of the compass.
    if (std::abs(h - heading) < 0.01)
        return;
    heading = h;
    update();
}

// The centre is tested first, then the letters, and what is left starts a drag. At the fixed size
// of 126 px the rose radius is 55.4 px, so the centre disc reaches 18.8 px and the letters sit at
// 39.9 px with a catch radius of 18 px; the zones do not overlap.
void MapCompassWidget::mousePressEvent(QMouseEvent* event)
{
    const QPointF p = event->position();
    const QPointF c(width() / 2.0, height() / 2.0);
    const double r = roseRadius();
    if (std::hypot(p.x() - c.x(), p.y() - c.y()) < 0.34 * r) {
        if (onHeadingPicked)
            onHeadingPicked(0.0);
        return;
    }
    for (const CompassLetter& letter : kCompassLetters) {
        const QPointF q = letterPoint(letter.angleDeg);
        if (std::hypot(p.x() - q.x(), p.y() - q.y()) < 18.0) {
            if (onHeadingPicked)
                onHeadingPicked(letter.angleDeg);
            return;
        }
    }
    dragging = true;
    // Moves are measured from this angle, so the rose does not jump to the pointer when a drag
    // begins.
    lastPointerAngleDeg = std::atan2(p.y() - c.y(), p.x() - c.x()) / kDegToRad;
    setCursor(Qt::ClosedHandCursor);
}

void MapCompassWidget::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragging)
        return;
    const QPointF p = event->position();
    const double a = std::atan2(p.y() - height() / 2.0, p.x() - width() / 2.0) / kDegToRad;
    // atan2 jumps between 180 and -180 degrees at the left side of the rose. Going from 179 to
    // -179 gives -358, which the correction turns into the real step of 2 degrees.
    double delta = a - lastPointerAngleDeg;
    if (delta > 180.0)
        delta -= 360.0;
    else if (delta < -180.0)
        delta += 360.0;
    lastPointerAngleDeg = a;
    // The rose itself turns only through setHeading, so the map follows the pointer.
    if (onHeadingPicked)
        onHeadingPicked(tarvikWrapDegrees(heading - delta));
}

void MapCompassWidget::mouseReleaseEvent(QMouseEvent*)
{
    dragging = false;
    setCursor(Qt::PointingHandCursor);
}

void MapCompassWidget::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c(width() / 2.0, height() / 2.0);
    const double r = roseRadius();

    p.setPen(Qt::NoPen);
    p.setBrush(QColor(12, 14, 18, 105));
    p.drawEllipse(c, 0.47 * r, 0.47 * r);

    // Sixteen ticks, 22.5 degrees apart. The north tick starts further in, at 0.738 instead of
    // 0.82 of the radius, so it is longer as well as coloured.
    for (int i = 0; i < 16; ++i) {
        const double angle = 22.5 * i;
        const bool north = i == 0;
        p.setPen(north ? QPen(QColor(245, 173, 0), 2.0) : QPen(QColor(150, 156, 166, 145), 1.35));
        p.drawLine(pointOnRose(angle, (north ? 0.82 * 0.9 : 0.82) * r), pointOnRose(angle, 0.96 * r));
    }

    QFont letterFont = font();
    letterFont.setPointSizeF(std::max(height() / 11.5, 8.0));
    letterFont.setWeight(QFont::DemiBold);
    p.setFont(letterFont);
    p.setPen(tarvikLightThemeActive() ? QColor(50, 56, 64) : QColor(205, 210, 218));
    for (const CompassLetter& letter : kCompassLetters) {
        const QPointF q = letterPoint(letter.angleDeg);
        p.drawText(QRectF(q.x() - 15, q.y() - 11, 30, 22), Qt::AlignCenter, QString::fromLatin1(letter.text));
    }

    // North reads 360, not 0: a heading of 359.6 rounds to 360, the remainder makes it 0, and the
    // next test turns it back into 360.
    int shown = static_cast<int>(std::lround(heading)) % 360;
    if (shown == 0)
        shown = 360;
    QFont numberFont = font();
    numberFont.setPointSizeF(std::max(height() / 9.0, 10.0));
    numberFont.setBold(true);
    p.setFont(numberFont);
    p.setPen(QColor(245, 173, 0));
    p.drawText(QRectF(c.x() - 34, c.y() - 15, 68, 30), Qt::AlignCenter, QStringLiteral("%1°").arg(shown));
}

// --- Forester button ---------------------------------------------------------------------------

ForesterButton::ForesterButton(TarvikMapCanvas* owner) : QWidget(owner), canvas(owner)
{
    setObjectName(QStringLiteral("MapForesterButton"));
    setFixedSize(46, 58);
    setCursor(Qt::OpenHandCursor);
    setToolTip(QStringLiteral("Drag the forester onto the map to walk there in 3D, facing the way you dragged. "
                              "Or click it, then click the map."));
}

ForesterButton::~ForesterButton() = default;

// A press only records where it began. Whether it becomes a drag or a click is settled by the move
// and release handlers.
void ForesterButton::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    pressPos = event->position().toPoint();
    dragStarted = false;
    setCursor(Qt::ClosedHandCursor);
}

void ForesterButton::mouseMoveEvent(QMouseEvent* event)
{
    if (!(event->buttons() & Qt::LeftButton) || dragStarted)
        return;
    if ((event->position().toPoint() - pressPos).manhattanLength() < QApplication::startDragDistance())
        return;
    // Set before exec(), which does not return until the drag has ended. It stays set until the
    // next press, so later moves start no second drag and a release is not taken for a click.
    dragStarted = true;
    auto* mime = new QMimeData;
    mime->setData(QStringLiteral("application/x-tarvik-forester"), QByteArray("forester"));
    auto* drag = new QDrag(this);
    // The drag object takes ownership of the mime data, and Qt deletes the drag object itself when
    // it is done, so neither is deleted here.
    drag->setMimeData(mime);
    const QPixmap image = tarvikForesterPixmap(56);
    const QSizeF size = image.deviceIndependentSize();
    drag->setPixmap(image);
    // The hot spot is the middle of the picture, 2 px above its lower edge, so the figure stands
    // on the drop point.
    drag->setHotSpot(QPoint(static_cast<int>(size.width() / 2), static_cast<int>(size.height() - 2)));
    drag->exec(Qt::CopyAction);
    setCursor(Qt::OpenHandCursor);
}

void ForesterButton::mouseReleaseEvent(QMouseEvent* event)
{
    setCursor(Qt::OpenHandCursor);
    // A release outside the button cancels the click.
    if (event->button() == Qt::LeftButton && !dragStarted && rect().contains(event->position().toPoint()) &&
        onClicked)
        onClicked();
}

void ForesterButton::enterEvent(QEnterEvent*)
{
    // paintEvent reads the hover state from underMouse(), so entering and leaving only need a
    // repaint.
    update();
}

void ForesterButton::leaveEvent(QEvent*)
{
    update();
}

void ForesterButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(255, 255, 255, 90), 1.0));
    p.setBrush(QColor(25, 30, 35, underMouse() ? 235 : 200));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    const QPixmap figure = tarvikForesterPixmap(44);
    const QSizeF size = figure.deviceIndependentSize();
    p.drawPixmap(QPointF((width() - size.width()) / 2.0, (height() - size.height()) / 2.0), figure);
}

// --- Canvas --------------------------------------------------------------------------------------

TarvikMapCanvas::TarvikMapCanvas(std::shared_ptr<QtSceneModel> sceneModel, QWidget* parent)
    : QWidget(parent), model(std::move(sceneModel))
{
    setObjectName(QStringLiteral("TarvikMapCanvas"));
    setMinimumSize(320, 240);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(true);
    buildNavigationPanel();
}

TarvikMapCanvas::~TarvikMapCanvas() = default;

// Room for the legend column is asked for only when the frame is shown. Both conversions and the
// zoom rules use this rectangle, so frame settings that change it also move the map on screen.
QRectF TarvikMapCanvas::plotRect() const
{
    const bool legend = frameSettings.showFrame && model && tarvikMapHasLegendColumn(*model);
    return tarvikMapPlotRect(width(), height(), frameSettings, legend);
}

QPointF TarvikMapCanvas::mapToScreen(double x, double y) const
{
    return tarvikMapToScreen(view, plotRect(), x, y);
}

QPointF TarvikMapCanvas::screenToMap(const QPointF& p) const
{
    return tarvikScreenToMap(view, plotRect(), p);
}

std::array<double, 4> TarvikMapCanvas::visibleMapExtent() const
{
    const MapExtent e = tarvikVisibleMapExtent(view, plotRect());
    return {e.minX, e.minY, e.maxX, e.maxY};
}

// On false the four outputs are left untouched, so callers must check the result before reading
// them.
bool TarvikMapCanvas::dataExtent(double& minX, double& minY, double& maxX, double& maxY) const
{
    MapExtent e;
    if (!model || !tarvikMapDataExtent(*model, e))
        return false;
    minX = e.minX;
    minY = e.minY;
    maxX = e.maxX;
    maxY = e.maxY;
    return true;
}

// update() only schedules the paint, so the callback runs first and may still change the view.
void TarvikMapCanvas::viewChanged()
{
    update();
    if (onViewChanged)
        onViewChanged();
}

void TarvikMapCanvas::zoomToData()
{
    MapExtent data;
    const bool hasData = dataExtent(data.minX, data.minY, data.maxX, data.maxY);
    tarvikFitViewToData(view, plotRect(), hasData, data, liveBasemapEnabled);
    viewChanged();
}

void TarvikMapCanvas::setView(const MapViewState& state)
{
    view = state;
    viewChanged();
}

void TarvikMapCanvas::zoomToExtent(double minX, double minY, double maxX, double maxY)
{
    MapExtent data;
    const bool hasData = dataExtent(data.minX, data.minY, data.maxX, data.maxY);
    // When the fit returns false, neither a repaint nor a notice follows.
    if (tarvikFitViewToExtent(view, plotRect(), {minX, minY, maxX, maxY}, hasData, data, liveBasemapEnabled))
        viewChanged();
}

void TarvikMapCanvas::zoomIn()
{
    view.unitsPerPixel = std::max(view.unitsPerPixel * kZoomInFactor, kMinUnitsPerPixel);
    clampZoomToData();
    viewChanged();
}

void TarvikMapCanvas::zoomOut()
{
    view.unitsPerPixel *= kZoomOutFactor;
    clampZoomToData();
    viewChanged();
}

// Unlike the zoom methods this does not call onViewChanged; a caller that wants the owner told
// does so itself, as the compass handler does.
void TarvikMapCanvas::setRotation(double degrees)
{
    view.rotationDeg = tarvikWrapDegrees(degrees);
    update();
}

void TarvikMapCanvas::clampZoomToData()
{
    MapExtent data;
    const bool hasData = dataExtent(data.minX, data.minY, data.maxX, data.maxY);
    tarvikClampViewToData(view, plotRect(), hasData, data, liveBasemapEnabled);
}

// Called from paintEvent, when the widget has its real size. The fit goes through viewChanged(),
// so onViewChanged can be called during a paint.
void TarvikMapCanvas::ensureInitialView()
{
    if (!view.viewInitialized)
        zoomToData();
}

void TarvikMapCanvas::markInteraction()
{
    interactionClock.restart();
    if (!settleTimer) {
        settleTimer = new QTimer(this);
        settleTimer->setSingleShot(true);
        settleTimer->setInterval(kSettleDelayMs);
        QObject::connect(settleTimer, &QTimer::timeout, this, [this] { update(); });
    }
    // Starting a running timer begins its delay again, so a series of wheel steps leads to one
    // settle repaint after the last of them.
    settleTimer->start();
}

bool TarvikMapCanvas::isInteracting() const
{
    // The clock is invalid until the first interaction, and its elapsed time has no meaning before
    // that.
    return interactionClock.isValid() && interactionClock.elapsed() < kInteractionWindowMs;
}

std::uint64_t TarvikMapCanvas::displayStateHash() const
{
    if (!model)
        return 0;
    MapCanvasDisplayFlags flags;
    flags.showFrame = frameSettings.showFrame;
    flags.liveBasemapEnabled = liveBasemapEnabled;
    flags.liveBasemapVisible = liveBasemapVisible;
    flags.liveTilesReceived = liveTilesReceived;
    return tarvikMapDisplayStateHash(*model, flags);
}

// This only marks the picture as stale. It schedules no paint, so the caller asks for one if
// nothing else does.
void TarvikMapCanvas::dropMapImage()
{
    mapImageValid = false;
    // The span is measured again too: points replaced at the same address
    // with the same count would otherwise keep the old one.
    pointSpanData = nullptr;
    pointSpanCount = 0;
}

void TarvikMapCanvas::buildNavigationPanel()
{
    if (compass)
        return;
    compass = new MapCompassWidget(this);
    compass->onHeadingPicked = [this](double heading) {
        // The heading is the direction at the top of the screen, the opposite of the map's
        // rotation. Picking east, 90, stores -90 wrapped, and paintEvent turns it back with 360 +
        // 90 = 450, wrapped to 90.
        setRotation(-heading);
        if (onViewChanged)
            onViewChanged();
    };
    compass->show();
    compass->raise();
    foresterButton = new ForesterButton(this);
    foresterButton->onClicked = [this] { setWalkPickArmed(!walkPickArmed); };
    foresterButton->show();
    layoutNavigationPanel();
}

// On an 800 by 600 canvas the compass goes to (656, 456) and the button is centred above it at
// (696, 390). The minimum of 8 keeps both from leaving a small canvas at the left or top.
void TarvikMapCanvas::layoutNavigationPanel()
{
    if (compass) {
        const int x = std::max(width() - compass->width() - 18, 8);
        const int y = std::max(height() - compass->height() - 18, 8);
        compass->move(x, y);
    }
    if (foresterButton) {
        int x = 0, y = 0;
        if (compass) {
            x = compass->x() + (compass->width() - foresterButton->width()) / 2;
            y = compass->y() - foresterButton->height() - 8;
        } else {
            x = width() - foresterButton->width() - 18;
            y = height() - foresterButton->height() - 18;
        }
        foresterButton->move(std::max(x, 8), std::max(y, 8));
    }
    raiseInOrder(compass, foresterButton);
}

void TarvikMapCanvas::setForesterMarker(const QPointF& mapPos, double headingDeg, bool visible)
{
    // Hiding a hidden marker is skipped. Showing a visible one is not, because its position or
    // heading may have changed.
    if (visible == foresterMarkerVisible && !visible)
        return;
    foresterMarkerPos = mapPos;
    foresterMarkerHeadingDeg = headingDeg;
    foresterMarkerVisible = visible;
    update();
}

void TarvikMapCanvas::setWalkPickArmed(bool armed)
{
    walkPickArmed = armed;
    if (armed) {
        const QPixmap figure = tarvikForesterPixmap(48);
        const QSizeF size = figure.deviceIndependentSize();
        // The hot spot matches that of the dragged figure, so click and drag both aim with its
        // base.
        setCursor(QCursor(figure, static_cast<int>(size.width() / 2), static_cast<int>(size.height() - 2)));
    } else {
        unsetCursor();
    }
    update();
}

void TarvikMapCanvas::wheelEvent(QWheelEvent* event)
{
    const double factor = event->angleDelta().y() <= 0 ? kWheelZoomOutFactor : kWheelZoomInFactor;
    tarvikZoomViewAt(view, plotRect(), event->position(), factor);
    // The clamp comes after the zoom so that the limits apply to the new scale, and the
    // interaction is marked before the owner is told, so its callback already sees the view as
    // interacting.
    clampZoomToData();
    markInteraction();
    viewChanged();
    event->accept();
}

void TarvikMapCanvas::leaveEvent(QEvent*)
{
    if (onCursorLeft)
        onCursorLeft();
}

} // namespace tarvik
