#pragma once
// The "TarvikFlow Tool Properties" window of the workflow editor. Every node
// carries the settings of every tool, so one form serves all of them: showing
// a node relabels, re-ranges, shows, hides and fills the rows; no widget is
// made per node. The page is bound to no node: `load` copies a node into the
// widgets and `store` copies the widgets back; the editor decides when (and
// keeps the edit backup and the staleness marks).
//
// The method pages of the ground, DTM, normalisation and tree-detection tools
// bind each row to one field of the engine's own parameter record, so the
// defaults, keys and value types are those the engines and the console tools
// take. Each page registers a loader and a saver per row.

#include <array>
#include <functional>
#include <vector>

#include <QList>
#include <QString>

#include "editor/flow_properties_logic.h"
#include "gui/metrics_form_controls.h"
#include "workflow/workflow_node.h"

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QDoubleSpinBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QWidget;

namespace tarvik {

class FlowPropertiesPage {
public:
    // A row's loader copies its record field into the widget; its saver
    // copies the widget back.
    using NodeLoader = std::function<void(const WorkflowNode&)>;
    using NodeSaver = std::function<void(WorkflowNode&)>;

    // Builds the hidden top-level window, owned by `owner`.
    explicit FlowPropertiesPage(QWidget* owner);
    FlowPropertiesPage(const FlowPropertiesPage&) = delete;
    FlowPropertiesPage& operator=(const FlowPropertiesPage&) = delete;

    // Shows the rows of the node's tool with their labels, ranges and the
    // automatic output folder, then copies the node into them.
    // `graph` (when given) holds the node: its automatic folder is named as the run names it.
    void load(const WorkflowNode& node, bool catalogRun, const WorkflowGraph* graph = nullptr);
    // The empty page: every row disabled, the plain title.
    void clear();
    // Writes the page into the node (everything but the file and display
    // values, which `storeFiles` writes). Answers whether the tool's own
    // parameter record changed in a way its run reads.
    bool store(WorkflowNode& node) const;
    // The file path, the name attribute and the display flags, by the
    // edit-backup rules: a path or attribute is written when it was edited
    // since the backup or the node has none yet.
    void storeFiles(WorkflowNode& node, const WorkflowNode& backup) const;

    // The short name of the z unit of the workflow's clouds, which the
    // contour rows of the next `load` name (metres until set).
    void setElevationUnit(const QString& unit) { elevationUnit_ = unit; }

    // The list of loaded sources with their ticks.
    void setSources(const QList<QString>& paths, const QList<bool>& selection);
    QList<bool> sourceTicks() const;
    void updateSourcesText();

    // Fills "Polygon ID field" from the vector file's first layer with
    // fields; `current` (any case) is selected when present.
    void fillIdFields(const QString& path, const QString& current);

    void updateChmRows();
    void updateSmoothingRows();
    void updateDetectionWindowRows();

    // The widgets whose every change commits the page at once.
    std::vector<QWidget*> autoCommitWidgets() const;

    QWidget* window = nullptr;
    QLabel* title = nullptr;
    QCheckBox* enabledCheck = nullptr;
    QFormLayout* form = nullptr;
    QDialogButtonBox* buttons = nullptr;

    QWidget* sourcesPanel = nullptr;
    QLabel* sourcesLabel = nullptr;
    QListWidget* sourcesList = nullptr;
    QPushButton* selectAllSources = nullptr;
    QPushButton* selectNoSources = nullptr;
    QComboBox* verticalDomain = nullptr;

    QDoubleSpinBox* resolution = nullptr;
    QDoubleSpinBox* buffer = nullptr;
    QDoubleSpinBox* threshold = nullptr;
    QSpinBox* methodNumber = nullptr;

    QComboBox* chmMethod = nullptr;
    QLineEdit* pitfreeThresholds = nullptr;
    QDoubleSpinBox* subcircleRadius = nullptr;
    QDoubleSpinBox* tinMaxEdge = nullptr;
    QDoubleSpinBox* pitfreeBaseEdge = nullptr;
    QDoubleSpinBox* pitfreeUpperEdge = nullptr;
    QSpinBox* idwK = nullptr;
    QDoubleSpinBox* idwPower = nullptr;
    QDoubleSpinBox* idwMaxRadius = nullptr;
    QDoubleSpinBox* spikefreeFreeze = nullptr;
    QDoubleSpinBox* spikefreeBuffer = nullptr;
    QCheckBox* retainHighest = nullptr;
    QCheckBox* clipToSupport = nullptr;
    QDoubleSpinBox* supportBuffer = nullptr;
    QCheckBox* refreshViews = nullptr; // hidden; carries the node's flag through

    QComboBox* groundMethod = nullptr;
    QStackedWidget* groundPages = nullptr;
    std::vector<NodeLoader> groundLoaders;
    std::vector<NodeSaver> groundSavers;

    QComboBox* dtmMethod = nullptr;
    QStackedWidget* dtmPages = nullptr;
    QCheckBox* dtmAlign = nullptr;
    QCheckBox* dtmClip = nullptr;
    QDoubleSpinBox* dtmSupport = nullptr;
    std::vector<NodeLoader> dtmLoaders;
    std::vector<NodeSaver> dtmSavers;

