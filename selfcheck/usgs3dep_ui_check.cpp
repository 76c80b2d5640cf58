/*
 * Drives the 3DEP window as a user would, with synthetic mouse and key events and changes to its
 * controls, and logs each outcome as a pass, a failure or a note beside screenshots. One `UiCheck`
 * object runs the stages in a fixed order on the live window, so each stage starts from the area,
 * view and plan the one before left behind. The stages read the window's plan by reference while
 * events are pumped, so a plan can be replaced under them and tile indexes hold only until the
 * next replan. The large-area stage collects places where datasets overlap, and the newest-data
 * stage downloads tiles there with and without the recent-only option and compares their points.
 * When the coverage map does not load, the steps that need it are logged as notes and skipped.
 */
#include "selfcheck/usgs3dep_ui_check.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QPointingDevice>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "app/tool_window_shelf.h"
#include "app/widget_shot.h"
#include "download/ept_index.h"
#include "download/usgs3dep_dialog_texts.h"
#include "download_ui/usgs3dep_map_view.h"
#include "pointcloud/las/las_reader.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_shots.h"
#include "selfcheck/support/check_waits.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

const QString kResultFile = QStringLiteral("3dep_ui_check.txt");
// The title a message box must carry before `declineShowFiles` answers it. Boxes with another
// title stay open.
const QString kQuestionTitle = QStringLiteral("USGS 3DEP LiDAR");

QString f3(double value) { return QString::number(value, 'f', 3); }
QString f0(double value) { return QString::number(value, 'f', 0); }
QString flag(bool value) { return value ? QStringLiteral("1") : QStringLiteral("0"); }

// Event processing in short slices, as a user's machine would run it.
void settle(int ms) { tarvikCheckPumpEvents(ms); }

// A null parent gives null, so lookups can be chained: the basemap actions are looked up in a menu
// that may not exist. Null also comes back when the name exists but belongs to an object of
// another type.
template <typename T>
T* findIn(QObject* parent, const char* name)
{
    return parent ? parent->findChild<T*>(QLatin1String(name)) : nullptr;
}

// Hidden windows are passed over, so a tool window that was closed but still exists counts as
// absent. Null when no visible window has the name.
QWidget* visibleTopLevel(const QString& name)
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->objectName() == name)
            return widget;
    return nullptr;
}

// A spin box of the window by name, integer or decimal.
QAbstractSpinBox* findSpinBox(QObject* parent, const char* name)
{
    return findIn<QAbstractSpinBox>(parent, name);
}

// Both kinds of spin box are tried because their common base class has no value. A null or other
// box gives 0, which callers cannot tell from a field that holds 0.
double spinValue(const QAbstractSpinBox* box)
{
    if (const auto* d = qobject_cast<const QDoubleSpinBox*>(box))
        return d->value();
    if (const auto* i = qobject_cast<const QSpinBox*>(box))
        return i->value();
    return 0.0;
}

double spinMinimum(const QAbstractSpinBox* box)
{
    if (const auto* d = qobject_cast<const QDoubleSpinBox*>(box))
        return d->minimum();
    if (const auto* i = qobject_cast<const QSpinBox*>(box))
        return i->minimum();
    return 0.0;
}

// An integer box gets the nearest whole number, so 99.6 becomes 100. Either kind clamps the value
// to its own range, so read it back with `spinValue` to learn what the field accepted.
void setSpin(QAbstractSpinBox* box, double value)
{
    if (auto* d = qobject_cast<QDoubleSpinBox*>(box))
        d->setValue(value);
    else if (auto* i = qobject_cast<QSpinBox*>(box))
        i->setValue(static_cast<int>(std::lround(value)));
}

// The map's operations: synthetic input delivered straight to the widget.
struct MapDriver {
    // Borrowed from the 3DEP window. `steps` sets it once the map is found; the methods below use
    // it without a null test.
    Usgs3depMapView* map = nullptr;

    // `button` is the one that changed and `held` the buttons down after the event: a press names
    // the left button in both, a release leaves `held` empty, and a move has no changed button.
    // The event is delivered synchronously, so the map's handler has returned when this call ends
    // and the event can live on the stack.
    void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons held,
               Qt::KeyboardModifiers modifiers = Qt::NoModifier) const
    {
        QMouseEvent event(type, at, map->mapToGlobal(at), button, held, modifiers,
                          QPointingDevice::primaryPointingDevice());
        QApplication::sendEvent(map, &event);
    }
    // Press and release at the same point, so there is no movement to read as a drag. The short
    // settle lets work queued by the handler run before the next step looks at the result.
    void click(QPointF at) const
    {
        mouse(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
        settle(60);
    }
    // Sent straight to the map, so it works without the map having keyboard focus. There is only a
    // press, no release.
    void key(int code) const
    {
        QKeyEvent event(QEvent::KeyPress, code, Qt::NoModifier, QString(), false, 1);
        QApplication::sendEvent(map, &event);
        settle(60);
    }
    // The result holds for the view of this moment. Take the points again after a zoom, a resize
    // or a move of the map to another window.
    QPointF at(double lon, double lat) const { return map->lonLatToScreen(lon, lat); }
};

// A window without a minimize box: on this platform the window flags say it.
bool hasNoMinimizeButton(const QWidget* widget)
{
    // A missing window gives false, so it cannot pass for one without the button.
    return widget && !(widget->windowFlags() & Qt::WindowMinimizeButtonHint);
}

// The four fields are set one after another, so handlers of the first three see a box that mixes
// old and new sides. Only after the settle at the end does the window have the whole new area. A
// field that is not found is skipped.
void set3depAreaBox(QWidget* dialog, double west, double south, double east, double north)
{
    const std::pair<const char*, double> sides[4] = {
        {"Usgs3depWest", west}, {"Usgs3depSouth", south}, {"Usgs3depEast", east}, {"Usgs3depNorth", north}};
    for (const auto& [name, value] : sides)
        if (QAbstractSpinBox* box = findSpinBox(dialog, name))
            setSpin(box, value);
    settle(50);
}

// Three of these form a row with gaps: each tile is 0.02 degrees wide and starts 0.025 after the
// last. Tile 1 runs from -123.125 to -123.105, so its centre is -123.115, 46.99, the very point
// `foundTiles` clicks. Change the two together.
Usgs3depTile testEntry(int i)
{
    Usgs3depTile tile;
    tile.title = QStringLiteral("Test tile %1").arg(i + 1);
    tile.project = QStringLiteral("Test");
    tile.publicationDate = QStringLiteral("2024-01-01");
    // A reserved name that never resolves: nothing reaches the network.
    tile.url = QStringLiteral("https://tiles.invalid/Test/LAZ/test_%1.laz").arg(i + 1);
    tile.sizeBytes = 100000000;
    tile.west = -123.15 + 0.025 * i;
    tile.east = tile.west + 0.02;
    tile.south = 46.98;
    tile.north = 47.0;
    // Starts ticked, so that a click on the map has to untick it to show any effect.
    tile.selected = true;
    return tile;
}

// The check edits the window's entry list directly, and the window learns of it only through this
// hook. Without a hook set, nothing happens.
void refreshEntries(TarvikMainWindow& window)
{
    if (window.usgs3depRefreshHook)
        window.usgs3depRefreshHook();
}

// Column 0 carries the check boxes. Ticking goes row by row, so the window can react to each
// change before the next row is ticked.
void tickAllTableRows(QTableWidget* table)
{
    if (!table)
        return;
    for (int row = 0; row < table->rowCount(); ++row)
        if (QTableWidgetItem* item = table->item(row, 0))
            item->setCheckState(Qt::Checked);
}

using XY = std::pair<double, double>;
using CellSet = std::set<std::pair<std::int64_t, std::int64_t>>;

// The x and y of every point of a LAS/LAZ file; nothing when it cannot be read.
std::vector<XY> readLasXY(const QString& path)
{
    std::vector<XY> out;
    if (path.isEmpty())
        return out;
    las::LasReader reader;
    // A file that cannot be opened gives an empty list, the same as a file without points. Callers
    // have to treat both as "no points".
    if (!reader.open_reader(std::filesystem::path(path.toStdString())))
        return out;
    const las::LasHeader& header = reader.header();
    const std::uint64_t count = reader.point_count();
    // The reservation is capped at 50 million pairs, about 800 MB, so a huge count in a header
    // does not claim memory in advance. The list can still grow past that.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 50000000)));
    // Reading stops at the first point that fails, so a damaged file gives the points before the
    // damage and not an error.
    for (std::uint64_t i = 0; i < count && reader.read_point(); ++i) {
        const las::LasPoint& p = reader.point();
        // LAS stores coordinates as integers. A stored 1234567 with scale 0.01 and offset 500000
        // is 512345.67.
        out.emplace_back(p.x * header.scale_x + header.offset_x, p.y * header.scale_y + header.offset_y);
    }
    reader.close_reader();
    return out;
}

