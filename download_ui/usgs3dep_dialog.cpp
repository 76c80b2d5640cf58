// The 3DEP download dialog's life: making and closing it, the main window's
// 3DEP hooks and the map's callbacks it installs, the area box, and the
// menu entry that opens it. Its widgets, lists, plan, windows and downloads
// are defined in the usgs3dep_dialog_*.cpp files beside this one.

#include "download_ui/usgs3dep_dialog.h"

#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStorageInfo>
#include <QTimer>

#include <algorithm>

#include "app/tool_window_shelf.h"
#include "download/usgs3dep_file_download.h"
#include "download/usgs3dep_tile_run.h"
#include "download_ui/detail/usgs3dep_dialog_support.h"
#include "download_ui/usgs3dep_map_view.h"
#include "scene/scene_model.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Worn by the Find data button while the listed data may not match the area; the first click
// handler in connectHandlers sets an empty style sheet to take it off again.
const char* const kHighlight = "QPushButton{border:2px solid #e07a1f;background:#3a2a12;color:#ffd9a8;font-weight:600;}"
                               "QPushButton:hover{border-color:#ffa53d;}";

} // namespace

// The order of the steps matters: installHooks dereferences the map that buildWidgets makes, and
// connectHandlers comes last so that the values given to the widgets while they are built reach
// none of its handlers.
Usgs3depDialog::Usgs3depDialog(TarvikMainWindow& mainWindow)
    : QDialog(&mainWindow, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                               Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint),
      window(mainWindow)
{
    // Closing deletes the dialog, so the clean-up sits in the destructor and delayed calls hold a
    // QPointer instead of a plain pointer.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("Usgs3depDialog"));
    setWindowTitle(QStringLiteral("Download USGS 3DEP LiDAR"));
    resize(1000, 960);
    fileRun = Usgs3depFileRun::create();
    tileRunner = Usgs3depTileRunner::create();
    buildWidgets();
    // The new box starts at four zeros, so polygons kept from an earlier dialog would not belong
    // to it.
    window.usgs3depAreaPolygons.clear();
    window.usgs3depAreaName.clear();
    installHooks();
    const QString crs = window.usgs3depProjectCrs();
    areaNote->setText(crs.isEmpty() ? QStringLiteral("The project has no CRS: type the longitude/latitude box, or set "
                                                     "File > Project CRS... to fill it from the map.")
                                    : QStringLiteral("Project CRS: ") + crs +
                                          QStringLiteral(". Fill the box from the data, the 2D map or a layer, or "
                                                         "type it."));
    connectHandlers();
}

Usgs3depDialog::~Usgs3depDialog()
{
    // The runs may still have a step queued: they must find nothing of the
    // dialog when it comes.
    fileRun->cancel();
    tileRunner->cancel();
    if (tablesWindow)
        tablesWindow->close();
    // The pointer is cleared only while it still names this dialog. The hooks below capture `this`
    // and would call into a deleted object if they stayed.
    if (window.usgs3depDialogPointer == this)
        window.usgs3depDialogPointer = nullptr;
    window.usgs3depRefreshHook = nullptr;
    window.usgs3depCancelHook = nullptr;
    window.usgs3depAreaHook = nullptr;
    window.usgs3depStatusHook = nullptr;
    window.usgs3depProgressHook = nullptr;
}

void Usgs3depDialog::installHooks()
{
    // Fills the project choice again and drops layers bearing the old tile layer's name. The sizes
    // before and after are compared so that the tree and views are redrawn only when a layer went.
    window.usgs3depRefreshHook = [this] {
        fillProjectChoice();
        auto& vectors = window.sceneModel->vectors;
        const auto before = vectors.size();
        vectors.erase(std::remove_if(vectors.begin(), vectors.end(),
                                     [](const VectorLayerRecord& l) { return l.name == detail::kOldTileLayerName; }),
                      vectors.end());
        if (vectors.size() != before) {
            window.refreshLayerTree();
            window.refreshViews(0);
        }
    };
    // Both kinds of run are told to stop, so the caller need not know which one is working.
    window.usgs3depCancelHook = [this] {
        fileRun->cancel();
        tileRunner->cancel();
    };
    // The pass of events lets the label repaint during a long step. It can also deliver clicks, so
    // other handlers may run before this call returns.
    window.usgs3depStatusHook = [this](const QString& text) {
        status->setText(text);
        detail::processOnce();
    };
    window.usgs3depProgressHook = [this](quint64 index, int state, double fraction) {
        if (index < window.usgs3depEntries.size()) {
            window.usgs3depEntries[static_cast<std::size_t>(index)].downloadState = state;
            window.usgs3depEntries[static_cast<std::size_t>(index)].progress = fraction;
        }
        // indexMap holds, for each file tile of the map, the index of its entry. With indexMap {4,
        // 7, 9}, progress for entry 7 is found at position 1 and goes to fileTiles[1]. An entry
        // that is not on the map still has its state stored above.
        const auto found = std::find(indexMap.begin(), indexMap.end(), static_cast<qint64>(index));
        const auto p = static_cast<std::size_t>(found - indexMap.begin());
        if (found != indexMap.end() && p < map->fileTiles.size()) {
            map->fileTiles[p].state = state;
            map->fileTiles[p].progress = fraction;
            map->update();
        }
    };
    window.usgs3depAreaHook = [this](double w, double s, double e, double n, const QString& what) {
        // setBox does not clear the area polygons, so those already stored in the main window for
        // this area stay in force.
        setBox({w, s, e, n});
        areaNote->setText(QStringLiteral("Area: ") + what + QStringLiteral("."));
    };

    map->onAreaRectangle = [this](const std::array<double, 4>& b) {
        // A rectangle replaces any polygons, and setBox will not drop them itself.
        window.usgs3depAreaPolygons.clear();
        setBox(b);
        areaNote->setText(QStringLiteral("Area: the rectangle drawn on the 3DEP map. Click the area on the map or press "
                                         "Find data to list the tiles inside it."));
        // Needed even though the fields' handler highlights too: drawing the same box again
        // changes no value and so emits no signal.
        highlightSearch();
    };
    map->onAreaPolygon = [this](const std::vector<QPointF>& corners) { polygonDrawn(corners); };
    map->onAreaClicked = [this] {
        // Set before click(), which runs the connected handlers, findData among them, before it
        // returns.
        fromMap = true;
        search->click();
    };
    map->onDrawingCleared = [this] { clearMapDrawing(); };
    map->onExpandMap = [this] { toggleMapWindow(); };
    map->onDatasetsClicked = [this](const QList<QString>& names) { datasetsClicked(names); };
    map->onPlanTileClicked = [this](int index) {
        if (index < 0 || static_cast<std::size_t>(index) >= window.usgs3depPlan.tiles.size())
            return;
        Usgs3depPlanTile& tile = window.usgs3depPlan.tiles[static_cast<std::size_t>(index)];
        tile.selected = !tile.selected;
        updateTileRow(static_cast<std::size_t>(index));
        updatePlanSummary();
        fillTileTable();
    };
    map->onFileTileClicked = [this](int p) {
        if (p < 0 || static_cast<std::size_t>(p) >= indexMap.size())
            return;
        // The reverse of the progress hook's lookup: with indexMap {4, 7, 9}, a click on map tile
        // 1 toggles entry 7. Both the position and the entry index are checked, as the lists can
        // change between clicks.
        const qint64 index = indexMap[static_cast<std::size_t>(p)];
        if (index < 0 || static_cast<std::size_t>(index) >= window.usgs3depEntries.size())
            return;
        Usgs3depTile& entry = window.usgs3depEntries[static_cast<std::size_t>(index)];
        entry.selected = !entry.selected;
        fillDatasetTable();
    };
    map->areaPolygonsProvider = [this]() -> const std::vector<std::vector<QPointF>>* {
        // Hands out the address of the main window's own list, so the map reads the present
        // polygons and owns nothing.
        return &window.usgs3depAreaPolygons;
    };
}

