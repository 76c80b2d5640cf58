// Self-inspection of the editor for the program's built-in checks: they
// drive the editor without a user and ask whether its pages are complete and
// behave as they must. Every answer is a verdict; the editor stays usable.

#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QSpinBox>

#include "editor/flow_editor.h"
#include "editor/flow_properties_page.h"
#include "editor/flow_view.h"

namespace tarvik {

namespace {

// Whether any row of the form with this label is shown.
bool labelledRowShown(const QFormLayout* form, const QString& label)
{
    // Several tool pages share one form, so the same label can stand on more than one row. A
    // hidden match therefore does not end the search, and only a visible one answers true.
    for (int row = 0; row < form->rowCount(); ++row) {
        const QLayoutItem* item = form->itemAt(row, QFormLayout::LabelRole);
        // A row with no label item, or with a label that is not a QLabel, gives null here and is
        // skipped.
        const auto* text = item ? qobject_cast<const QLabel*>(item->widget()) : nullptr;
        if (text && text->text() == label && form->isRowVisible(row))
            return true;
    }
    return false;
}

// False when the picture could not be written, so callers can use the result directly in their
// verdict.
bool grabWindow(QWidget* window, const QString& pngPath)
{
    // Pending layout and paint events have to run first, or the picture could show the page as it
    // was before the caller's last change.
    QApplication::processEvents();
    return window->grab().save(pngPath, "PNG");
}

// The order of the graph decides, not the order of the types: a ChmTerrain node stored before a
// Chm node is the one returned. The pointer leads into graph.nodes, so keep the id instead when
// the graph may change.
const WorkflowNode* firstNodeOf(const WorkflowGraph& graph, std::initializer_list<WorkflowTaskType> types)
{
    for (const WorkflowNode& node : graph.nodes)
        for (const WorkflowTaskType type : types)
            if (node.type == type)
                return &node;
    return nullptr;
}

// The text the form shows for a field's row: its label, or the check box's
// own text for a row without one.
QString rowText(const QFormLayout* form, QWidget* field)
{
    if (const auto* label = qobject_cast<const QLabel*>(form->labelForField(field)))
        return label->text();
    // A check box row carries its text on the button itself, so this is asked only after the form
    // has no label for the field.
    if (const auto* button = qobject_cast<const QAbstractButton*>(field))
        return button->text();
    // Two fields without text compare as equal, so matching texts do not prove that the rows
    // exist; pagesDifference asks formRow for that separately.
    return QString();
}

// The field's row in the form; -1 when it is not a row of the form.
int formRow(const QFormLayout* form, QWidget* field)
{
    // A null field skips the query and keeps -1, so a missing control and one that is outside the
    // form get the same answer.
    int row = -1;
    QFormLayout::ItemRole role{};
    if (field)
        form->getWidgetPosition(field, &row, &role);
    return row;
}

// Tests the pointers only; whether a control is visible or sits in the form is not asked.
bool present(std::initializer_list<const QWidget*> widgets)
{
    for (const QWidget* widget : widgets)
        if (!widget)
            return false;
    return true;
}

// No count the checks expect is negative, so -1 makes a missing box fail the same comparison as a
// box with the wrong number of entries.
int entries(const QComboBox* box)
{
    return box ? box->count() : -1;
}

// Unequal sizes mean that some values would be loaded but not saved, or the reverse. Two empty
// lists would match as well, so emptiness is refused first.
template <class Loaders, class Savers>
bool complete(const Loaders& loaders, const Savers& savers)
{
    return !loaders.empty() && loaders.size() == savers.size();
}

bool metricOptionBoxes(const MetricsFormControls& rows)
{
    return present({rows.intensity, rows.returnMetrics, rows.classMetrics, rows.strata, rows.leafArea,
                    rows.exactPercentiles});
}

// The rows both metrics pages show, Cloud Metrics' first.
std::vector<std::pair<QWidget*, QWidget*>> sharedMetricRows(const MetricsFormControls& cloud,
                                                            const MetricsFormControls& grid)
{
    // Each pair holds the same option from both pages. The order matters for the message, because
    // the loops over the pairs report the first one that fails. The height mode is left out, since
    // it serves as the starting row for the order check.
    return {{cloud.canopyThreshold, grid.canopyThreshold},
            {cloud.minimumHeight, grid.minimumHeight},
            {cloud.maximumHeight, grid.maximumHeight},
            {cloud.returns, grid.returns},
            {cloud.classes, grid.classes},
            {cloud.customClasses, grid.customClasses},
            {cloud.minimumPoints, grid.minimumPoints},
            {cloud.percentiles, grid.percentiles},
            {cloud.metricGroups, grid.metricGroups},
            {cloud.customMetrics, grid.customMetrics},
            {cloud.intensity, grid.intensity},
            {cloud.returnMetrics, grid.returnMetrics},
            {cloud.classMetrics, grid.classMetrics},
            {cloud.strata, grid.strata},
            {cloud.leafArea, grid.leafArea},
            {cloud.exactPercentiles, grid.exactPercentiles}};
}

// The first difference between the pages and the standalone dialogs; empty
// when there is none. The order of the checks is the order of the answers.
QString pagesDifference(const FlowPropertiesPage& page, const QCheckBox* runWithCatalog)
{
    // Everything below uses the window and the form without asking again, so this test must stay
    // first.
    if (!page.window || !page.form || !runWithCatalog)
        return QStringLiteral("shared TarvikFlow/Catalog parameter editor is unavailable");
    const QFormLayout* form = page.form;
    if (entries(page.groundMethod) != 8 || !complete(page.groundLoaders, page.groundSavers))
        return QStringLiteral("Ground Filtering parameter pages are incomplete");
    if (entries(page.dtmMethod) != 3 || !complete(page.dtmLoaders, page.dtmSavers) ||
        !present({page.dtmAlign, page.dtmClip, page.dtmSupport}))
        return QStringLiteral("DTM parameter pages are incomplete");
    if (entries(page.normMethod) != 4 || !complete(page.normLoaders, page.normSavers) ||
        !present({page.terrainSource, page.terrainClasses, page.limitHeight, page.maximumHeight}))
        return QStringLiteral("Height Normalization parameter pages are incomplete");
    // The expected count comes from the list of method codes, so a code added without an entry in
    // the box fails here and there is no number to keep up to date.
    if (entries(page.chmMethod) != static_cast<int>(tarvikFlowChmMethodCodes().size()) ||
        !present({page.pitfreeThresholds, page.spikefreeFreeze, page.spikefreeBuffer, page.clipToSupport,
                  page.supportBuffer}))
        return QStringLiteral("CHM parameter pages are incomplete");
    // Eight is a lower bound, so further methods may be added. The count also proves that the box
    // exists, which the label loop below relies on.
    if (entries(page.treeMethod) < 8 || !complete(page.treeLoaders, page.treeSavers) ||
        !present({page.crownFromSegments}))
        return QStringLiteral("Tree Detection parameter pages are incomplete");
    // These controls are looked up by object name, so renaming one in the page fails this check
    // even if the page itself still works.
    auto* windowMode = page.window->findChild<QComboBox*>(QStringLiteral("tarvikFlowDetectionWindowMode"));
    auto* heightModel = page.window->findChild<QComboBox*>(QStringLiteral("tarvikFlowHeightWindowModel"));
    const auto* coverSource = page.window->findChild<QLabel*>(QStringLiteral("tarvikFlowCanopyCoverSource"));
    if (!windowMode || !heightModel || !coverSource)
        return QStringLiteral("Tree Detection window-mode controls are incomplete");
    // Upper and lower case count here, unlike in the search through the method labels below.
    if (!coverSource->text().contains(QStringLiteral("Auto from CHM")))
        return QStringLiteral("Tree Detection canopy-cover source differs from standalone");
    for (int i = 0; i < page.treeMethod->count(); ++i)
        if (page.treeMethod->itemText(i).contains(QStringLiteral("faithful"), Qt::CaseInsensitive))
            return QStringLiteral("Tree Detection method labels contain obsolete fidelity text");
    // Entries 1 and 2 are selected below, so the trial needs at least three.
    if (windowMode->count() < 3)
        return QStringLiteral("Tree Detection window-mode visibility differs from standalone");
    const int formerMode = windowMode->currentIndex();
    windowMode->setCurrentIndex(1);
    // isHidden tells whether the control itself was hidden. isVisible would also be false while
    // the window is not on screen, and the check has to work without a shown window.
    const bool hiddenForCover = heightModel->isHidden();
    windowMode->setCurrentIndex(2);
    const bool shownForHeight = !heightModel->isHidden();
    // The former choice is put back before the verdict, so a failed check leaves the mode as it
    // was.
    windowMode->setCurrentIndex(formerMode);
    if (!hiddenForCover || !shownForHeight)
        return QStringLiteral("Tree Detection window-mode visibility differs from standalone");
    if (entries(page.treeMetricsPreset) != 3 || !present({page.crownVolumeMethod, page.computeAlphaVolume,
                                                          page.alphaRadius, page.alphaTimeLimit,
                                                          page.generateAlphaSurface}))
        return QStringLiteral("Individual-tree Metrics parameter pages are incomplete");
    const FlowPropertiesPage::MetricRows& cloud = page.cloudRows;
    const FlowPropertiesPage::MetricRows& grid = page.gridRows;
    if (entries(cloud.heightMode) != 2 || entries(cloud.returns) != 6 || entries(cloud.classes) != 6 ||
        !present({cloud.canopyThreshold, cloud.minimumHeight, cloud.maximumHeight, cloud.customClasses,
                  cloud.minimumPoints, cloud.percentiles, cloud.metricGroups, cloud.customMetrics,
                  cloud.strataButton}) ||
        !metricOptionBoxes(cloud))
        return QStringLiteral("Cloud Metrics parameter pages are incomplete");
    if (!grid.gridSize || entries(grid.returns) != 6 || entries(grid.classes) != 6 ||
        !present({grid.alignGrid, grid.metricGroups, grid.customMetrics}))
        return QStringLiteral("Grid Metrics parameter pages are incomplete");
    // The grid page's own fields were tested just before, so this message means that only options
    // it shares with Cloud Metrics are lacking.
    if (entries(grid.heightMode) != 2 || !grid.percentiles || !metricOptionBoxes(grid) || !grid.strataButton)
        return QStringLiteral("Grid Metrics does not offer the shared metric options");
    const auto pairs = sharedMetricRows(cloud, grid);
    for (const auto& [cloudRow, gridRow] : pairs)
        if (rowText(form, cloudRow) != rowText(form, gridRow))
            return QStringLiteral("The metrics pages use different labels: \"%1\" against \"%2\"")
                .arg(rowText(form, cloudRow), rowText(form, gridRow));
    // This has to come before the order check: the -1 of a missing row would turn into a
    // meaningless distance there.
    for (const auto& [cloudRow, gridRow] : pairs)
        if (formRow(form, cloudRow) < 0 || formRow(form, gridRow) < 0)
            return QStringLiteral("A shared metric option is missing from one of the metrics pages (%1)")
                .arg(rowText(form, cloudRow));
    // Rows are measured from each page's height mode, because the two pages start at different
    // places in the one form. With bases 20 and 45, a cloud option in row 23 needs its grid
    // partner in row 48. An extra row among the shared ones on one page shifts the distances and
    // fails too, even if the sequence is the same.
    const int cloudBase = formRow(form, cloud.heightMode);
    const int gridBase = formRow(form, grid.heightMode);
    for (const auto& [cloudRow, gridRow] : pairs)
        if (formRow(form, cloudRow) - cloudBase != formRow(form, gridRow) - gridBase)
            return QStringLiteral("The metrics pages list \"%1\" in a different order").arg(rowText(form, cloudRow));
    if (!complete(page.noiseLoaders, page.noiseSavers))
        return QStringLiteral("Noise Removal parameter pages are incomplete");
    if (entries(page.smoothingAlgorithm) != 4 ||
        !present({page.smoothInput, page.smoothingWindow, page.smoothingPasses, page.bilateralSigma,
                  page.neighborhoodRadius, page.sunAzimuth, page.sunElevation, page.zFactor, page.ambientLight,
                  page.contrastGamma, page.multidirectional}))
        return QStringLiteral("terrain-analysis parameter pages are incomplete");
    if (entries(page.gapConnectivity) != 2 || !present({page.gapExcludeBoundary, page.gapStatistics,
                                                        page.gapSizeDistribution, page.gapCreateRaster,
                                                        page.gapCreatePolygons}))
        return QStringLiteral("Canopy Gap parameter pages are incomplete");
    // The texts must match exactly, unit included, so rewording either label in the page means
    // changing it here as well.
    if (rowText(form, page.chmMethod) != QStringLiteral("Method") ||
        rowText(form, page.pitfreeThresholds) != QStringLiteral("Pit-free thresholds (m)"))
        return QStringLiteral("CHM labels differ from standalone");
    return QString();
}

} // namespace

bool TarvikFlowEditor::checkPagesMatchStandalone(QString* message)
{
    // The page is dereferenced only when it exists; without it the answer is the same text that
    // pagesDifference gives for a missing window or form.
    const QString difference = page_ ? pagesDifference(*page_, runWithCatalogCheck_)
                                     : QStringLiteral("shared TarvikFlow/Catalog parameter editor is unavailable");
    // Also written on success, where it becomes empty and clears an older message. The pointer may
    // be null.
    if (message)
        *message = difference;
    return difference.isEmpty();
}

// The node must exist and already have a polygon file; otherwise the answer is false, just as when
// the text is lost. The node is not selected here.
bool TarvikFlowEditor::checkNodeTextSurvivesClear(std::uint32_t nodeId)
{
    const WorkflowNode* node = graph.find_node(nodeId);
    if (!node || node->polygon_file.empty())
        return false;
    // A copy is needed, because the commit below may alter the node's own string.
    const std::string path = node->polygon_file;
    // Without an edit backup a commit must not write the path field.
    editBackupValid_ = false;
    editBackupNodeId_ = 0;
    page_->filePath->clear();
    syncNodeFromPage();
    // Looked up again, so the comparison does not rest on a pointer taken before the commit.
    node = graph.find_node(nodeId);
    return node && node->polygon_file == path;
}

bool TarvikFlowEditor::capturePaletteScreenshots(const QString& pngPath)
{
    loadDefaultTemplate();
    const WorkflowNode* input = firstNodeOf(graph, {WorkflowTaskType::InputLas});
    if (!input)
        return false;
    showToolProperties(input->id, true);
    FlowPropertiesPage& page = *page_;
    // The input page must show its own row and none of these four labels. The search covers the
    // whole form, so a single visible "Method" row left over from any tool is enough to fail.
    const bool rows = labelledRowShown(page.form, QStringLiteral("Input sources")) &&
                      !labelledRowShown(page.form, QStringLiteral("Resolution")) &&
                      !labelledRowShown(page.form, QStringLiteral("Method")) &&
                      !labelledRowShown(page.form, QStringLiteral("Polygon/vector input")) &&
                      !labelledRowShown(page.form, QStringLiteral("Output directory"));
    bool noImport = true;
    // findChildren also returns hidden buttons, so an "Import" button fails the check even on a
    // page that is not showing.
    for (const QPushButton* button : page.window->findChildren<QPushButton*>())
        if (button->text().contains(QStringLiteral("Import")))
            noImport = false;
    // Counted before the list is touched, so the verdict rests on the sources as they were loaded.
    const int sources = page.sourcesList->count();
    // An empty list has no item 0, so the step is skipped; the verdict is then false anyway, as
    // two sources are required.
    if (sources > 0) {
        page.sourcesList->item(0)->setCheckState(Qt::Unchecked);
        syncNodeFromPage();
    }
    // The picture is taken even when the rows were wrong, so that it shows the faulty page.
    const bool saved = grabWindow(page.window, pngPath);
    page.window->hide();
    return saved && sources == 2 && rows && noImport;
}

bool TarvikFlowEditor::saveLoadRoundTripCheck(const QString& pngPath)
{
    loadDefaultTemplate();
    const WorkflowNode* chm = firstNodeOf(graph, {WorkflowTaskType::Chm, WorkflowTaskType::ChmTerrain});
    if (!chm)
        return false;
    // The id is kept instead of the pointer because the node is looked up later in a second graph,
    // the one read back from the file.
    const std::uint32_t id = chm->id;
    showToolProperties(id, true);
    FlowPropertiesPage& page = *page_;
    bool held = true;
    // The text must be exactly "Enabled", and hidden boxes count as well.
    for (const QCheckBox* box : page.window->findChildren<QCheckBox*>())
        if (box->text() == QLatin1String("Enabled"))
            held = false;
    // The rows each CHM method shows, as the methods document them.
    auto shown = [&page](QWidget* field) { return page.form->isRowVisible(field); };
    // The numbers are positions in the method box, so inserting a method shifts them. Entry 2, for
    // instance, must show the three pit-free rows, the subcircle radius and the retain-highest
    // row, and hide the TIN and IDW ones. The loop stops at the first mismatch, which leaves that
    // method selected for the picture.
    for (int i = 0; held && i < page.chmMethod->count(); ++i) {
        page.chmMethod->setCurrentIndex(i);
        const bool idw = i == 6 || i == 7 || i == 9;
        held = shown(page.pitfreeThresholds) == (i == 2) && shown(page.pitfreeBaseEdge) == (i == 2) &&
               shown(page.pitfreeUpperEdge) == (i == 2) && shown(page.subcircleRadius) == (i == 1 || i == 2) &&
               shown(page.tinMaxEdge) == (i == 4 || i == 5) && shown(page.idwK) == idw &&
               shown(page.idwPower) == idw && shown(page.idwMaxRadius) == idw &&
               shown(page.retainHighest) == (i == 2 || i == 4 || i == 5);
    }
    if (held) {
        page.chmMethod->setCurrentIndex(3);
        // 2.25 and 0.75 have exact binary forms, so the values read back can be compared with ==
        // and need no tolerance.
        page.spikefreeFreeze->setValue(2.25);
        page.spikefreeBuffer->setValue(0.75);
        held = shown(page.spikefreeFreeze) && shown(page.spikefreeBuffer);
        // Method 1 hides both fields and stays selected while the graph is saved. The file must
        // therefore keep the spike-free values although another method is chosen.
        page.chmMethod->setCurrentIndex(1);
        held = held && !shown(page.spikefreeFreeze) && !shown(page.spikefreeBuffer);
    }
    bool readBack = false;
    if (held) {
        // The suffix is added to the whole name: "chm.png" gives "chm.png.tfw" beside the picture.
        // The file is not removed afterwards.
        const std::filesystem::path file = QString(pngPath + QStringLiteral(".tfw")).toStdString();
        std::string error;
        WorkflowGraph reread;
        // Loading is tried only after a successful save, into a fresh graph, so the values can
        // come from nowhere but the file.
        if (graph.save(file, error) && reread.load(file, error))
            if (const WorkflowNode* node = reread.find_node(id))
                readBack = node->spikefree_freeze_distance == 2.25 && node->spikefree_height_buffer == 0.75;
    }
    const bool saved = grabWindow(page.window, pngPath);
    page.window->hide();
    // readBack can be true only if every row check held, so held need not be named again.
    return saved && readBack;
}

bool TarvikFlowEditor::captureMetricPages(const QString& folder, QString* message)
{
    if (!page_ || !page_->window || !page_->form) {
        if (message)
            *message = QStringLiteral("the shared parameter editor is unavailable");
        return false;
    }
    // The result is not needed: if the folder cannot be created, saving the pictures fails and is
    // reported below.
    QDir().mkpath(folder);
    // The boxes point into the graph's nodes: detach them around each swap.
    const WorkflowGraph kept = graph;
    unbindPage();
    view_->setGraph(nullptr);
    // The same graph object is emptied and refilled instead of being replaced by another, so its
    // address stays valid for the view.
    graph.clear();
    const std::uint32_t cloud = graph.add_node(WorkflowTaskType::CloudMetrics, 0, 0);
    const std::uint32_t grid = graph.add_node(WorkflowTaskType::GridMetrics, 0, 140);
    view_->setGraph(&graph);
    QWidget* window = page_->window;
    bool captured = true;
    for (const auto& [id, name] : {std::pair{cloud, QStringLiteral("tarvikflow_cloud_metrics_page.png")},
                                   std::pair{grid, QStringLiteral("tarvikflow_grid_metrics_page.png")}}) {
        showToolProperties(id, true);
        QApplication::processEvents();
        const int formerMinimum = window->minimumHeight();
        // The window must be tall enough for all visible rows, or the picture would cut some off.
        // A form that asks for 900 pixels gets a minimum of 940.
        window->setMinimumHeight(page_->form->sizeHint().height() + 40);
        window->adjustSize();
        // The grab stands first so that it runs even after an earlier failure; with the operands
        // swapped, a failed first page would skip the second.
        captured = grabWindow(window, QDir(folder).filePath(name)) && captured;
        // Without this the height forced for one page would carry over to the next and stay after
        // the capture.
        window->setMinimumHeight(formerMinimum);
    }
    // The two temporary nodes vanish with the assignment below, so page and view must let go of
    // them first.
    unbindPage();
    view_->setGraph(nullptr);
    graph = kept;
    // The selected id belonged to the temporary graph and could name a different node in the
    // restored one.
    selectedNodeId_ = 0;
    view_->setGraph(&graph);
    // Judged only after the user's graph is back, so a failed capture does not lose it.
    if (!captured) {
        if (message)
            *message = QStringLiteral("a metrics parameter page could not be captured");
        return false;
    }
    return true;
}

} // namespace tarvik