// The 4 x 4 unit cell of a point.
std::pair<std::int64_t, std::int64_t> cellOf(double x, double y)
{
    // Floor, not a plain cast, keeps cells equal in size across zero: x = -1 gives -0.25 and cell
    // -1, x = 3.9 gives cell 0, x = 4 gives cell 1. A cast would put -1 into cell 0 as well and
    // make that cell twice as wide.
    return {static_cast<std::int64_t>(std::floor(0.25 * x)), static_cast<std::int64_t>(std::floor(0.25 * y))};
}

// Points that share a cell collapse into one entry, so the set describes where a dataset has
// points and not how dense it is.
CellSet cellsOf(const std::vector<XY>& points)
{
    CellSet cells;
    for (const auto& [x, y] : points)
        cells.insert(cellOf(x, y));
    return cells;
}

// The set's count is 0 or 1, so the sum is a number of points, not of cells. It means something
// only when both clouds use the same coordinates and units, as the tiles of one plan are expected
// to.
std::size_t countPointsInCells(const CellSet& cells, const std::vector<XY>& points)
{
    std::size_t n = 0;
    for (const auto& [x, y] : points)
        n += cells.count(cellOf(x, y));
    return n;
}

// Boxes, in the plan's CRS, of the source's octree cells about 100 m wide on
// the ground that meet the tile's box.
std::vector<std::array<double, 4>> eptNodeBoxesInTile(const Usgs3depPlan& plan, const Usgs3depPlanSource& source,
                                                      const std::array<double, 4>& tileBox, double latitude,
                                                      QNetworkAccessManager& manager)
{
    std::vector<std::array<double, 4>> boxes;
    std::array<double, 4> area{};
    // The octree is addressed in the source's own coordinate system, so the box goes there first.
    // A failed conversion returns no boxes, which the caller reads as "no data here".
    if (!transformBoundsSampled(tileBox, plan.crs, source.meta.srs, area))
        return boxes;
    const double width = source.meta.bounds[3] - source.meta.bounds[0];
    // Each octree level halves the cell width, so the depth is the base-2 logarithm of width over
    // 100 m, rounded up to stay at or below 100 m. The cosine turns projected width into ground
    // width, as Web Mercator needs. A 40000 m cube at 60 degrees is 20000 m on the ground:
    // log2(200) = 7.64, depth 8, cells of 78 m.
    const double wanted = std::ceil(std::log2(std::cos(latitude * 3.14159265358979323846 / 180.0) * width / 100.0));
    // The finite test has to come before the cast, because turning an infinity or NaN into an int
    // is undefined. A zero width, or a cube already under 100 m, gives depth 0, which is the whole
    // cube as one cell.
    const int depth = std::isfinite(wanted) && wanted > 0.0 ? static_cast<int>(std::min(wanted, 30.0)) : 0;
    // Keeps the last slash: "data/set/ept.json" becomes "data/set/", to which the octree's own
    // file paths can be added.
    const QString base = source.tile.url.left(source.tile.url.lastIndexOf(QLatin1Char('/')) + 1);
    EptCellList cells;
    double estimate = 0.0;
    // A failed read also returns no boxes, so a network error looks like an empty area to the
    // caller.
    if (!eptCells(manager, base, source.meta, area, depth, cells, estimate, nullptr, {}, {}))
        return boxes;
    for (const auto& cell : cells) {
        // The key begins with the depth, as in "8-10-20-3". Shallower cells are dropped because
        // their boxes are far larger and would make the dataset seem to cover ground where it has
        // no points. A branch that ends above the wanted depth therefore adds nothing.
        if (cell.first.section(QLatin1Char('-'), 0, 0).toInt() != depth)
            continue;
        std::array<double, 4> back{};
        if (transformBoundsSampled(eptKeyBounds(source.meta, cell.first), source.meta.srs, plan.crs, back))
            boxes.push_back(back);
    }
    return boxes;
}

// The share of 12 x 12 sample points of the tile where its dataset and a newer
// one both have octree cells; `ownOnly` gets the share where only its own has.
double octreeOverlapShare(const Usgs3depPlan& plan, const Usgs3depPlanTile& tile, QNetworkAccessManager& manager,
                          double* ownOnly = nullptr)
{
    // An unknown source gives 0 and leaves `ownOnly` unwritten, as does the return for a source
    // without cells. A caller that reads it must set it first.
    const int s = tile.source;
    if (s < 0 || s >= static_cast<int>(plan.sources.size()))
        return 0.0;
    double latitude = 0.0;
    // Outline corners hold longitude in x and latitude in y. Their mean latitude is close enough
    // to choose an octree depth, and the `max` below keeps an empty outline from dividing by zero.
    for (const QPointF& corner : tile.outline)
        latitude += corner.y();
    latitude /= std::max<double>(1.0, static_cast<double>(tile.outline.size()));
    const std::array<double, 4> box{tile.minX, tile.minY, tile.maxX, tile.maxY};
    const Usgs3depPlanSource& source = plan.sources[static_cast<std::size_t>(s)];
    // The tile's own dataset is read first, so that no newer dataset is fetched when there is
    // nothing to overlap with.
    const auto own = eptNodeBoxesInTile(plan, source, box, latitude, manager);
    if (own.empty())
        return 0.0;
    std::vector<std::array<double, 4>> newer;
    // `newer` holds indexes into `plan.sources`. The boxes of all these datasets go into one list,
    // since it does not matter which newer one covers a place.
    for (int e : source.newer) {
        if (e < 0 || e >= static_cast<int>(plan.sources.size()))
            continue;
        const auto more = eptNodeBoxesInTile(plan, plan.sources[static_cast<std::size_t>(e)], box, latitude, manager);
        newer.insert(newer.end(), more.begin(), more.end());
    }
    // Edges count as inside, so a sample on the border of two neighbouring cells is not lost
    // between them.
    const auto inAny = [](const std::vector<std::array<double, 4>>& set, double x, double y) {
        return std::any_of(set.begin(), set.end(), [x, y](const std::array<double, 4>& b) {
            return b[0] <= x && x <= b[2] && b[1] <= y && y <= b[3];
        });
    };
    int both = 0, alone = 0;
    for (int i = 0; i < 12; ++i)
        for (int j = 0; j < 12; ++j) {
            // Samples sit in the middle of a 12 x 12 grid, never on the tile's edge, where a
            // neighbouring cell could answer for it. On a 500 m tile the first is 20.8 m in and
            // the rest follow 41.7 m apart.
            const double x = box[0] + (i + 0.5) * (box[2] - box[0]) / 12.0;
            const double y = box[1] + (j + 0.5) * (box[3] - box[1]) / 12.0;
            // A place where the tile's own dataset has no cell counts for neither share, so the
            // two shares can add up to less than 1. With 36 samples in both and 72 in its own
            // only, the result is 0.25 and `ownOnly` 0.5.
            if (!inAny(own, x, y))
                continue;
            if (inAny(newer, x, y))
                ++both;
            else
                ++alone;
        }
    if (ownOnly)
        *ownOnly = alone / 144.0;
    return both / 144.0;
}

// A place where a newer dataset covers part of a plan tile.
struct OverlapCandidate {
    double share = 0.0;
    // Longitude and latitude, copied from the tile. The plan that held it is replaced before the
    // candidate is used.
    std::vector<QPointF> corners;
};

// What the status line showed while the tiles downloaded.
struct StatusRecord {
    QStringList texts;
    // Set once the status spoke of the index while the progress bar was in its busy state. Both
    // flags stay set, so one sighting during the downloads is enough.
    bool indexWhileBusy = false;
    bool soFar = false;
};

// Holds the state that passes between stages. The window is borrowed and must outlive the object,
// and `dialog_` and the map are plain pointers into it. `openWindow` and `steps` set those two,
// and the stages that follow use them unchecked.
class UiCheck {
public:
    UiCheck(TarvikMainWindow& window, const QString& folder)
        : window_(window), folder_(folder), log_(folder, kResultFile)
    {
    }