void Usgs3depDialog::layoutTilesLater()
{
    // The zero timer fires once control is back in the event loop, so the item change or click
    // that asked for the layout finishes first.
    QPointer<Usgs3depDialog> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self)
            self->refreshPlan();
    });
}

std::array<double, 4> Usgs3depDialog::box() const
{
    return {west->value(), south->value(), east->value(), north->value()};
}

void Usgs3depDialog::setBox(const std::array<double, 4>& b)
{
    // While this flag is set, the fields' handler does not take the change for typing and keeps
    // the polygons. The fields round to six decimals and clamp to their range: -105.12345678
    // becomes -105.123457.
    areaUpdating = true;
    west->setValue(b[0]);
    south->setValue(b[1]);
    east->setValue(b[2]);
    north->setValue(b[3]);
    areaUpdating = false;
}

void Usgs3depDialog::highlightSearch()
{
    search->setStyleSheet(QString::fromLatin1(kHighlight));
}

void Usgs3depDialog::showArea(double minX, double minY, double maxX, double maxY, const QString& what)
{
    std::array<double, 4> lonLat{};
    QString error;
    // The limits come in project coordinates. If they cannot be converted, the reason is shown and
    // the box and polygons stay as they were.
    if (!window.usgs3depAreaToLonLat(minX, minY, maxX, maxY, lonLat, &error)) {
        areaNote->setText(error);
        return;
    }
    window.usgs3depAreaPolygons.clear();
    setBox(lonLat);
    areaNote->setText(QStringLiteral("Area: ") + what + QStringLiteral("."));
}

double Usgs3depDialog::freeBytes() const
{
    // QStorageInfo needs an existing path, so until the download folder has been made the project
    // folder stands in for it.
    const QString path = QFileInfo::exists(folder->text()) ? folder->text() : window.projectFolder();
    const QStorageInfo volume(path);
    return volume.isValid() && volume.isReady() ? static_cast<double>(volume.bytesAvailable()) : -1.0;
}

void tarvikShowUsgs3depDialog(TarvikMainWindow& window)
{
    if (QDialog* open = window.usgs3depDialogPointer) {
        // A minimized or shelved window comes back through the shelf, a plain one through show()
        // below.
        if (window.toolWindowShelf && (open->isMinimized() || window.toolWindowShelf->isShelved(open))) {
            window.toolWindowShelf->restoreWindow(open);
            return;
        }
        open->show();
        open->raise();
        open->activateWindow();
        return;
    }
    auto* dialog = new Usgs3depDialog(window);
    window.usgs3depDialogPointer = dialog;
    if (window.toolWindowShelf)
        window.toolWindowShelf->registerToolWindow(dialog, QStringLiteral("3DEP LiDAR"));
    // The constructor has installed this hook. Calling it now fills the project choice from
    // entries that outlived an earlier dialog.
    if (window.usgs3depRefreshHook)
        window.usgs3depRefreshHook();
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    QPointer<Usgs3depDialog> self(dialog);
    // The delay gives the window time to appear before the coverage map is loaded.
    QTimer::singleShot(100, dialog, [self] {
        if (self)
            self->loadCoverageMap();
    });
}

void tarvikInstallUsgs3depDialog(TarvikMainWindow& window)
{
    TarvikMainWindow* w = &window;
    window.windowCommands.insert(QStringLiteral("show3depDialog"), [w] { tarvikShowUsgs3depDialog(*w); });
}

} // namespace tarvik
