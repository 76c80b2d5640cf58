/*
 * Serves the clip tool in three modes through tarvikShowClipTool: a standalone dialog that clips,
 * a node dialog that stores settings, and an unattended node run that fills the same widgets
 * without showing them. The widgets hold the settings while the function runs; its `check` lambda
 * turns them into a ClipCheckResult, whose polygons are what tarvikRunClip receives, so a check
 * has to come before the clip. finishClip then reports the outcome to the user or to the node. The
 * lambdas refer to locals of the function and are valid only as long as it runs.
 */
#include "flow_run/clip_dialog.h"

#include <QApplication>
#include <QCoreApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalBlocker>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSet>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "pointcloud/crs_reprojection.h"
#include "pointcloud/las_export.h"
#include "pointcloud/las_header_cache.h"
#include "pointcloud/vector_import.h"
#include "clip_ui/clip_plot_shapes.h"
#include "scene/scene_model.h"
#include "clip_ui/clip_overlap.h"
#include "clip_ui/clip_run.h"
#include "editor/flow_editor.h"
#include "flow_run/workflow_run.h"
#include "window/dialog_helpers.h"
#include "window/main_window.h"
#include "window/processing_files.h"
#include "workflow/workflow_graph.h"

namespace tarvik {

namespace {

const QString kClipTitle = QStringLiteral("Clip");

// Plain decimal notation: 1.5 with three decimals is "1.500", and a large coordinate does not turn
// into an exponent form.
QString fixed(double v, int decimals) { return QString::number(v, 'f', decimals); }

// Builds one coordinate box; the object name lets it be found from outside the dialog.
QDoubleSpinBox* coordinateField(QWidget* parent, const QString& name, double value)
{
    auto* box = new QDoubleSpinBox(parent);
    box->setObjectName(name);
    // Range and decimals are set before the value, because a new spin box has a narrow range and
    // two decimals, and would clamp and round the coordinate.
    box->setRange(-1e12, 1e12);
    box->setDecimals(6);
    // Without keyboard tracking valueChanged waits until the typing is finished. The signal starts
    // the overlap check, which would otherwise run on each digit.
    box->setKeyboardTracking(false);
    box->setValue(value);
    return box;
}

// The widgets belong to their Qt parents; these pointers only give access. Callers unpack the
// struct by position, so the order row, edit, browse matters.
struct PathRow {
    QWidget* row;
    QLineEdit* edit;
    QPushButton* browse;
};

// A path field with its "Browse..." button.
PathRow pathRow(QWidget* parent, const QString& name)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* edit = new QLineEdit(row);
    edit->setObjectName(name);
    auto* browse = new QPushButton(QStringLiteral("Browse..."), row);
    layout->addWidget(edit, 1);
    layout->addWidget(browse);
    return {row, edit, browse};
}

// The bytes are UTF-8 on each platform. The file uses it for engine strings and for building paths
// alike.
std::string utf8(const QString& s) { return s.toUtf8().toStdString(); }

// Value of the input selector's entry for the resident cloud.
constexpr const char* kMemoryInput = "MEMORY";

// Writes the resident cloud, with its current classification, to the
// project's cache (or the temporary folder) so that the clip engine can read it like a file. A thinned
// display subset is refused: clipping it would silently drop points.
bool writeResidentCloud(TarvikMainWindow& window, std::filesystem::path& file, std::string& error)
{
    // Produces the file for the "MEMORY" input. `file` receives the path, and the caller uses it
    // only when the result is true.
    const QtSceneModel& scene = *window.sceneModel;
    if (scene.points.empty()) {
        error = "no points are loaded.";
        return false;
    }
    // Without a project the copy goes to the temporary folder, named per
    // process so that two programs never share it.
    file = window.projectFolderPath.isEmpty()
               ? std::filesystem::path(utf8(QDir::tempPath())) /
                     ("tarvik_clip_current_memory_" + std::to_string(QCoreApplication::applicationPid()) + ".laz")
               : std::filesystem::path(utf8(window.projectFolderPath)) / "Cache" / "clip_current_memory.laz";
    // With the error code a failure becomes a message instead of an exception. A folder that
    // already exists is not an error.
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) {
        error = "could not create " + file.parent_path().string() + ": " + ec.message();
        return false;
    }
    // Heights above ground carry no z shift; taking it off would move them.
    const bool heights = scene.heightAboveGroundCloud || scene.vertical_domain_hag;
    return export_classification_las(scene, file, error, heights, false);
}

// The outcome of a clip that wrote files: status, log, display and the
// closing box of the standalone tool; the node's state when a workflow node
// ran (`runNode`), whose files are shown when the whole run ends.
bool finishClip(TarvikMainWindow& window, const ClipRunResult& run, const QString& folder, bool displayOutputs,
                WorkflowNode* runNode)
{
    // Both the log line and the closing box show the folder with the platform's own separators.
    const QString nativeFolder = QDir::toNativeSeparators(folder);
    if (!runNode)
        window.finishToolRun(QStringLiteral("Clip complete: %1 point selections, %2 output file(s)")
                                 .arg(run.memberships)
                                 .arg(run.written.size()),
                             true);
    window.appendLog(QStringLiteral("Clip: %1 output(s) saved to %2").arg(run.written.size()).arg(nativeFolder));
    QStringList written;
    for (const std::filesystem::path& p : run.written)
        written.append(QString::fromStdString(p.string()));
    // A node run opens no box, since nobody may be there to close it. Its files join the session's
    // collection while that is open, and are otherwise just mentioned in the log.
    if (runNode) {
        if (displayOutputs) {
            WorkflowRunSession& session = tarvikWorkflowRunSession(window);
            if (session.outputCollectionDepth >= 1)
                session.collectedOutputs.append(written);
            else
                window.appendLog(QStringLiteral("Clip: the clipped files are not displayed because this clip ran "
                                                "outside a TarvikFlow run."));
        }
        // The progress callback sets run_state to 2 while the clip works; 3 replaces it here once
        // the files are written.
        runNode->progress = 100.0f;
        runNode->run_state = 3;
        return true;
    }
    // The hook may be unset, so it is tested before the call. The files are handed over before the
    // closing box opens, as that box holds the function until it is dismissed.
    if (displayOutputs && window.addPointCloudPathsHook)
        window.addPointCloudPathsHook(written, kClipTitle, true);
    QMessageBox::information(&window, kClipTitle,
                             QStringLiteral("Clip completed successfully.\n\nSelected point memberships: %1\nOutput "
                                            "files: %2\nFolder: %3")
                                 .arg(run.memberships)
                                 .arg(run.written.size())
                                 .arg(nativeFolder));
    return true;
}