    // The main window gets a fixed size before anything is measured or clicked, so screenshots and
    // map positions are comparable from run to run as far as the screen allows.
    bool run()
    {
        window_.projectFolderPath = QDir(folder_).absolutePath();
        window_.resize(1500, 950);
        window_.show();
        settle(300);
        // A modal message box holds up the code that opened it, but timers still fire inside its
        // event loop. Polling four times a second is what lets the check get past the question
        // about showing files; without it a download could wait for an answer for good.
        auto watcher = std::make_unique<QTimer>();
        watcher->setInterval(250);
        QObject::connect(watcher.get(), &QTimer::timeout, [this] { declineShowFiles(); });
        watcher->start();
        steps();
        // `steps` closes the window itself at its end. This covers its early returns, so the
        // window is not left open behind a failed check.
        if (dialog_ && dialog_->isVisible()) {
            dialog_->close();
            settle(300);
        }
        return finish();
    }

private:
    TarvikMainWindow& window_;
    QString folder_;
    CheckResultLog log_;
    int questions_ = 0;
    QWidget* dialog_ = nullptr;
    MapDriver map_;

    // Each line rewrites the result file, so a check that hangs still leaves
    // every line so far.
    void record(bool ok, const QString& text) { log_.record(ok, text); }
    void info(const QString& text) { log_.info(text); }
    bool finish()
    {
        // A result file that cannot be written fails the check.
        return log_.write() && log_.passed();
    }
    void shot(QWidget* widget, const QString& name) { tarvikSaveWidgetShot(folder_, widget, name); }

    // The button is found by its text, so a change of that wording leaves the box open. The search
    // ends right after the click, as the click can close the box whose buttons are being walked.
    void declineShowFiles()
    {
        tarvikCheckEachMessageBox([this](QMessageBox& box) {
            if (box.windowTitle() != kQuestionTitle)
                return;
            for (QAbstractButton* button : box.buttons())
                if (button->text() == QStringLiteral("Not now")) {
                    ++questions_;
                    button->click();
                    return;
                }
        });
    }

    void steps();
    void toolbarAndMenu();
    bool openWindow(QAction* action);
    bool drawAreas(QToolButton* polygon, QToolButton* rectangle);
    void foundTiles(bool coverageLoaded);
    void expandedMapAndTables(QToolButton* polygon, QToolButton* expand);
    void shelfAndControls(QAction* action);
    void largeAreaSteps();
    void newestDataSteps();
    void replanWithRecent(bool on);
    std::vector<int> downloadTilesByName(const QStringList& names);

    // Serves the octree reads of two stages. `largeAreaSteps` creates it, `newestDataSteps`
    // dereferences it and releases it on each way out, so the second cannot run without the first.
    std::unique_ptr<QNetworkAccessManager> octreeReads_;
    // At most four places, the largest overlap first, filled by `largeAreaSteps`.
    std::vector<OverlapCandidate> candidates_;
};

// Looks at the main window only, before the 3DEP window exists. The lists are compared in order,
// so moving an entry of the Import/Export menu fails the check just as removing one does.
void UiCheck::toolbarAndMenu()
{
    auto* dropdown = findIn<QToolButton>(&window_, "importExportDropdown");
    QStringList entries;
    if (dropdown && dropdown->menu())
        for (QAction* action : dropdown->menu()->actions())
            if (!action->isSeparator())
                entries << action->text();
    record(dropdown && dropdown->text() == QStringLiteral("Import/Export") &&
               entries == QStringList{QStringLiteral("Import..."), QStringLiteral("Import Folder..."),
                                      QStringLiteral("Export...")},
           QStringLiteral("the toolbar groups Import, Import Folder and Export under Import/Export (") +
               entries.join(QStringLiteral(", ")) + QLatin1Char(')'));

    auto* action = findIn<QAction>(&window_, "Usgs3depToolbarAction");
    record(action && action->text() == QStringLiteral("3DEP LiDAR") && !action->icon().isNull(),
           QStringLiteral("the toolbar has the 3DEP LiDAR button, with its icon"));

    QStringList file;
    if (QMenuBar* bar = window_.menuBar())
        for (QMenu* menu : bar->findChildren<QMenu*>())
            if (menu->title().remove(QLatin1Char('&')) == QStringLiteral("File"))
                for (QAction* entry : menu->actions()) {
                    if (entry->isSeparator())
                        continue;
                    QString text = entry->text();
                    // Portable text spells the shortcut "Ctrl+Q" on each platform. The native form
                    // can differ and would break the comparison below.
                    if (!entry->shortcut().isEmpty())
                        text += QStringLiteral(" [") + entry->shortcut().toString(QKeySequence::PortableText) +
                                QLatin1Char(']');
                    file << text;
                }
    record(file.contains(QStringLiteral("Close app [Ctrl+Q]")) && !file.contains(QStringLiteral("Exit")) &&
               !file.join(QLatin1Char('|')).contains(QStringLiteral("3DEP")),
           QStringLiteral("the File menu ends with Close app (Ctrl+Q), and 3DEP is on the toolbar instead: ") +
               file.join(QStringLiteral(", ")));

    const QPixmap strip = window_.grab(QRect(0, 0, window_.width(), 110));
    tarvikCheckSaveImage(strip.toImage(), QDir(folder_).filePath(QStringLiteral("3depui_0_toolbar.png")));
}

// The return value says only that the window exists. When it exists but is not visible, a failure
// is logged and the check still goes on.
bool UiCheck::openWindow(QAction* action)
{
    action->trigger();
    settle(400);
    dialog_ = window_.usgs3depDialogPointer.data();
    record(dialog_ && dialog_->isVisible(), QStringLiteral("the button opens the 3DEP window"));
    return dialog_ != nullptr;
}

bool UiCheck::drawAreas(QToolButton* polygon, QToolButton* rectangle)
{
    Usgs3depMapView* map = map_.map;
    auto* west = findSpinBox(dialog_, "Usgs3depWest");
    auto* east = findSpinBox(dialog_, "Usgs3depEast");
    auto* south = findSpinBox(dialog_, "Usgs3depSouth");
    auto* north = findSpinBox(dialog_, "Usgs3depNorth");
    auto value = [](QAbstractSpinBox* box) { return box ? spinValue(box) : 0.0; };
    auto* note = findIn<QLabel>(dialog_, "Usgs3depAreaNote");

    polygon->click();
    settle(100);
    // All four corners are turned into pixels before the first click, which holds only while the
    // view stays still during the drawing.
    const QPointF p1 = map_.at(-123.2, 46.95), p2 = map_.at(-123.05, 46.94), p3 = map_.at(-123.02, 47.05),
                  p4 = map_.at(-123.18, 47.04);
    map_.click(p1);
    map_.click(p2);
    map_.click(p3);
    // A stray fourth corner in the middle of the map, which the Backspace then has to remove. With
    // `p4` after it the polygon has 4 corners; if Backspace did nothing it would have 5 and the
    // count below would fail.
    map_.click(QRectF(map->rect()).center());
    map_.key(Qt::Key_Backspace);
    map_.click(p4);
    // A move with no button down, so the screenshot shows the drawing with the pointer away from
    // the last corner.
    map_.mouse(QEvent::MouseMove, p4 + QPointF(30, 30), Qt::NoButton, Qt::NoButton);
    settle(100);
    shot(map, QStringLiteral("3depui_1_polygon_drawing.png"));
    map_.key(Qt::Key_Return);
    settle(200);
    const auto& polygons = window_.usgs3depAreaPolygons;
    // The form has to show the polygon's bounding box: the smallest longitude, -123.2, as west and
    // the largest latitude, 47.05, as north. The 0.01 degree margin absorbs the rounding between
    // pixels and degrees. Draw mode 0 shows that Return ended the drawing.
    record(polygons.size() == 1 && polygons.front().size() == 4 && std::abs(value(west) - (-123.2)) < 0.01 &&
               std::abs(value(north) - 47.05) < 0.01 && note &&
               note->text().contains(QStringLiteral("polygon drawn")) && map->drawMode() == 0,
           QStringLiteral("a polygon drawn on the map (4 corners after a Backspace) becomes the area: "
                          "W %1 S %2 E %3 N %4 - %5")
               .arg(f3(value(west)), f3(value(south)), f3(value(east)), f3(value(north)),
                    note ? note->text() : QString()));
    shot(map, QStringLiteral("3depui_2_polygon_area.png"));

    rectangle->click();
    settle(100);
    const QPointF a = map_.at(-123.15, 46.97), b = map_.at(-123.08, 47.02);
    map_.mouse(QEvent::MouseButtonPress, a, Qt::LeftButton, Qt::LeftButton);
    // The drag goes in five equal steps, the fifth landing exactly on `b`, so the map sees real
    // movement with the button held and not a jump from press to release.
    for (int k = 1; k <= 5; ++k) {
        map_.mouse(QEvent::MouseMove, a + (b - a) * k / 5.0, Qt::NoButton, Qt::LeftButton);
        settle(20);
    }
    map_.mouse(QEvent::MouseButtonRelease, b, Qt::LeftButton, Qt::NoButton);
    settle(200);
    // A rectangle lives in the four side fields alone, so the polygon list must be empty
    // afterwards. The west side moving from -123.2 to -123.15 shows that the new area was taken
    // over.
    record(window_.usgs3depAreaPolygons.empty() && std::abs(value(west) - (-123.15)) < 0.01 && map->drawMode() == 0,
           QStringLiteral("a rectangle drawn with the Rectangle button replaces the polygon: W %1 E %2")
               .arg(f3(value(west)), f3(value(east))));
    return true;
}

