/*
 * Drives the Clip dialog against a polygon layer and a LAS/LAZ file and turns what it observes
 * into pass/fail lines. A two-node graph is built, the dialog is opened for editing while a timer
 * step fills it in, and the same node is then run automatically inside an output collection. The
 * timer step hands back what it saw in a small struct, while the node carries the settings from
 * the first call to the second. A repeating timer answers other modal windows meanwhile. The lines
 * are written to a results file on early exits as well as at the end.
 */
#include "selfcheck/clip_polygon_check.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QGroupBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cmath>
#include <string>
#include <vector>

#include "editor/flow_editor.h"
#include "pointcloud/las_loading.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_result_log.h"
#include "flow_run/clip_dialog.h"
#include "flow_run/workflow_run.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"

namespace tarvik {

namespace {

// What the dialog showed while the timer step filled it.
struct ClipDialogSeen {
    // The flags start false, so a dialog that never appears or lacks its fields fails the checks
    // that read them.
    bool accepted = false;
    bool noInputGroup = false;
    bool noValidateButton = false;
    bool displayOn = false;
    QString statusText;
    QString statusStyle;
};

// Works on the dialog from inside its own event loop and finds it by object name among the
// top-level windows. If there is none, it returns with the struct untouched.
void fillClipDialog(const QString& polygonFile, ClipDialogSeen& seen)
{
    QDialog* dialog = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == QLatin1String("SharedClipDialog"))
            dialog = qobject_cast<QDialog*>(widget);
    if (!dialog)
        return;
    auto* geometry = dialog->findChild<QComboBox*>(QStringLiteral("ClipGeometry"));
    auto* vectorPath = dialog->findChild<QLineEdit*>(QStringLiteral("ClipVectorPath"));
    auto* idField = dialog->findChild<QComboBox*>(QStringLiteral("ClipIdField"));
    if (!geometry || !vectorPath || !idField) {
        // A dialog without its fields is closed rather than left waiting.
        dialog->reject();
        return;
    }
    // Index 1 is polygon mode; the caller later expects the same number under "geometry" in the
    // node's saved settings.
    geometry->setCurrentIndex(1);
    vectorPath->setText(polygonFile);
    // Qt sends textEdited and editingFinished for a user's typing, not for setText, so both are
    // emitted by hand to wake the handlers that listen for a typed path.
    emit vectorPath->textEdited(polygonFile);
    emit vectorPath->editingFinished();
    // Lets work queued by those signals finish before the widgets are read.
    QCoreApplication::processEvents();
    // Assumed absent until a matching group is found. isVisibleTo asks whether the group would
    // show inside the dialog, so the answer does not depend on the dialog itself being on screen.
    seen.noInputGroup = true;
    for (QGroupBox* group : dialog->findChildren<QGroupBox*>())
        if (group->title() == QLatin1String("Processing input files") && group->isVisibleTo(dialog))
            seen.noInputGroup = false;
    // Here a hidden button counts too: its text alone clears the flag.
    seen.noValidateButton = true;
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->text() == QLatin1String("Validate overlap"))
            seen.noValidateButton = false;
    auto* display = dialog->findChild<QCheckBox*>(QStringLiteral("ClipDisplayOutputs"));
    seen.displayOn = display && display->isChecked();
    // The status is copied before OK is pressed, because the click may close the dialog and take
    // its labels with it.
    if (auto* status = dialog->findChild<QLabel*>(QStringLiteral("ClipOverlapStatus"))) {
        seen.statusText = status->text();
        seen.statusStyle = status->styleSheet();
    }
    if (auto* buttons = dialog->findChild<QDialogButtonBox*>())
        if (QPushButton* ok = buttons->button(QDialogButtonBox::Ok)) {
            // Set before the click, since click() runs the connected handlers before it returns.
            seen.accepted = true;
            ok->click();
        }
}

// The windows the steps open besides the Clip dialog (the open options of
// the clipped files, message boxes) are answered as a user who takes their
// defaults, so the run never waits on them.
void answerOtherWindows(TarvikMainWindow& window)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        // The Clip dialog is left to fillClipDialog, which must enter the polygon layer first.
        // Windows that are not modal block nothing and stay open.
        if (!dialog || !dialog->isVisible() || dialog->objectName() == QLatin1String("SharedClipDialog") ||
            dialog->windowModality() == Qt::NonModal)
            continue;
        window.appendLog(QStringLiteral("Clip polygon check: answered \"%1\"").arg(dialog->windowTitle()));
        // A message box is also a QDialog, so it has to be picked out before the general handling
        // below.
        if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
            tarvikCheckAnswerOk(*box);
            continue;
        }
        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        QPushButton* ok = buttons ? buttons->button(QDialogButtonBox::Ok) : nullptr;
        if (ok)
            ok->click();
        else
            dialog->accept();
    }
}

