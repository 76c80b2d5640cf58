/*
 * Builds the Flight Through window and runs its previews and video exports. There are two kinds of
 * flight: through captured camera views, and along a path drawn or imported on the map; the
 * current tab decides which one Preview and Export use. Views, path and settings live in the main
 * window, so they outlast the dialog, and the widgets are refreshed from them after an edit. Both
 * previews share window.flightTimer and take their position from a clock, while an export places
 * the camera by frame number. A path flight also holds the 3D display on points read along the
 * path, and that hold has to be released when the flight ends.
 */
#include "animation/flight_dialog.h"

#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>

#include "animation/animation_install.h"
#include "animation/animation_math.h"
#include "animation/ffmpeg_setup.h"
#include "animation/flight_corridor.h"
#include "animation/flight_path_commands.h"
#include "flight/flight_path_state.h"
#include "runtime/ffmpeg_locator.h"
#include "views/flight_profile_widget.h"
#include "views/map_canvas.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

const QString kTitle = QStringLiteral("Flight Through");
// About 30 ticks a second. The position comes from the elapsed time, so a late tick skips ahead
// and does not slow the flight.
constexpr int kPathPreviewTickMs = 33;
// The map marker and the profile cursor move less often than the camera: with ticks of 33 ms, on
// about each seventh tick.
constexpr int kMarkerUpdateMs = 200;
constexpr int kSettleRepaintMs = 320;

template <typename T>
T* child(const TarvikMainWindow& window, const QString& name)
{
    // The names must match those given with setObjectName where the widgets are built. Null when
    // the dialog is closed or has no such widget, which callers have to handle.
    return window.flightDialog ? window.flightDialog->findChild<T*>(name) : nullptr;
}

int fps(const TarvikMainWindow& window)
{
    auto* box = child<QSpinBox>(window, QStringLiteral("FlightFps"));
    // The fallback is the value the box starts with, so an export without the dialog behaves like
    // one with an untouched dialog.
    return box ? box->value() : 30;
}

double duration(const TarvikMainWindow& window)
{
    auto* box = child<QDoubleSpinBox>(window, QStringLiteral("FlightDuration"));
    // The same 6 seconds that the dialog starts with for up to two captured views.
    return box ? box->value() : 6.0;
}

bool loopPreview(const TarvikMainWindow& window)
{
    auto* box = child<QCheckBox>(window, QStringLiteral("FlightLoop"));
    return box && box->isChecked();
}

// Stops the preview timer and lets it go; a new preview makes its own.
void dropFlightTimer(TarvikMainWindow& window)
{
    if (window.flightTimer) {
        window.flightTimer->stop();
        // Deleted by the event loop later, so a tick that is still running can finish on a live
        // timer. The pointer is cleared at once, so the checks of window.flightTimer no longer see
        // the old one.
        window.flightTimer->deleteLater();
        window.flightTimer = nullptr;
    }
}

// Asks for one more repaint a little after a preview has ended. The view is the context of the
// single shot, so the call is dropped if the view is destroyed while waiting.
void repaintViewLater(TarvikMainWindow& window)
{
    QPointer<TarvikPointCloudView> view = window.cloudView;
    if (view)
        QTimer::singleShot(kSettleRepaintMs, view, [view] {
            if (view)
                view->update();
        });
}

int currentRow(const TarvikMainWindow& window)
{
    if (!window.capturedViewsTable)
        return -1;
    const int row = window.capturedViewsTable->currentRow();
    // Checked against capturedViews and not against the table, so a result other than -1 can index
    // the vector directly.
    return row >= 0 && static_cast<std::size_t>(row) < window.capturedViews.size() ? row : -1;
}

void selectRow(TarvikMainWindow& window, int row)
{
    if (window.capturedViewsTable && row >= 0)
        window.capturedViewsTable->selectRow(row);
}

void flyTo(TarvikMainWindow& window, const FlightCamera& camera, bool animationFrame)
{
    if (window.cloudView)
        window.cloudView->setFlyCamera({camera.eye.x, camera.eye.y, camera.eye.z},
                                       {camera.target.x, camera.target.y, camera.target.z}, animationFrame);
}