void UiCheck::foundTiles(bool coverageLoaded)
{
    Usgs3depMapView* map = map_.map;
    if (!coverageLoaded) {
        info(QStringLiteral("the coverage did not load (no network?); the dataset click was not tried"));
    } else {
        QPointF hit;
        bool found = false;
        // Scans the map in coarse steps for the first point with a dataset under it. The margins
        // keep the click away from the edges, where the map's own buttons lie. `found` is tested
        // in both loops so that the first hit ends both.
        for (int y = 60; !found && y < map->height() - 40; y += 23)
            for (int x = 150; !found && x < map->width() - 160; x += 29)
                if (!map->datasetsAt(QPointF(x, y)).isEmpty()) {
                    hit = QPointF(x, y);
                    found = true;
                }
        if (!found) {
            info(QStringLiteral("no dataset under the test area of the map; the click was not tried"));
        } else {
            map_.click(hit);
            settle(200);
            auto* status = findIn<QLabel>(dialog_, "Usgs3depStatus");
            // A copy, because the map can change its own list while later events run.
            const QList<QString> picked = *map->selectedDatasetNames();
            const QString text = status ? status->text() : QString();
            record(!picked.isEmpty() && text.contains(QStringLiteral("3DEP dataset")),
                   QStringLiteral("a click on the coverage picks the datasets under it (%1) and says how to get them: %2")
                       .arg(QStringList(picked).join(QStringLiteral(", ")), text));
            shot(map, QStringLiteral("3depui_3_dataset_clicked.png"));
        }
    }

    // Made-up tiles replace the entries, so this part gives the same result with or without a
    // network.
    window_.usgs3depEntries.clear();
    for (int i = 0; i < 3; ++i)
        window_.usgs3depEntries.push_back(testEntry(i));
    refreshEntries(window_);
    settle(200);
    record(map->fileTileCount() == 3,
           QStringLiteral("the original tiles found are drawn on the 3DEP map (%1 of 3)").arg(map->fileTileCount()));

    // The centre of the middle tile. The outer two must stay ticked, which shows that the click
    // reached one tile and not the whole row.
    map_.click(map_.at(-123.115, 46.99));
    settle(200);
    const auto& entries = window_.usgs3depEntries;
    record(entries.size() == 3 && !entries[1].selected && entries[0].selected && entries[2].selected,
           QStringLiteral("a click on a tile on the map unticks it in the list"));
    shot(map, QStringLiteral("3depui_4_tiles_on_map.png"));
    // Removes the test tiles again, so the later search starts without them.
    window_.usgs3depEntries.clear();
    refreshEntries(window_);
    settle(100);
}

void UiCheck::expandedMapAndTables(QToolButton* polygon, QToolButton* expand)
{
    Usgs3depMapView* map = map_.map;
    expand->click();
    settle(800);
    QWidget* mapWindow = visibleTopLevel(QStringLiteral("Usgs3depMapWindow"));
    // The map itself must have moved: `window()` names the top-level window it sits in now, so a
    // second map in the new window would not pass.
    record(mapWindow && map->window() == mapWindow && map->width() > 1000,
           QStringLiteral("Expand map opens the map on its own (%1 x %2 px)").arg(map->width()).arg(map->height()));
    if (mapWindow) {
        polygon->click();
        settle(100);
        // Taken after the expansion, because the larger map puts the same coordinates at other
        // pixels.
        const QPointF q1 = map_.at(-123.25, 46.93), q2 = map_.at(-123.0, 46.93), q3 = map_.at(-123.12, 47.08);
        map_.click(q1);
        map_.click(q2);
        map_.click(q3);
        // The click on the first corner closes the shape and must not add a corner, so 3 are
        // expected and not 4.
        map_.click(q1);
        settle(400);
        const auto& polygons = window_.usgs3depAreaPolygons;
        record(polygons.size() == 1 && polygons.front().size() == 3,
               QStringLiteral("a polygon drawn on the expanded map, closed by a click on its first corner, fills the form"));
        shot(mapWindow, QStringLiteral("3depui_5_expanded_map.png"));
        if (auto* back = findIn<QPushButton>(mapWindow, "Usgs3depMapWindowBack"))
            back->click();
        settle(600);
    }
    // Also catches a missing Back button: the map then still sits in its own window and this line
    // fails.
    record(map->window() == dialog_ && map->isVisible(),
           QStringLiteral("Back to the form puts the map back in the 3DEP window"));
}