// Writes all lines with a closing newline. A failure goes to the log and comes back as false,
// which the caller turns into a failed check.
bool writeLines(const QString& outputFolder, const QStringList& lines)
{
    const QString path = QDir(outputFolder).filePath(QStringLiteral("clip_polygon_results.txt"));
    std::string error;
    if (write_file_atomically(tarvikFsPath(path), (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toStdString(),
                              &error))
        return true;
    write_log_line("ERROR", "The clip polygon check could not write " + path.toStdString() + ": " + error);
    return false;
}

} // namespace

// The text must begin with "Overlap validated" and the style must suit it: the orange style passes
// with or without a warning, the green one only without. For example, a validated text containing
// "Heads-up" passes with #e39b2d and fails with #45a565. The colour words follow the text alone,
// are set even when the result is false, and are skipped for a null pointer.
bool tarvikClipOverlapStatusPasses(const QString& text, const QString& styleSheet, QString* colour)
{
    const bool warning = text.contains(QLatin1String("coordinate reference system")) ||
                         text.contains(QLatin1String("Heads-up"));
    if (colour)
        *colour = warning ? QStringLiteral("orange (a pass with a warning)") : QStringLiteral("green");
    return text.startsWith(QLatin1String("Overlap validated")) &&
           (styleSheet.contains(QLatin1String("#e39b2d")) ||
            (!warning && styleSheet.contains(QLatin1String("#45a565"))));
}