// One step of a path preview. The profile is fetched again on each tick because a path can be
// rebuilt or cleared while the timer runs. The clock and the time of the last marker are shared
// pointers, as they must keep their values from one tick to the next.
void flightPreviewTick(TarvikMainWindow& window, const std::shared_ptr<QElapsedTimer>& clock, bool loop,
                       const std::shared_ptr<qint64>& lastMarkerMs)
{
    const FlightPathProfile* profile = window.flightPath.profile.get();
    if (!profile)
        return;
    // Seconds x m/s x units per metre gives local units, the unit of pathLength. After 2 s at 20
    // m/s with 1000 units per metre, d is 40,000.
    double d = static_cast<double>(clock->elapsed()) / 1000.0 * window.flightPath.settings.speed *
               profile->unitsPerMetre;
    const double length = profile->pathLength;
    bool running = window.flightTimer && window.flightTimer->isActive();
    // Past the end, a looping preview starts again at distance 0. Otherwise the timer stops and d
    // is set to the length, so that the last camera stands at the end of the path and not beyond
    // it.
    if (d > length) {
        if (loop) {
            clock->restart();
            d = 0.0;
        } else {
            if (window.flightTimer)
                window.flightTimer->stop();
            running = false;
            window.setStatus(QStringLiteral("Flight preview complete"), -1);
            TarvikMainWindow* w = &window;
            // Put off to the next turn of the event loop: the final camera, marker and cursor
            // below are set first, and only then does the release ask for a new streamed display.
            QTimer::singleShot(0, &window, [w] { tarvikReleaseFlightDisplayHold(*w); });
            d = length;
        }
    }
    FlightCamera camera;
    if (window.flightPath.cameraAt(d, camera))
        flyTo(window, camera, true);
    const qint64 now = clock->elapsed();
    // Once the flight has stopped, the update is made whatever the time since the last one,
    // because it is the one that switches off the marker and the cursor.
    if (now - *lastMarkerMs > kMarkerUpdateMs || !running) {
        *lastMarkerMs = now;
        if (window.mapCanvas)
            window.mapCanvas->setFlightCameraMarker(QPointF(camera.eye.x, camera.eye.y), running);
        if (FlightProfileWidget* widget = window.flightProfileWidget) {
            widget->cursorDistance = d;
            widget->cursorVisible = running;
            widget->update();
        }
    }
}

// Builds the first tab. Its buttons work on window.capturedViews, then rebuild the table from it
// and select a row again; the table itself is never read for camera values, only for the current
// row.
QWidget* buildCapturedViewsTab(TarvikMainWindow& window, QWidget* parent)
{
    auto* page = new QWidget(parent);
    auto* layout = new QVBoxLayout(page);
    auto* intro = new QLabel(QStringLiteral("Navigate the 3D scene to a desired view, click Capture Current View, then "
                                            "move to the next location. Add as many viewpoints/keyframes as needed. "
                                            "Reorder or edit the path, preview it, then use the same path for video "
                                            "export."),
                             page);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto* table = new QTableWidget(0, 9, page);
    table->setObjectName(QStringLiteral("CapturedViewsTable"));
    table->setHorizontalHeaderLabels({QStringLiteral("#"), QStringLiteral("Yaw"), QStringLiteral("Pitch"),
                                      QStringLiteral("Zoom"), QStringLiteral("Pan X"), QStringLiteral("Pan Y"),
                                      QStringLiteral("Pivot X"), QStringLiteral("Pivot Y"), QStringLiteral("Pivot Z")});
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    // The cells show rounded values, so typing into them is switched off; a view is changed by
    // replacing it with the current camera.
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    layout->addWidget(table, 1);
    // Has to be set before the refresh, which finds the table through this pointer and does
    // nothing without it.
    window.capturedViewsTable = table;
    tarvikRefreshCapturedViewsTable(window);

    TarvikMainWindow* w = &window;
    const auto button = [page](QHBoxLayout* row, const QString& text) {
        auto* b = new QPushButton(text, page);
        row->addWidget(b);
        return b;
    };
    auto* row1 = new QHBoxLayout;
    // The page is the context of the connections in this tab, so they end with it and the raw
    // window pointer is not used after the dialog has gone.
    QObject::connect(button(row1, QStringLiteral("Capture Current View")), &QPushButton::clicked, page, [w] {
        if (!w->cloudView)
            return;
        w->capturedViews.push_back(w->cloudView->cameraState());
        tarvikRefreshCapturedViewsTable(*w);
        selectRow(*w, static_cast<int>(w->capturedViews.size()) - 1);
        w->setStatus(QStringLiteral("Flight viewpoint %1 captured").arg(w->capturedViews.size()), -1);
    });
    QObject::connect(button(row1, QStringLiteral("Replace Selected")), &QPushButton::clicked, page, [w] {
        const int row = currentRow(*w);
        if (row < 0 || !w->cloudView)
            return;
        w->capturedViews[static_cast<std::size_t>(row)] = w->cloudView->cameraState();
        tarvikRefreshCapturedViewsTable(*w);
        selectRow(*w, row);
        w->setStatus(QStringLiteral("Flight viewpoint %1 updated").arg(row + 1), -1);
    });
    QObject::connect(button(row1, QStringLiteral("Go To Selected")), &QPushButton::clicked, page, [w] {
        const int row = currentRow(*w);
        if (row >= 0 && w->cloudView) {
            w->cloudView->setCameraState(w->capturedViews[static_cast<std::size_t>(row)], false);
            w->cloudView->update();
        }
    });
    layout->addLayout(row1);
    auto* row2 = new QHBoxLayout;
    QObject::connect(button(row2, QStringLiteral("Move Up")), &QPushButton::clicked, page, [w] {
        const int row = currentRow(*w);
        // Covers both the first row, which cannot go up, and -1 for no selection.
        if (row <= 0)
            return;
        std::swap(w->capturedViews[static_cast<std::size_t>(row)], w->capturedViews[static_cast<std::size_t>(row) - 1]);
        tarvikRefreshCapturedViewsTable(*w);
        selectRow(*w, row - 1);
    });
    QObject::connect(button(row2, QStringLiteral("Move Down")), &QPushButton::clicked, page, [w] {
        const int row = currentRow(*w);
        // With 3 views, row 2 gives 2 + 1 >= 3 and stays where it is.
        if (row < 0 || row + 1 >= static_cast<int>(w->capturedViews.size()))
            return;
        std::swap(w->capturedViews[static_cast<std::size_t>(row)], w->capturedViews[static_cast<std::size_t>(row) + 1]);
        tarvikRefreshCapturedViewsTable(*w);
        selectRow(*w, row + 1);
    });
    QObject::connect(button(row2, QStringLiteral("Remove")), &QPushButton::clicked, page, [w] {
        const int row = currentRow(*w);
        if (row < 0)
            return;
        w->capturedViews.erase(w->capturedViews.begin() + row);
        tarvikRefreshCapturedViewsTable(*w);
        // The same row number now holds the next view, so repeated clicks remove one after
        // another. Removing row 2 of 3 leaves 2 views and selects row 1.
        if (!w->capturedViews.empty())
            selectRow(*w, std::min(row, static_cast<int>(w->capturedViews.size()) - 1));
    });
    QObject::connect(button(row2, QStringLiteral("Clear All")), &QPushButton::clicked, page, [w] {
        // A preview flies through its own copy of the views, so clearing the list would not end
        // it.
        if (w->flightTimer)
            w->flightTimer->stop();
        w->capturedViews.clear();
        tarvikRefreshCapturedViewsTable(*w);
        w->setStatus(QStringLiteral("Flight path cleared"), -1);
    });
    layout->addLayout(row2);
    return page;
}