// Runs after the downloads because the tile click needs a plan on the map, and the Clear further
// down removes the area and the layout for good.
void UiCheck::shelfAndControls(QAction* action)
{
    Usgs3depMapView* map = map_.map;
    dialog_->showMinimized();
    settle(800);
    ToolWindowShelf* shelf = window_.toolWindowShelf;
    record(shelf && shelf->isShelved(dialog_) && !dialog_->isVisible(),
           QStringLiteral("minimised, the 3DEP window is a tab next to Log and Console, not a floating title bar"));
    shot(&window_, QStringLiteral("3depui_7_minimised_tab.png"));

    action->trigger();
    settle(600);
    record(dialog_->isVisible() && !dialog_->isMinimized() && (!shelf || !shelf->isShelved(dialog_)),
           QStringLiteral("the 3DEP LiDAR button brings the window back from the tab"));
    shot(dialog_, QStringLiteral("3depui_8_window.png"));

    // The tile click.
    const qint64 planTiles = map->planTileCount();
    if (planTiles == 0) {
        info(QStringLiteral("no tile layout was on the map; the tile click was not tried"));
    } else {
        int k = -1;
        // Takes the first tile whose centre is clear of the map's edges, with a wider margin on
        // the right for the controls there. The map and the plan use the same index, hence the
        // bounds test against the plan below.
        for (int i = 0; i < planTiles && k < 0; ++i) {
            const QPointF c = map->tileScreenCenter(i);
            if (c.x() > 150 && c.x() < map->width() - 260 && c.y() > 40 && c.y() < map->height() - 60)
                k = i;
        }
        if (k < 0 || k >= static_cast<int>(window_.usgs3depPlan.tiles.size())) {
            info(QStringLiteral("no tile of the layout was on a free part of the map; the tile click was not tried"));
        } else {
            const bool before = window_.usgs3depPlan.tiles[static_cast<std::size_t>(k)].selected;
            const QPointF c = map->tileScreenCenter(k);
            map_.click(c);
            settle(300);
            // The bounds are tested again because the click could have led to a new plan with
            // fewer tiles. A reference to the tile kept from before would not be valid then.
            const bool changed = k < static_cast<int>(window_.usgs3depPlan.tiles.size()) &&
                                 window_.usgs3depPlan.tiles[static_cast<std::size_t>(k)].selected != before;
            record(changed && map->planTileCount() == planTiles,
                   QStringLiteral("a click on a tile inside the area toggles that tile - the tile answers the click, "
                                  "not the area - and the layout stays as it is (%1 tile(s) before and after)")
                       .arg(planTiles));
            // A second click puts the tile's tick back as it was.
            if (changed) {
                map_.click(c);
                settle(300);
            }
        }
    }

    // Clear.
    const std::array<double, 4> view = map->visibleLonLatBounds();
    const double scale = map->metresPerPixel;
    if (auto* clear = findIn<QToolButton>(map, "Usgs3depClearDrawing"))
        clear->click();
    settle(500);
    const std::array<double, 4> after = map->visibleLonLatBounds();
    bool sameView = std::abs(map->metresPerPixel - scale) < 1e-9;
    for (int i = 0; i < 4; ++i)
        sameView = sameView && std::abs(after[i] - view[i]) < 1e-9;
    auto* west = findSpinBox(dialog_, "Usgs3depWest");
    auto* east = findSpinBox(dialog_, "Usgs3depEast");
    const double w = west ? spinValue(west) : 0.0, e = east ? spinValue(east) : 0.0;
    record(map->planTileCount() == 0 && map->fileTileCount() == 0 && window_.usgs3depAreaPolygons.empty() &&
               w == 0.0 && e == 0.0 && sameView,
           QStringLiteral("Clear takes the area, the tile grid and the highlighted datasets off the map and leaves "
                          "the view where it is (map tiles %1, area W %2 E %3, same view %4)")
               .arg(map->planTileCount())
               .arg(QString::number(w, 'g'), QString::number(e, 'g'), flag(sameView)));
    shot(map, QStringLiteral("3depui_9_cleared.png"));

    // Tile size, buffer and fill.
    if (QAbstractSpinBox* size = findSpinBox(dialog_, "Usgs3depTileSize")) {
        setSpin(size, 100);
        settle(600);
        record(spinMinimum(size) <= 100 && std::abs(spinValue(size) - 100) < 0.5,
               QStringLiteral("the tile size keeps what the user types, below 250 m too (asked 100 m, the field holds "
                              "%1 m, the smallest it accepts is %2 m)")
                   .arg(f0(spinValue(size)), f0(spinMinimum(size))));
        // Back to 500 m, the size the download steps use as well.
        setSpin(size, 500);
        settle(600);
    }
    if (QAbstractSpinBox* buffer = findSpinBox(dialog_, "Usgs3depTileBuffer")) {
        setSpin(buffer, 15);
        settle(600);
        const double planBuffer = window_.usgs3depPlan.buffer;
        // After Clear the plan can be empty and then has no buffer worth comparing. In that case
        // the map's value alone decides.
        record(std::abs(map->tileBuffer - 15) < 0.01 &&
                   (window_.usgs3depPlan.sources.empty() || std::abs(planBuffer - 15) < 0.01),
               QStringLiteral("the buffer typed by the user is used by the plan and drawn dashed on the map "
                              "(%1 m on the map, %2 m in the plan)")
                   .arg(f0(map->tileBuffer), f0(planBuffer)));
        setSpin(buffer, 0);
        settle(300);
    } else {
        record(false, QStringLiteral("the 3DEP window has the tile buffer field"));
    }
    if (QAbstractSpinBox* fill = findSpinBox(dialog_, "Usgs3depTileAlpha")) {
        setSpin(fill, 25);
        settle(400);
        // The field is in percent and the map holds a fraction: 25 becomes 0.25.
        record(std::abs(map->tileOpacity - 0.25) < 0.001,
               QStringLiteral("the tile fill can be turned down so the imagery, terrain and datasets under the tiles "
                              "stay visible (%1 % asked, %2 on the map)")
                   .arg(f0(spinValue(fill)), QString::number(map->tileOpacity, 'f', 2)));
        setSpin(fill, 60);
        settle(300);
    } else {
        record(false, QStringLiteral("the 3DEP window has the tile fill control"));
    }
}

void UiCheck::largeAreaSteps()
{
    Usgs3depMapView* map = map_.map;
    auto* search = findIn<QPushButton>(dialog_, "Usgs3depSearch");
    auto* largeArea = findIn<QLabel>(dialog_, "Usgs3depLargeArea");
    auto* datasets = findIn<QTableWidget>(dialog_, "Usgs3depTable");
    auto* tiled = findIn<QCheckBox>(dialog_, "Usgs3depTiled");
    auto* tileTable = findIn<QTableWidget>(dialog_, "Usgs3depTileTable");
    auto* tileSize = findSpinBox(dialog_, "Usgs3depTileSize");
    auto* planLabel = findIn<QLabel>(dialog_, "Usgs3depTilePlan");
    const Usgs3depPlan& plan = window_.usgs3depPlan;

    QElapsedTimer clock;
    clock.start();
    // Only the click is timed, and the entries are read right after it without pumping events.
    // This relies on the search finishing inside its click handler.
    search->click();
    const qint64 searchMs = clock.elapsed();
    const auto& entries = window_.usgs3depEntries;
    double total = 0.0;
    // Starts false for an empty list, so a search that finds nothing cannot count as "all by
    // tiles".
    bool byTiles = !entries.empty();
    for (const Usgs3depTile& entry : entries) {
        total += static_cast<double>(entry.pointsInArea);
        byTiles = byTiles && usgs3depNeedsTiles({entry});
    }
    const QString note = largeArea->text();
    record(entries.size() >= 3 && byTiles && searchMs < 60000 && largeArea->isVisible() &&
               note.contains(QStringLiteral("Large area")) && tiled->isChecked(),
           QStringLiteral("Find data on about 280 x 310 km answers in %1 s: %2 dataset(s), about %3 billion points "
                          "(estimated), the download goes by tiles, and a note says what it holds: %4")
               .arg(QString::number(searchMs / 1000.0, 'f', 1))
               .arg(entries.size())
               .arg(QString::number(total / 1e9, 'f', 1), note.left(230)));

    clock.restart();
    tickAllTableRows(datasets);
    // `plan` refers to the window's own plan, so the test sees it fill up while events run. After
    // five minutes the check goes on regardless, and the record below fails on the empty plan.
    tarvikCheckPumpUntil([&plan] { return !plan.sources.empty() && !plan.tiles.empty(); }, 300000);
    settle(500);
    const qint64 planMs = clock.elapsed();
    std::set<int> sources;
    double tileSum = 0.0;
    int shared = 0;
    for (const Usgs3depPlanTile& tile : plan.tiles) {
        sources.insert(tile.source);
        tileSum += tile.estimatedPoints;
        shared += tile.newerShare > 0.0 ? 1 : 0;
    }
    const auto tiles = static_cast<qint64>(plan.tiles.size());
    // The table and the map must both show as many tiles as the plan has. For the estimates, an
    // area of 1000 million points allows tile sums between 950 and 1050 million. The strict
    // comparison also fails a plan whose estimate is 0.
    record(!plan.sources.empty() && tiles > 100 && sources.size() >= 2 && tileTable->rowCount() == tiles &&
               map->planTileCount() == tiles &&
               std::abs(tileSum - plan.estimatedPoints) < 0.05 * plan.estimatedPoints,
           QStringLiteral("ticking the %1 dataset(s) lays out %2 tiles of %3 m in %4 s, from %5 dataset(s), with %6 "
                          "tile(s) shared with a newer dataset; the tiles' estimates add up to the area's (%7 and %8 "
                          "million points)")
               .arg(datasets->rowCount())
               .arg(tiles)
               .arg(f0(spinValue(tileSize)), QString::number(planMs / 1000.0, 'f', 1))
               .arg(static_cast<qint64>(sources.size()))
               .arg(shared)
               .arg(f0(tileSum / 1e6), f0(plan.estimatedPoints / 1e6)));
    info(QStringLiteral("plan: ") + planLabel->text().left(400));

    // The same box that `steps` put into the area fields. Change both together, or the screenshot
    // shows another place than the plan.
    map->zoomToLonLatBox({-85.874911, 29.658549, -82.939881, 32.472308}, 0.05);
    settle(2500);
    shot(map, QStringLiteral("3depui_6_large_area_tiles.png"));
    shot(dialog_, QStringLiteral("3depui_6b_large_area_window.png"));

    // Where the octrees of an older and a newer dataset both hold points.
    octreeReads_ = std::make_unique<QNetworkAccessManager>();
    candidates_.clear();
    int sampled = 0;
    for (const Usgs3depPlanTile& tile : plan.tiles) {
        // Tiles almost free of newer data, or almost fully under it, are passed over. The test is
        // negated so that a share that is not a number is skipped too.
        if (!(tile.newerShare > 0.05 && tile.newerShare < 0.95) || tile.outline.empty())
            continue;
        // Each sampled tile costs network reads of at least one octree, so the search stops after
        // 80.
        if (sampled >= 80)
            break;
        ++sampled;
        const double share = octreeOverlapShare(plan, tile, *octreeReads_);
        // More than a tenth of the 144 sample points, so 15 or more.
        if (share > 0.1)
            candidates_.push_back({share, tile.outline});
    }
    // Counted before the list is cut to four, because the note below reports how many were found.
    const std::size_t found = candidates_.size();
    // A stable sort keeps equal shares in plan order, so the same data give the same candidates in
    // each run.
    std::stable_sort(candidates_.begin(), candidates_.end(),
                     [](const OverlapCandidate& a, const OverlapCandidate& b) { return a.share > b.share; });
    if (candidates_.size() > 4)
        candidates_.resize(4);
    info(QStringLiteral("the octrees show both datasets' points in %1 of the %2 shared tile(s) looked at (best %3%)")
             .arg(static_cast<qint64>(found))
             .arg(sampled)
             .arg(candidates_.empty() ? 0 : std::lround(candidates_.front().share * 100.0)));
}

