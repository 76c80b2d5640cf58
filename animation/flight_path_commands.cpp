/*
 * Turns a list of points, a scene vector layer or a vector file into the main window's flight
 * path, and writes that path out as waypoints. The state in window.flightPath is shared by all of
 * it: after a change the profile widget, the summary label and the 2D map have to be given the new
 * path. A vector source is read, planned, optionally adjusted in a dialog, built into waypoints
 * and installed, in that order. Failures travel back through an error pointer, and the functions
 * behind the menu and file dialogs show them in a message box.
 */
#include "animation/flight_path_commands.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QVBoxLayout>

#include "flight/flight_path_state.h"
#include "flight/flight_path_vectors.h"
#include "scene/layer_records.h"
#include "scene/scene_model.h"
#include "views/flight_profile_widget.h"
#include "views/map_canvas.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Fills a field combo box: the "none" entry, then the numeric fields; the
// current entry is the one whose data equals `current` exactly.
QComboBox* fieldCombo(QWidget* parent, const QString& objectName, const QString& noneText,
                      const QStringList& fields, const QString& current)
{
    auto* combo = new QComboBox(parent);
    combo->setObjectName(objectName);
    combo->addItem(noneText, QString());
    for (const QString& field : fields)
        combo->addItem(field, field);
    // A field that is not in the list gives index -1, which falls back to entry 0. An empty
    // `current` ends there too, because the "none" entry carries an empty string as its data.
    const int index = combo->findData(current);
    combo->setCurrentIndex(index >= 0 ? index : 0);
    return combo;
}

// The field dialog; false when cancelled.
bool askFlightPathFields(TarvikMainWindow& window, const FlightPathSource& source, FlightWaypointPlan& plan)
{
    // The dialog is on the stack and owns its combo boxes, so the choices have to be copied into
    // the plan before this function returns.
    QDialog dialog(tarvikFlightMessageParent(window));
    dialog.setObjectName(QStringLiteral("FlightPathFieldsDialog"));
    dialog.setWindowTitle(QStringLiteral("Flight path from ") + source.label);
    auto* layout = new QVBoxLayout(&dialog);
    const QString intro =
        plan.pointsMode
            ? QStringLiteral("%1 points are used as the waypoints of the path. A numeric field can give the camera "
                             "height above the ground (m) at each point, and another one their order.")
                  .arg(plan.pointCount)
            : QStringLiteral("The longest line is used as the path. A numeric field can give the camera height "
                             "above the ground (m) for the whole line; the heights can then be changed point by "
                             "point in the profile.");
    auto* label = new QLabel(intro, &dialog);
    label->setWordWrap(true);
    layout->addWidget(label);
    auto* form = new QFormLayout;
    const double defaultHeight = window.flightPath.settings.defaultHeight;
    QComboBox* height = fieldCombo(&dialog, QStringLiteral("FlightPathHeightField"),
                                   QStringLiteral("(default height, %1 m)").arg(QString::number(defaultHeight, 'f', 0)),
                                   source.numericFields, plan.heightField);
    form->addRow(QStringLiteral("Camera height from field"), height);
    // Stays null for a line source, which has no points to put in order. The test after exec
    // relies on that and then leaves plan.orderField as it was.
    QComboBox* order = nullptr;
    if (plan.pointsMode) {
        order = fieldCombo(&dialog, QStringLiteral("FlightPathOrderField"), QStringLiteral("(order of the file)"),
                           source.numericFields, plan.orderField);
        form->addRow(QStringLiteral("Waypoint order from field"), order);
    }
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    dialog.resize(560, dialog.sizeHint().height());
    // Cancelling returns before the plan is written to, so it keeps the fields it came with.
    if (dialog.exec() != QDialog::Accepted)
        return false;
    // The entry's data is stored, not its text, so the "none" entry gives an empty field name
    // instead of its label.
    plan.heightField = height->currentData().toString();
    if (order)
        plan.orderField = order->currentData().toString();
    return true;
}

} // namespace

// Also the parent of the field dialog and the save dialog, so those open over the window the user
// is working in.
QWidget* tarvikFlightMessageParent(TarvikMainWindow& window)
{
    if (window.flightDialog)
        return window.flightDialog;
    return &window;
}

void tarvikUpdateFlightPathSummary(TarvikMainWindow& window)
{
    if (window.flightPathInfoLabel)
        window.flightPathInfoLabel->setText(window.flightPath.summary());
}