// The dialog is gone: every flight display it started ends with it.
void dialogDestroyed(TarvikMainWindow& window)
{
    // Called from the dialog's destroyed signal, when its widgets can no longer be used, so it
    // works on members of the main window alone. The timer stops first, so no further tick can set
    // a marker or a fly camera again after they are taken away.
    if (window.flightTimer)
        window.flightTimer->stop();
    if (window.mapCanvas) {
        window.mapCanvas->setFlightPathDrawing(false);
        window.mapCanvas->setFlightPath({});
        window.mapCanvas->setFlightCameraMarker(QPointF(), false);
        // Taken back because the map outlives the dialog: a drawing finished later must not start
        // the handler that the Draw button installed.
        window.mapCanvas->onFlightPathDrawn = nullptr;
    }
    if (window.cloudView)
        window.cloudView->endFlyCamera();
    tarvikReleaseFlightDisplayHold(window);
}

} // namespace

bool tarvikFlightPathTabCurrent(const TarvikMainWindow& window)
{
    auto* tabs = child<QTabWidget>(window, QStringLiteral("FlightTabs"));
    // Index 1 is the tab added second in tarvikOpenFlightThroughDialog; adding a tab before it or
    // swapping the two would send Preview and Export to the wrong kind of flight. Without a dialog
    // the answer is false, which means captured views.
    return tabs && tabs->currentIndex() == 1;
}

// Rewrites the whole table from window.capturedViews. To be called after each change of that
// vector, since rows and vector indexes have to agree; the first column shows the index plus one.
void tarvikRefreshCapturedViewsTable(TarvikMainWindow& window)
{
    QTableWidget* table = window.capturedViewsTable;
    if (!table)
        return;
    table->setRowCount(static_cast<int>(window.capturedViews.size()));
    const auto cell = [](double value, int decimals) { return QString::number(value, 'f', decimals); };
    for (int row = 0; row < table->rowCount(); ++row) {
        const CameraView& v = window.capturedViews[static_cast<std::size_t>(row)];
        const QStringList texts{QString::number(row + 1), cell(v.yaw, 1),    cell(v.pitch, 1),
                                cell(v.zoom, 3),          cell(v.panX, 3),   cell(v.panY, 3),
                                cell(v.pivotX, 2),        cell(v.pivotY, 2), cell(v.pivotZ, 2)};
        for (int column = 0; column < texts.size(); ++column)
            table->setItem(row, column, new QTableWidgetItem(texts[column]));
    }
}

void tarvikUpdateFfmpegStatus(TarvikMainWindow& window)
{
    auto* label = child<QLabel>(window, QStringLiteral("FlightFfmpegStatus"));
    auto* install = child<QPushButton>(window, QStringLiteral("FlightInstallFfmpeg"));
    // Searches anew on each call, so calling this after an installation is enough to change the
    // text and hide the button.
    const bool found = !find_ffmpeg().empty();
    if (label)
        label->setText(tarvikFfmpegStatusText(found));
    if (install)
        install->setVisible(!found);
}