// Sets the recent-only option, ticks all datasets and waits for the plan that belongs to them.
// Indexes and references into the earlier plan's tiles are void afterwards, so callers find their
// tiles again by name.
void UiCheck::replanWithRecent(bool on)
{
    auto* recent = findIn<QCheckBox>(dialog_, "Usgs3depRecent");
    auto* west = findSpinBox(dialog_, "Usgs3depWest");
    recent->setChecked(on);
    settle(50);
    tickAllTableRows(findIn<QTableWidget>(dialog_, "Usgs3depTable"));
    const Usgs3depPlan& plan = window_.usgs3depPlan;
    tarvikCheckPumpUntil(
        [&] {
            // The old plan stays readable until the new one arrives. Comparing its option and its
            // west edge with the form keeps the wait from ending on the old one.
            return !plan.sources.empty() && !plan.tiles.empty() && plan.mostRecentOnly == on && west &&
                   std::abs(plan.area[0] - spinValue(west)) < 1e-9;
        },
        300000);
    // Set after the wait, and followed by its own settle, so the tiles are 500 m wide when the
    // caller looks at them.
    setSpin(findSpinBox(dialog_, "Usgs3depTileSize"), 500);
    settle(400);
}

// Leaves just the named tiles ticked, starts the download and waits up to ten minutes. It returns
// the rows of the names it found, without saying how they ended: callers look at the status or ask
// `resultOf`. Names that are not in the plan are ignored.
std::vector<int> UiCheck::downloadTilesByName(const QStringList& names)
{
    auto* tileTable = findIn<QTableWidget>(dialog_, "Usgs3depTileTable");
    auto* download = findIn<QPushButton>(dialog_, "Usgs3depDownload");
    const Usgs3depPlan& plan = window_.usgs3depPlan;
    std::vector<int> rows;
    // Row i of the table stands for tile i of the plan. The second bound covers a table that has
    // fewer rows than the plan has tiles.
    for (int i = 0; i < static_cast<int>(plan.tiles.size()) && i < tileTable->rowCount(); ++i) {
        const bool wanted = names.contains(plan.tiles[static_cast<std::size_t>(i)].name);
        if (QTableWidgetItem* item = tileTable->item(i, 0))
            item->setCheckState(wanted ? Qt::Checked : Qt::Unchecked);
        if (wanted)
            rows.push_back(i);
    }
    settle(100);
    // With nothing ticked there is no download to wait for, so the button is left alone.
    if (rows.empty())
        return rows;
    download->click();
    tarvikCheckPumpUntil(
        [&] {
            // The run is over when the button can be used again and each wanted tile has reached
            // status 2 or higher. A row beyond the end of a changed plan counts as unfinished.
            if (!download->isEnabled())
                return false;
            return std::all_of(rows.begin(), rows.end(), [&](int r) {
                return r < static_cast<int>(plan.tiles.size()) && plan.tiles[static_cast<std::size_t>(r)].status >= 2;
            });
        },
        600000);
    settle(300);
    return rows;
}

namespace {

// The tile of a newer dataset at the same place as `tile`; -1 when none.
int newerTileOf(const Usgs3depPlan& plan, int index)
{
    // `index` must be a valid tile index; it is not tested here.
    const Usgs3depPlanTile& tile = plan.tiles[static_cast<std::size_t>(index)];
    if (tile.source < 0 || tile.source >= static_cast<int>(plan.sources.size()))
        return -1;
    const std::vector<int>& newer = plan.sources[static_cast<std::size_t>(tile.source)].newer;
    int found = -1;
    for (std::size_t i = 0; i < plan.tiles.size(); ++i) {
        // Tiles of different datasets match when their lower left corners agree to 1e-6, which
        // relies on the plan laying all datasets on one grid. When several newer datasets have a
        // tile there, the last in the plan is taken.
        const Usgs3depPlanTile& other = plan.tiles[i];
        if (other.source != tile.source && std::find(newer.begin(), newer.end(), other.source) != newer.end() &&
            std::abs(other.minX - tile.minX) < 1e-6 && std::abs(other.minY - tile.minY) < 1e-6)
            found = static_cast<int>(i);
    }
    return found;
}

// The file of the downloaded tile of that name; empty when none is done.
QString resultOf(const Usgs3depPlan& plan, const QString& name)
{
    // Status 2 marks a tile with a finished file. Other outcomes give an empty string, which
    // `readLasXY` turns into an empty list, so the calls can be nested.
    QString file;
    for (const Usgs3depPlanTile& tile : plan.tiles)
        if (!name.isEmpty() && tile.name == name && tile.status == 2)
            file = tile.file;
    return file;
}

// A whole of 0 gives 0, so an empty cloud prints as "0.00" and not as "nan".
QString percent(double part, double whole, int decimals)
{
    return QString::number(whole > 0.0 ? part * 100.0 / whole : 0.0, 'f', decimals);
}

} // namespace

