/*
 * Checks how the tool properties window of the flow editor loads a node, shows the rows that apply
 * to it and writes edits back. Pure logic functions are tested first; the other tests use a bench
 * that holds an editor, its page and its graph. A test typically adds a node, shows it, changes
 * widgets and reads the node again. Some rows commit as soon as they change, others wait until
 * syncNodeFromPage or OK, and the tests pin down which is which. Opening a node also keeps a
 * backup for Cancel, and commits feed the undo history and the flags that mark results as
 * outdated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>

#include <cpl_conv.h>
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_spatialref.h>

#include "editor/flow_editor.h"
#include "flow_bench.h"
#include "editor/flow_properties_logic.h"
#include "editor/flow_properties_page.h"
#include "editor/flow_view.h"
#include "pointcloud/las/las_format.h"
#include "pointcloud/las/las_writer.h"
#include "support/gui/artefacts.h"
#include "support/gui/modal_answerer.h"
#include "support/product_crs.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

using T = WorkflowTaskType;

using Bench = test::FlowBench;
namespace fs = std::filesystem;

QString qPathOf(const fs::path& path) { return QString::fromStdString(path.string()); }

// Asks the layout whether the row is switched on. QWidget::isVisible would not do, since it is
// false for as long as the window itself is hidden, as it is in many of these tests.
bool rowShown(FlowPropertiesPage& page, QWidget* field)
{
    return page.form->isRowVisible(field);
}

TEST(FlowPropertiesLogic, ChmRowsFollowTheMethod)
{
    using R = FlowChmRow;
    // Per method index 0..9, which of the method rows show.
    const std::vector<std::pair<R, std::vector<int>>> table = {
        {R::SubcircleRadius, {1, 2}},   {R::PitfreeThresholds, {2}}, {R::PitfreeBaseEdge, {2}},
        {R::PitfreeUpperEdge, {2}},     {R::SpikefreeFreeze, {3}},   {R::SpikefreeBuffer, {3}},
        {R::TinMaxEdge, {4, 5}},        {R::IdwK, {6, 7, 9}},        {R::IdwPower, {6, 7, 9}},
        {R::IdwMaxRadius, {6, 7, 9}},   {R::RetainHighest, {2, 4, 5}},
    };
    // Checks the whole grid, 11 rows by 10 methods, so a row that shows for a method it is not
    // listed under fails as well. Methods 0 and 8 occur in no list and show none of these rows.
    for (const auto& [row, methods] : table)
        for (int m = 0; m < 10; ++m) {
            const bool expected = std::find(methods.begin(), methods.end(), m) != methods.end();
            EXPECT_EQ(tarvikFlowChmRowShown(row, m), expected) << static_cast<int>(row) << " method " << m;
        }
    // "natural-neighbor" has no entry of its own and lands on index 0; the page test below shows
    // that a commit then stores "p2r" in its place.
    EXPECT_EQ(tarvikFlowChmMethodIndex("natural-neighbor"), 0);
    EXPECT_EQ(tarvikFlowChmMethodIndex("gpu-p2r"), 9);
}

TEST(FlowPropertiesLogic, ClassesSourcesAndMethodItems)
{
    // Dropped are "x" as no number, 300 as too large for a byte and -1 as negative. What remains
    // happens to equal the fallback for empty text, so the case " 6 ,2" is the one that proves
    // typed values are kept, in their order.
    EXPECT_EQ(tarvikFlowParseTerrainClasses("2, 9, x, 300, -1"), (std::vector<std::uint8_t>{2, 9}));
    EXPECT_EQ(tarvikFlowParseTerrainClasses(""), (std::vector<std::uint8_t>{2, 9}));
    EXPECT_EQ(tarvikFlowParseTerrainClasses(" 6 ,2"), (std::vector<std::uint8_t>{6, 2}));
    EXPECT_EQ(tarvikFlowTerrainClassesText({}), "2,9");
    EXPECT_EQ(tarvikFlowSourcesText({false, true, true}), "2 of 3 current source file(s) selected for TarvikFlow");
    EXPECT_EQ(tarvikFlowSourcesText({}),
              "No LAS/LAZ source is registered in Layers. Import data from the main application.");
    // A source without a stored flag counts as ticked: with three sources and one flag, only the
    // first is off.
    EXPECT_EQ(tarvikFlowSourceTicks(3, {false}), (QList<bool>{false, true, true}));
    // Stored DTM method (item or engine code) -> item.
    const std::vector<std::pair<int, int>> dtm = {{0, 0}, {1, 1}, {2, 2}, {4, 0}, {5, 1}, {7, 2}, {-1, 0}, {40, 0}};
    for (const auto& [stored, item] : dtm)
        EXPECT_EQ(tarvikFlowDtmMethodItem(stored), item) << stored;
}

TEST(FlowProperties, ChmRowsAndCodesOnThePage)
{
    Bench b;
    const std::uint32_t chm = b.add(T::Chm);
    b.node(chm).chm_method = "natural-neighbor";
    b.editor.showToolProperties(chm, false);
    FlowPropertiesPage& p = b.page();
    EXPECT_EQ(p.chmMethod->currentIndex(), 0);
    b.editor.syncNodeFromPage();
    EXPECT_EQ(b.node(chm).chm_method, "p2r");

    p.chmMethod->setCurrentIndex(3); // spike-free, committed at once
    EXPECT_EQ(b.node(chm).chm_method, "spikefree");
    std::vector<QString> shown;
    // Collects the visible rows from top to bottom, so the comparison below covers order as well
    // as presence. A row is either a field with a label or a widget spanning both columns; check
    // boxes without a label are listed by their own text.
    for (int row = 0; row < p.form->rowCount(); ++row) {
        QLayoutItem* field = p.form->itemAt(row, QFormLayout::FieldRole);
        QLayoutItem* spanning = p.form->itemAt(row, QFormLayout::SpanningRole);
        QWidget* widget = field ? field->widget() : (spanning ? spanning->widget() : nullptr);
        if (!widget || !p.form->isRowVisible(row))
            continue;
        auto* label = qobject_cast<QLabel*>(p.form->labelForField(widget));
        auto* check = qobject_cast<QCheckBox*>(widget);
        shown.push_back(label ? label->text() : (check ? check->text() : QStringLiteral("?")));
    }
    EXPECT_EQ(shown, (std::vector<QString>{"Resolution", "Spike-free freeze distance", "Spike-free height buffer",
                                           "Method", "Clip output to LiDAR support", "LiDAR support buffer",
                                           "Output directory", "Display tile products as each tile completes",
                                           "Display final product",
                                           "Replace progressive tile display with final product"}));
    p.chmMethod->setCurrentIndex(9);
    EXPECT_TRUE(rowShown(p, p.idwK));
    EXPECT_TRUE(rowShown(p, p.idwMaxRadius));
    EXPECT_FALSE(rowShown(p, p.spikefreeFreeze));
}

TEST(FlowProperties, HiddenRowsWriteBackTheirLimitedValues)
{
    Bench b;
    const std::uint32_t ground = b.add(T::GroundFiltering);
    const std::uint32_t hill = b.add(T::Hillshade);
    const std::uint32_t dtm = b.add(T::Dtm);
    // Both values lie beyond what their rows accept. Nothing is edited, yet the commit stores 12.0
    // as 10.0 and 90.0 as 89.9, because what is written back is the value the widget could hold.
    b.node(ground).subcircle_radius = 12.0;
    b.node(hill).sun_elevation = 90.0;
    b.node(dtm).sun_elevation = 90.0;
    for (std::uint32_t id : {ground, hill, dtm})
        b.commitUnchanged(id);
    EXPECT_EQ(b.node(ground).subcircle_radius, 10.0);
    EXPECT_DOUBLE_EQ(b.node(hill).sun_elevation, 89.9);
    // Terrain values are written back only for the terrain products.
    EXPECT_EQ(b.node(dtm).sun_elevation, 90.0);
}

TEST(FlowProperties, MethodPagesLoadAndWriteBack)
{
    Bench b;
    FlowPropertiesPage& p = b.page();
    const std::uint32_t ground = b.add(T::GroundFiltering);
    // Method codes outside the list are pulled to its nearest end: 9 becomes the last item, 7, and
    // -1 becomes 0. The stored code changes only at the commit, not when the page is shown.
    b.node(ground).method = 9;
    b.editor.showToolProperties(ground, false);
    EXPECT_EQ(p.groundMethod->currentIndex(), 7);
    EXPECT_EQ(p.groundMethod->currentText(), "AMT v2 - Adaptive Multi-Scale Terrain (optimized)");
    EXPECT_EQ(p.groundPages->currentIndex(), 7);
    b.editor.syncNodeFromPage();
    EXPECT_EQ(b.node(ground).method, 7);
    // The percentile was not edited; loading it into its row limited it to 0.001 and the commit
    // stored that. The staleness test further down relies on this first commit being a real
    // change.
    EXPECT_FLOAT_EQ(b.node(ground).ground.amt_seed_percentile, 0.001f);
    b.node(ground).method = -1;
    b.editor.showToolProperties(ground, false);
    EXPECT_EQ(p.groundMethod->currentIndex(), 0);

    struct DtmCase {
        int stored;
        QString shown;
        int held;
    };
    // Stored codes may be engine codes, but the commit writes the item index: 5 is shown as
    // KNN-IDW and held as 1 afterwards, and 4 becomes 0. Code 2 is already an item and stays.
    for (const DtmCase& c : {DtmCase{5, "KNN-IDW", 1}, DtmCase{4, "TIN / Delaunay (recommended)", 0},
                             DtmCase{2, "Kriging", 2}}) {
        const std::uint32_t dtm = b.add(T::Dtm);
        b.node(dtm).method = c.stored;
        b.node(dtm).dtm.remove_edge_artifacts = false;
        b.editor.showToolProperties(dtm, false);
        EXPECT_EQ(p.dtmMethod->currentText(), c.shown) << c.stored;
        EXPECT_EQ(p.dtmPages->currentIndex(), p.dtmMethod->currentIndex());
        b.editor.syncNodeFromPage();
        EXPECT_EQ(b.node(dtm).method, c.held) << c.stored;
        // The flag was set to false above and no widget was touched, so it is the commit of a DTM
        // page that turns it on.
        EXPECT_TRUE(b.node(dtm).dtm.remove_edge_artifacts);
    }

    // The DTM page's edge limit of 0 means no limit.
    auto* edge = p.dtmPages->widget(0)->findChild<QDoubleSpinBox*>();
    ASSERT_NE(edge, nullptr);
    edge->setValue(0.0);
    EXPECT_EQ(edge->text(), "Unlimited");

    const std::uint32_t norm = b.add(T::HeightNormalization);
    b.node(norm).method = 6;
    b.editor.showToolProperties(norm, false);
    EXPECT_EQ(p.normMethod->currentText(), "DTM + continuous TIN");

    const std::uint32_t tree = b.add(T::TreeDetection);
    // The method is kept twice, in the node and in its tree detection record. A commit has to
    // write both, here 7 for the stored 12, or the two would disagree.
    b.node(tree).method = 12;
    b.editor.showToolProperties(tree, false);
    EXPECT_EQ(p.treeMethod->currentIndex(), 7);
    EXPECT_FALSE(p.title->toolTip().isEmpty());
    b.editor.syncNodeFromPage();
    EXPECT_EQ(b.node(tree).method, 7);
    EXPECT_EQ(b.node(tree).tree_detection.method, 7);
    // Showing a CHM after the tree tool must clear the title's tool tip, as the same label serves
    // the tools in turn.
    b.editor.showToolProperties(b.add(T::Chm), false);
    EXPECT_TRUE(p.title->toolTip().isEmpty());
}

TEST(FlowProperties, RowsChangedOnAPageReachTheRecord)
{
    Bench b;
    FlowPropertiesPage& p = b.page();
    const std::uint32_t ground = b.add(T::GroundFiltering);
    b.editor.showToolProperties(ground, false);
    // An auto-committing row inside the stack, found by its record key.
    auto* cloth = p.groundPages->findChild<QDoubleSpinBox*>(QStringLiteral("csf_cloth_resolution"));
    ASSERT_NE(cloth, nullptr);
    // From here on no syncNodeFromPage is called: changing the method or a row inside the stack
    // commits by itself, and the checks read the node directly.
    p.groundMethod->setCurrentIndex(2);
    EXPECT_EQ(p.groundPages->currentIndex(), 2);
    cloth->setValue(1.25);
    EXPECT_FLOAT_EQ(b.node(ground).ground.csf_cloth_resolution, 1.25f);
    EXPECT_EQ(b.node(ground).method, 2);
    // Switching back keeps the values of the other page.
    p.groundMethod->setCurrentIndex(0);
    EXPECT_FLOAT_EQ(b.node(ground).ground.csf_cloth_resolution, 1.25f);

    const std::uint32_t norm = b.add(T::HeightNormalization);
    b.editor.showToolProperties(norm, false);
    // Source 0 disables the class field, but its text is still read at the commit, so the classes
    // are kept up to date while they cannot be edited.
    p.terrainSource->setCurrentIndex(0);
    EXPECT_FALSE(p.terrainClasses->isEnabled());
    p.terrainClasses->setText(QStringLiteral("2, 9, x, 300, -1"));
    b.editor.syncNodeFromPage();
    EXPECT_EQ(b.node(norm).normalization.terrain_classes, (std::vector<std::uint8_t>{2, 9}));
    // Empty text does not store an empty list. The commit falls back to classes 2 and 9, and the
    // field shows "2,9" once the node is loaded again.
    p.terrainClasses->setText(QString());
    b.editor.syncNodeFromPage();
    EXPECT_EQ(b.node(norm).normalization.terrain_classes, (std::vector<std::uint8_t>{2, 9}));
    b.editor.showToolProperties(norm, false);
    EXPECT_EQ(p.terrainClasses->text(), "2,9");
    // Two rows, one field: what is typed into either is what is stored.
    p.normTinEdgeDirect->setValue(5.0);
    EXPECT_FLOAT_EQ(b.node(norm).normalization.tin_max_edge, 5.0f);
    EXPECT_EQ(p.normTinEdgeContinuous->value(), 5.0);
    p.normTinEdgeContinuous->setValue(7.0);
    EXPECT_FLOAT_EQ(b.node(norm).normalization.tin_max_edge, 7.0f);
}

TEST(FlowProperties, SilvaDetectionWindowRows)
{
    Bench b;
    FlowPropertiesPage& p = b.page();
    const std::uint32_t tree = b.add(T::TreeDetection);
    // Three window modes are stored in two flags, which leaves room for both to be set. The
    // height-variable flag then wins, and the commit clears the adaptive one so that the record
    // names a single mode.
    b.node(tree).tree_detection.silva2016.silva_adaptive_window = true;
    b.node(tree).tree_detection.silva2016.silva_height_variable_window = true;
    b.editor.showToolProperties(tree, false);
    EXPECT_EQ(p.detectionWindowMode->currentText(), "Height-variable TWS (Popescu-style)");
    b.editor.syncNodeFromPage();
    EXPECT_FALSE(b.node(tree).tree_detection.silva2016.silva_adaptive_window);
    EXPECT_TRUE(b.node(tree).tree_detection.silva2016.silva_height_variable_window);

    // Goes through all 12 pairs of mode and model. Fixed, cover and height rows follow the mode
    // alone; the custom rows need both mode 2 and model 3, so choosing that model under another
    // mode must not bring them up.
    for (int mode = 0; mode < 3; ++mode)
        for (int model = 0; model < 4; ++model) {
            p.detectionWindowMode->setCurrentIndex(mode);
            p.heightWindowModel->setCurrentIndex(model);
            for (QWidget* row : p.fixedWindowRows)
                EXPECT_EQ(p.silvaForm->isRowVisible(row), mode == 0);
            for (QWidget* row : p.coverRows)
                EXPECT_EQ(p.silvaForm->isRowVisible(row), mode == 1);
            for (QWidget* row : p.heightRows)
                EXPECT_EQ(p.silvaForm->isRowVisible(row), mode == 2);
            for (QWidget* row : p.customRows)
                EXPECT_EQ(p.silvaForm->isRowVisible(row), mode == 2 && model == 3) << mode << " " << model;
        }
    // Guards the loops above: an empty list of cover rows would have passed them without a single
    // check.
    EXPECT_EQ(p.coverRows.size(), 5u);
}

TEST(FlowProperties, OutputFolderPlaceholderFollowsTheRunMode)
{
    Bench b;
    FlowPropertiesPage& p = b.page();
    const std::uint32_t tree = b.add(T::TreeDetection);
    b.editor.showToolProperties(tree, false);
    EXPECT_EQ(p.outputDirectory->placeholderText(), "(automatic: TarvikFlow/Products/Trees)");
    // The page is not shown again between these steps, so toggling the box has to refresh the
    // placeholder of the open page itself.
    b.editor.runWithCatalogBox()->setChecked(true);
    EXPECT_EQ(p.outputDirectory->placeholderText(), "(automatic: Catalog/Run/Products/Trees)");
    b.editor.runWithCatalogBox()->setChecked(false);
    EXPECT_EQ(p.outputDirectory->placeholderText(), "(automatic: TarvikFlow/Products/Trees)");
    const std::uint32_t metrics = b.add(T::TreeMetrics);
    b.editor.showToolProperties(metrics, false);
    EXPECT_EQ(p.outputDirectory->placeholderText(), "(automatic: TarvikFlow/Products/Individual-tree metrics)");
    // A second CHM writes below the first one's folder, in either mode.
    const std::uint32_t chm = b.add(T::Chm);
    const std::uint32_t chm2 = b.add(T::Chm);
    b.editor.showToolProperties(chm, false);
    EXPECT_EQ(p.outputDirectory->placeholderText(), "(automatic: TarvikFlow/Products/CHM)");
    b.editor.showToolProperties(chm2, false);
    EXPECT_EQ(p.outputDirectory->placeholderText().toStdString(),
              "(automatic: TarvikFlow/Products/CHM/" + std::to_string(chm2) + ")");
    b.editor.runWithCatalogBox()->setChecked(true);
    EXPECT_EQ(p.outputDirectory->placeholderText().toStdString(),
              "(automatic: Catalog/Run/Products/CHM/" + std::to_string(chm2) + ")");
}

TEST(FlowProperties, InputSourcesAreListedAndPassedOnAtTheCommit)
{
    Bench b;
    FlowPropertiesPage& p = b.page();
    const std::uint32_t input = b.add(T::InputLas);
    b.editor.showToolProperties(input, false);
    // No source callback is set at this point, and the page treats that like an empty project.
    EXPECT_EQ(p.sourcesLabel->text(),
              "No LAS/LAZ source is registered in Layers. Import data from the main application.");
    b.editor.sourcePathsCallback = [] { return QList<QString>{"/d/a.laz", "/d/b.laz", "/d/c.las"}; };
    // One flag for three files is deliberate: a.laz is off, and the two without a flag count as
    // ticked, hence "2 of 3" below.
    b.editor.inputSelectionCallback = [] { return QList<bool>{false}; };
    QList<QList<bool>> applied;
    // Records each hand-over of the ticks, which lets the test see when they are passed on and not
    // just their final state.
    b.editor.applyInputSelectionCallback = [&applied](const QList<bool>& flags) { applied << flags; };
    b.editor.showToolProperties(input, false);
    ASSERT_EQ(p.sourcesList->count(), 3);
    EXPECT_EQ(p.sourcesList->item(0)->text(), "a.laz");
    EXPECT_EQ(p.sourcesLabel->text(), "2 of 3 current source file(s) selected for TarvikFlow");
    // The label follows the tick at once, but the callback has not run yet. It is the commit
    // further down that passes the flags on, a full list of three even though only one was stored.
    p.sourcesList->item(0)->setCheckState(Qt::Checked);
    EXPECT_EQ(p.sourcesLabel->text(), "3 of 3 current source file(s) selected for TarvikFlow");
    EXPECT_TRUE(applied.isEmpty()); // ticks wait for the next commit
    p.selectNoSources->click();
    b.editor.syncNodeFromPage();
    ASSERT_EQ(applied.size(), 1);
    EXPECT_EQ(applied[0], (QList<bool>{false, false, false}));

    // Switching the run mode while the page is open reloads it for the new
    // output folder; the files unticked meanwhile stay unticked and reach OK.
    QList<bool> stored{true, true, true};
    b.editor.inputSelectionCallback = [&stored] { return stored; };
    b.editor.applyInputSelectionCallback = [&applied, &stored](const QList<bool>& flags) {
        applied << flags;
        stored = flags;
    };
    b.editor.openNodeEditor(input);
    ASSERT_EQ(p.sourcesList->count(), 3);
    p.sourcesList->item(1)->setCheckState(Qt::Unchecked);
    p.sourcesList->item(2)->setCheckState(Qt::Unchecked);
    // Flips the box whichever way it stood, since it is the change itself that triggers the
    // reload.
    b.editor.runWithCatalogBox()->setChecked(!b.editor.runWithCatalogBox()->isChecked());
    EXPECT_EQ(p.sourcesLabel->text(), "1 of 3 current source file(s) selected for TarvikFlow");
    p.buttons->button(QDialogButtonBox::Ok)->click();
    EXPECT_EQ(stored, (QList<bool>{true, false, false}));
}

TEST(FlowProperties, BackupOkCancelAndStaleness)
{
    Bench b;
    FlowPropertiesPage& p = b.page();
    const std::uint32_t a = b.add(T::Dtm);
    const std::uint32_t c = b.add(T::Dtm);
    const double initial = b.node(a).resolution;
    // The edit to 2.5 has to be a real change: a spin box set to the value it already holds emits
    // no signal, and nothing would be committed.
    ASSERT_NE(initial, 2.5);
    b.editor.openNodeEditor(a);
    EXPECT_TRUE(p.window->isVisible());
    p.resolution->setValue(2.5);
    EXPECT_EQ(b.node(a).resolution, 2.5); // committed at once
    // The edit is already in the node, so Cancel has to write the backup taken at opening back
    // into it. Hiding the window would not be enough.
    p.buttons->button(QDialogButtonBox::Cancel)->click();
    EXPECT_FALSE(p.window->isVisible());
    EXPECT_EQ(b.node(a).resolution, initial);
    b.editor.openNodeEditor(a);
    p.resolution->setValue(2.5);
    p.buttons->button(QDialogButtonBox::Ok)->click();
    EXPECT_EQ(b.node(a).resolution, 2.5);

    // Page of A, then page of C: Cancel restores C only.
    b.editor.openNodeEditor(a);
    p.resolution->setValue(3.0);
    // Selecting C moves the backup on to C. The 3.0 typed for A is thereby final, and Cancel takes
    // back only the 4.0. C is compared with A's initial value because both are fresh DTM nodes.
    b.editor.canvas()->onNodeSelected(c);
    p.resolution->setValue(4.0);
    p.buttons->button(QDialogButtonBox::Cancel)->click();
    EXPECT_EQ(b.node(a).resolution, 3.0);
    EXPECT_EQ(b.node(c).resolution, initial);

    // A Cloud Metrics commit always outdates its results; a ground commit
    // only when it changed a value (the first one limits the seed
    // percentile into its row's range).
    const std::uint32_t input = b.add(T::InputLas);
    const std::uint32_t metrics = b.add(T::CloudMetrics);
    const std::uint32_t ground = b.add(T::GroundFiltering);
    const std::uint32_t after = b.add(T::Dtm);
    ASSERT_TRUE(b.editor.graph.connect(input, metrics, "cloud"));
    ASSERT_TRUE(b.editor.graph.connect(input, ground, "cloud"));
    // The DTM hangs behind the ground filter, so it shows whether a change reaches the nodes
    // downstream: the edited node is marked modified, the one after it needs_update.
    ASSERT_TRUE(b.editor.graph.connect(ground, after, "cloud"));
    b.commitUnchanged(metrics);
    EXPECT_TRUE(b.node(metrics).modified);
    b.commitUnchanged(ground);
    EXPECT_TRUE(b.node(ground).modified);
    EXPECT_TRUE(b.node(after).needs_update);
    // Clears the marks of the first commit. The seed percentile is within its range by now, so the
    // second commit finds nothing to change and must leave both nodes unmarked.
    b.editor.resetRunStates();
    b.commitUnchanged(ground);
    EXPECT_FALSE(b.node(ground).modified);
    EXPECT_FALSE(b.node(after).needs_update);
}

TEST(FlowProperties, PathsFilledByALinkedInputSurviveACommit)
{
    Bench b;
    FlowPropertiesPage& p = b.page();
    const std::uint32_t clip = b.add(T::Clip);
    b.editor.showToolProperties(clip, false);
    EXPECT_TRUE(p.filePath->text().isEmpty());
    // Filled after the page was shown, as a linked Input Polygon/Vector does.
    b.node(clip).polygon_file = "/plots/stands.gpkg";
    b.editor.syncNodeFromPage();
    EXPECT_EQ(b.node(clip).polygon_file, "/plots/stands.gpkg");
    // A path typed into the field is an edit and is stored.
    p.filePath->setText(QStringLiteral(" /plots/other.shp "));
    b.editor.syncNodeFromPage();
    EXPECT_EQ(b.node(clip).polygon_file, "/plots/other.shp");
    // Without a backup (after OK) the file values are left alone.
    p.buttons->button(QDialogButtonBox::Ok)->click();
    p.filePath->setText(QStringLiteral("/elsewhere.shp"));
    b.editor.syncNodeFromPage();
    EXPECT_EQ(b.node(clip).polygon_file, "/plots/other.shp");
}

TEST(FlowProperties, ClipToSupportEnablesItsBufferAtOnce)
{
    Bench b;
    FlowPropertiesPage& p = b.page();
    const std::uint32_t dtm = b.add(T::Dtm);
    b.editor.showToolProperties(dtm, false);
    EXPECT_TRUE(p.dtmSupport->isEnabled());
    p.dtmSupport->setValue(7.5);
    // Unticking commits without a sync and greys out the buffer. The 7.5 stays in the record, so
    // the distance is not lost while clipping is off.
    p.dtmClip->setChecked(false);
    EXPECT_FALSE(p.dtmSupport->isEnabled());
    EXPECT_FALSE(b.node(dtm).dtm.clip_to_data_footprint);
    EXPECT_FLOAT_EQ(b.node(dtm).dtm.footprint_support_radius, 7.5f);
    const std::uint32_t hill = b.add(T::Hillshade);
    b.editor.showToolProperties(hill, false);
    p.smoothInput->setChecked(true);
    // Algorithm 1 uses the window but not the sigma, and algorithm 3 enables the sigma as well.
    // Enabling follows the selection at once, although the values themselves are not yet in the
    // node.
    p.smoothingAlgorithm->setCurrentIndex(1);
    EXPECT_TRUE(p.smoothingWindow->isEnabled());
    EXPECT_FALSE(p.bilateralSigma->isEnabled());
    p.smoothingAlgorithm->setCurrentIndex(3);
    EXPECT_TRUE(p.bilateralSigma->isEnabled());
    // Terrain rows wait for the next commit.
    EXPECT_FALSE(b.node(hill).smooth_input_dtm);
    b.editor.syncNodeFromPage();
    EXPECT_TRUE(b.node(hill).smooth_input_dtm);
    EXPECT_EQ(b.node(hill).smoothing_algorithm, 3);
}

TEST(FlowProperties, CommittedChangesAreUndoSteps)
{
    Bench b;
    FlowPropertiesPage& p = b.page();
    const std::uint32_t dtm = b.add(T::Dtm);
    const double initial = b.node(dtm).resolution;
    // Starts the history after the node was added, so the undo steps below step through
    // resolutions and cannot remove the node.
    b.editor.resetUndoHistory();
    b.editor.showToolProperties(dtm, false);
    // Each change commits separately and makes its own step, so the history runs initial, 2.0,
    // 3.0. Two undos lead back to the initial value and one redo to 2.0.
    p.resolution->setValue(2.0);
    p.resolution->setValue(3.0);
    b.editor.undo();
    EXPECT_EQ(b.node(dtm).resolution, 2.0);
    EXPECT_EQ(p.resolution->value(), 2.0); // the page shows the restored node
    b.editor.undo();
    EXPECT_EQ(b.node(dtm).resolution, initial);
    b.editor.redo();
    EXPECT_EQ(b.node(dtm).resolution, 2.0);
    // A commit that changes nothing is no step.
    b.editor.syncNodeFromPage();
    b.editor.redo();
    EXPECT_EQ(b.node(dtm).resolution, 3.0);
}

TEST(FlowProperties, DoubleClickOpensThePageForToolsWithoutTheirOwnEditor)
{
    Bench b;
    FlowPropertiesPage& p = b.page();
    const std::uint32_t clip = b.add(T::Clip);
    b.editor.canvas()->onNodeDoubleClicked(clip);
    EXPECT_TRUE(p.window->isVisible());
    EXPECT_EQ(p.title->text(), QString::fromStdString(b.node(clip).name) + " Parameters");
    // Selecting nothing empties and hides the window.
    b.editor.canvas()->onNodeSelected(0);
    EXPECT_FALSE(p.window->isVisible());
    EXPECT_EQ(p.title->text(), "Tool properties");
    // Selecting while hidden fills the page but leaves it hidden.
    const std::uint32_t hill = b.add(T::Hillshade);
    b.editor.canvas()->onNodeSelected(hill);
    EXPECT_FALSE(p.window->isVisible());
    EXPECT_TRUE(rowShown(p, p.sunElevation));
    // A node deleted on the canvas takes its page with it.
    b.editor.openNodeEditor(hill);
    // The node is taken out of the graph directly, which the page does not notice. The call below
    // plays the part of the canvas and makes the editor drop a page whose node is gone.
    b.editor.graph.remove_node(hill);
    b.editor.onCanvasGraphChanged();
    EXPECT_FALSE(p.window->isVisible());
    EXPECT_EQ(p.title->text(), "Tool properties");
}

// A one-point LAS file declaring the CRS of `epsg` (0: none).
void writeCloudIn(const fs::path& path, int epsg)
{
    las::LasHeader header;
    // Version, format and length belong together: a point record of format 1 takes 28 bytes.
    header.version_minor = 2;
    header.point_data_format = 1;
    header.point_data_record_length = 28;
    las::LasWriter writer;
    ASSERT_TRUE(writer.set_header(header));
    if (epsg != 0) {
        // Variable length records lie between the header and the points, so the CRS has to be
        // added before the writer is opened.
        const std::vector<std::uint8_t> wkt = test::wkt_record_of_crs("EPSG:" + std::to_string(epsg));
        ASSERT_GT(wkt.size(), 1u) << epsg;
        ASSERT_TRUE(writer.add_vlr(las::kProjectionUserId, las::kWktRecordId, "", wkt));
    }
    ASSERT_TRUE(writer.open_writer(path, false)) << writer.get_error();
    writer.set_point(las::LasPoint{});
    ASSERT_TRUE(writer.write_point());
    ASSERT_TRUE(writer.update_inventory());
    ASSERT_TRUE(writer.close_writer()) << writer.get_error();
}

TEST(FlowProperties, ContourRowsNameTheZUnitOfTheWorkflowClouds)
{
    // Contour levels are elevations of the DTM the workflow makes from its
    // clouds, in their z unit: the first ticked source's CRS names it.
    const test::TempDir dir;
    const fs::path none = dir.path() / "none.las", metres = dir.path() / "m.las", feet = dir.path() / "ft.las",
                   survey = dir.path() / "usft.las";
    writeCloudIn(none, 0);
    writeCloudIn(metres, 2991);  // NAD83 / Oregon LCC (m)
    writeCloudIn(feet, 2992);    // NAD83 / Oregon GIC Lambert (ft)
    writeCloudIn(survey, 2227);  // NAD83 / California zone 3 (ftUS)
    const QString n = qPathOf(none), m = qPathOf(metres), f = qPathOf(feet), s = qPathOf(survey);
    struct Case {
        QList<QString> sources;
        QList<bool> ticks;
        QString unit;
    };
    // An empty tick list means that every source is ticked, so {m, f} gives metres and {f, m}
    // feet: order decides. With {false, true} the metre file is passed over. No source, or a
    // source without a CRS, gives metres too.
    const std::vector<Case> cases = {
        {{}, {}, "m"},
        {{n}, {}, "m"},
        {{m, f}, {}, "m"},
        {{f, m}, {}, "ft"},
        {{m, f}, {false, true}, "ft"},
        {{s}, {}, "US ft"},
        {{m, f}, {false, false}, "m"}, // nothing ticked: metres
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvikFlowElevationUnit(c.sources, c.ticks), c.unit) << c.sources.join(',').toStdString();

    // The page and the node's own dialog of a workflow on the feet cloud.
    Bench b;
    FlowPropertiesPage& p = b.page();
    // The paths are captured by value, so the callback holds its own copies. The ticks below leave
    // out the metre file, which makes the feet file the first ticked one.
    b.editor.sourcePathsCallback = [m, f] { return QList<QString>{m, f}; };
    b.editor.inputSelectionCallback = [] { return QList<bool>{false, true}; };
    const std::uint32_t contours = b.add(T::Contours);
    b.show(contours);
    // Returns an empty text when the field has no label, so a missing label shows up as a failed
    // comparison and not as a crash.
    auto labelOf = [&p](QWidget* field) {
        auto* label = qobject_cast<QLabel*>(p.form->labelForField(field));
        return label ? label->text() : QString();
    };
    EXPECT_EQ(labelOf(p.resolution), "Contour interval (ft)");
    EXPECT_EQ(p.resolution->suffix(), " ft");
    EXPECT_EQ(labelOf(p.threshold), "Base elevation (ft)");
    EXPECT_EQ(p.threshold->suffix(), " ft");
    // Other tools take metres, whatever the cloud's units.
    const std::uint32_t dtm = b.add(T::Dtm);
    b.show(dtm);
    EXPECT_EQ(p.resolution->suffix(), " m");

    QStringList suffixes;
    test::ModalAnswerer answer;
    // Contours open a modal dialog of their own instead of the page, so the answer must be queued
    // before openNodeEditor blocks. It collects the suffix of each double spin box, two in all,
    // and then cancels.
    answer.then([&suffixes](QWidget& widget) {
        for (const QDoubleSpinBox* box : widget.findChildren<QDoubleSpinBox*>())
            suffixes << box->suffix();
        test::ModalAnswerer::press(widget, QDialogButtonBox::Cancel);
    });
    b.editor.openNodeEditor(contours);
    EXPECT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(suffixes, (QStringList{" ft", " ft"}));

    // The same workflow on the metre cloud.
    b.editor.inputSelectionCallback = [] { return QList<bool>{true, true}; };
    b.show(contours);
    EXPECT_EQ(labelOf(p.resolution), "Contour interval (m)");
    EXPECT_EQ(p.threshold->suffix(), " m");
}

// Writes a GeoPackage whose first layer has no fields and whose second has
// three.
void writeTwoLayerPackage(const std::string& path)
{
    // The lookup finds the driver only after GDAL's drivers have been registered, which the
    // calling test does first.
    GDALDriverH driver = GDALGetDriverByName("GPKG");
    ASSERT_NE(driver, nullptr);
    GDALDatasetH dataset = GDALCreate(driver, path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    ASSERT_NE(dataset, nullptr);
    // The layer without fields comes first on purpose: a reader that stopped at layer 0 would find
    // no ID field to offer.
    GDALDatasetCreateLayer(dataset, "empty", nullptr, wkbPolygon, nullptr);
    OGRLayerH plots = GDALDatasetCreateLayer(dataset, "plots", nullptr, wkbPolygon, nullptr);
    for (auto [name, type] : {std::pair{"plot_id", OFTString}, std::pair{"area", OFTReal}, std::pair{"n", OFTInteger}}) {
        OGRFieldDefnH field = OGR_Fld_Create(name, type);
        OGR_L_CreateField(plots, field, TRUE);
        OGR_Fld_Destroy(field);
    }
    // Closing writes the layers to the file and has to come before the page reads it.
    GDALClose(dataset);
}

TEST(FlowProperties, PolygonIdFieldsFromTheVectorFile)
{
    GDALAllRegister();
    test::TempDir dir;
    const std::string package = (dir / "plots.gpkg").string();
    writeTwoLayerPackage(package);
    test::write_text_file(dir / "broken.geojson", "this is no vector");

    Bench b;
    FlowPropertiesPage& p = b.page();
    const std::uint32_t clip = b.add(T::Clip);
    b.node(clip).polygon_file = package;
    b.node(clip).polygon_name_attribute = "area";
    b.editor.openNodeEditor(clip);
    // The three entries come from the second layer. The stored "area" is selected, not the first
    // entry, and the item data holds the bare field name while the text adds the type in brackets.
    ASSERT_EQ(p.idField->count(), 3);
    EXPECT_EQ(p.idField->itemText(0), "plot_id [String]");
    EXPECT_EQ(p.idField->currentData().toString(), "area");
    p.buttons->button(QDialogButtonBox::Ok)->click();
    EXPECT_EQ(b.node(clip).polygon_name_attribute, "area");

    // An unreadable file names no field: the stored one stays.
    b.editor.openNodeEditor(clip);
    b.editor.chooseVectorFile(QString::fromStdString((dir / "broken.geojson").string()));
    ASSERT_EQ(p.idField->count(), 1);
    EXPECT_EQ(p.idField->itemText(0), "Unable to read attributes");
    EXPECT_FALSE(p.idField->isEnabled());
    EXPECT_EQ(b.node(clip).polygon_file, (dir / "broken.geojson").string());
    EXPECT_EQ(b.node(clip).polygon_name_attribute, "area");
}

// What a user sees: every shown row has its label and widget inside the
// window, none cut at the right edge.
TEST(FlowProperties, PicturesOfTheWindow)
{
    Bench b;
    FlowPropertiesPage& p = b.page();
    // All tools share one bench and one window, so each picture also shows whether rows of the
    // tool before it were left behind.
    for (auto [type, name] : {std::pair{T::GroundFiltering, "flow_properties_ground"},
                              std::pair{T::TreeDetection, "flow_properties_trees"},
                              std::pair{T::HeightNormalization, "flow_properties_normalisation"},
                              std::pair{T::Chm, "flow_properties_chm"},
                              std::pair{T::CloudMetrics, "flow_properties_cloud_metrics"},
                              std::pair{T::GridMetrics, "flow_properties_grid_metrics"},
                              std::pair{T::NoiseRemoval, "flow_properties_noise"},
                              std::pair{T::CanopyGap, "flow_properties_canopy_gap"},
                              std::pair{T::TreeMetrics, "flow_properties_tree_metrics"}}) {
        b.editor.openNodeEditor(b.add(type));
        // Lets pending layout and paint events run first, so the picture and the positions
        // measured below belong to the new tool.
        QApplication::processEvents();
        const QImage image = p.window->grab().toImage();
        ASSERT_FALSE(image.isNull());
        EXPECT_GE(image.width(), 640);
        // Looks at labels that are switched on within this window; labels on hidden stack pages
        // are left out, as their positions mean nothing. The right edge of each, mapped to window
        // coordinates, may not exceed the window's width.
        for (QWidget* w : p.window->findChildren<QWidget*>())
            if (w->isVisibleTo(p.window) && qobject_cast<QLabel*>(w) && w->window() == p.window)
                EXPECT_LE(w->mapTo(p.window, QPoint(w->width(), 0)).x(), p.window->width()) << name;
        test::saveArtefact(image, QString::fromLatin1(name));
    }
}

} // namespace
} // namespace tarvik