// Handles one step of dragging a waypoint in the profile. Only the waypoint and the map line
// change here; the profile is rebuilt once, when the drag ends.
void tarvikMoveFlightWaypointAlongPath(TarvikMainWindow& window, int index, double distance)
{
    FlightPathState& state = window.flightPath;
    // The two ends stay fixed: with 4 waypoints, only 1 and 2 can be moved. Negative and too large
    // indexes are refused by the same test.
    if (index <= 0 || static_cast<std::size_t>(index) + 1 >= state.waypoints.size())
        return;
    // Distances are measured on the path as it was when the drag began. Measured on the live path,
    // each step would change the shape the next one is measured on. The copy is empty between
    // drags, so the differing size marks the first step.
    if (state.dragSnapshot.size() != state.waypoints.size())
        state.dragSnapshot = state.waypoints;
    state.waypoints[static_cast<std::size_t>(index)] = tarvikPointAlongPath(state.dragSnapshot, distance);
    if (window.mapCanvas)
        window.mapCanvas->setFlightPath(state.waypoints);
}

// Builds the second tab from the path and settings kept in the window, so reopening the dialog
// shows the earlier path. The values are put into the boxes before their signals are connected
// further down; otherwise a value rounded or limited by a box would be written back to the
// settings while the tab is being built.
QWidget* tarvikBuildFlightPathTab(TarvikMainWindow& window, QWidget* parent)
{
    FlightPathState& state = window.flightPath;
    TarvikMainWindow* w = &window;
    auto* page = new QWidget(parent);
    auto* layout = new QVBoxLayout(page);
    auto* intro = new QLabel(
        QStringLiteral("Draw the path on the 2D map (click the points, double-click or right-click to finish), or "
                       "use a line or waypoint layer or shapefile, whose attribute table can give the camera height. "
                       "The camera flies along the path, looking ahead, at the height set for each point in the "
                       "profile below."),
        page);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* buttons = new QHBoxLayout;
    const auto button = [&](const QString& name, const QString& text, const QString& tip) {
        auto* b = new QPushButton(text, page);
        b->setObjectName(name);
        if (!tip.isEmpty())
            b->setToolTip(tip);
        buttons->addWidget(b);
        return b;
    };
    QPushButton* draw = button(QStringLiteral("FlightPathDraw"), QStringLiteral("Draw on 2D map"), QString());
    QPushButton* import = button(QStringLiteral("FlightPathImport"), QStringLiteral("Use line layer..."),
                                 QStringLiteral("A line, or points used as waypoints. A numeric field of the "
                                                "attribute table can give the camera height above the ground."));
    QPushButton* save = button(QStringLiteral("FlightPathSave"), QStringLiteral("Save path..."),
                               QStringLiteral("Saves the path as waypoints with their order and camera height "
                                              "(order, height_m), to edit in a GIS or to use again."));
    QPushButton* clear = button(QStringLiteral("FlightPathClear"), QStringLiteral("Clear path"), QString());
    buttons->addStretch(1);
    layout->addLayout(buttons);

    auto* form = new QFormLayout;
    auto* heightRow = new QWidget(page);
    auto* heightLayout = new QHBoxLayout(heightRow);
    heightLayout->setContentsMargins(0, 0, 0, 0);
    auto* height = new QDoubleSpinBox(heightRow);
    height->setObjectName(QStringLiteral("FlightPathHeight"));
    height->setRange(kFlightMinHeight, kFlightMaxHeight);
    height->setDecimals(0);
    height->setSuffix(QStringLiteral(" m"));
    height->setValue(state.settings.defaultHeight);
    height->setToolTip(QStringLiteral("The camera height above the ground given to new points of a path. Each point "
                                      "can then be set in the profile below."));
    auto* apply = new QPushButton(QStringLiteral("Apply to all points"), heightRow);
    apply->setObjectName(QStringLiteral("FlightPathApplyHeight"));
    heightLayout->addWidget(height);
    heightLayout->addWidget(apply);
    heightLayout->addStretch(1);
    form->addRow(QStringLiteral("Default camera height"), heightRow);
    // Range and decimals come before the value, because setValue limits and rounds to what is set
    // at that time. With the default maximum of 99.99, a look-ahead of 150 m would be cut.
    const auto spin = [&](const QString& name, double low, double high, int decimals, const QString& suffix,
                          double value, const QString& tip) {
        auto* box = new QDoubleSpinBox(page);
        box->setObjectName(name);
        box->setRange(low, high);
        box->setDecimals(decimals);
        box->setSuffix(suffix);
        box->setValue(value);
        if (!tip.isEmpty())
            box->setToolTip(tip);
        return box;
    };
    QDoubleSpinBox* speed =
        spin(QStringLiteral("FlightPathSpeed"), 0.5, 300, 1, QStringLiteral(" m/s"), state.settings.speed, QString());
    form->addRow(QStringLiteral("Speed"), speed);
    QDoubleSpinBox* ahead = spin(QStringLiteral("FlightPathLookAhead"), 2, 2000, 0, QStringLiteral(" m"),
                                 state.settings.lookAhead,
                                 QStringLiteral("The camera looks at the point of the path this far ahead. A longer "
                                                "distance makes the turns smoother."));
    form->addRow(QStringLiteral("Look ahead"), ahead);
    QDoubleSpinBox* down = spin(QStringLiteral("FlightPathTilt"), 0, 80, 0, QStringLiteral(" deg"),
                                state.settings.lookDown,
                                QStringLiteral("How far the camera looks down below the path ahead."));
    form->addRow(QStringLiteral("Look down"), down);
    layout->addLayout(form);

    auto* profile = new FlightProfileWidget(page);
    profile->setObjectName(QStringLiteral("FlightPathProfile"));
    profile->setMinimumHeight(200);
    // Lets the profile receive mouse moves while no button is pressed.
    profile->setMouseTracking(true);
    profile->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    layout->addWidget(profile, 1);
    auto* info = new QLabel(page);
    info->setObjectName(QStringLiteral("FlightPathInfo"));
    info->setWordWrap(true);
    layout->addWidget(info);
    // Both pointers are set before the rebuild at the end of this function, so the profile and its
    // summary have their widgets by then.
    window.flightProfileWidget = profile;
    window.flightPathInfoLabel = info;

    QObject::connect(draw, &QPushButton::clicked, page, [w] {
        if (!w->mapCanvas)
            return;
        w->showMapView(false);
        // The handler is in place before drawing is switched on, so a finished line has somewhere
        // to go. It holds the window and not the page, because the map keeps it until
        // dialogDestroyed clears it.
        w->mapCanvas->onFlightPathDrawn = [w](const std::vector<QPointF>& points) {
            tarvikSetFlightPath(*w, points, QStringLiteral("the 2D map"));
            w->setStatus(QStringLiteral("Flight path drawn - preview it or drag the camera heights in the profile"),
                         -1);
        };
        w->mapCanvas->setFlightPathDrawing(true);
        w->setStatus(QStringLiteral("Flight path: click the points on the 2D map, then double-click or right-click to "
                                    "finish"),
                     -1);
    });
    QObject::connect(import, &QPushButton::clicked, page,
                     [w, import] { tarvikShowFlightPathSourceMenu(*w, import); });
    QObject::connect(save, &QPushButton::clicked, page, [w] { tarvikSaveFlightPathAs(*w); });
    QObject::connect(clear, &QPushButton::clicked, page, [w] {
        if (w->flightTimer)
            w->flightTimer->stop();
        // An empty path goes through the same function as a drawn one. The timer is stopped first,
        // and the drawing mode, the marker and the fly camera are ended separately below.
        tarvikSetFlightPath(*w, {}, QString());
        if (w->mapCanvas) {
            w->mapCanvas->setFlightPathDrawing(false);
            w->mapCanvas->setFlightCameraMarker(QPointF(), false);
        }
        if (w->cloudView)
            w->cloudView->endFlyCamera();
    });
    // Changes the height for points still to come. The heights of the present points stay until
    // Apply is pressed.
    QObject::connect(height, &QDoubleSpinBox::valueChanged, page,
                     [w](double value) { w->flightPath.settings.defaultHeight = value; });
    QObject::connect(apply, &QPushButton::clicked, page, [w, height] {
        // Overwrites heights set one by one in the profile too; the number of heights stays the
        // same.
        std::fill(w->flightPath.heights.begin(), w->flightPath.heights.end(), height->value());
        if (w->flightProfileWidget)
            w->flightProfileWidget->update();
        tarvikUpdateFlightPathSummary(*w);
    });
    // Speed refreshes the summary at once, while the two settings below are only stored.
    QObject::connect(speed, &QDoubleSpinBox::valueChanged, page, [w](double value) {
        w->flightPath.settings.speed = value;
        tarvikUpdateFlightPathSummary(*w);
    });
    QObject::connect(ahead, &QDoubleSpinBox::valueChanged, page,
                     [w](double value) { w->flightPath.settings.lookAhead = value; });
    QObject::connect(down, &QDoubleSpinBox::valueChanged, page,
                     [w](double value) { w->flightPath.settings.lookDown = value; });

    // Comes while a height is being dragged, so it just stores the value; the summary waits for
    // editFinished. The index is checked before the vector is written.
    profile->heightChanged = [w](int index, double metres) {
        if (index >= 0 && static_cast<std::size_t>(index) < w->flightPath.heights.size())
            w->flightPath.heights[static_cast<std::size_t>(index)] = metres;
    };
    profile->editFinished = [w] { tarvikUpdateFlightPathSummary(*w); };
    profile->waypointMoving = [w](int index, double distance) { tarvikMoveFlightWaypointAlongPath(*w, index, distance); };
    // The drag is over: the snapshot is cleared so that the next drag starts from the path as it
    // is now, and then the profile is rebuilt on the moved waypoint. The log counts points from 1.
    profile->waypointMoved = [w](int index, double) {
        w->flightPath.dragSnapshot.clear();
        tarvikRebuildFlightPathProfile(*w);
        if (w->mapCanvas)
            w->mapCanvas->setFlightPath(w->flightPath.waypoints);
        w->appendLog(QStringLiteral("Flight path: point %1 moved along the path.").arg(index + 1));
    };

    // Closing the dialog takes the path off the map but leaves it in the window, so it is drawn
    // again here.
    if (window.mapCanvas)
        window.mapCanvas->setFlightPath(state.waypoints);
    tarvikRebuildFlightPathProfile(window);
    return page;
}

