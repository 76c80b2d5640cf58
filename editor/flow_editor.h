#pragma once
// The workflow editor (TarvikFlow): owns the edited workflow, shows it on the
// canvas beside the tool palette, checks it, lays it out, loads and saves it,
// and starts and stops runs through callbacks that the host binds. It never
// calls the host directly; an unbound callback makes its trigger do nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "workflow/workflow_graph.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tarvik {

class FlowPropertiesPage;
class TarvikFlowView;
class ToolListWidget;

class TarvikFlowEditor : public QWidget {
public:
    explicit TarvikFlowEditor(QWidget* parent = nullptr);
    ~TarvikFlowEditor() override;

    // Bound by the host after construction.
    std::function<void(const QString&)> statusCallback;
    std::function<void()> runCallback;
    std::function<void()> stopCallback;
    std::function<void(WorkflowTaskType, int)> openNodeToolCallback;
    std::function<void(unsigned int)> editClipNodeCallback;
    // The Classification / Voxel Metrics page over a node, with the names of
    // the loaded data's point attributes; true when the user accepted it.
    std::function<bool(WorkflowNode&, const QStringList&)> geometryVoxelPageCallback;
    std::function<void(bool)> executionModeCallback;
    std::function<void()> showCatalogCallback;
    std::function<QList<QString>()> sourcePathsCallback;
    std::function<QStringList()> pointAttributesCallback;
    std::function<QList<bool>()> inputSelectionCallback;
    std::function<void(const QList<bool>&)> applyInputSelectionCallback;
    // The custom metric designer: (parent, tool context "CloudMetrics" or
    // "GridMetrics", current definition text, validator) -> the text the
    // user ends with. Unbound, the designer buttons do nothing.
    using MetricValidator = std::function<bool(const std::string&, const std::string&, std::string&)>;
    std::function<QString(QWidget*, const QString&, const QString&, const MetricValidator&)> metricDesignerCallback;

    // The edited workflow; the runs write node states into it.
    WorkflowGraph graph;

    // Shows the text in the status line and passes it on, unless it is what
    // the line already shows.
    void setStatusText(const QString& text);
    QString statusText() const;

    void newWorkflow();
    void loadDefaultTemplate();
    bool loadFromFile(const QString& path);
    bool saveToFile(const QString& path);

    bool applyReusableInputs();
    bool validateNodeInputs(std::string* error = nullptr, std::uint32_t* nodeId = nullptr);
    void validateWorkflow();

    // Snapshot undo of structural changes: a step is recorded when the canvas
    // changes the graph and when the boxes are arranged; New, Template and
    // Load start a fresh history. Refused while a run works on the graph.
    void resetUndoHistory();
    void recordUndoStep();
    void undo();
    void redo();

    void arrangeNodes();
    QString topologySignature() const;
    void markDownstreamStale(std::uint32_t nodeId);
    void setRunning(bool running);
    bool isRunning() const { return running_; }
    bool runWithCatalog() const;
    bool generateReportAfterRun() const;
    void repaintGraph();
    void fitView();
    // Every node back to not run, without edit marks; the canvas rebuilt.
    void resetRunStates();
    // Fills the tool palette with the tools a workflow can hold.
    void populatePalette();
    // After plug-ins were reloaded or a workflow was loaded: the palette
    // again, tree nodes on a method that is no longer offered back on the
    // first one, the shown page reloaded and the boxes repainted.
    void refreshToolLists();
    // Hides the palette entries whose name does not hold the text, in any
    // case; an empty text shows them all.
    void filterPalette(const QString& text);
    // A box double-clicked on the canvas: the node's own settings dialog
    // where it has one, the host's Clip editor for a Clip node.
    void openNodeEditor(std::uint32_t nodeId);
    // The canvas changed the graph: check it again and, when boxes or links
    // came or went, rebuild on the next turn of the event loop.
    void onCanvasGraphChanged();

    // The tool-properties window. Filling it takes an edit backup of the node
    // the first time its page is shown; every commit writes the whole page
    // into that node, marks it and its downstream nodes stale when a value
    // its run reads changed, records an undo step when the node's settings
    // changed, and validates. OK commits and closes; Cancel copies the backup
    // back over the node. An unknown id empties and hides the window.
    void showToolProperties(std::uint32_t nodeId, bool bringForward);
    void selectNode(std::uint32_t nodeId) { showToolProperties(nodeId, false); }
    void syncNodeFromPage();
    void updateChmRows();
    void fillNameAttributeCombo(const QString& path, const QString& currentAttribute);
    void acceptProperties();
    void cancelProperties();
    // What the two "Browse..." buttons do with the chosen name (empty: the
    // dialog was cancelled).
    void chooseVectorFile(const QString& path);
    void chooseOutputDirectory(const QString& path);
    // The buttons of the Cloud and Grid Metrics pages, on the node shown.
    // The group and strata dialogs change the node only when accepted and
    // then mark it and its downstream nodes stale.
    void editCloudMetricGroups();
    void editGridMetricGroups();
    void configureCloudStrata();
    void configureGridStrata();
    void openCloudMetricDesigner();
    void openGridMetricDesigner();
    // "Load / import..." and "Save / share..." of the metric library, and
    // what they do with the chosen file (empty: the dialog was cancelled).
    // Loading replaces the custom metric box with the file's text; saving
    // writes the box's text, adding ".tkmetrics" to a name without suffix.
    // Both commit the page; a file that cannot be read or written is shown
    // in a warning box and changes nothing.
    void loadMetricLibrary();
    void saveMetricLibrary();
    bool loadMetricLibraryFile(const QString& path);
    bool saveMetricLibraryFile(const QString& path);
    FlowPropertiesPage& propertiesPage() const { return *page_; }
    std::uint32_t selectedNodeId() const { return selectedNodeId_; }