void UiCheck::newestDataSteps()
{
    Usgs3depMapView* map = map_.map;
    auto* status = findIn<QLabel>(dialog_, "Usgs3depStatus");
    auto* progress = findIn<QProgressBar>(dialog_, "Usgs3depProgress");
    auto* search = findIn<QPushButton>(dialog_, "Usgs3depSearch");
    auto* recent = findIn<QCheckBox>(dialog_, "Usgs3depRecent");
    const Usgs3depPlan& plan = window_.usgs3depPlan;

    // The timer's function writes to `seen` by reference. The timer is declared after it and so is
    // destroyed first.
    StatusRecord seen;
    auto watcher = std::make_unique<QTimer>();
    watcher->setInterval(40);
    // Samples the status every 40 ms, because messages during a download come and go between the
    // check's own steps. Each different text is kept once.
    QObject::connect(watcher.get(), &QTimer::timeout, [&seen, status, progress] {
        const QString text = status ? status->text() : QString();
        if (!seen.texts.contains(text))
            seen.texts << text;
        // A maximum of 0 is how a Qt progress bar shows "busy, length unknown".
        if (progress && progress->maximum() == 0 && text.contains(QStringLiteral("index")))
            seen.indexWhileBusy = true;
        if (text.contains(QStringLiteral("so far")))
            seen.soFar = true;
    });
    watcher->start();

    int counter = 0;
    bool exercised = false;
    std::array<double, 4> extent{};
    for (const OverlapCandidate& candidate : candidates_) {
        const int c = ++counter;
        // Starts turned inside out, so the first corner sets all four sides and the others only
        // widen the box.
        extent = {1e300, 1e300, -1e300, -1e300};
        for (const QPointF& p : candidate.corners)
            extent = {std::min(extent[0], p.x()), std::min(extent[1], p.y()), std::max(extent[2], p.x()),
                      std::max(extent[3], p.y())};
        set3depAreaBox(dialog_, extent[0], extent[1], extent[2], extent[3]);
        search->click();
        settle(200);
        replanWithRecent(true);

        int t = -1;
        double best = 0.0;
        // The outline share is only a cheap filter. The octrees then decide, and the tile with the
        // largest share of common cells wins. `t` stays -1 when no tile has both.
        for (std::size_t i = 0; i < plan.tiles.size(); ++i) {
            if (!(plan.tiles[i].newerShare > 0.05))
                continue;
            const double share = octreeOverlapShare(plan, plan.tiles[i], *octreeReads_);
            if (share > best) {
                best = share;
                t = static_cast<int>(i);
            }
        }
        if (t < 0) {
            info(QStringLiteral("candidate %1: no 500 m tile shared with a newer dataset").arg(c));
            continue;
        }
        const int tn = newerTileOf(plan, t);
        if (tn < 0) {
            info(QStringLiteral("candidate %1: the newer dataset has no tile at the same place").arg(c));
            continue;
        }
        // A copy, and so are the names below. The downloads and the replan change the plan that
        // they come from.
        const Usgs3depPlanTile tile = plan.tiles[static_cast<std::size_t>(t)];
        const QString name = tile.name, newerName = plan.tiles[static_cast<std::size_t>(tn)].name;
        const QString dataset = plan.sources[static_cast<std::size_t>(tile.source)].tile.title;
        const bool severalSources = plan.sources.size() >= 2;

        QElapsedTimer clock;
        clock.start();
        // The newer tile is downloaded along with the older one because its points show where the
        // newer data really are.
        downloadTilesByName({name, newerName});
        const qint64 elapsed = clock.elapsed();
        const QString withRule = resultOf(plan, name);
        bool covered = false;
        for (const Usgs3depPlanTile& now : plan.tiles)
            if (now.name == name && now.status == 4) {
                // Status 4 alone does not say why a tile has no file. The marker beside it does,
                // and only a text that begins with "Newer data" counts as covered.
                QFile marker(now.file + QStringLiteral(".empty"));
                covered = marker.open(QIODevice::ReadOnly) &&
                          QString::fromUtf8(marker.readAll()).startsWith(QStringLiteral("Newer data"));
            }
        const QString newerFile = resultOf(plan, newerName);
        if (newerFile.isEmpty()) {
            info(QStringLiteral("candidate %1: the newer dataset has no points in the tile").arg(c));
            continue;
        }
        // The newer tile's footprint in 4 x 4 unit cells. Both clouds of the older tile are
        // measured against this one set, so their counts are comparable.
        const CellSet newerCells = cellsOf(readLasXY(newerFile));
        // Read into memory before the tile is downloaded a second time below, so the second run
        // cannot change what is compared.
        const std::vector<XY> m = readLasXY(withRule);
        const std::size_t on = countPointsInCells(newerCells, m);

        // The same tile without the option is the yardstick: it shows how many points the older
        // dataset has where the newer one has points too.
        replanWithRecent(false);
        downloadTilesByName({name});
        const std::vector<XY> l = readLasXY(resultOf(plan, name));
        const std::size_t off = countPointsInCells(newerCells, l);
        recent->setChecked(true);

        info(QStringLiteral("candidate %1: %2, %3% of it under %4's outline: on %5 points (%6 where the newer has "
                            "points), off %7 points (%8 where the newer has points)")
                 .arg(c)
                 .arg(name)
                 .arg(std::lround(tile.newerShare * 100.0))
                 .arg(severalSources ? QStringLiteral("a newer dataset") : QStringLiteral("none"))
                 .arg(static_cast<qint64>(m.size()))
                 .arg(static_cast<qint64>(on))
                 .arg(static_cast<qint64>(l.size()))
                 .arg(static_cast<qint64>(off)));
        // When fewer than 2% of the unfiltered points lie in the newer cells, the datasets overlap
        // on paper only and prove nothing. With 1000000 points at least 20000 are needed;
        // otherwise the next candidate is tried.
        if (l.empty() || static_cast<double>(off) < 0.02 * static_cast<double>(l.size()))
            continue;

        const QString kept = covered ? QStringLiteral("is not downloaded, the newer data covering it")
                                     : QStringLiteral("keeps %1 points, %2 of them (%3%) where the newer has points")
                                           .arg(static_cast<qint64>(m.size()))
                                           .arg(static_cast<qint64>(on))
                                           .arg(percent(static_cast<double>(on), static_cast<double>(m.size()), 2));
        // Two outcomes pass: the tile was left out as covered, or it lost points and at most 1% of
        // the rest lie in newer cells. With 500000 points kept, up to 5000 may remain there. The
        // 1% allows for cells on the border, which are coarser than single points.
        record((covered && m.empty()) ||
                   (static_cast<double>(on) <= 0.01 * std::max<double>(1.0, static_cast<double>(m.size())) &&
                    m.size() < l.size()),
               QStringLiteral("where %1 and a newer dataset both have points, the newest wins: with Most recent only "
                              "the 500 m tile %2 %3 (%4 s, the newer data read point by point); without it, %5 "
                              "points, %6 (%7%) where the newer has points")
                   .arg(dataset, name, kept, QString::number(elapsed / 1000.0, 'f', 1))
                   .arg(static_cast<qint64>(l.size()))
                   .arg(static_cast<qint64>(off))
                   .arg(percent(static_cast<double>(off), static_cast<double>(l.size()), 1)));
        map->zoomToLonLatBox(extent, 0.2);
        settle(2000);
        shot(map, QStringLiteral("3depui_6c_overlap_tile.png"));
        exercised = true;
        break;
    }

    // Stopped before the texts are read, so the later downloads add nothing to them.
    watcher->stop();
    QStringList examples;
    for (const QString& text : seen.texts)
        if (text.contains(QStringLiteral("index")) && examples.size() < 3)
            examples << text.left(200);
    record(seen.indexWhileBusy && seen.soFar && !examples.isEmpty(),
           QStringLiteral("while a tile reads its index the bar moves and the status says what is read and the time "
                          "taken (%1 statuses seen), e.g. %2")
               .arg(seen.texts.size())
               .arg(examples.join(QStringLiteral(" || "))));

    if (!exercised) {
        info(QStringLiteral("in the %1 place(s) tried, the outlines of the datasets overlap but their points do not; "
                            "the overlap rule was not exercised")
                 .arg(counter));
        octreeReads_.reset();
        return;
    }

    // A tile the newer data cover only partly.
    replanWithRecent(true);
    int t = -1;
    double best = 0.0, bestBoth = 0.0;
    for (std::size_t i = 0; i < plan.tiles.size(); ++i) {
        if (!(plan.tiles[i].newerShare > 0.05))
            continue;
        // Set to 0 first because `octreeOverlapShare` does not write it on its early returns.
        double own = 0.0;
        const double both = octreeOverlapShare(plan, plan.tiles[i], *octreeReads_, &own);
        // Ranks by the smaller of the two shares to find the most even split. A tile with 0.6
        // shared and 0.15 of its own ranks below one with 0.3 and 0.3, as both parts need enough
        // points to be judged.
        if (both >= 0.1 && own >= 0.1 && std::min(both, own) > best) {
            best = std::min(both, own);
            bestBoth = both;
            t = static_cast<int>(i);
        }
    }
    if (t < 0) {
        info(QStringLiteral("no 500 m tile here is partly covered by the newer data; the partial case was not tried"));
        octreeReads_.reset();
        return;
    }
    const QString name = plan.tiles[static_cast<std::size_t>(t)].name;
    const int tn = newerTileOf(plan, t);
    // Without a newer tile the name is empty and `resultOf` returns nothing. The cell set is then
    // empty too, and the record below fails.
    const QString newerName = tn >= 0 ? plan.tiles[static_cast<std::size_t>(tn)].name : QString();
    downloadTilesByName({name, newerName});
    const QString newerFile = resultOf(plan, newerName);
    const CellSet newerCells = newerFile.isEmpty() ? CellSet{} : cellsOf(readLasXY(newerFile));
    const std::vector<XY> m = readLasXY(resultOf(plan, name));
    const std::size_t kept = countPointsInCells(newerCells, m);

    replanWithRecent(false);
    downloadTilesByName({name});
    const std::vector<XY> l = readLasXY(resultOf(plan, name));
    const std::size_t inside = countPointsInCells(newerCells, l);
    // Cannot wrap below zero, since the points inside are counted from the same list.
    const std::size_t beyond = l.size() - inside;
    recent->setChecked(true);
    const double L = static_cast<double>(l.size()), M = static_cast<double>(m.size());
    const double in = static_cast<double>(inside), out = static_cast<double>(beyond);
    // The points kept must nearly equal those the newer data do not reach. With 100000 points,
    // 40000 of them inside and 60000 beyond, between 54950 and 65050 may be kept. The fixed 50
    // gives tiles with few points some slack. Both parts must exceed 2%, or the tile was not a
    // partial case.
    record(!newerCells.empty() && !m.empty() && static_cast<double>(kept) <= 0.01 * M && in > 0.02 * L &&
               out > 0.02 * L && std::abs(M - out) <= 0.05 * L + 50.0,
           QStringLiteral("a tile the newer data cover only partly (%1, about %2% shared by the octrees): without Most "
                          "recent only it holds %3 points, %4 where the newer data are and %5 beyond them; with it, %6 "
                          "points are kept, %7 (%8%) where the newer data are")
               .arg(name)
               .arg(std::lround(bestBoth * 100.0))
               .arg(static_cast<qint64>(l.size()))
               .arg(static_cast<qint64>(inside))
               .arg(static_cast<qint64>(beyond))
               .arg(static_cast<qint64>(m.size()))
               .arg(static_cast<qint64>(kept))
               .arg(percent(static_cast<double>(kept), M, 2)));
    map->zoomToLonLatBox(plan.area, 0.2);
    settle(2000);
    shot(map, QStringLiteral("3depui_6d_partial_overlap.png"));
    octreeReads_.reset();
}