// Opens the window or brings the open one to the front; there is one at a time. A new dialog is
// built in a fixed order: the window's pointer to it, the tabs, the shared controls, the
// connections, and last the first showing.
void tarvikOpenFlightThroughDialog(TarvikMainWindow& window)
{
    window.show3DView(false);
    if (tarvikRaiseAnimationWindow(window.flightDialog))
        return;
    QObject* context = tarvikAnimationContext(window); // made before the dialog, so it goes first
    auto* dialog = new QDialog(&window, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                            Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                                            Qt::WindowCloseButtonHint);
    dialog->setObjectName(QStringLiteral("FlightThroughDialog"));
    // Closing destroys the dialog instead of hiding it, and that is what sets off the clean-up in
    // dialogDestroyed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Flight Through Animation / Video"));
    dialog->resize(820, 720);
    // Set before the rest is built, because the lookups by name start from this pointer; the
    // FFmpeg status below would find neither its label nor its button without it.
    window.flightDialog = dialog;
    auto* layout = new QVBoxLayout(dialog);
    auto* tabs = new QTabWidget(dialog);
    tabs->setObjectName(QStringLiteral("FlightTabs"));
    tabs->addTab(buildCapturedViewsTab(window, tabs), QStringLiteral("Captured views"));
    tabs->addTab(tarvikBuildFlightPathTab(window, tabs), QStringLiteral("Flight path"));
    layout->addWidget(tabs, 1);

    auto* group = new QGroupBox(QStringLiteral("Preview / Video"), dialog);
    auto* form = new QFormLayout(group);
    auto* total = new QDoubleSpinBox(group);
    total->setObjectName(QStringLiteral("FlightDuration"));
    total->setRange(1, 600);
    total->setSuffix(QStringLiteral(" s"));
    // Three seconds for each captured view, but at least 6: one view gives 6 s, four give 12 s.
    // The box limits the result to 600. It is worked out once, so views captured later do not
    // change it.
    total->setValue(std::max(6.0, 3.0 * static_cast<double>(window.capturedViews.size())));
    form->addRow(QStringLiteral("Total duration"), total);
    auto* rate = new QSpinBox(group);
    rate->setObjectName(QStringLiteral("FlightFps"));
    rate->setRange(10, 120);
    rate->setValue(30);
    form->addRow(QStringLiteral("Frames per second"), rate);
    auto* loop = new QCheckBox(QStringLiteral("Loop preview"), group);
    loop->setObjectName(QStringLiteral("FlightLoop"));
    form->addRow(loop);
    layout->addWidget(group);

    auto* buttons = new QHBoxLayout;
    const auto button = [&](const QString& text, const QString& name) {
        auto* b = new QPushButton(text, dialog);
        if (!name.isEmpty())
            b->setObjectName(name);
        buttons->addWidget(b);
        return b;
    };
    QPushButton* preview = button(QStringLiteral("Preview Flight"), QStringLiteral("FlightPreview"));
    QPushButton* exportButton = button(QStringLiteral("Export MP4"), QStringLiteral("FlightExport"));
    QPushButton* stop = button(QStringLiteral("Stop"), QStringLiteral("FlightStop"));
    buttons->addStretch(1);
    // Has no object name: tarvikSetAnimationOutputFolder finds it by this caption and enables it
    // after an export, so the two texts have to stay the same.
    QPushButton* openFolder = button(QStringLiteral("Open Output Folder"), QString());
    openFolder->setEnabled(false);
    QPushButton* ok = button(QStringLiteral("OK"), QString());
    layout->addLayout(buttons);

    auto* ffmpegRow = new QHBoxLayout;
    auto* ffmpegLabel = new QLabel(dialog);
    ffmpegLabel->setObjectName(QStringLiteral("FlightFfmpegStatus"));
    auto* install = new QPushButton(QStringLiteral("Install FFmpeg..."), dialog);
    install->setObjectName(QStringLiteral("FlightInstallFfmpeg"));
    ffmpegRow->addWidget(ffmpegLabel, 1);
    ffmpegRow->addWidget(install);
    layout->addLayout(ffmpegRow);
    tarvikUpdateFfmpegStatus(window);

    TarvikMainWindow* w = &window;
    // The duration applies to captured views only. A path flight takes its time from the length
    // and the speed, so the row is hidden on that tab.
    const auto showDuration = [form, total, tabs] { form->setRowVisible(total, tabs->currentIndex() == 0); };
    QObject::connect(tabs, &QTabWidget::currentChanged, dialog, showDuration);
    // An existing path opens the dialog on its tab. This comes after the connection above, so the
    // duration row follows the change.
    if (!window.flightPath.waypoints.empty())
        tabs->setCurrentIndex(1);
    // Needed when the first tab stays current, as no change is signalled then.
    showDuration();
    QObject::connect(preview, &QPushButton::clicked, dialog, [w] { tarvikPreviewCapturedViews(*w); });
    QObject::connect(exportButton, &QPushButton::clicked, dialog, [w] { tarvikExportFlightVideo(*w); });
    QObject::connect(stop, &QPushButton::clicked, dialog, [w] { tarvikStopFlightPreview(*w); });
    QObject::connect(openFolder, &QPushButton::clicked, dialog, [dialog] { tarvikOpenAnimationOutputFolder(dialog); });
    // There is nothing to apply: edits have already been written to the window as they were made.
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::close);
    QObject::connect(install, &QPushButton::clicked, dialog, [w, dialog] {
        tarvikDownloadFfmpeg(dialog);
        tarvikUpdateFfmpegStatus(*w);
    });
    QObject::connect(dialog, &QObject::destroyed, context, [w] { dialogDestroyed(*w); });

    tarvikRaiseAnimationWindow(dialog);
    window.setStatus(QStringLiteral("Flight editor ready: capture views in 3D, or draw a flight path on the 2D map"),
                     -1);
}