// When the ticked inputs hold no points inside the shapes, offers to clip the
// other loaded source files instead. Never without asking: the user chose the
// inputs, and a clip of other files must not pass for theirs. True when the
// user agreed and the other files gave points; `run` then holds that clip.
bool clipOtherSources(TarvikMainWindow& window, const QStringList& sources,
                      const std::vector<std::filesystem::path>& inputs, const std::vector<MetricPolygon>& shapes,
                      const std::filesystem::path& folder, ClipGeometry geometry, bool separate,
                      const ClipProgress& progress, ClipRunResult& run)
{
    // Collects the sources that were not clipped already. The paths are compared as they are
    // spelled. When the input was the written copy of the resident cloud, it matches no source, so
    // the sources are all candidates.
    std::vector<std::filesystem::path> candidates;
    QStringList names;
    for (const QString& s : sources) {
        const std::filesystem::path p(utf8(s));
        if (std::find(inputs.begin(), inputs.end(), p) != inputs.end())
            continue;
        candidates.push_back(p);
        names.append(QFileInfo(s).fileName());
    }
    // With no other file to offer, the user is not asked.
    if (candidates.empty())
        return false;
    const QString list = names.join(QStringLiteral(", "));
    // "No" is the default button, so pressing Enter does not start a clip of other files.
    if (QMessageBox::question(&window, kClipTitle,
                              QStringLiteral("The chosen input file(s) hold no points inside the clip geometry.\n\n"
                                             "Clip the other %1 loaded source file(s) instead (%2)?")
                                  .arg(candidates.size())
                                  .arg(list),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return false;
    // Goes into a separate result, so `run` keeps the empty outcome of the first clip in case this
    // one gives nothing either.
    ClipRunResult second = tarvikRunClip(candidates, shapes, folder, geometry, separate, progress);
    window.appendLog(QStringLiteral("Clip fallback: the ticked input file(s) hold no points inside the polygons, so %1 "
                                    "other loaded source file(s) were tried (%2) and selected %3 point(s).")
                         .arg(candidates.size())
                         .arg(list)
                         .arg(second.memberships));
    // On false the caller goes on to its own message about missing points.
    if (!second.error.empty() || second.memberships == 0 || second.written.empty())
        return false;
    window.appendLog(QStringLiteral("Clip: the clip was taken from ") + list +
                     QStringLiteral(" because only those file(s) hold points inside the polygons. Tick the file you "
                                    "meant to clip in the Clip tool."));
    // Only now does the second clip take the place of the first, which the caller then finishes
    // like an ordinary result.
    run = std::move(second);
    return true;
}

} // namespace

// Finds the highest number in use and goes one further. From "BBox_001", "BBox_007" and "Plot" the
// highest is 7 and the result is "BBox_008". Numbers are padded to three digits and simply grow
// longer after 999. The pattern is anchored, so "My BBox_9" does not count.
QString tarvikNextBBoxName(const QStringList& names)
{
    static const QRegularExpression numbered(QStringLiteral("^BBox_(\\d+)$"));
    long long highest = 0;
    for (const QString& name : names) {
        const QRegularExpressionMatch m = numbered.match(name);
        if (m.hasMatch())
            highest = std::max(highest, m.captured(1).toLongLong());
    }
    // The row count is a second lower limit: with two rows renamed to "A" and "B" the next name is
    // "BBox_003", not "BBox_001".
    highest = std::max<long long>(highest, names.size());
    return QStringLiteral("BBox_%1").arg(highest + 1, 3, 10, QLatin1Char('0'));
}

// Returns the node whose output files the clip has to read. Null covers three cases: no link to
// the "cloud" port, a link from an unknown node, and a link from the input node. Callers treat
// them alike and clip the loaded sources.
const WorkflowNode* tarvikClipConnectedNode(const WorkflowGraph& graph, std::uint32_t clipNode)
{
    for (const WorkflowLink& link : graph.links) {
        if (link.to_node != clipNode || link.to_port != "cloud")
            continue;
        // The first such link decides.
        const WorkflowNode* from = graph.find_node(link.from_node);
        return from && from->type != WorkflowTaskType::InputLas ? from : nullptr;
    }
    return nullptr;
}

// Opens the clip dialog for a node of the editor's graph and updates the graph afterwards. An
// unknown id or a node of another type is ignored.
void tarvikEditWorkflowClipNode(TarvikMainWindow& window, std::uint32_t nodeId)
{
    TarvikFlowEditor* editor = window.workflowEditor;
    if (!editor)
        return;
    WorkflowNode* node = editor->graph.find_node(nodeId);
    if (!node || node->type != WorkflowTaskType::Clip)
        return;
    // A text copy of the node is compared after the dialog, so pressing OK without changing
    // anything does not mark the following nodes as stale.
    const std::string before = workflow_node_text(*node);
    ClipToolCall call;
    call.node = node;
    call.graph = &editor->graph;
    // With "Run with Catalog" the node's default folder lies in the Catalog's
    // output workspace.
    const WorkflowRunSession& session = tarvikWorkflowRunSession(window);
    // Both conditions are needed, as the folder function may be unset. When runFolder stays empty,
    // the tool falls back on the project folder.
    if (editor->runWithCatalog() && session.catalogWorkspaceFolder)
        call.runFolder = std::filesystem::path(utf8(session.catalogWorkspaceFolder()));
    if (tarvikShowClipTool(window, call)) {
        // The node may have moved if the graph changed meanwhile; look again.
        if (const WorkflowNode* edited = editor->graph.find_node(nodeId);
            edited && workflow_node_text(*edited) != before) {
            editor->markDownstreamStale(nodeId);
            editor->selectNode(nodeId);
        }
    }
    // These two run after a cancelled dialog as well.
    editor->validateWorkflow();
    editor->repaintGraph();
}

// The result means different things by mode. For a standalone clip or a node run, true says that
// files were written; for a node edit, true says that the node was updated, even if just switched
// off. False covers cancelling, refused settings and failures.
bool tarvikShowClipTool(TarvikMainWindow& window, const ClipToolCall& call)
{
    WorkflowNode* node = call.node;
    const bool nodeMode = node != nullptr;
    const bool nodeRun = nodeMode && call.autoRun;
    // Warnings of an unattended run go to the log; the dialog modes show them.
    const auto report = [&](const QString& title, const QString& text) {
        if (nodeRun)
            window.appendLog(QStringLiteral("Clip (%1): %2").arg(title, text));
        else
            QMessageBox::warning(&window, title, text);
    };
    QtSceneModel& scene = *window.sceneModel;
    // The node modes take the sources included in the workflow's input
    // selection, when it has one flag per source.
    const std::vector<bool>& included = window.workflowInputSources;
    // The filter is dropped when the counts differ, since the flags could then not be matched to
    // files. Three sources with the flags 1, 0, 1 give the first and the third; with just two
    // flags the three are taken.
    const bool filtered = nodeMode && included.size() == scene.source_paths.size();
    // `sourcePaths` and `sources` run in parallel: the same index names the same file, once as a
    // path and once as text. The header loop below relies on it.
    std::vector<std::filesystem::path> sourcePaths;
    QStringList sources;
    for (std::size_t i = 0; i < scene.source_paths.size(); ++i) {
        if (filtered && !included[i])
            continue;
        sourcePaths.push_back(scene.source_paths[i]);
        sources.append(QString::fromStdString(scene.source_paths[i].string()));
    }
    if (sources.isEmpty()) {
        report(kClipTitle, QStringLiteral("Open/select LAS/LAZ data before clipping."));
        return false;
    }
    // Read once at the start, so the checks and the final diagnosis speak of the same CRS.
    const std::string cloudCrs = utf8(window.projectCrsText());

    // Joins the extents of the sources for the default box and the label. Files with X 0 to 10 and
    // X 5 to 30 give X 0 to 30.
    ClipRect full;
    std::uint64_t total = 0;
    for (int i = 0; i < sources.size(); ++i) {
        LasHeaderInfo info;
        std::string error;
        // One unreadable header ends the tool here, while the later check merely skips a ticked
        // file it cannot read.
        if (!read_las_header_cached(sourcePaths[static_cast<std::size_t>(i)], info, error)) {
            report(kClipTitle, QStringLiteral("Could not read LAS/LAZ header:\n%1\n\n%2")
                               .arg(sources[i], QString::fromStdString(error)));
            return false;
        }
        const ClipRect e{info.min_x, info.min_y, info.max_x, info.max_y};
        // The first extent is taken as it is, so the starting values of `full` do not enter the
        // union.
        full = i == 0 ? e : tarvikClipRectUnion(full, e);
        total += info.point_count;
    }

    // The dialog lives on the stack and owns the widgets below as its children, so they can be
    // read after exec() has returned and vanish with this function.
    QDialog dialog(&window);
    dialog.setObjectName(QStringLiteral("SharedClipDialog"));
    dialog.setWindowTitle(nodeMode ? QStringLiteral("TarvikFlow - Clip") : kClipTitle);
    dialog.setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    // Keeps this window out of Qt's decision to quit when the last window closes.
    dialog.setAttribute(Qt::WA_QuitOnClose, false);
    dialog.setMinimumWidth(720);
    dialog.setSizeGripEnabled(false);
    auto* outer = new QVBoxLayout(&dialog);
    outer->setSpacing(6);
    // Stays null in the standalone tool, so later code tests the pointer before it reads the box.
    QCheckBox* enabled = nullptr;
    if (nodeMode) {
        enabled = new QCheckBox(QStringLiteral("Enabled \u2014 include this tool when TarvikFlow runs"), &dialog);
        enabled->setObjectName(QStringLiteral("WorkflowNodeEnabled"));
        enabled->setChecked(node->enabled);
        outer->addWidget(enabled);
    }
    // Only the form scrolls. The extent, the check's status and the buttons are added to the outer
    // layout, and so stay in view on a small screen.
    auto* scroll = new QScrollArea(&dialog);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget(scroll);
    auto* form = new QFormLayout(body);
    form->setVerticalSpacing(6);
    scroll->setWidget(body);
    outer->addWidget(scroll, 1);

    // Built in the node modes too, though hidden there: its ticks are still read by the check and
    // stored with the node's settings.
    auto* files = new ProcessingFiles(body, sources);
    files->setObjectName(QStringLiteral("ProcessingFiles"));
    if (nodeMode)
        files->hide();
    else
        form->addRow(files);

    // The node modes clip what arrives through the "cloud" link: the files
    // the linked node wrote in this run, or the included sources. A Catalog
    // run clips the sources.
    const bool catalogRun = nodeRun && !call.runFolder.empty() && !window.catalogRunFolder.isEmpty() &&
                            call.runFolder == std::filesystem::path(utf8(window.catalogRunFolder));
    // Null stands for "clip the sources": in the standalone tool, without a graph, in a Catalog
    // run, or when tarvikClipConnectedNode finds no producing node. The input choice near the end
    // and the extent used by the check both depend on it.
    const WorkflowNode* connected =
        nodeMode && call.graph && !catalogRun ? tarvikClipConnectedNode(*call.graph, node->id) : nullptr;
    // The label replaces the file list for nodes. It names the actual files only in a run where
    // the linked node has delivered some; in an edit they need not exist yet, so the node's name
    // is given.
    if (nodeMode) {
        QString text;
        if (!connected) {
            text = QStringLiteral("The point cloud comes from the workflow connection: the file(s) selected on the "
                                  "Input LAS/LAZ node.");
        } else if (nodeRun && !call.connectionFiles.empty()) {
            QStringList names;
            for (const std::filesystem::path& f : call.connectionFiles)
                names.append(QString::fromStdString(f.filename().string()));
            text = QStringLiteral("The point cloud comes from the workflow connection: %1")
                       .arg(names.join(QStringLiteral(", ")));
            window.appendLog(QStringLiteral("TarvikFlow Clip: the point cloud arrives through the connection, so ") +
                             names.join(QStringLiteral(", ")) +
                             QStringLiteral(" is clipped instead of the loaded-file list."));
        } else {
            text = QStringLiteral("The point cloud comes from the workflow connection: the LAS/LAZ file(s) that %1 "
                                  "writes in the run.")
                       .arg(QString::fromStdString(connected->name));
        }
        auto* connection = new QLabel(text, body);
        connection->setObjectName(QStringLiteral("ClipConnectedInput"));
        connection->setWordWrap(true);
        form->addRow(QStringLiteral("Processing input file"), connection);
    }

    // The input selector is reached only programmatically: all ticked files,
    // the resident cloud as it stands, one loaded file or an external one.
    auto* inputSource = new QComboBox(&dialog);
    // The data of the entries decides, not their text: "ALL", "MEMORY" or a path. Index 0 is
    // current from the start, so "ALL" applies unless something selects another entry.
    inputSource->setObjectName(QStringLiteral("ClipInputSource"));
    inputSource->addItem(QStringLiteral("All loaded source files (%1)").arg(sources.size()), QStringLiteral("ALL"));
    if (!nodeMode)
        inputSource->addItem(QStringLiteral("Current in-memory point cloud (current processing state)"),
                             QString::fromLatin1(kMemoryInput));
    for (const QString& s : sources)
        inputSource->addItem(QFileInfo(s).fileName(), s);
    inputSource->hide();
    if (!nodeMode) {
        auto* inputBrowse = new QPushButton(QStringLiteral("Browse LAS/LAZ..."), &dialog);
        inputBrowse->setObjectName(QStringLiteral("ClipInputBrowse"));
        inputBrowse->hide();
        QObject::connect(inputBrowse, &QPushButton::clicked, &dialog, [&dialog, inputSource] {
            const QString path = QFileDialog::getOpenFileName(&dialog, QStringLiteral("Select LAS/LAZ input"),
                                                              QString(),
                                                              QStringLiteral("LiDAR (*.las *.laz);;All files (*.*)"));
            // An empty path means the file dialog was cancelled.
            if (path.isEmpty())
                return;
            inputSource->addItem(QFileInfo(path).fileName() + QStringLiteral(" [external]"), path);
            // Selecting the new entry makes the external file the only input, whatever is ticked
            // in the file list.
            inputSource->setCurrentIndex(inputSource->count() - 1);
        });
    }

    // The index itself is the setting: 0 for boxes, 1 for vector polygons. Other code compares it
    // directly and a node stores it, so the two entries must keep their order.
    auto* geometry = new QComboBox(body);
    geometry->setObjectName(QStringLiteral("ClipGeometry"));
    geometry->addItem(QStringLiteral("Bounding box"), 0);
    geometry->addItem(QStringLiteral("Shapefile / vector polygons"), 1);
    form->addRow(QStringLiteral("Clip geometry"), geometry);

    // The box starts as the full extent, so an untouched box covers the loaded data.
    QDoubleSpinBox* minX = coordinateField(body, QStringLiteral("ClipMinX"), full.min_x);
    QDoubleSpinBox* minY = coordinateField(body, QStringLiteral("ClipMinY"), full.min_y);
    QDoubleSpinBox* maxX = coordinateField(body, QStringLiteral("ClipMaxX"), full.max_x);
    QDoubleSpinBox* maxY = coordinateField(body, QStringLiteral("ClipMaxY"), full.max_y);
    form->addRow(QStringLiteral("Min X"), minX);
    form->addRow(QStringLiteral("Min Y"), minY);
    form->addRow(QStringLiteral("Max X"), maxX);
    form->addRow(QStringLiteral("Max Y"), maxY);

    // Column 0 is the name, columns 1 to 4 are Min X, Min Y, Max X and Max Y. The check, the
    // stored settings and the "Add" handler use these positions, so a changed column order has to
    // be made in each of them.
    auto* boxes = new QTableWidget(0, 5, body);
    boxes->setObjectName(QStringLiteral("ClipBoxes"));
    boxes->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Min X"), QStringLiteral("Min Y"),
                                      QStringLiteral("Max X"), QStringLiteral("Max Y")});
    boxes->setSelectionBehavior(QAbstractItemView::SelectRows);
    boxes->horizontalHeader()->setStretchLastSection(true);
    boxes->setMaximumHeight(150);
    form->addRow(QStringLiteral("BBox list"), boxes);
    auto* boxButtons = new QWidget(body);
    auto* boxButtonsRow = new QHBoxLayout(boxButtons);
    boxButtonsRow->setContentsMargins(0, 0, 0, 0);
    auto* addBox = new QPushButton(QStringLiteral("Add BBox to list"), boxButtons);
    auto* removeBox = new QPushButton(QStringLiteral("Remove selected"), boxButtons);
    boxButtonsRow->addWidget(addBox);
    boxButtonsRow->addWidget(removeBox);
    boxButtonsRow->addStretch(1);
    form->addRow(boxButtons);

    const auto [vectorRow, vectorPath, vectorBrowse] = pathRow(body, QStringLiteral("ClipVectorPath"));
    vectorBrowse->setObjectName(QStringLiteral("ClipVectorBrowse"));
    form->addRow(QStringLiteral("Shapefile / vector"), vectorRow);

    auto* polygonCrs = new QComboBox(body);
    polygonCrs->setObjectName(QStringLiteral("ClipPolygonCrs"));
    // A typed code does not become a list entry, so the current index can stay on an entry that
    // the text no longer matches; chosenCrs deals with that.
    polygonCrs->setEditable(true);
    polygonCrs->setInsertPolicy(QComboBox::NoInsert);
    // Entry 0 has no data and means "nothing chosen". readVectorInfo rewrites its text to show
    // what the file declares, so it must stay first.
    polygonCrs->addItem(QStringLiteral("(no CRS read yet)"), QString());
    for (const auto& [text, value] :
         std::initializer_list<std::pair<const char*, const char*>>{
             {"SIRGAS 2000 / UTM 22S \u2014 EPSG:31982", "EPSG:31982"},
             {"SIRGAS 2000 / UTM 23S \u2014 EPSG:31983", "EPSG:31983"},
             {"WGS 84 / UTM 12N \u2014 EPSG:32612", "EPSG:32612"},
             {"NAD 83 / UTM 12N \u2014 EPSG:26912", "EPSG:26912"},
             {"WGS 84 / UTM 22S \u2014 EPSG:32722", "EPSG:32722"},
             {"WGS 84 / UTM 23S \u2014 EPSG:32723", "EPSG:32723"},
             {"WGS 84 geographic \u2014 EPSG:4326", "EPSG:4326"}})
        polygonCrs->addItem(QString::fromUtf8(text), QString::fromLatin1(value));
    polygonCrs->setToolTip(QStringLiteral(
        "The first entry shows the CRS the shapefile declares. Only a chosen value is used, and only when the file "
        "has none of its own. Pick one here (or type an EPSG code) and the polygons are read as that CRS and "
        "transformed into the point cloud's CRS.\n\nIf a vector does not line up, check this before reprojecting "
        "the file: the stored CRS may simply be wrong."));
    form->addRow(QStringLiteral("Polygon CRS (if none in the file)"), polygonCrs);

    // Filled by readVectorInfo from the vector's attributes. Each entry carries the name as its
    // data, and an index of -1 reads as an empty name.
    auto* idField = new QComboBox(body);
    idField->setObjectName(QStringLiteral("ClipIdField"));
    idField->setToolTip(QStringLiteral("Attribute used to name one output file per polygon. Left empty, the first "
                                       "attribute of the vector is used."));
    form->addRow(QStringLiteral("Output-name field"), idField);

    auto* plotRow = new QWidget(body);
    plotRow->setObjectName(QStringLiteral("ClipPointPlots"));
    plotRow->setToolTip(QStringLiteral(
        "The vector holds points (plot centres). Choose a circular plot and its radius, or a square plot and its "
        "side length, in metres. To clip other shapes, make polygons first with Vector > Buffer and clip with "
        "those."));
    auto* plotLayout = new QHBoxLayout(plotRow);
    plotLayout->setContentsMargins(0, 0, 0, 0);
    auto* circle = new QCheckBox(QStringLiteral("Circular plot"), plotRow);
    circle->setObjectName(QStringLiteral("ClipPointPlotCircle"));
    circle->setChecked(true);
    auto* square = new QCheckBox(QStringLiteral("Square plot"), plotRow);
    square->setObjectName(QStringLiteral("ClipPointPlotSquare"));
    // The exclusive group makes the two check boxes act like radio buttons. One click therefore
    // toggles both, and plotChanged runs for each.
    auto* plotGroup = new QButtonGroup(plotRow);
    plotGroup->setExclusive(true);
    plotGroup->addButton(circle);
    plotGroup->addButton(square);
    auto* sizeLabel = new QLabel(QStringLiteral("Radius"), plotRow);
    auto* plotSize = new QDoubleSpinBox(plotRow);
    plotSize->setObjectName(QStringLiteral("ClipPointPlotSize"));
    // The minimum 0 stands for "no size yet": the special text is shown in its place, and
    // plotChanged does not save it.
    plotSize->setRange(0.0, 10000.0);
    plotSize->setDecimals(2);
    plotSize->setSuffix(QStringLiteral(" m"));
    plotSize->setSpecialValueText(QStringLiteral("enter a size"));
    plotLayout->addWidget(circle);
    plotLayout->addWidget(square);
    plotLayout->addSpacing(12);
    plotLayout->addWidget(sizeLabel);
    plotLayout->addWidget(plotSize);
    plotLayout->addStretch(1);
    form->addRow(QStringLiteral("Point plots"), plotRow);

    auto* separate = new QCheckBox(QStringLiteral("Create one output LAZ per polygon"), body);
    separate->setObjectName(QStringLiteral("ClipSeparateFiles"));
    separate->setChecked(true);
    separate->setToolTip(QStringLiteral("Checked: one LAZ for every polygon/BBox. Unchecked: one merged LAZ "
                                        "containing all selected polygons."));
    form->addRow(QStringLiteral("Output files"), separate);

    const auto [outputRow, output, outputBrowse] = pathRow(body, QStringLiteral("ClipOutputDirectory"));
    form->addRow(QStringLiteral("Output directory"), outputRow);

    auto* display = new QCheckBox(QStringLiteral("Display the clipped files when the clip is done"), body);
    display->setObjectName(QStringLiteral("ClipDisplayOutputs"));
    display->setChecked(true);
    display->setToolTip(QStringLiteral(
        "Adds every clipped file to Layers, ticked, beside the data already loaded. The camera and the other layers "
        "are left as they are. In TarvikFlow the files are added once the whole workflow has finished."));
    form->addRow(QStringLiteral("After clipping"), display);

    // The figures come from the LAS headers read above; they describe the included sources, not
    // the ticked ones.
    auto* extentLabel = new QLabel(QStringLiteral("LiDAR extent: X %1 to %2, Y %3 to %4  |  %5 source file(s), %6 "
                                                  "points")
                                       .arg(fixed(full.min_x, 3), fixed(full.max_x, 3), fixed(full.min_y, 3),
                                            fixed(full.max_y, 3))
                                       .arg(sources.size())
                                       .arg(total),
                                   &dialog);
    extentLabel->setWordWrap(true);
    outer->addWidget(extentLabel);
    auto* status = new QLabel(&dialog);
    status->setObjectName(QStringLiteral("ClipOverlapStatus"));
    status->setWordWrap(true);
    outer->addWidget(status);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    outer->addWidget(buttons);

    // The extent of the files a linked node wrote in this run, when they read.
    std::optional<ClipRect> connectionExtent;
    // Files that cannot be read are skipped. If none can be read, the extent stays unset and the
    // check uses the loaded sources instead.
    if (nodeRun && connected) {
        for (const std::filesystem::path& f : call.connectionFiles) {
            LasHeaderInfo info;
            std::string error;
            if (!read_las_header_cached(f, info, error))
                continue;
            const ClipRect e{info.min_x, info.min_y, info.max_x, info.max_y};
            connectionExtent = connectionExtent ? tarvikClipRectUnion(*connectionExtent, e) : e;
        }
    }

    // --- State of the checks -------------------------------------------------------
    bool holdsPoints = false;
    // The last path that was not blank. It keeps an emptied field from losing the vector in use.
    QString committedVector;
    // Outcome of the latest check. The clip takes its polygons and the diagnosis its CRS texts, so
    // it must match the widgets when the clip starts.
    ClipCheckResult last;

    // Gives the path in effect without touching the field, unlike commitVector.
    const auto vectorText = [&] {
        const QString t = vectorPath->text().trimmed();
        return t.isEmpty() ? committedVector : t;
    };
    // Remembers a path that was entered, or puts the remembered one back into an emptied field.
    // Restoring it raises textChanged, which may lead back here, but the field then has text and
    // the second call ends at once.
    const auto commitVector = [&] {
        const QString t = vectorPath->text().trimmed();
        if (!t.isEmpty())
            committedVector = t;
        else if (!committedVector.isEmpty())
            vectorPath->setText(committedVector);
    };
    // Working through the form hides the row's label together with the field.
    const auto setRowVisible = [&](QWidget* field, bool on) {
        form->setRowVisible(field, on);
    };
    // Shows the rows that belong to the chosen geometry. The plot row also needs `holdsPoints`, so
    // this has to run after readVectorInfo has set it.
    const auto updateGeometryRows = [&] {
        const bool box = geometry->currentIndex() == 0;
        for (QWidget* w : {static_cast<QWidget*>(minX), static_cast<QWidget*>(minY), static_cast<QWidget*>(maxX),
                           static_cast<QWidget*>(maxY), static_cast<QWidget*>(boxes), boxButtons})
            setRowVisible(w, box);
        setRowVisible(vectorRow, !box);
        setRowVisible(idField, !box);
        setRowVisible(plotRow, !box && holdsPoints);
    };
    // Entry 0 stands for no choice; a typed text that names no entry is used
    // as it is.
    const auto chosenCrs = [&]() -> std::string {
        // The index may still point at an entry whose text was overwritten, so the two are
        // compared first. With the EPSG:31982 entry selected and "EPSG:3857" typed over it, the
        // typed text is returned; with entry 0 untouched the result is empty.
        const int index = polygonCrs->currentIndex();
        const QString text = polygonCrs->currentText().trimmed();
        if (index >= 0 && text == polygonCrs->itemText(index).trimmed())
            return index == 0 ? std::string() : utf8(polygonCrs->itemData(index).toString().trimmed());
        return utf8(text);
    };
    // Collects the widgets into a ClipCheckInput, replaces `last` with the outcome and shows its
    // status. The signals call it after changes, and it runs again before a clip is let through,
    // so the log may receive the same lines more than once.
    const auto check = [&]() -> bool {
        commitVector();
        ClipCheckInput in;
        in.full_extent = full;
        if (connectionExtent) {
            // The files handed over by the workflow are what is clipped, so
            // they alone are the reference; the loaded sources do not narrow it.
            in.full_extent = *connectionExtent;
        } else {
            // Ticked files with unreadable headers add no extent.
            for (const QString& f : files->checkedFiles()) {
                LasHeaderInfo info;
                std::string error;
                if (read_las_header_cached(std::filesystem::path(utf8(QDir::fromNativeSeparators(f))), info, error))
                    in.ticked_extents.push_back({info.min_x, info.min_y, info.max_x, info.max_y});
            }
        }
        in.geometry = geometry->currentIndex();
        in.box = {minX->value(), minY->value(), maxX->value(), maxY->value()};
        // Table cells are free text. A missing cell or one that is no number passes on as 0 with
        // `complete` cleared, and the row is still handed over: the cells 0, 0, "abc", 10 become
        // the box 0, 0, 0, 10 marked incomplete. The name sits in column 0, hence c + 1.
        for (int r = 0; r < boxes->rowCount(); ++r) {
            ClipBoxRow row;
            row.name = boxes->item(r, 0) ? utf8(boxes->item(r, 0)->text()) : std::string();
            double v[4] = {0, 0, 0, 0};
            for (int c = 0; c < 4; ++c) {
                bool ok = false;
                v[c] = boxes->item(r, c + 1) ? boxes->item(r, c + 1)->text().toDouble(&ok) : 0.0;
                row.complete = row.complete && ok;
            }
            row.box = {v[0], v[1], v[2], v[3]};
            in.rows.push_back(row);
        }
        in.vector_path = utf8(vectorText());
        in.square_plots = square->isChecked();
        in.plot_size = plotSize->value();
        in.name_field = utf8(idField->currentData().toString());
        in.chosen_crs = chosenCrs();
        in.cloud_crs = cloudCrs;
        last = tarvikCheckClipOverlap(in);
        for (const std::string& line : last.log)
            window.appendLog(QString::fromStdString(line));
        status->setText(QString::fromStdString(last.status));
        status->setStyleSheet(QString::fromLatin1(last.style));
        return last.ok;
    };
    // Refreshes what depends on the vector file: the name fields, the point plot settings and the
    // text of CRS entry 0. It must run before a name field is selected, since it rebuilds that
    // list.
    const auto readVectorInfo = [&] {
        // Cleared before the early returns, so the field names of an earlier vector do not stay
        // behind when the path is blank or names no file.
        idField->clear();
        commitVector();
        const QString path = vectorText();
        if (path.isEmpty())
            return;
        std::error_code ec;
        // The error code keeps an unreachable path from throwing; it simply counts as no file.
        if (!std::filesystem::is_regular_file(utf8(path), ec))
            return;
        holdsPoints = tarvikVectorHoldsPoints(utf8(path));
        // Filling in the remembered plot must not look like user input: plotChanged would save a
        // half-set shape for this vector and start checks in between. The blocks last until the
        // function returns.
        const QSignalBlocker b1(circle), b2(square), b3(plotSize);
        PointPlotShape shape;
        // A stored shape is used only if it has a positive size and names no field. Otherwise the
        // plot goes back to a circle of size 0, which shows as "enter a size".
        if (holdsPoints && find_point_plot_shape(utf8(path), shape) && shape.field.empty() && shape.size > 0.0) {
            (shape.square ? square : circle)->setChecked(true);
            plotSize->setValue(shape.size);
        } else {
            circle->setChecked(true);
            plotSize->setValue(0.0);
        }
        // Set by hand because the blocked signals do not reach plotChanged.
        sizeLabel->setText(square->isChecked() ? QStringLiteral("Side length") : QStringLiteral("Radius"));
        setRowVisible(plotRow, geometry->currentIndex() == 1 && holdsPoints);
        VectorImport record;
        std::string error;
        if (load_vector_features(utf8(path), "", record, error)) {
            // Names are kept in the order met and without repeats. The first one added becomes the
            // current entry of the emptied combo box.
            std::vector<std::string> names;
            for (const VectorPart& part : record.parts)
                for (const auto& [key, value] : part.attributes)
                    if (std::find(names.begin(), names.end(), key) == names.end())
                        names.push_back(key);
            for (const std::string& n : names)
                idField->addItem(QString::fromStdString(n), QString::fromStdString(n));
            // Only the text of entry 0 changes. Its data stays empty and chosenCrs still reads it
            // as no choice, so showing the declared CRS does not turn it into an override.
            const std::string declared = crs_identify(record.crs_wkt);
            const QString shown = declared.empty() ? QStringLiteral("(no CRS in the file \u2014 choose one)")
                                                   : QString::fromStdString(declared);
            polygonCrs->setItemText(0, shown);
            polygonCrs->setToolTip(QStringLiteral("CRS declared by the shapefile: %1.\n\nOnly used if the file has "
                                                  "none. Choose or type a CRS here and the polygons are read as that "
                                                  "CRS and transformed into the point cloud's CRS.")
                                       .arg(shown));
        }
    };

    // --- Signals ---------------------------------------------------------------------
    QObject::connect(geometry, &QComboBox::currentIndexChanged, &dialog, [&] {
        // The rows follow the geometry first, then the check judges the new choice.
        updateGeometryRows();
        check();
    });
    // The four box fields are checked on each finished change, so the status line keeps up with
    // them.
    for (QDoubleSpinBox* field : {minX, minY, maxX, maxY})
        QObject::connect(field, &QDoubleSpinBox::valueChanged, &dialog, [&] { check(); });
    QObject::connect(files->fileList(), &QListWidget::itemChanged, &dialog, [&] { check(); });
    QObject::connect(addBox, &QPushButton::clicked, &dialog, [&] {
        // Written as "not smaller" so that equal values are refused as well: Min X 10 with Max X
        // 10 would be a box without area.
        if (!(minX->value() < maxX->value()) || !(minY->value() < maxY->value())) {
            QMessageBox::warning(&dialog, QStringLiteral("BBox"),
                                 QStringLiteral("Min values must be smaller than Max values."));
            return;
        }
        // The names as they stand now, including those edited in the table, are the basis for the
        // next number.
        QStringList names;
        for (int r = 0; r < boxes->rowCount(); ++r)
            names.append(boxes->item(r, 0) ? boxes->item(r, 0)->text() : QString());
        const int row = boxes->rowCount();
        boxes->insertRow(row);
        boxes->setItem(row, 0, new QTableWidgetItem(tarvikNextBBoxName(names)));
        // The fields are listed in the order of the columns, starting right of the name.
        int column = 1;
        for (QDoubleSpinBox* field : {minX, minY, maxX, maxY})
            boxes->setItem(row, column++, new QTableWidgetItem(fixed(field->value(), 6)));
        check();
    });
    QObject::connect(removeBox, &QPushButton::clicked, &dialog, [&] {
        QList<int> rows;
        for (const QModelIndex& index : boxes->selectionModel()->selectedRows())
            rows.append(index.row());
        // Rows are removed from the bottom up, because a removal shifts those below it. Of rows 1
        // and 3, taking 1 first would turn 3 into 2 and the wrong row would go.
        std::sort(rows.begin(), rows.end(), std::greater<int>());
        for (int r : rows)
            boxes->removeRow(r);
        check();
    });
    // Fires on each keystroke, so nothing happens until the text names an existing file. The file
    // is read before the geometry switches, because the rows shown then depend on whether it holds
    // points; the switch itself starts the check.
    QObject::connect(vectorPath, &QLineEdit::textChanged, &dialog, [&](const QString& text) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(utf8(text.trimmed()), ec))
            return;
        readVectorInfo();
        if (geometry->currentIndex() != 1)
            geometry->setCurrentIndex(1);
    });
    // Covers what textChanged passes over: an emptied field, which gets its last path back, and a
    // path that names no file, which the check then judges.
    QObject::connect(vectorPath, &QLineEdit::editingFinished, &dialog, [&] {
        readVectorInfo();
        check();
    });
    QObject::connect(vectorBrowse, &QPushButton::clicked, &dialog, [&] {
        const QString chosen = QFileDialog::getOpenFileName(
            &dialog, QStringLiteral("Select polygon vector"), vectorText(),
            QStringLiteral("Vector (*.shp *.gpkg *.geojson *.json *.SHP *.GPKG *.GEOJSON *.JSON);;All files (*)"));
        if (chosen.isEmpty())
            return;
        // A new path is already handled by textChanged. The calls after it matter when the same
        // file is chosen again: the text does not change then, no signal comes, and the file is
        // still read anew.
        vectorPath->setText(chosen);
        readVectorInfo();
        if (geometry->currentIndex() != 1)
            geometry->setCurrentIndex(1);
        check();
    });
    // Two signals are needed: picking an entry changes the index, while typed text leaves it alone
    // and is noticed when editing ends.
    QObject::connect(polygonCrs, &QComboBox::currentIndexChanged, &dialog, [&] { check(); });
    QObject::connect(polygonCrs->lineEdit(), &QLineEdit::editingFinished, &dialog, [&] { check(); });
    QObject::connect(idField, &QComboBox::currentIndexChanged, &dialog, [&] { check(); });
    // Remembers the plot for the vector in use. Only a size above 0 is saved; the empty last
    // member marks it as a fixed size, which is the kind readVectorInfo takes back.
    const auto plotChanged = [&] {
        sizeLabel->setText(square->isChecked() ? QStringLiteral("Side length") : QStringLiteral("Radius"));
        if (!vectorText().isEmpty() && holdsPoints && plotSize->value() > 0.0)
            savePointPlotShape(vectorText(), PointPlotShape{square->isChecked(), plotSize->value(), ""});
        check();
    };
    QObject::connect(circle, &QCheckBox::toggled, &dialog, plotChanged);
    QObject::connect(square, &QCheckBox::toggled, &dialog, plotChanged);
    QObject::connect(plotSize, &QDoubleSpinBox::valueChanged, &dialog, plotChanged);
    QObject::connect(outputBrowse, &QPushButton::clicked, &dialog, [&] {
        const QString chosen = QFileDialog::getExistingDirectory(
            &dialog, QStringLiteral("Select clip output directory"), output->text());
        // A cancelled folder dialog returns an empty text and leaves the field alone.
        if (!chosen.isEmpty())
            output->setText(chosen);
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // OK does not close the dialog by itself. The handler accepts it only for a disabled node or
    // after the output folder and the check have passed; otherwise it returns, and the user can
    // correct the settings in the open dialog.
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, [&] {
        // A disabled node keeps nothing of the dialog but its off switch.
        if (enabled && !enabled->isChecked()) {
            dialog.accept();
            return;
        }
        if (output->text().trimmed().isEmpty()) {
            QMessageBox::warning(&dialog, kClipTitle, QStringLiteral("Select an output directory."));
            return;
        }
        if (!check()) {
            QMessageBox::warning(&dialog, kClipTitle,
                                 QStringLiteral("Clip validation failed. Correct the overlap/input settings before "
                                                "running."));
            return;
        }
        dialog.accept();
    });

    // --- A node's stored settings ---------------------------------------------------
    if (nodeMode) {
        // An empty text means that nothing is stored yet: `settings` stays empty and each value
        // below takes its default. A text that is not a JSON object ends the call, so a node is
        // not run on defaults by accident.
        QJsonObject settings;
        const QByteArray stored = QByteArray::fromStdString(node->tool_state_json);
        if (!stored.trimmed().isEmpty()) {
            const QJsonDocument doc = QJsonDocument::fromJson(stored);
            if (!doc.isObject()) {
                report(QStringLiteral("Clip settings"),
                       QStringLiteral("The saved clip settings are invalid. Reconfigure this node."));
                return false;
            }
            settings = doc.object();
        }
        // The node's own vector comes first. Without one, the first "vector" link whose source
        // node names a file supplies it, along with that node's name field if this node has none.
        QString vector = QString::fromStdString(node->polygon_file);
        QString nameField = QString::fromStdString(node->polygon_name_attribute);
        if (vector.isEmpty() && call.graph) {
            for (const WorkflowLink& link : call.graph->links) {
                if (link.to_node != node->id || link.to_port != "vector")
                    continue;
                const WorkflowNode* from = call.graph->find_node(link.from_node);
                if (!from || from->input_file.empty())
                    continue;
                vector = QString::fromStdString(from->input_file);
                if (nameField.isEmpty())
                    nameField = QString::fromStdString(from->polygon_name_attribute);
                break;
            }
        }
        // Without a stored geometry, a known vector selects polygons and no vector selects the
        // box. The signals are connected already, so these assignments start checks on half-filled
        // settings; the check after the block is the one that counts.
        geometry->setCurrentIndex(settings.value(QStringLiteral("geometry")).toInt(vector.isEmpty() ? 0 : 1));
        minX->setValue(settings.value(QStringLiteral("xmin")).toDouble(full.min_x));
        minY->setValue(settings.value(QStringLiteral("ymin")).toDouble(full.min_y));
        maxX->setValue(settings.value(QStringLiteral("xmax")).toDouble(full.max_x));
        maxY->setValue(settings.value(QStringLiteral("ymax")).toDouble(full.max_y));
        vectorPath->setText(vector);
        // Needed before the next line, which can only select a field that is in the list.
        readVectorInfo();
        // A name the vector does not have gives -1, the same as no name: nothing is selected.
        idField->setCurrentIndex(nameField.isEmpty() ? -1 : idField->findData(nameField));
        separate->setChecked(settings.value(QStringLiteral("separate")).toBool(true));
        display->setChecked(settings.value(QStringLiteral("display_outputs")).toBool(true));
        output->setText(QString::fromStdString(node->output_directory));
        const QString crs = settings.value(QStringLiteral("polygon_crs")).toString().trimmed();
        // A CRS from the list is selected there, another one goes in as typed text. chosenCrs
        // reads both back as the same value that was stored.
        if (!crs.isEmpty()) {
            const int entry = polygonCrs->findData(crs);
            if (entry >= 0)
                polygonCrs->setCurrentIndex(entry);
            else
                polygonCrs->setEditText(crs);
        }
        // The stored list decides the ticks. If it is empty, the node's single input file takes
        // its place, except for "ALL"; with neither, the ticks stay as they are.
        QStringList inputs;
        for (const QJsonValue& v : settings.value(QStringLiteral("sources")).toArray())
            inputs.append(v.toString());
        const QString legacy = QString::fromStdString(node->input_file);
        if (inputs.isEmpty() && !legacy.isEmpty() && legacy != QLatin1String("ALL"))
            inputs.append(legacy);
        if (!inputs.isEmpty()) {
            // Both sides are compared through tarvikPathKey and not by their text, so the stored
            // paths and the list must go through the same function.
            QSet<QString> wanted;
            for (const QString& path : inputs)
                wanted.insert(tarvikPathKey(path));
            // Gathered while ticking, to find the stored files that the list does not offer.
            QSet<QString> listed;
            QListWidget* list = files->fileList();
            for (int row = 0; row < list->count(); ++row) {
                const QString key = tarvikPathKey(list->item(row)->data(Qt::UserRole).toString());
                listed.insert(key);
                list->item(row)->setCheckState(wanted.contains(key) ? Qt::Checked : Qt::Unchecked);
            }
            QStringList missing;
            for (const QString& path : inputs)
                if (!listed.contains(tarvikPathKey(path)))
                    missing.append(QFileInfo(path).fileName());
            // Missing files are reported, but the call goes on with the rest.
            if (!missing.isEmpty())
                report(QStringLiteral("Clip input"),
                       QStringLiteral("These saved clip input file(s) are no longer available in TarvikFlow's input "
                                      "selection and were left unchecked: %1. Review the checked files below before "
                                      "continuing.")
                           .arg(missing.join(QStringLiteral(", "))));
        }
        // Entries that are not arrays of five values are skipped. A valid one looks like
        // ["BBox_001", 0, 0, 10, 10], with the numbers in the order of the columns; a value that
        // is no number reads as 0.
        for (const QJsonValue& v : settings.value(QStringLiteral("boxes")).toArray()) {
            const QJsonArray row = v.toArray();
            if (!v.isArray() || row.size() != 5)
                continue;
            const int r = boxes->rowCount();
            boxes->insertRow(r);
            boxes->setItem(r, 0, new QTableWidgetItem(row.at(0).toString()));
            for (int c = 1; c < 5; ++c)
                boxes->setItem(r, c, new QTableWidgetItem(fixed(row.at(c).toDouble(), 6)));
        }
        updateGeometryRows();
        const std::filesystem::path base = call.runFolder.empty()
                                               ? std::filesystem::path(utf8(window.projectFolder())) / "TarvikFlow"
                                               : call.runFolder;
        // A run folder "run" gives "run/Products/Clip"; without one, the "TarvikFlow" folder of
        // the project takes its place.
        const QString defaultFolder = QString::fromStdString((base / "Products" / "Clip").string());
        // A blank output folder gets the default. With a run folder the default even replaces a
        // stored one, so that the results of a run stay together in its folder.
        if (output->text().trimmed().isEmpty() || (!call.runFolder.empty() && output->text() != defaultFolder)) {
            std::error_code ec;
            std::filesystem::create_directories(utf8(defaultFolder), ec);
            output->setText(defaultFolder);
        }
    }

    // Both modes pass here. The rows and `last` get their first consistent state once the fields
    // are filled.
    updateGeometryRows();
    check();
    // The dialog is not executed in a run; its widgets merely carry the values.
    if (nodeRun) {
        // Unattended: the settings must still hold before anything is clipped.
        if (output->text().trimmed().isEmpty() || !check()) {
            window.appendLog(QStringLiteral("TarvikFlow clip settings invalid: ") + status->text());
            return false;
        }
    } else {
        tarvikResizeDialogToScreen(dialog, 720, 780);
        // A cancelled node edit leaves the node as it was. The standalone tool ends without
        // reaching finishToolRun, so the stop button, the stop request and the running tool's name
        // and start time are reset here.
        if (dialog.exec() != QDialog::Accepted) {
            if (nodeMode)
                return false;
            if (window.stopAction)
                window.stopAction->setEnabled(false);
            window.stopRequested.store(false);
            window.setStatus(QStringLiteral("Clip cancelled"), 0);
            if (!window.runningToolName.isEmpty()) {
                window.appendLog(QStringLiteral("TOOL CANCELLED | name=") + window.runningToolName);
                window.runningToolName.clear();
                window.toolStartMs = 0;
            }
            return false;
        }
        // Only the switch is stored; the node's other settings stay as they were before the
        // dialog. The result is true because the node did change.
        if (enabled && !enabled->isChecked()) {
            node->enabled = false;
            return true;
        }
        if (!nodeMode && files->checkedFiles().isEmpty()) {
            QMessageBox::warning(&window, QStringLiteral("Clip input"),
                                 QStringLiteral("Check at least one loaded input file."));
            return false;
        }
        if (nodeMode) {
            // Node edit: store the settings; nothing is clipped.
            QJsonObject settings;
            settings.insert(QStringLiteral("geometry"), geometry->currentIndex());
            settings.insert(QStringLiteral("xmin"), minX->value());
            settings.insert(QStringLiteral("ymin"), minY->value());
            settings.insert(QStringLiteral("xmax"), maxX->value());
            settings.insert(QStringLiteral("ymax"), maxY->value());
            settings.insert(QStringLiteral("separate"), separate->isChecked());
            settings.insert(QStringLiteral("display_outputs"), display->isChecked());
            // Each box is stored as an array of five values, name first, which is the form the
            // restoring code above insists on.
            QJsonArray rows;
            for (int r = 0; r < boxes->rowCount(); ++r) {
                QJsonArray row;
                // A row without a name cell is named after its position, so the first would be
                // "BBox_1".
                row.append(boxes->item(r, 0) ? boxes->item(r, 0)->text() : QStringLiteral("BBox_%1").arg(r + 1));
                for (int c = 1; c < 5; ++c)
                    row.append(boxes->item(r, c) ? boxes->item(r, c)->text().toDouble() : 0.0);
                rows.append(row);
            }
            settings.insert(QStringLiteral("boxes"), rows);
            // Stores the code and not the text shown. For entry 0 that is empty, so the declared
            // CRS is not saved as if the user had chosen it.
            settings.insert(QStringLiteral("polygon_crs"), QString::fromStdString(chosenCrs()));
            settings.insert(QStringLiteral("sources"), QJsonArray::fromStringList(files->checkedFiles()));
            commitVector();
            node->enabled = true;
            node->tool_state_json = QJsonDocument(settings).toJson(QJsonDocument::Compact).toStdString();
            node->polygon_file = utf8(vectorText());
            node->polygon_name_attribute = utf8(idField->currentData().toString());
            node->output_directory = utf8(output->text().trimmed());
            // The stored source list replaces the single file. Left in place, it would come back
            // as the input whenever that list is empty.
            node->input_file.clear();
            return true;
        }
    }

    // --- The clip ----------------------------------------------------------------------
    const QString folder = output->text().trimmed();
    // The error code avoids an exception, and the second test makes sure that the path really is a
    // folder.
    std::error_code ec;
    std::filesystem::create_directories(utf8(folder), ec);
    if (ec || !QFileInfo(folder).isDir()) {
        QMessageBox::warning(&window, kClipTitle, QStringLiteral("Could not create the output directory."));
        return false;
    }
    // The source of the input depends on the mode: files of the linked node, included sources,
    // ticked files, the resident cloud or one selected file.
    std::vector<std::filesystem::path> inputs;
    const QString selected = inputSource->currentData().toString();
    if (nodeRun && connected) {
        // What the linked node wrote in this run, never another file.
        if (call.connectionFiles.empty()) {
            // The tool run is closed first, then the reason is reported.
            window.finishToolRun(QStringLiteral("Clip failed"), false);
            report(kClipTitle, QStringLiteral("%1 wrote no LAS/LAZ file in this run, so there is nothing to clip.")
                               .arg(QString::fromStdString(connected->name)));
            return false;
        }
        inputs = call.connectionFiles;
    } else if (nodeRun) {
        // A run without a producing link clips the included sources; the ticks in the hidden list
        // play no part here.
        inputs = sourcePaths;
    } else if (selected == QStringLiteral("ALL")) {
        // "ALL" means the ticked files, which need not be each of the loaded ones.
        for (const QString& f : files->checkedFiles())
            inputs.emplace_back(utf8(f));
    } else if (selected == QLatin1String(kMemoryInput)) {
        // The resident cloud has to become a file first, since the clip engine takes paths.
        std::filesystem::path memoryFile;
        std::string error;
        if (!writeResidentCloud(window, memoryFile, error)) {
            QMessageBox::warning(&window, kClipTitle,
                                 QStringLiteral("Could not prepare the current in-memory point cloud for clipping: ") +
                                     QString::fromStdString(error));
            return false;
        }
        inputs.push_back(memoryFile);
    } else if (!selected.isEmpty()) {
        inputs.emplace_back(utf8(selected));
    }
    if (inputs.empty()) {
        QMessageBox::warning(&window, kClipTitle, QStringLiteral("No LiDAR input was selected."));
        return false;
    }
    window.reportToolProgress(kClipTitle, QStringLiteral("Scanning source points"), 0);
    if (!last.crs_note.empty())
        window.appendLog(QStringLiteral("Clip CRS note: ") + QString::fromStdString(last.crs_note));
    // The combo box index is turned into the engine's own type here.
    const ClipGeometry clipGeometry = geometry->currentIndex() == 0 ? ClipGeometry::Boxes : ClipGeometry::Vector;
    WorkflowRunSession& session = tarvikWorkflowRunSession(window);
    // Called by the engine during the clip. A false result asks it to stop. processEvents lets the
    // window repaint and a click on the stop button arrive while this function is still busy, so
    // that stopRequested can change at all.
    const auto progress = [&window, &session, node, nodeRun](int percent, const std::string& message) {
        if (nodeRun) {
            node->progress = static_cast<float>(percent);
            node->run_state = 2;
            // The editor's repaint function may be unset, so it is tested first.
            if (session.editor.repaintGraph)
                session.editor.repaintGraph();
        }
        window.reportToolProgress(kClipTitle, QString::fromStdString(message), percent);
        QApplication::processEvents();
        return !window.stopRequested.load();
    };
    // The polygons come from the last check, already in the form the engine takes; the vector is
    // not read again here.
    ClipRunResult run = tarvikRunClip(inputs, last.features, utf8(folder), clipGeometry, separate->isChecked(), progress);
    // An error is dealt with before the counts, so a failed or stopped clip is not reported as one
    // without points.
    if (!run.error.empty()) {
        window.finishToolRun(QStringLiteral("Clip failed"), false);
        report(kClipTitle, QString::fromStdString(run.error));
        return false;
    }
    // Both texts serve the log and the final message, with wording for a CRS that is not known.
    const QString declared = last.declared_crs.empty() ? QStringLiteral("not recorded in the file")
                                                       : QString::fromStdString(last.declared_crs);
    const QString cloud = cloudCrs.empty() ? QStringLiteral("not assigned") : QString::fromStdString(cloudCrs);
    // No selected points and no written files are treated alike: there is nothing to show.
    if (run.memberships == 0 || run.written.empty()) {
        // The points of other loaded files are never clipped in place of the
        // ticked ones: the user learns which files were read and chooses.
        double lo[2] = {0, 0}, hi[2] = {0, 0};
        // `any` makes the first vertex the starting value. For X 500010 and then 500000 the range
        // is 500000 to 500010; starting from 0 the lower end would stay 0 and hide where the
        // polygons lie.
        bool any = false;
        for (const MetricPolygon& f : last.features)
            for (const auto& ring : f.rings)
                for (const auto& [x, y] : ring) {
                    lo[0] = any ? std::min(lo[0], x) : x;
                    hi[0] = any ? std::max(hi[0], x) : x;
                    lo[1] = any ? std::min(lo[1], y) : y;
                    hi[1] = any ? std::max(hi[1], y) : y;
                    any = true;
                }
        window.appendLog(QStringLiteral("Clip diagnosis: %1 polygon(s) in X %2..%3 Y %4..%5; %6 input file(s) read, %7 "
                                        "point(s) selected.")
                             .arg(last.features.size())
                             .arg(fixed(lo[0], 3), fixed(hi[0], 3), fixed(lo[1], 3), fixed(hi[1], 3))
                             .arg(inputs.size())
                             .arg(run.memberships));
        // Logged only when no transform took place, as the sentence would be false otherwise.
        if (last.transformed_from.empty())
            window.appendLog(QStringLiteral("Clip diagnosis: polygon CRS %1; point-cloud CRS %2; the polygons were "
                                            "used exactly as stored, without any transform.")
                                 .arg(declared, cloud));
        // Names the files that were really read, so the log shows at once if the wrong one was
        // ticked.
        QStringList names;
        for (const std::filesystem::path& p : inputs)
            names.append(QString::fromStdString(p.filename().string()));
        window.appendLog(QStringLiteral("Clip diagnosis: ticked input file(s): ") + names.join(QStringLiteral(", ")));
        // Only the standalone tool may offer other files: a node clips what
        // its workflow hands it.
        if (!nodeMode && clipOtherSources(window, sources, inputs, last.features, utf8(folder), clipGeometry,
                                          separate->isChecked(), progress, run))
            return finishClip(window, run, folder, display->isChecked(), nullptr);
        // Reached by a node run, and by the standalone tool when the offer was declined or gave no
        // points.
        window.finishToolRun(QStringLiteral("Clip completed with no selected points"), false);
        report(
            kClipTitle,
            QStringLiteral("The geometry overlaps the LiDAR extent, but no LiDAR points were found inside the requested "
                           "clip geometry. No empty LAZ files were kept.\n\nOverlap is tested on the coordinates as "
                           "they are, against the input file(s) ticked in the Clip tool. The most common causes are "
                           "that the polygon and the point cloud are not in the same coordinate system, that the "
                           "vector's CRS assignment is wrong, or that the ticked input holds none of those points. "
                           "Polygon CRS %1, point-cloud CRS %2. Check the assignment (Tools > Vector > Assign Vector "
                           "CRS), tick the file you meant to clip, or set the polygon CRS in the Clip panel, then run "
                           "the clip again.")
                .arg(declared, cloud));
        return false;
    }
    // Hands the files to the caller of a node run, which can pass them on as another node's
    // connection files. The pointer may be null, and a clip without a result leaves the list
    // alone.
    if (nodeRun && call.written)
        *call.written = run.written;
    // The node is passed only in a run; null makes finishClip show the files and the closing box
    // of the standalone tool.
    return finishClip(window, run, folder, display->isChecked(), nodeRun ? node : nullptr);
}

} // namespace tarvik