// Later stages use the controls without null tests, so the lookups here guard them: a missing
// control ends the run before a stage can touch it.
void UiCheck::steps()
{
    toolbarAndMenu();
    auto* action = findIn<QAction>(&window_, "Usgs3depToolbarAction");
    if (!action || !openWindow(action))
        return;

    // Found as a plain widget and then cast, so an object with that name but of another class
    // gives null and ends the run.
    auto* map = dynamic_cast<Usgs3depMapView*>(findIn<QWidget>(dialog_, "Usgs3depMap"));
    auto* note = findIn<QLabel>(dialog_, "Usgs3depAreaNote");
    auto* status = findIn<QLabel>(dialog_, "Usgs3depStatus");
    if (!map || !note || !status)
        return;
    map_.map = map;

    // The wait ends early once the coverage list has failed for good: waiting
    // on changes nothing the check then decides.
    const bool coverageLoaded = tarvikCheckPumpUntil(
        [map, status] {
            // A failed load ends the wait with true as well, which is why the count is tested once
            // more after it.
            return map->tileCount() > 0 ||
                   status->text().startsWith(QStringLiteral("The 3DEP coverage could not be loaded"));
        },
        120000) && map->tileCount() > 0;
    info(QStringLiteral("the coverage map holds %1 datasets").arg(map->tileCount()));
    // The coordinates of the drawing and tile clicks all lie inside this box. Another view could
    // put them off the screen, where a click would hit nothing.
    map->zoomToLonLatBox({-123.3, 46.9, -122.9, 47.1}, 0.3);
    settle(2500);

    auto* polygon = findIn<QToolButton>(map, "Usgs3depDrawPolygon");
    auto* rectangle = findIn<QToolButton>(map, "Usgs3depDrawRect");
    auto* expand = findIn<QToolButton>(map, "Usgs3depExpandMap");
    record(polygon && rectangle && expand && polygon->isVisible() && expand->geometry().right() <= map->width(),
           QStringLiteral("the map has Rectangle, Polygon and Expand map buttons at its top right"));
    if (!polygon || !rectangle || !expand)
        return;

    auto* basemap = findIn<QToolButton>(map, "Usgs3depBasemap");
    QMenu* menu = basemap ? basemap->menu() : nullptr;
    QAction* topo = findIn<QAction>(menu, "Usgs3depBasemapTopo");
    QAction* imagery = findIn<QAction>(menu, "Usgs3depBasemapImagery");
    record(basemap && menu && topo && imagery && topo->isChecked() && !map->isImageryBasemap(),
           QStringLiteral("the map offers a basemap menu with the topographic map and the Earth imagery, the "
                          "topographic map being the one shown"));
    if (topo && imagery) {
        imagery->trigger();
        settle(1200);
        // Stored before switching back, because the record below judges both changes at once.
        const bool shown = map->isImageryBasemap();
        shot(map, QStringLiteral("3depui_1b_earth_imagery.png"));
        topo->trigger();
        settle(300);
        record(shown && !map->isImageryBasemap() && topo->isChecked(),
               QStringLiteral("Earth imagery shows the orthoimagery of the area, and Topographic map brings the "
                              "topographic map back"));
    } else {
        record(false, QStringLiteral("the map has a basemap menu with both choices"));
    }

    // These three run in this order on the same map: the polygon, the rectangle that replaces it,
    // the tile clicks, and then the map in its own window.
    drawAreas(polygon, rectangle);
    foundTiles(coverageLoaded);
    expandedMapAndTables(polygon, expand);

    auto* search = findIn<QPushButton>(dialog_, "Usgs3depSearch");
    auto* largeArea = findIn<QLabel>(dialog_, "Usgs3depLargeArea");
    auto* datasets = findIn<QTableWidget>(dialog_, "Usgs3depTable");
    auto* tiled = findIn<QCheckBox>(dialog_, "Usgs3depTiled");
    auto* tileTable = findIn<QTableWidget>(dialog_, "Usgs3depTileTable");
    auto* density = findIn<QComboBox>(dialog_, "Usgs3depDensity");
    auto* recent = findIn<QCheckBox>(dialog_, "Usgs3depRecent");
    auto* tileSize = findSpinBox(dialog_, "Usgs3depTileSize");
    auto* download = findIn<QPushButton>(dialog_, "Usgs3depDownload");
    auto* planLabel = findIn<QLabel>(dialog_, "Usgs3depTilePlan");
    if (!search || !largeArea || !datasets || !tiled || !tileTable || !density || !recent || !tileSize ||
        !download || !planLabel) {
        record(false, QStringLiteral("the 3DEP window has its search, tile and download controls"));
        return;
    }

    // The window, its size and its parts are measured while it is open, and the return of the
    // lists after it closes. The width is copied first because the window may be gone once it has
    // closed.
    if (auto* expandTables = findIn<QPushButton>(dialog_, "Usgs3depExpandTables")) {
        expandTables->click();
        settle(500);
        QWidget* tables = visibleTopLevel(QStringLiteral("Usgs3depTablesWindow"));
        const bool inIt = tables && datasets->window() == tables && tileTable->window() == tables;
        const bool larger = tables && dialog_->width() < tables->width();
        const bool noMinimize = tables && hasNoMinimizeButton(tables);
        const bool notModal = tables && !tables->isModal();
        const int tablesWidth = tables ? tables->width() : 0;
        if (tables) {
            shot(tables, QStringLiteral("3depui_tables_window.png"));
            tables->close();
        }
        settle(400);
        const bool back = datasets->window() == dialog_ && tileTable->window() == dialog_;
        const bool shown = datasets->isVisible() && tileTable->isVisible();
        record(inIt && larger && noMinimize && notModal && back && shown,
               QStringLiteral("Expand tables opens both lists in a larger window (no minimize button, the 3DEP window "
                              "stays usable), and they return to the 3DEP window when it closes (window %1, in it %2, "
                              "larger %3 [%4 vs %5], no minimize %6, not modal %7, back %8, shown %9)")
                   .arg(flag(tables != nullptr), flag(inIt), flag(larger))
                   .arg(tablesWidth)
                   .arg(dialog_->width())
                   .arg(flag(noMinimize), flag(notModal), flag(back), flag(shown)));
    } else {
        record(false, QStringLiteral("the 3DEP window has an Expand tables button"));
    }

    density->setCurrentIndex(2);
    recent->setChecked(true);
    // Near 31 degrees north, 2.935 degrees of longitude are about 280 km and 2.814 degrees of
    // latitude about 312 km, large enough that the download has to go by tiles.
    set3depAreaBox(dialog_, -85.874911, 29.658549, -82.939881, 32.472308);

    if (coverageLoaded) {
        // This order is required: the second stage uses the candidates and the network manager
        // that the first one leaves.
        largeAreaSteps();
        newestDataSteps();
    } else
        info(QStringLiteral("the coverage did not load (no network?); the large-area steps were not tried"));

    // Last of the stages, as its Clear discards the area and the plan the others work on. It also
    // runs without coverage, and then skips the tile click.
    shelfAndControls(action);

    dialog_->close();
    settle(300);
    info(QStringLiteral("after the downloads the window asked whether to show the files %1 time(s); the files are "
                        "not added on their own")
             .arg(questions_));
}

} // namespace

// The folder is created first because the log and the screenshots go into it; one that already
// exists is kept. The call pumps events itself and returns only when the check is over, so it
// belongs on the GUI thread with the application running. False means a failed line or a result
// file that could not be written.
bool tarvikRun3depUiCheck(TarvikMainWindow& window, const QString& outputFolder)
{
    QDir().mkpath(outputFolder);
    UiCheck check(window, outputFolder);
    return check.run();
}

} // namespace tarvik