// Stops either kind of preview, since both run on window.flightTimer, and releases the display
// hold, which does nothing if there is none. No camera is set here, so the view stays where the
// preview had brought it.
void tarvikStopFlightPreview(TarvikMainWindow& window)
{
    if (window.flightTimer)
        window.flightTimer->stop();
    tarvikReleaseFlightDisplayHold(window);
    if (window.mapCanvas)
        window.mapCanvas->setFlightCameraMarker(QPointF(), false);
    if (FlightProfileWidget* widget = window.flightProfileWidget) {
        widget->cursorDistance = 0.0;
        widget->cursorVisible = false;
        widget->update();
    }
    repaintViewLater(window);
    window.setStatus(QStringLiteral("Flight preview stopped"), -1);
}

void tarvikStartFlightPreview(TarvikMainWindow& window, bool loop)
{
    const FlightPathProfile* profile = window.flightPath.profile.get();
    // Written as a negated comparison so that a length that is not a number is refused along with
    // zero.
    if (!profile || !(profile->pathLength > 0.0)) {
        QMessageBox::information(window.flightDialog, kTitle,
                                 QStringLiteral("Draw a flight path on the 2D map or use a line layer first."));
        return;
    }
    window.show3DView(false);
    // Has to come before the corridor is read: the reading keeps the event loop going, and an old
    // timer would go on moving the camera meanwhile.
    dropFlightTimer(window);
    // The result is not needed: if nothing could be read, the flight runs on the display as it is.
    tarvikLoadFlightCorridor(window);
    auto* timer = new QTimer(&window);
    timer->setInterval(kPathPreviewTickMs);
    window.flightTimer = timer;
    auto clock = std::make_shared<QElapsedTimer>();
    // Far enough back for the first tick to pass the 200 ms test and show the marker at once.
    auto lastMarker = std::make_shared<qint64>(-1000);
    // Started after the reading, so the time spent on it is not flown as distance.
    clock->start();
    TarvikMainWindow* w = &window;
    QObject::connect(timer, &QTimer::timeout, &window,
                     [w, clock, loop, lastMarker] { flightPreviewTick(*w, clock, loop, lastMarker); });
    timer->start();
    window.setStatus(QStringLiteral("Previewing the flight path (%1 m)")
                         .arg(QString::number(profile->pathLength / profile->unitsPerMetre, 'f', 0)),
                     -1);
}

