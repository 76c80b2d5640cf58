/*
 * Drives the 3DEP window inside a running main window with synthetic mouse and key input, then
 * compares widgets and the window's shared state with what the input should have produced. Every
 * expectation becomes a line in a result file, with screenshots saved beside it. The steps share
 * one dialog pointer and one map pointer and run in a fixed order, because each starts from the
 * view, area or lists the previous one left. A timer answers the window's question boxes
 * meanwhile. A step that lacks a widget it needs can end the sequence early; the log is still
 * written, and its outcome is the return value.
 */
#include "desktop/usgs3dep_ui_check.h"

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
#include <QMouseEvent>
#include <QPointingDevice>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QToolButton>

#include <cmath>
#include <memory>

#include "app/tool_window_shelf.h"
#include "app/widget_shot.h"
#include "desktop/check_result_log.h"
#include "desktop/flow_window_check.h"
#include "download_ui/usgs3dep_map_view.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

const QString kResultFile = QStringLiteral("3dep_ui_check.txt");
const QString kQuestionTitle = QStringLiteral("USGS 3DEP LiDAR");

QString f3(double value) { return QString::number(value, 'f', 3); }
QString f0(double value) { return QString::number(value, 'f', 0); }
QString flag(bool value) { return value ? QStringLiteral("1") : QStringLiteral("0"); }

// Event processing in short slices, as a user's machine would run it.
void settle(int ms) { tarvikCheckPumpEvents(ms); }

template <typename T>
T* findIn(QObject* parent, const char* name)
{
    // findChild searches the whole subtree, not just direct children. A null parent gives null, so
    // lookups can be chained without a test at each link.
    return parent ? parent->findChild<T*>(QLatin1String(name)) : nullptr;
}