namespace {

// The profile widget and the summary show the profile the path state holds.
void showFlightProfile(TarvikMainWindow& window)
{
    // The widget may not exist; the summary is refreshed either way.
    if (FlightProfileWidget* widget = window.flightProfileWidget) {
        widget->profile = window.flightPath.profile;
        // The widget gets the address of the state's own heights, so it sees later changes to them
        // without another call. The list must stay in place for as long as the widget uses it.
        widget->heights = &window.flightPath.heights;
        // The offset undoes the scene's vertical shift: a shiftZ of -250 gives an offset of 250.
        // Without a valid world offset nothing was shifted and it is 0.
        const QtSceneModel& scene = *window.sceneModel;
        // The widget shows elevations of the source, not of the shifted frame.
        widget->elevationOffset = scene.worldOffsetValid ? -scene.shiftZ : 0.0;
        // A drag in progress belongs to the profile just replaced, so it is dropped before the
        // scale is worked out again.
        widget->dragging = false;
        widget->updateScale();
        widget->update();
    }
    tarvikUpdateFlightPathSummary(window);
}

} // namespace

// Refreshes the profile widget and the summary but not the 2D map. A caller that has changed the
// waypoints must also hand them to the map canvas, as tarvikFlightPathFromVector does.
void tarvikRebuildFlightPathProfile(TarvikMainWindow& window)
{
    window.flightPath.rebuildProfile(*window.sceneModel);
    showFlightProfile(window);
}

void tarvikSetFlightPath(TarvikMainWindow& window, const std::vector<QPointF>& points, const QString& label)
{
    const QString line = window.flightPath.setPath(*window.sceneModel, points, label);
    showFlightProfile(window); // setPath built the profile
    // The map is given the waypoints as the state holds them after setPath, not the `points`
    // argument.
    if (window.mapCanvas)
        window.mapCanvas->setFlightPath(window.flightPath.waypoints);
    if (!line.isEmpty())
        window.appendLog(line);
}

// Runs the whole chain from source to installed path. Every return before installPlan leaves
// window.flightPath as it was, so a failed read, a refused plan or a cancelled dialog costs the
// user nothing.
bool tarvikFlightPathFromVector(TarvikMainWindow& window, const QString& path, int layerIndex, QString* error,
                                bool interactive, const QString& heightField, const QString& orderField)
{
    QtSceneModel& scene = *window.sceneModel;
    FlightPathSource source;
    QString message;
    bool read = false;
    // The sign is tested before the cast, since -1 cast to size_t would become a huge index. Any
    // index outside the layer list falls through to reading `path`.
    if (layerIndex >= 0 && static_cast<std::size_t>(layerIndex) < scene.vectors.size())
        read = tarvikReadFlightPathLayer(scene.vectors[static_cast<std::size_t>(layerIndex)], source, message);
    else
        read = tarvikReadFlightPathFile(path, scene, window.projectCrsText(), source, message);
    // Written before the result is tested, so the reader's remarks reach the log for a failed read
    // too.
    for (const QString& line : source.log)
        window.appendLog(line);
    if (!read) {
        if (error)
            *error = message;
        return false;
    }
    FlightWaypointPlan plan;
    if (!tarvikStartFlightWaypointPlan(source, heightField, orderField, plan, message)) {
        if (error)
            *error = message;
        return false;
    }
    // The dialog needs the plan's mode and preselected fields, so it comes after the plan is
    // started. With no numeric field there is nothing to choose and it is skipped. Cancelling
    // returns true, which keeps the caller from showing an empty warning.
    if (interactive && !source.numericFields.isEmpty() && !askFlightPathFields(window, source, plan))
        return true;
    // Built only now, because the dialog may have changed the height and order fields.
    tarvikBuildFlightWaypoints(source, window.flightPath.settings.defaultHeight, plan);
    const QStringList log = window.flightPath.installPlan(scene, plan, source.label);
    // installPlan set the heights after the profile was built from the
    // waypoints; the widget, summary and map follow the installed path.
    tarvikRebuildFlightPathProfile(window);
    if (window.mapCanvas)
        window.mapCanvas->setFlightPath(window.flightPath.waypoints);
    for (const QString& line : log)
        window.appendLog(line);
    return true;
}