void tarvikPreviewCapturedViews(TarvikMainWindow& window)
{
    // A running spin would turn the same camera between the ticks of the flight.
    if (window.spinTimer)
        window.spinTimer->stop();
    if (tarvikFlightPathTabCurrent(window)) {
        tarvikStartFlightPreview(window, loopPreview(window));
        return;
    }
    if (window.capturedViews.size() < 2) {
        QMessageBox::information(window.flightDialog, kTitle,
                                 QStringLiteral("Capture at least two view locations before previewing the flight."));
        return;
    }
    dropFlightTimer(window);
    auto* timer = new QTimer(&window);
    window.flightTimer = timer;
    // A copy for the whole preview: capturing, moving or removing views meanwhile cannot change
    // the flight or leave an index without its view.
    const auto views = std::make_shared<const std::vector<CameraView>>(window.capturedViews);
    const double seconds = std::max(0.5, duration(window));
    const bool loop = loopPreview(window);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    // Whole milliseconds: 30 fps gives 33 and 120 gives 8.
    timer->setInterval(std::max(1, 1000 / fps(window)));
    TarvikMainWindow* w = &window;
    // The tick stops the timer it belongs to, which need not be the one window.flightTimer points
    // to by then. The guard turns null if that timer is deleted.
    QPointer<QTimer> guarded = timer;
    QObject::connect(timer, &QTimer::timeout, &window, [w, guarded, views, seconds, loop, clock] {
        TarvikPointCloudView* view = w->cloudView;
        if (!view)
            return;
        // The fraction of the whole flight: 3 s into a 12 s preview gives 0.25. A late tick can go
        // past 1, which is cut for the camera below but still marks the end.
        double x = static_cast<double>(clock->elapsed()) / 1000.0 / seconds;
        if (x >= 1.0 && loop) {
            clock->restart();
            x = 0.0;
        }
        view->setCameraState(tarvikInterpolateCameraViews(*views, std::min(x, 1.0)), true);
        view->update();
        if (x >= 1.0 && !loop) {
            if (guarded)
                guarded->stop();
            // Sets the last view once more, now with false, as the flight is over and the camera
            // stays there.
            view->setCameraState(views->back(), false);
            repaintViewLater(*w);
            w->setStatus(QStringLiteral("Flight preview complete"), -1);
        }
    });
    timer->start();
    window.setStatus(QStringLiteral("Previewing %1 captured flight viewpoints").arg(views->size()), -1);
}