    QComboBox* normMethod = nullptr;
    QStackedWidget* normPages = nullptr;
    QComboBox* terrainSource = nullptr;
    QLineEdit* terrainClasses = nullptr;
    QCheckBox* clampTiny = nullptr;
    QDoubleSpinBox* tinyTolerance = nullptr;
    QCheckBox* clampAll = nullptr;
    QCheckBox* limitHeight = nullptr;
    QDoubleSpinBox* maximumHeight = nullptr;
    QCheckBox* storeGroundElevation = nullptr;
    QDoubleSpinBox* normTinEdgeDirect = nullptr;
    QDoubleSpinBox* normTinEdgeContinuous = nullptr;
    std::vector<NodeLoader> normLoaders;
    std::vector<NodeSaver> normSavers;

    QComboBox* treeMethod = nullptr;
    QStackedWidget* treePages = nullptr;
    QCheckBox* crownFromSegments = nullptr;
    QComboBox* detectionWindowMode = nullptr;
    QComboBox* heightWindowModel = nullptr;
    QFormLayout* silvaForm = nullptr;
    std::vector<QWidget*> fixedWindowRows, coverRows, heightRows, customRows;
    std::vector<NodeLoader> treeLoaders;
    std::vector<NodeSaver> treeSavers;

    QCheckBox* smoothInput = nullptr;
    QComboBox* smoothingAlgorithm = nullptr;
    QSpinBox* smoothingWindow = nullptr;
    QSpinBox* smoothingPasses = nullptr;
    QDoubleSpinBox* bilateralSigma = nullptr;
    QSpinBox* neighborhoodRadius = nullptr;
    QDoubleSpinBox* sunAzimuth = nullptr;
    QDoubleSpinBox* sunElevation = nullptr;
    QDoubleSpinBox* zFactor = nullptr;
    QDoubleSpinBox* ambientLight = nullptr;
    QDoubleSpinBox* contrastGamma = nullptr;
    QCheckBox* multidirectional = nullptr;

    // The rows of Cloud Metrics and of Grid Metrics: one set per tool, each
    // bound to the tool's own parameter record.
    struct MetricRows : MetricsFormControls {
        QDoubleSpinBox* gridSize = nullptr; // the three grid rows: Grid Metrics only
        QCheckBox* alignGrid = nullptr;
        QCheckBox* writeRasters = nullptr;
        QPushButton* strataButton = nullptr;
        std::vector<NodeLoader> loaders;
        std::vector<NodeSaver> savers;
    };
    MetricRows cloudRows;
    MetricRows gridRows;
    QPlainTextEdit* customMetricText = nullptr;
    QPushButton* loadMetricLibraryButton = nullptr;
    QPushButton* saveMetricLibraryButton = nullptr;

    std::vector<NodeLoader> noiseLoaders;
    std::vector<NodeSaver> noiseSavers;

    QDoubleSpinBox* targetDensity = nullptr;
    QDoubleSpinBox* cellSize = nullptr;

    QComboBox* gapConnectivity = nullptr;
    QCheckBox* gapExcludeBoundary = nullptr;
    QCheckBox* gapStatistics = nullptr;
    QCheckBox* gapSizeDistribution = nullptr;
    QCheckBox* gapCreateRaster = nullptr;
    QCheckBox* gapCreatePolygons = nullptr;

    QComboBox* treeMetricsPreset = nullptr;
    QCheckBox* computeAlphaVolume = nullptr;
    QComboBox* crownVolumeMethod = nullptr;
    QDoubleSpinBox* alphaRadius = nullptr;
    QSpinBox* alphaMaxPoints = nullptr;
    QDoubleSpinBox* alphaTimeLimit = nullptr;
    QCheckBox* generateAlphaSurface = nullptr;
    std::vector<NodeLoader> treeMetricLoaders;
    std::vector<NodeSaver> treeMetricSavers;

    // Enables "Custom class codes" of the rows for the "Classes used" entry.
    static void updateCustomClassRow(const MetricRows& rows);
    // The crown-volume rows of Individual-tree metrics for the preset: "Fast"
    // clears both AlphaShape3D boxes, "Balanced" the surface box; the rows
    // are enabled as far as the preset and the volume box allow.
    void updateCrownVolumeRows(int preset);

    QWidget* fileRow = nullptr;
    QLineEdit* filePath = nullptr;
    QPushButton* fileBrowse = nullptr;
    QComboBox* idField = nullptr;
    QWidget* outputRow = nullptr;
    QLineEdit* outputDirectory = nullptr;
    QPushButton* outputBrowse = nullptr;
    QCheckBox* showTileProducts = nullptr;
    QCheckBox* showFinalProduct = nullptr;
    QCheckBox* replaceDisplay = nullptr;

private:
    void buildGroundPages();
    void buildDtmPages();
    void buildNormPages();
    void buildTreePages();
    template <auto record>
    void buildMetricRows(MetricRows& rows, FlowRowGroup group);
    void buildCustomMetricRows();
    void buildNoiseRows();
    void buildHomogenizeRows();
    void buildCanopyGapRows();
    void buildTreeMetricRows();
    void loadToolRows(const WorkflowNode& node);
    void storeToolRows(WorkflowNode& node) const;
    void setRowShown(QWidget* field, bool shown);
    void setLabel(QWidget* field, const QString& text);

    std::array<QWidget*, kFlowChmRowCount> chmRows_{};
    std::vector<QWidget*> chmAlways_;
    std::vector<QWidget*> groupRows_[kFlowRowGroupCount];
    std::vector<QWidget*> waitingRows_;
    WorkflowTaskType shownType_ = WorkflowTaskType::InputLas;
    QString elevationUnit_ = QStringLiteral("m");
};

} // namespace tarvik