void tarvikUseFlightPathSource(TarvikMainWindow& window, const QString& path, int layerIndex)
{
    QString error;
    // Both fields are passed as kFlightAutoField, which leaves the first choice to
    // tarvikStartFlightWaypointPlan; the user can still change it in the dialog.
    if (!tarvikFlightPathFromVector(window, path, layerIndex, &error, true, kFlightAutoField, kFlightAutoField))
        QMessageBox::warning(tarvikFlightMessageParent(window), QStringLiteral("Flight path"), error);
}

void tarvikShowFlightPathSourceMenu(TarvikMainWindow& window, QWidget* button)
{
    QMenu menu(button ? button : static_cast<QWidget*>(&window));
    const QtSceneModel& scene = *window.sceneModel;
    int added = 0;
    TarvikMainWindow* w = &window;
    for (std::size_t i = 0; i < scene.vectors.size(); ++i) {
        const VectorLayerRecord& layer = scene.vectors[i];
        const bool hasLine = std::any_of(layer.features.begin(), layer.features.end(),
                                         [](const QtVectorFeature& f) { return f.vertices.size() >= 2; });
        // A layer is offered when some feature has at least two vertices, or when it has two or
        // more features that can serve as waypoints. A layer with a single point, or with none, is
        // left out.
        if (!hasLine && layer.features.size() <= 1)
            continue;
        // The action keeps the layer's position in scene.vectors, not its place in the menu. If
        // layers 0 and 2 qualify, the two entries carry 0 and 2.
        const int index = static_cast<int>(i);
        menu.addAction(layer.name, [w, index] { tarvikUseFlightPathSource(*w, QString(), index); });
        ++added;
    }
    if (added > 0)
        menu.addSeparator();
    menu.addAction(QStringLiteral("Browse for a line or waypoint shapefile..."),
                   [w] { tarvikChooseFlightPathFile(*w); });
    // Opens at the button's lower left corner, or at the mouse pointer when there is no button.
    const QPoint at = button ? button->mapToGlobal(QPoint(0, button->height())) : QCursor::pos();
    menu.exec(at);
}

void tarvikChooseFlightPathFile(TarvikMainWindow& window)
{
    const QString file = QFileDialog::getOpenFileName(
        window.flightDialog, QStringLiteral("Line or waypoints for the flight path"), window.projectFolder(),
        QStringLiteral("Vector files (*.shp *.gpkg *.geojson *.json *.kml)"));
    // A cancelled dialog gives an empty name. The -1 names no layer, so the file is read.
    if (!file.isEmpty())
        tarvikUseFlightPathSource(window, file, -1);
}

bool tarvikSaveFlightPathWaypoints(TarvikMainWindow& window, const QString& path, QString* error)
{
    const FlightPathState& state = window.flightPath;
    QString message;
    QString logLine;
    // This calls the overload that takes the waypoints and heights themselves, not this function
    // again.
    if (!tarvikSaveFlightPathWaypoints(path, state.waypoints, state.heights, state.settings.defaultHeight,
                                       window.projectCrsText(), tarvikFlightFrame(*window.sceneModel), message,
                                       &logLine)) {
        if (error)
            *error = message;
        return false;
    }
    window.appendLog(logLine);
    return true;
}

void tarvikSaveFlightPathTo(TarvikMainWindow& window, const QString& path)
{
    QString error;
    if (tarvikSaveFlightPathWaypoints(window, path, &error))
        window.setStatus(QStringLiteral("Flight path saved: ") + QDir::toNativeSeparators(path), -1);
    else
        QMessageBox::warning(tarvikFlightMessageParent(window), QStringLiteral("Flight path"), error);
}

void tarvikSaveFlightPathAs(TarvikMainWindow& window)
{
    QWidget* parent = tarvikFlightMessageParent(window);
    // One waypoint makes no path, so the user is told before being asked for a file name.
    if (window.flightPath.waypoints.size() < 2) {
        QMessageBox::information(parent, QStringLiteral("Flight path"),
                                 QStringLiteral("Draw a flight path or use a line layer first."));
        return;
    }
    const QString folder = window.projectFolderPath.isEmpty() ? QDir::homePath() : window.projectFolderPath;
    const QString file = QFileDialog::getSaveFileName(
        parent, QStringLiteral("Save the flight path as waypoints"),
        QDir(folder).filePath(QStringLiteral("flight_path_waypoints.shp")),
        QStringLiteral("Shapefile (*.shp);;GeoPackage (*.gpkg);;GeoJSON (*.geojson)"));
    if (!file.isEmpty())
        tarvikSaveFlightPathTo(window, file);
}

} // namespace tarvik