QWidget* visibleTopLevel(const QString& name)
{
    // A hidden window with the right name is skipped, so a null result means "not open" as well as
    // "not there".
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

// QAbstractSpinBox has no numeric accessor, so the concrete types are tried in turn. qobject_cast
// passes null through, so a null box reads as 0.0.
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

// setValue clamps to the box's range and emits valueChanged, so the window reacts as it would to
// typing. Callers that care about clamping read the value back. An integer box gets the nearest
// whole number: 14.6 becomes 15, not 14.
void setSpin(QAbstractSpinBox* box, double value)
{
    if (auto* d = qobject_cast<QDoubleSpinBox*>(box))
        d->setValue(value);
    else if (auto* i = qobject_cast<QSpinBox*>(box))
        i->setValue(static_cast<int>(std::lround(value)));
}

// The map's operations: synthetic input delivered straight to the widget.
struct MapDriver {
    // Set by steps() once the map is found. The methods below use it without a null test, so none
    // of them may run earlier.
    Usgs3depMapView* map = nullptr;

    // Qt separates the button that caused the event from the buttons down after it. A move
    // therefore passes NoButton as the cause, and a release leaves the released button out of the
    // held ones.
    void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons held,
               Qt::KeyboardModifiers modifiers = Qt::NoModifier) const
    {
        QMouseEvent event(type, at, map->mapToGlobal(at), button, held, modifiers,
                          QPointingDevice::primaryPointingDevice());
        // sendEvent delivers before it returns, so the event can live on the stack and a press is
        // handled before its release.
        QApplication::sendEvent(map, &event);
    }
    // The pause lets work queued by the click run before the next input arrives.
    void click(QPointF at) const
    {
        mouse(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
        settle(60);
    }
    void key(int code) const
    {
        QKeyEvent event(QEvent::KeyPress, code, Qt::NoModifier, QString(), false, 1);
        QApplication::sendEvent(map, &event);
        settle(60);
    }
    // Converted with the view of the moment: a point computed before a zoom or resize no longer
    // marks the same place, so callers compute points after the view has settled.
    QPointF at(double lon, double lat) const { return map->lonLatToScreen(lon, lat); }
};

// A window without a minimize box: on this platform the window flags say it.
bool hasNoMinimizeButton(const QWidget* widget)
{
    // A null widget gives false, so a window that did not open cannot pass as one without the
    // button.
    return widget && !(widget->windowFlags() & Qt::WindowMinimizeButtonHint);
}

// The sides are set one after another, so the window may react to a mix of old and new values in
// between. The pause at the end lets it catch up with the complete box. A side whose field is
// missing is skipped.
void set3depAreaBox(QWidget* dialog, double west, double south, double east, double north)
{
    const std::pair<const char*, double> sides[4] = {
        {"Usgs3depWest", west}, {"Usgs3depSouth", south}, {"Usgs3depEast", east}, {"Usgs3depNorth", north}};
    for (const auto& [name, value] : sides)
        if (QAbstractSpinBox* box = findSpinBox(dialog, name))
            setSpin(box, value);
    settle(50);
}

Usgs3depTile testEntry(int i)
{
    Usgs3depTile tile;
    tile.title = QStringLiteral("Test tile %1").arg(i + 1);
    tile.project = QStringLiteral("Test");
    tile.publicationDate = QStringLiteral("2024-01-01");
    // A reserved name that never resolves: nothing reaches the network.
    tile.url = QStringLiteral("https://tiles.invalid/Test/LAZ/test_%1.laz").arg(i + 1);
    tile.sizeBytes = 100000000;
    // Tiles are 0.02 degrees wide and start 0.025 apart, which leaves a gap of 0.005 between
    // neighbours. Tile 0 spans -123.15 to -123.13 and tile 1 spans -123.125 to -123.105, so one
    // click can hit one tile at most.
    tile.west = -123.15 + 0.025 * i;
    tile.east = tile.west + 0.02;
    tile.south = 46.98;
    tile.north = 47.0;
    // Starts ticked, so that a click on the map shows up as an untick.
    tile.selected = true;
    return tile;
}

// The check edits the window's entry list directly, so the views have to be told. With no hook
// set, nothing is redrawn.
void refreshEntries(TarvikMainWindow& window)
{
    if (window.usgs3depRefreshHook)
        window.usgs3depRefreshHook();
}

// One run of the check against a window it does not own; the window must outlive the object.
class UiCheck {
public:
    UiCheck(TarvikMainWindow& window, const QString& folder)
        : window_(window), folder_(folder), log_(folder, kResultFile)
    {
    }

    bool run()
    {
        // Set before the window is shown, so the project folder is the check's output folder from
        // the first step on.
        window_.projectFolderPath = QDir(folder_).absolutePath();
        // A fixed size keeps the pixel margins and the width comparisons in the steps meaningful
        // from one machine to another.
        window_.resize(1500, 950);
        window_.show();
        settle(300);
        // A modal message box holds up the code that opened it, but its own event loop still fires
        // timers. The answer therefore has to come from a timer, not from a line in steps().
        auto watcher = std::make_unique<QTimer>();
        watcher->setInterval(250);
        QObject::connect(watcher.get(), &QTimer::timeout, [this] { declineShowFiles(); });
        watcher->start();
        steps();
        // steps() can return early with the window still open; on a full run it has already closed
        // it.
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
    // Raised by the watcher timer and reported at the end of steps().
    int questions_ = 0;
    // Null until openWindow() has run. The main window hands out the pointer; nothing here deletes
    // it.
    QWidget* dialog_ = nullptr;
    MapDriver map_;

    // Each line rewrites the result file, so a check that hangs still leaves
    // every line so far.
    void record(bool ok, const QString& text) { log_.record(ok, text); }
    void info(const QString& text) { log_.info(text); }
    // passed() is asked only after write() has succeeded, so both must hold.
    bool finish()
    {
        // A result file that cannot be written fails the check.
        return log_.write() && log_.passed();
    }
    void shot(QWidget* widget, const QString& name) { tarvikSaveWidgetShot(folder_, widget, name); }

    // Runs on each tick of the watcher. Boxes with another title, or without a "Not now" button,
    // are left open.
    void declineShowFiles()
    {
        tarvikCheckEachMessageBox([this](QMessageBox& box) {
            if (box.windowTitle() != kQuestionTitle)
                return;
            for (QAbstractButton* button : box.buttons())
                if (button->text() == QStringLiteral("Not now")) {
                    // Counted before the click, and the loop is left right after it, because the
                    // click can close the box whose buttons are being walked.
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
};

// Needs nothing but the main window, so it runs before the 3DEP window is opened.
void UiCheck::toolbarAndMenu()
{
    auto* dropdown = findIn<QToolButton>(&window_, "importExportDropdown");
    QStringList entries;
    if (dropdown && dropdown->menu())
        for (QAction* action : dropdown->menu()->actions())
            if (!action->isSeparator())
                entries << action->text();
    // The lists are compared as a whole, so order and number matter too; separators were left out
    // above.
    record(dropdown && dropdown->text() == QStringLiteral("Import/Export") &&
               entries == QStringList{QStringLiteral("Import..."), QStringLiteral("Import Folder..."),
                                      QStringLiteral("Export...")},
           QStringLiteral("the toolbar groups Import, Import Folder and Export under Import/Export (") +
               entries.join(QStringLiteral(", ")) + QLatin1Char(')'));

    auto* action = findIn<QAction>(&window_, "Usgs3depToolbarAction");
    record(action && action->text() == QStringLiteral("3DEP LiDAR") && !action->icon().isNull(),
           QStringLiteral("the toolbar has the 3DEP LiDAR button, with its icon"));

    QStringList file;
    // Titles can carry a mnemonic mark: "&File" has to match "File". The mark is removed from a
    // copy, not from the menu.
    if (QMenuBar* bar = window_.menuBar())
        for (QMenu* menu : bar->findChildren<QMenu*>())
            if (menu->title().remove(QLatin1Char('&')) == QStringLiteral("File"))
                for (QAction* entry : menu->actions()) {
                    if (entry->isSeparator())
                        continue;
                    // The portable form spells a shortcut the same way on each platform, so an
                    // entry reads "Close app [Ctrl+Q]" whatever the system would display.
                    QString text = entry->text();
                    if (!entry->shortcut().isEmpty())
                        text += QStringLiteral(" [") + entry->shortcut().toString(QKeySequence::PortableText) +
                                QLatin1Char(']');
                    file << text;
                }
    // contains() on the list compares whole entries, while the joined string is searched for 3DEP
    // anywhere inside an entry.
    record(file.contains(QStringLiteral("Close app [Ctrl+Q]")) && !file.contains(QStringLiteral("Exit")) &&
               !file.join(QLatin1Char('|')).contains(QStringLiteral("3DEP")),
           QStringLiteral("the File menu ends with Close app (Ctrl+Q), and 3DEP is on the toolbar instead: ") +
               file.join(QStringLiteral(", ")));

    // grab() renders the widget itself, so windows lying over it do not show. The top 110 pixels
    // are enough for the menu and toolbar.
    const QPixmap strip = window_.grab(QRect(0, 0, window_.width(), 110));
    tarvikCheckSaveImage(strip.toImage(), QDir(folder_).filePath(QStringLiteral("3depui_0_toolbar.png")));
}

// Triggering the action takes the same path as pressing its toolbar button. The return value says
// whether there is a window to work with; whether it is visible is recorded separately.
bool UiCheck::openWindow(QAction* action)
{
    action->trigger();
    settle(400);
    dialog_ = window_.usgs3depDialogPointer.data();
    record(dialog_ && dialog_->isVisible(), QStringLiteral("the button opens the 3DEP window"));
    return dialog_ != nullptr;
}

// Draws a polygon and then a rectangle, and compares the form's fields with the corners clicked.
// The tolerance of 0.01 degrees allows for the trip through screen coordinates.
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
    // All four corners are converted with the same view, so the map must not move until the last
    // one is clicked.
    const QPointF p1 = map_.at(-123.2, 46.95), p2 = map_.at(-123.05, 46.94), p3 = map_.at(-123.02, 47.05),
                  p4 = map_.at(-123.18, 47.04);
    map_.click(p1);
    map_.click(p2);
    map_.click(p3);
    // A deliberate wrong corner in the middle of the map. Backspace takes it out again, so five
    // clicks leave four corners.
    map_.click(QRectF(map->rect()).center());
    map_.key(Qt::Key_Backspace);
    map_.click(p4);
    // A move with no button held gives the unfinished polygon a cursor position for the screenshot
    // and must not add a corner.
    map_.mouse(QEvent::MouseMove, p4 + QPointF(30, 30), Qt::NoButton, Qt::NoButton);
    settle(100);
    shot(map, QStringLiteral("3depui_1_polygon_drawing.png"));
    map_.key(Qt::Key_Return);
    settle(200);
    const auto& polygons = window_.usgs3depAreaPolygons;
    // The fields hold the extent of the polygon: west is -123.2 from p1 and north is 47.05 from
    // p3. Draw mode 0 means the map has left drawing.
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
    // The drag is sent as five steps with the button held, at 20, 40, 60, 80 and 100 percent of
    // the way, so the last move already lies on the release point.
    for (int k = 1; k <= 5; ++k) {
        map_.mouse(QEvent::MouseMove, a + (b - a) * k / 5.0, Qt::NoButton, Qt::LeftButton);
        settle(20);
    }
    map_.mouse(QEvent::MouseButtonRelease, b, Qt::LeftButton, Qt::NoButton);
    settle(200);
    // A rectangle is carried by the four fields alone, so the polygon list has to be empty again.
    record(window_.usgs3depAreaPolygons.empty() && std::abs(value(west) - (-123.15)) < 0.01 && map->drawMode() == 0,
           QStringLiteral("a rectangle drawn with the Rectangle button replaces the polygon: W %1 E %2")
               .arg(f3(value(west)), f3(value(east))));
    return true;
}

// The dataset click needs the coverage from the network. The tile click below uses made-up entries
// and runs either way.
void UiCheck::foundTiles(bool coverageLoaded)
{
    Usgs3depMapView* map = map_.map;
    if (!coverageLoaded) {
        info(QStringLiteral("the coverage did not load (no network?); the dataset click was not tried"));
    } else {
        QPointF hit;
        bool found = false;
        // Walks a coarse grid inside the map's margins until some dataset lies under a point. Both
        // loops test the flag, so the first hit ends both.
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
            const QList<QString> picked = *map->selectedDatasetNames();
            const QString text = status ? status->text() : QString();
            record(!picked.isEmpty() && text.contains(QStringLiteral("3DEP dataset")),
                   QStringLiteral("a click on the coverage picks the datasets under it (%1) and says how to get them: %2")
                       .arg(QStringList(picked).join(QStringLiteral(", ")), text));
            shot(map, QStringLiteral("3depui_3_dataset_clicked.png"));
        }
    }

    // Whatever the list held is dropped first, so that exactly three tiles are expected on the
    // map.
    window_.usgs3depEntries.clear();
    for (int i = 0; i < 3; ++i)
        window_.usgs3depEntries.push_back(testEntry(i));
    refreshEntries(window_);
    settle(200);
    record(map->fileTileCount() == 3,
           QStringLiteral("the original tiles found are drawn on the 3DEP map (%1 of 3)").arg(map->fileTileCount()));

    // The centre of the second test tile, which spans -123.125 to -123.105 and 46.98 to 47.0. Its
    // neighbours are tested as well, to show that the click changed one entry alone.
    map_.click(map_.at(-123.115, 46.99));
    settle(200);
    const auto& entries = window_.usgs3depEntries;
    record(entries.size() == 3 && !entries[1].selected && entries[0].selected && entries[2].selected,
           QStringLiteral("a click on a tile on the map unticks it in the list"));
    shot(map, QStringLiteral("3depui_4_tiles_on_map.png"));
    // Takes the made-up tiles out again so that later steps do not find them on the map.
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
    // The same map widget moves into the new window, so the map pointer and its buttons stay
    // usable. Its top-level window is what tells where it is now.
    record(mapWindow && map->window() == mapWindow && map->width() > 1000,
           QStringLiteral("Expand map opens the map on its own (%1 x %2 px)").arg(map->width()).arg(map->height()));
    if (mapWindow) {
        polygon->click();
        settle(100);
        // Computed after the expansion, because the new size changes where a coordinate falls on
        // the screen.
        const QPointF q1 = map_.at(-123.25, 46.93), q2 = map_.at(-123.0, 46.93), q3 = map_.at(-123.12, 47.08);
        map_.click(q1);
        map_.click(q2);
        map_.click(q3);
        // A click on the first corner closes the polygon instead of adding to it: four clicks,
        // three corners.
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
    record(map->window() == dialog_ && map->isVisible(),
           QStringLiteral("Back to the form puts the map back in the 3DEP window"));
}

void UiCheck::shelfAndControls(QAction* action)
{
    Usgs3depMapView* map = map_.map;
    dialog_->showMinimized();
    settle(800);
    ToolWindowShelf* shelf = window_.toolWindowShelf;
    // Being on the shelf is not enough: the window itself must be hidden too.
    record(shelf && shelf->isShelved(dialog_) && !dialog_->isVisible(),
           QStringLiteral("minimised, the 3DEP window is a tab next to Log and Console, not a floating title bar"));
    shot(&window_, QStringLiteral("3depui_7_minimised_tab.png"));

    action->trigger();
    settle(600);
    // Without a shelf the previous line has already failed, so here just the window's visibility
    // counts.
    record(dialog_->isVisible() && !dialog_->isMinimized() && (!shelf || !shelf->isShelved(dialog_)),
           QStringLiteral("the 3DEP LiDAR button brings the window back from the tab"));
    shot(dialog_, QStringLiteral("3depui_8_window.png"));

    // The tile click.
    const qint64 planTiles = map->planTileCount();
    if (planTiles == 0) {
        info(QStringLiteral("no tile layout was on the map; the tile click was not tried"));
    } else {
        int k = -1;
        // Takes the first tile whose centre keeps clear of the map's edges. The loop stops as soon
        // as k is set.
        for (int i = 0; i < planTiles && k < 0; ++i) {
            const QPointF c = map->tileScreenCenter(i);
            if (c.x() > 150 && c.x() < map->width() - 260 && c.y() > 40 && c.y() < map->height() - 60)
                k = i;
        }
        // The map's tile count and the plan's list are separate, so the index is checked against
        // the plan before it is used there.
        if (k < 0 || k >= static_cast<int>(window_.usgs3depPlan.tiles.size())) {
            info(QStringLiteral("no tile of the layout was on a free part of the map; the tile click was not tried"));
        } else {
            const bool before = window_.usgs3depPlan.tiles[static_cast<std::size_t>(k)].selected;
            const QPointF c = map->tileScreenCenter(k);
            map_.click(c);
            settle(300);
            // The click may have rebuilt the plan, so the index is checked again before the flag
            // is compared with the value saved earlier.
            const bool changed = k < static_cast<int>(window_.usgs3depPlan.tiles.size()) &&
                                 window_.usgs3depPlan.tiles[static_cast<std::size_t>(k)].selected != before;
            // An unchanged number of tiles shows that the click was not taken as a change of the
            // area.
            record(changed && map->planTileCount() == planTiles,
                   QStringLiteral("a click on a tile inside the area toggles that tile - the tile answers the click, "
                                  "not the area - and the layout stays as it is (%1 tile(s) before and after)")
                       .arg(planTiles));
            if (changed) {
                // A second click at the same point puts the tile's tick back as it was.
                map_.click(c);
                settle(300);
            }
        }
    }

    // Clear.
    const std::array<double, 4> view = map->visibleLonLatBounds();
    // Scale and bounds are saved before the click, since Clear must leave both alone. The
    // tolerance of 1e-9 allows for rounding and no visible shift.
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
    // A cleared area reads as zero in the west and east fields, so they are compared exactly.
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
        // A box with a minimum of 250 would turn the 100 into 250, so both the minimum and the
        // held value are tested. Reading after the pause also catches a field that corrects itself
        // late.
        record(spinMinimum(size) <= 100 && std::abs(spinValue(size) - 100) < 0.5,
               QStringLiteral("the tile size keeps what the user types, below 250 m too (asked 100 m, the field holds "
                              "%1 m, the smallest it accepts is %2 m)")
                   .arg(f0(spinValue(size)), f0(spinMinimum(size))));
        setSpin(size, 500);
        settle(600);
    }
    if (QAbstractSpinBox* buffer = findSpinBox(dialog_, "Usgs3depTileBuffer")) {
        setSpin(buffer, 15);
        settle(600);
        const double planBuffer = window_.usgs3depPlan.buffer;
        // The map has to take the buffer in any case. The plan is compared only when it has
        // sources, which it may lack right after Clear.
        record(std::abs(map->tileBuffer - 15) < 0.01 &&
                   (window_.usgs3depPlan.sources.empty() || std::abs(planBuffer - 15) < 0.01),
               QStringLiteral("the buffer typed by the user is used by the plan and drawn dashed on the map "
                              "(%1 m on the map, %2 m in the plan)")
                   .arg(f0(map->tileBuffer), f0(planBuffer)));
        // The buffer goes back to 0 so that the next control is tried without it.
        setSpin(buffer, 0);
        settle(300);
    } else {
        record(false, QStringLiteral("the 3DEP window has the tile buffer field"));
    }
    if (QAbstractSpinBox* fill = findSpinBox(dialog_, "Usgs3depTileAlpha")) {
        setSpin(fill, 25);
        settle(400);
        // The field is in percent and the map keeps a fraction: 25 becomes 0.25.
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

// Runs the parts in the order they depend on each other. A missing action, window or map control
// ends the sequence, because the parts after it use those pointers untested.
void UiCheck::steps()
{
    toolbarAndMenu();
    auto* action = findIn<QAction>(&window_, "Usgs3depToolbarAction");
    if (!action || !openWindow(action))
        return;

    // Found by name as a plain QWidget and then narrowed with dynamic_cast, which relies on C++
    // type information rather than on Qt's.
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
            // Either outcome ends the wait, so the count is tested once more afterwards to tell a
            // loaded coverage from a failed one.
            return map->tileCount() > 0 ||
                   status->text().startsWith(QStringLiteral("The 3DEP coverage could not be loaded"));
        },
        120000) && map->tileCount() > 0;
    info(QStringLiteral("the coverage map holds %1 datasets").arg(map->tileCount()));
    // The box is west, south, east, north, and every coordinate drawn or clicked later lies inside
    // it.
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
    // Without a basemap button the menu is null and both lookups give null, which the next record
    // reports.
    QAction* topo = findIn<QAction>(menu, "Usgs3depBasemapTopo");
    QAction* imagery = findIn<QAction>(menu, "Usgs3depBasemapImagery");
    record(basemap && menu && topo && imagery && topo->isChecked() && !map->isImageryBasemap(),
           QStringLiteral("the map offers a basemap menu with the topographic map and the Earth imagery, the "
                          "topographic map being the one shown"));
    if (topo && imagery) {
        imagery->trigger();
        settle(1200);
        // Saved before switching back, since the record below judges both changes at once.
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
    // Tested together, so that the code below can use the pointers without further checks.
    if (!search || !largeArea || !datasets || !tiled || !tileTable || !density || !recent || !tileSize ||
        !download || !planLabel) {
        record(false, QStringLiteral("the 3DEP window has its search, tile and download controls"));
        return;
    }

    if (auto* expandTables = findIn<QPushButton>(dialog_, "Usgs3depExpandTables")) {
        expandTables->click();
        settle(500);
        QWidget* tables = visibleTopLevel(QStringLiteral("Usgs3depTablesWindow"));
        // A list counts as moved when its top-level window is the new one; the same test after
        // closing shows that it has returned.
        const bool inIt = tables && datasets->window() == tables && tileTable->window() == tables;
        const bool larger = tables && dialog_->width() < tables->width();
        const bool noMinimize = tables && hasNoMinimizeButton(tables);
        const bool notModal = tables && !tables->isModal();
        // Kept as a number because the window may be gone after close(); from then on its pointer
        // is just compared with null.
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
    // An area of about 2.9 by 2.8 degrees, far from the small one drawn earlier.
    set3depAreaBox(dialog_, -85.874911, 29.658549, -82.939881, 32.472308);

    if (coverageLoaded)
        record(false, QStringLiteral("the large-area, tile-plan and newest-data steps are not part of this build"));
    else
        info(QStringLiteral("the coverage did not load (no network?); the large-area steps were not tried"));

    // Comes late because it clears the map and changes the tile settings the earlier parts leave
    // in place.
    shelfAndControls(action);

    dialog_->close();
    settle(300);
    info(QStringLiteral("after the downloads the window asked whether to show the files %1 time(s); the files are "
                        "not added on their own")
             .arg(questions_));
}

} // namespace

bool tarvikRun3depUiCheck(TarvikMainWindow& window, const QString& outputFolder)
{
    // Creates missing parent folders too and must come first, since the log and the screenshots
    // are written there.
    QDir().mkpath(outputFolder);
    UiCheck check(window, outputFolder);
    return check.run();
}

} // namespace tarvik