    // What the "Load..." and "Save..." buttons do with the chosen file name
    // (empty: the dialog was cancelled); a failure is shown in a warning box.
    // "Save..." adds ".tfw" to a name without a suffix.
    bool loadChosenFile(const QString& path);
    bool saveChosenFile(QString path);

    // Self-inspection for the program's built-in checks; none of it is used
    // by the editor itself. Each answers a verdict and leaves the editor
    // usable; the pictures are grabs of the tool-properties window.
    // - The node's polygon/vector path survives clearing the path field and
    //   committing without an edit backup (false without a node or path).
    bool checkNodeTextSurvivesClear(std::uint32_t nodeId);
    // - On the template's Input LAS/LAZ page only the sources row shows, no
    //   button offers an import, and the host lists exactly two sources.
    bool capturePaletteScreenshots(const QString& pngPath);
    // - The template's CHM page shows the rows of each method, and the
    //   spike-free values 2.25 and 0.75 survive saving to "<png>.tfw" and
    //   reading it back.
    bool saveLoadRoundTripCheck(const QString& pngPath);
    // - The Cloud and Grid Metrics pages saved into the folder (created);
    //   the edited workflow is put back afterwards.
    bool captureMetricPages(const QString& folder, QString* message = nullptr);
    // - The tool pages offer what the standalone tool dialogs offer, and the
    //   Cloud and Grid Metrics pages list their shared options under the
    //   same labels in the same order. On false `message` names the first
    //   difference; on true it is cleared.
    bool checkPagesMatchStandalone(QString* message = nullptr);

    TarvikFlowView* canvas() const { return view_; }
    ToolListWidget* palette() const { return toolList_; }
    QLineEdit* toolSearch() const { return toolSearch_; }
    QPushButton* runButton() const { return runButton_; }
    QPushButton* stopButton() const { return stopButton_; }
    QCheckBox* runWithCatalogBox() const { return runWithCatalogCheck_; }
    QCheckBox* reportAfterRunBox() const { return reportAfterRunCheck_; }

private:
    void buildUi();
    // Where the default workflow file is looked for: beside the program, then
    // in the installed share folder.
    QString defaultTemplatePath() const;
    void restoreSnapshot(const WorkflowGraph& snapshot);
    // Moves the newest state of `from` into the graph and the current one
    // onto `to`; the texts say why nothing happened or what did.
    void stepHistory(std::vector<WorkflowGraph>& from, std::vector<WorkflowGraph>& to, const QString& whileRunning,
                     const QString& nothing, const QString& done);

    void wirePropertiesPage();
    void wireMetricRows();
    // The z unit of the clouds the workflow runs on, from the host's sources
    // and ticks ("m" when it gives none).
    QString elevationUnit() const;
    // The node shown in the properties page, when it is of the type.
    WorkflowNode* shownNode(WorkflowTaskType type);
    void editMetricGroups(WorkflowTaskType type);
    void configureStrata(WorkflowTaskType type);
    void openMetricDesigner(const QString& context);
    // Drops the page's binding and backup when the graph is replaced.
    void unbindPage();

    std::unique_ptr<FlowPropertiesPage> page_;
    bool pageLoading_ = false;
    std::uint32_t pageNodeId_ = 0;
    WorkflowNode editBackup_;
    std::uint32_t editBackupNodeId_ = 0;
    bool editBackupValid_ = false;

    TarvikFlowView* view_ = nullptr;
    ToolListWidget* toolList_ = nullptr;
    QLineEdit* toolSearch_ = nullptr;
    QPushButton* stopButton_ = nullptr;
    QCheckBox* runWithCatalogCheck_ = nullptr;
    QCheckBox* reportAfterRunCheck_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QPushButton* runButton_ = nullptr;
    std::uint32_t selectedNodeId_ = 0;
    bool refreshQueued_ = false;
    std::string lastTopologySignature_;
    bool running_ = false;

    // Older states, oldest first; states to redo, the next one last.
    std::vector<WorkflowGraph> undoStack_;
    std::vector<WorkflowGraph> redoStack_;
    // The graph as it was after the last recorded step or reset.
    WorkflowGraph undoBaseline_;
    bool hasUndoBaseline_ = false;
    bool restoringSnapshot_ = false;
};

} // namespace tarvik