// Exports the current tab's flight to the given path without asking for anything itself. It picks
// the frame count and a function that places the camera for frame i of n, and hands both to the
// shared export. Returns false, without a message of its own, when the view, the path or enough
// input for the flight is lacking.
bool tarvikExportFlightVideoTo(TarvikMainWindow& window, const QString& path)
{
    TarvikPointCloudView* view = window.cloudView;
    if (!view || path.isEmpty())
        return false;
    const bool pathFlight = tarvikFlightPathTabCurrent(window);
    // A preview still ticking would move the camera between the frames being rendered.
    if (window.flightTimer)
        window.flightTimer->stop();
    window.show3DView(false);
    // Taken before the first frame is placed; the shared export gives this view back at the end.
    const CameraView before = view->cameraState();
    const int rate = fps(window);
    int frames = 0;
    std::function<void(int, int)> place;
    // Whatever way the export ends, the display hold of the corridor goes.
    struct HoldRelease {
        TarvikMainWindow* window = nullptr;
        // Runs after the return value has been worked out, so the hold lasts through all frames
        // and the return of the camera. For captured views the pointer stays null and nothing is
        // released.
        ~HoldRelease()
        {
            if (window)
                tarvikReleaseFlightDisplayHold(*window);
        }
    } release;
    if (pathFlight) {
        const FlightPathProfile* profile = window.flightPath.profile.get();
        if (!profile || !(profile->pathLength > 0.0))
            return false;
        // The length is converted to metres, as the speed is in m/s. A path of 600,000 units at
        // 1000 units per metre is 600 m; at 20 m/s and 30 fps that makes 900 frames.
        frames = tarvikPathFlightFrames(profile->pathLength / profile->unitsPerMetre, window.flightPath.settings.speed,
                                        rate);
        tarvikLoadFlightCorridor(window);
        release.window = &window;
        TarvikMainWindow* w = &window;
        const double length = profile->pathLength;
        // The distance follows from the frame number and not from a clock, so the video is even
        // however long a frame takes to render. If no camera can be found for a distance, the
        // previous one stays.
        place = [w, length](int i, int n) {
            FlightCamera camera;
            if (w->flightPath.cameraAt(tarvikPathFlightFrameDistance(i, n, length), camera))
                flyTo(*w, camera, false);
        };
    } else {
        if (window.capturedViews.size() < 2)
            return false;
        frames = tarvikKeyframeFlightFrames(duration(window), rate);
        const std::vector<CameraView> views = window.capturedViews;
        place = [view, views](int i, int n) {
            // Runs from 0 to exactly 1: with 180 frames, frame 179 gives 179 / 179, the last view.
            // A single frame would show that view without dividing by zero.
            const double t = n > 1 ? static_cast<double>(i) / (n - 1) : 1.0;
            view->setCameraState(tarvikInterpolateCameraViews(views, t), false);
        };
    }
    return tarvikExportFromAnimationWindow(window, window.flightDialog, kTitle, path, frames, rate, place, before, true);
}

// The action of the Export button. It checks the input and explains what is lacking before it asks
// for a file name, so the user does not choose one in vain; tarvikExportFlightVideoTo repeats the
// checks for callers that go there directly.
void tarvikExportFlightVideo(TarvikMainWindow& window)
{
    if (tarvikFlightPathTabCurrent(window)) {
        const FlightPathProfile* profile = window.flightPath.profile.get();
        if (!profile || !(profile->pathLength > 0.0)) {
            QMessageBox::information(window.flightDialog, kTitle,
                                     QStringLiteral("Draw a flight path on the 2D map or use a line layer first."));
            return;
        }
    } else if (window.capturedViews.size() < 2) {
        QMessageBox::information(window.flightDialog, kTitle,
                                 QStringLiteral("Capture at least two view locations before exporting the video."));
        return;
    }
    const QString folder = window.projectFolderPath.isEmpty() ? QDir::homePath() : window.projectFolderPath;
    const QString path =
        QFileDialog::getSaveFileName(window.flightDialog, QStringLiteral("Export Flight Video"),
                                     QDir(folder).filePath(QStringLiteral("Tarvik_flight.mp4")),
                                     QStringLiteral("MP4 video (*.mp4)"));
    // An empty path means the file dialog was cancelled.
    if (!path.isEmpty())
        tarvikExportFlightVideoTo(window, path);
}

} // namespace tarvik