// Returns true only if the checks held and the results file was written. It replaces the editor's
// graph, the scene's points and the window's project folder, and does not put them back.
bool tarvikRunClipPolygonCheck(TarvikMainWindow& window, const QString& outputFolder, const QString& polygonFile,
                               const QString& inputFile)
{
    QStringList lines;
    bool passed = true;
    // Lives until this function returns, so it covers both the editing and the run. It fires
    // whenever an event loop is turning, including that of a modal window.
    QTimer others;
    others.setInterval(200);
    QObject::connect(&others, &QTimer::timeout, &window, [&window] { answerOtherWindows(window); });
    others.start();
    const auto check = [&](bool ok, const QString& text) { tarvikCheckResultLine(lines, passed, ok, text); };
    QDir().mkpath(outputFolder);
    window.projectFolderPath = outputFolder;
    window.show();
    window.resize(1400, 980);
    QCoreApplication::processEvents();

    const bool polygonExists = QFileInfo::exists(polygonFile);
    const bool inputExists = QFileInfo::exists(inputFile);
    check(polygonExists, QStringLiteral("the polygon shapefile exists"));
    check(inputExists, QStringLiteral("the input LAS/LAZ exists"));
    TarvikFlowEditor* editor = window.workflowEditor;
    if (!polygonExists || !inputExists || !editor) {
        writeLines(outputFolder, lines);
        return false;
    }

    QtSceneModel& scene = *window.sceneModel;
    // Four points stand for the input; they sit in the frame opening the
    // input sets up (shifted to its centre), so that the clipped files keep
    // their precision when they join it. Without a readable header they keep
    // their plain coordinates.
    PointCloudLoadTransform frame;
    // Used as they stand when the header cannot be read; the frame then keeps its default shift.
    double baseX = 500000.0, baseY = 4700000.0;
    LasFileInfo header;
    std::string headerError;
    if (inspect_las_file(tarvikFsPath(inputFile), header, headerError)) {
        // The centre is rounded down to a whole number: bounds of 500000.4 and 500101.0 give
        // 500050.7, so the base is 500050 and the shift -500050.
        baseX = std::floor(0.5 * (header.min_x + header.max_x));
        baseY = std::floor(0.5 * (header.min_y + header.max_y));
        frame.shift_x = -baseX;
        frame.shift_y = -baseY;
    }
    std::vector<Point> points;
    for (int k = 0; k < 4; ++k) {
        Point p;
        // The shift is added in double before narrowing to float. With a readable header it
        // cancels the base and leaves k times the scale; a float near 4,700,000 could only step by
        // 0.5.
        p.x = static_cast<float>((baseX + k + frame.shift_x) * frame.scale);
        p.y = static_cast<float>((baseY + k + frame.shift_y) * frame.scale);
        p.z = 200.0f;
        points.push_back(p);
    }
    scene.assign_points(std::move(points), {tarvikFsPath(inputFile)}, frame);
    // The scene's own fields must describe the same frame as the points. The world offset is the
    // negated shift, the amount that leads back to real coordinates: a shift of -500050 gives an
    // offset of 500050.
    scene.shiftX = frame.shift_x;
    scene.shiftY = frame.shift_y;
    scene.shiftZ = frame.shift_z;
    scene.scale = frame.scale;
    scene.worldOffsetX = -frame.shift_x;
    scene.worldOffsetY = -frame.shift_y;
    scene.worldOffsetZ = -frame.shift_z;
    editor->graph = WorkflowGraph{};
    const std::uint32_t inputId = editor->graph.add_node(WorkflowTaskType::InputLas, 0.0f, 0.0f);
    const std::uint32_t clipId = editor->graph.add_node(WorkflowTaskType::Clip, 260.0f, 0.0f);
    editor->graph.connect(inputId, clipId, "cloud");
    const bool created = editor->graph.find_node(clipId) != nullptr;
    check(created, QStringLiteral("the Clip node was created"));
    // The "&& false" writes the results file and still returns false, whatever the write gave.
    if (!created)
        return writeLines(outputFolder, lines) && false;

    ClipDialogSeen seen;
    // Must be queued before the tool is opened, as the dialog's event loop is what runs it.
    QTimer::singleShot(0, &window, [&polygonFile, &seen] { fillClipDialog(polygonFile, seen); });
    {
        ClipToolCall edit;
        edit.node = editor->graph.find_node(clipId);
        edit.graph = &editor->graph;
        tarvikShowClipTool(window, edit);
    }
    check(seen.accepted, QStringLiteral("the Clip panel accepted the polygon layer"));
    check(seen.noInputGroup,
          QStringLiteral("no widget of the Clip panel paints outside its form (nothing under the Enabled checkbox)"));
    check(seen.noValidateButton,
          QStringLiteral("the Clip panel has no Validate button; the overlap is checked as the inputs change"));
    check(seen.displayOn,
          QStringLiteral("the Clip panel offers 'Display the clipped files when the clip is done', on by default"));
    QString colour;
    const bool statusOk = tarvikClipOverlapStatusPasses(seen.statusText, seen.statusStyle, &colour);
    // The whole status text is judged, but at most its first 160 characters go into the line.
    check(statusOk, QStringLiteral("the overlap status is %1 for this result: %2").arg(colour, seen.statusText.left(160)));

    // The node is looked up again by its id, so no pointer is carried across the dialog call.
    WorkflowNode* node = editor->graph.find_node(clipId);
    const QString storedPath = node ? QString::fromStdString(node->polygon_file) : QString();
    // The path may be stored with native or forward separators; either form counts as the same
    // file.
    check(storedPath == QDir::toNativeSeparators(polygonFile) || storedPath == polygonFile,
          QStringLiteral("the Clip node kept the polygon layer (stored: \"%1\")").arg(storedPath));
    const QString storedField = node ? QString::fromStdString(node->polygon_name_attribute) : QString();
    check(!storedField.isEmpty(), QStringLiteral("the Clip node kept an output-name field (stored: \"%1\")").arg(storedField));
    // A missing node gives empty data, which parses to no object and fails the check. The -1
    // default does the same for a missing "geometry" entry.
    const QJsonDocument settings =
        QJsonDocument::fromJson(node ? QByteArray::fromStdString(node->tool_state_json) : QByteArray());
    check(settings.isObject() && settings.object().value(QStringLiteral("geometry")).toInt(-1) == 1,
          QStringLiteral("the Clip node stayed in polygon mode"));

    // Puts one field name on the node and validates the graph. If the validator leaves a message,
    // it replaces the given text, so the line tells the reason.
    const auto validate = [&](const std::string& field, const QString& text) {
        if (WorkflowNode* n = editor->graph.find_node(clipId))
            n->polygon_name_attribute = field;
        std::string error;
        const bool ok = editor->validateNodeInputs(&error);
        check(ok, error.empty() ? text : QString::fromStdString(error));
    };
    const std::string stored = storedField.toStdString();
    validate(stored, QStringLiteral("the workflow validates with only the panel's polygon layer"));
    validate(std::string(), QStringLiteral("a Clip node with no output-name field still validates"));
    validate("field_that_does_not_exist", QStringLiteral("a Clip node with a stale output-name field still validates"));
    // The last case left a made-up field name on the node; the stored one goes back before the
    // real run.
    if (WorkflowNode* n = editor->graph.find_node(clipId))
        n->polygon_name_attribute = stored;

    const QString executionFolder = QDir(outputFolder).filePath(QStringLiteral("clip_node_execution"));
    QDir().mkpath(executionFolder);
    // The clipped files get a subfolder of their own, which is the one searched and counted after
    // the run.
    if (WorkflowNode* n = editor->graph.find_node(clipId))
        n->output_directory = executionFolder.toStdString();
    scene.worldOffsetValid = true;
    const std::size_t before = scene.source_paths.size();
    // Cleared before the run, so that "cancel=1" in the final line means a stop was requested
    // after this point.
    window.stopRequested = false;
    window.runStopRequested = false;
    // Begin and end must bracket the run: the layers are counted before it, while the collection
    // is still open, and after it is closed.
    tarvikBeginOutputCollection(window);
    bool executed = false;
    {
        ClipToolCall run;
        run.node = editor->graph.find_node(clipId);
        run.graph = &editor->graph;
        // No filling step is queued this time, so the run has to manage with what the node already
        // stores.
        run.autoRun = true;
        run.runFolder = tarvikFsPath(executionFolder);
        executed = tarvikShowClipTool(window, run);
    }
    const std::size_t during = scene.source_paths.size();
    // The queue is read before the collection ends, while the outputs are still waiting in it.
    const auto queued = tarvikWorkflowRunSession(window).collectedOutputs.size();
    const bool normalized = scene.vertical_domain_hag || scene.heightAboveGroundCloud;
    tarvikEndOutputCollection(window, true);
    const std::size_t after = scene.source_paths.size();

    int products = 0;
    std::uint64_t clippedPoints = 0;
    QDirIterator files(executionFolder, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QFileInfo file(files.next());
        if (file.suffix() != QLatin1String("laz") && file.suffix() != QLatin1String("las"))
            continue;
        // A file counts as a product even if its header cannot be read, but it then adds no
        // points, and the check below needs both numbers above zero.
        ++products;
        LasFileInfo info;
        std::string error;
        if (inspect_las_file(tarvikFsPath(file.absoluteFilePath()), info, error))
            clippedPoints += info.point_count;
    }

    check(editor->checkNodeTextSurvivesClear(clipId),
          QStringLiteral("Validate cannot erase the shapefile the Clip tool stored (inspector not showing this node)"));
    check(products > 0 && clippedPoints > 0,
          QStringLiteral("the Clip tool clips real points from its own polygon field with no reusable input (%1 "
                         "file(s), %2 point(s))")
              .arg(products)
              .arg(static_cast<qulonglong>(clippedPoints)));
    bool ticked = true;
    // Bounded by both sizes, so a shorter list of ticks is never read past its end. The layer
    // loaded beforehand must still be ticked too.
    for (std::size_t i = 0; i < scene.source_enabled.size() && i < after; ++i)
        ticked = ticked && scene.source_enabled[i];
    // The layers must join after the run, not during it, one for each file. With one layer before
    // and three files, 1 -> 1 -> 4 passes, while 1 -> 4 -> 4 fails. The queued, normalized,
    // streaming, executed and cancel values are printed to help explain a failure and do not
    // affect the verdict.
    check(during == before && after == before + static_cast<std::size_t>(products) && after > before && ticked,
          QStringLiteral("the clipped files are displayed after the run, ticked beside the loaded data (layers %1 -> "
                         "during run %2 -> after %3, products %4, queued %5, normalized %6, streaming %7)")
                  .arg(before)
                  .arg(during)
                  .arg(after)
                  .arg(products)
                  .arg(queued)
                  .arg(normalized ? 1 : 0)
                  .arg(scene.streaming ? 1 : 0) +
              QStringLiteral(" executed=%1 cancel=%2").arg(executed ? 1 : 0).arg(window.stopRequested ? 1 : 0));
    // A verdict that cannot be written fails the check.
    return writeLines(outputFolder, lines) && passed;
}

} // namespace tarvik
