// The metric tools of the workflow editor: the name catalogue, the custom
// metric lines and library files, the class presets and percentiles, the
// strata and metric-group dialogs, and the rows of the Cloud Metrics, Grid
// Metrics, Noise, Homogenize, Canopy Gap and Individual-tree metrics pages.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>

#include "editor/flow_editor.h"
#include "editor/flow_metric_dialogs.h"
#include "editor/flow_metric_logic.h"
#include "editor/flow_properties_page.h"
#include "editor/flow_view.h"
#include "flow_bench.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

using T = WorkflowTaskType;

// Takes the node from a graph so that it carries the defaults add_node gives it. It is returned by
// value because the graph ends with this function.
WorkflowNode cloudNode()
{
    WorkflowGraph graph;
    return *graph.find_node(graph.add_node(T::CloudMetrics, 0, 0));
}

// Every option and group off, no percentile, no custom metric.
WorkflowNode bareCloudNode()
{
    WorkflowNode node = cloudNode();
    CloudMetricsParams& p = node.cloud_metrics;
    p.percentiles.clear();
    p.compute_intensity = p.compute_return_metrics = p.compute_class_metrics = p.compute_strata = false;
    p.compute_lai = false;
    // Going through the row table switches off a newly added group as well, as long as it has a
    // row there.
    for (const FlowMetricGroupRow& row : tarvikFlowMetricGroupRows())
        p.metric_groups.*row.flag = false;
    return node;
}

// Matches whole names and respects case, so "zq1" is not satisfied by "zq10".
bool has(const QStringList& names, const char* name)
{
    return names.contains(QString::fromLatin1(name));
}

TEST(FlowMetricNames, DefaultsAndBaseNames)
{
    const WorkflowNode fresh = cloudNode();
    EXPECT_EQ(fresh.cloud_metrics.strata.size(), 5u);
    // This total includes the default options, groups and five strata, so changing a default
    // changes it too.
    EXPECT_EQ(tarvikFlowMetricNames(fresh).size(), 133);

    const QStringList base = tarvikFlowMetricNames(bareCloudNode());
    // The 27 names left with everything off are the base that the later tests add to. The
    // assertion stops the test here because front and back need a list that is not empty.
    ASSERT_EQ(base.size(), 27);
    EXPECT_EQ(base.front(), QStringLiteral("all_returns_above_threshold_count"));
    EXPECT_EQ(base.back(), QStringLiteral("zvariance"));
    // A strict comparison of neighbours proves the order, ignoring case, and rules out duplicates
    // at the same time.
    for (qsizetype i = 1; i < base.size(); ++i)
        EXPECT_LT(base[i - 1].compare(base[i], Qt::CaseInsensitive), 0) << base[i].toStdString();

    WorkflowGraph graph;
    EXPECT_TRUE(tarvikFlowMetricNames(*graph.find_node(graph.add_node(T::GridMetrics, 0, 0))).isEmpty());
}

TEST(FlowMetricNames, OptionsAndGroups)
{
    WorkflowNode node = bareCloudNode();
    CloudMetricsParams& p = node.cloud_metrics;
    MetricGroupSettings& g = p.metric_groups;
    // Three percentiles give six names. The p form is padded to two digits, so 1 becomes p01,
    // while the zq form is not and gives zq1.
    p.percentiles = {1, 5, 100};
    g.percentiles = true;
    QStringList names = tarvikFlowMetricNames(node);
    for (const char* name : {"p01", "p05", "p100", "zq1", "zq5", "zq100"})
        EXPECT_TRUE(has(names, name)) << name;
    EXPECT_EQ(names.size(), 27 + 6);

    // Breaks in any stored order.
    node = bareCloudNode();
    node.cloud_metrics.metric_groups.height_intervals = true;
    // Three breaks make four classes: below 0, 0 to 0.15, 0.15 to 2 and above 2. They are stored
    // unsorted, so the names come out right only if they are sorted first. The decimal point
    // becomes an underscore, hence pz_0_0_15.
    node.cloud_metrics.metric_groups.height_breaks = {2.0, 0.0, 0.15};
    names = tarvikFlowMetricNames(node);
    for (const char* name : {"pz_below_0", "pz_0_0_15", "pz_0_15_2", "pz_above_2"})
        EXPECT_TRUE(has(names, name)) << name;
    EXPECT_EQ(names.size(), 27 + 4);
    // A single break leaves the two open ends with no interval between them.
    node.cloud_metrics.metric_groups.height_breaks = {2.0};
    names = tarvikFlowMetricNames(node);
    EXPECT_TRUE(has(names, "pz_below_2") && has(names, "pz_above_2"));
    EXPECT_EQ(names.size(), 27 + 2);
    // The group is still switched on here, but without a break there is nothing to name.
    node.cloud_metrics.metric_groups.height_breaks.clear();
    EXPECT_EQ(tarvikFlowMetricNames(node).size(), 27);

    // Canopy-density layers clamp to 2..100.
    const std::vector<std::pair<int, int>> layers = {{0, 1}, {1, 1}, {2, 1}, {10, 9}, {500, 99}};
    // A clamped count of n layers gives n - 1 names. So 10 gives 9, 0 and 1 are raised to 2 and
    // give 1, and 500 is lowered to 100 and gives 99.
    for (const auto& [count, expected] : layers) {
        node = bareCloudNode();
        node.cloud_metrics.metric_groups.canopy_density = true;
        node.cloud_metrics.metric_groups.canopy_density_layers = count;
        names = tarvikFlowMetricNames(node);
        EXPECT_EQ(names.size(), 27 + expected) << count;
        EXPECT_TRUE(has(names, "zpcum1"));
        // Checks the last index as well as the count: zpcum99 may appear only when the clamped
        // count is 100.
        EXPECT_EQ(has(names, "zpcum99"), expected == 99) << count;
    }

    // KDE with no peak allowed still names peak 1.
    node = bareCloudNode();
    node.cloud_metrics.metric_groups.kde = true;
    node.cloud_metrics.metric_groups.kde_max_peaks = 0;
    names = tarvikFlowMetricNames(node);
    for (const char* name : {"kde_peaks_count", "kde_peak1_elev", "kde_peak1_value", "kde_peak1_diff"})
        EXPECT_TRUE(has(names, name)) << name;
    // The four are the peak count plus the elevation, value and difference of peak 1.
    EXPECT_EQ(names.size(), 27 + 4);

    // Thresholds and strata names as the engine writes them.
    node = bareCloudNode();
    node.cloud_metrics.metric_groups.percent_above = true;
    // The mean is added to the listed thresholds without being asked for. 1.25 is written as 1_25,
    // and the whole number 2 gets no decimals.
    node.cloud_metrics.metric_groups.percent_above_thresholds = {1.25, 2};
    node.cloud_metrics.compute_strata = true;
    // The inner space becomes an underscore and the trailing space and dot vanish, so "low shrubs
    // ." is named low_shrubs.
    node.cloud_metrics.strata = {{"low shrubs .", 0.0, 2.0}};
    node.cloud_metrics.compute_class_metrics = true;
    node.cloud_metrics.classes = {2, 5};
    names = tarvikFlowMetricNames(node);
    for (const char* name : {"pzabovemean", "pzabove1_25", "pzabove2", "strata_low_shrubs_count",
                             "strata_low_shrubs_first_pct", "class_2_count", "class_5_pct"})
        EXPECT_TRUE(has(names, name)) << name;

    // A custom metric is listed once, also when it repeats a built-in name.
    node = bareCloudNode();
    // Three lines add one name: zmax is already among the 27 base names and spread is defined
    // twice, which gives 28.
    node.node_settings = "zmax = p99\nspread=p95-p50\nspread=p90-p10";
    names = tarvikFlowMetricNames(node);
    EXPECT_EQ(names.size(), 28);
    EXPECT_EQ(names.count(QStringLiteral("zmax")), 1);
    EXPECT_TRUE(has(names, "spread"));
}

TEST(FlowMetricNames, UpstreamWalk)
{
    WorkflowGraph graph;
    const auto input = graph.add_node(T::InputLas, 0, 0);
    const auto cloud = graph.add_node(T::CloudMetrics, 0, 0);
    const auto clip = graph.add_node(T::Clip, 0, 0);
    const auto grid = graph.add_node(T::GridMetrics, 0, 0);
    const auto model = graph.add_node(T::AreaBasedModeling, 0, 0);
    // A custom name that no other node has, so finding it upstream proves that it came from this
    // node.
    graph.find_node(cloud)->node_settings = "only_here=p50";
    // From the model the walk goes back through clip to cloud. The names must pass the Clip node,
    // which lies in between, and the last link leads from cloud back to the model.
    graph.links = {{input, cloud, "", ""}, {cloud, clip, "", ""}, {clip, model, "", ""}, {grid, model, "", ""},
                   {model, cloud, "", ""}}; // a cycle back: each node is visited once
    const QStringList upstream = tarvikFlowUpstreamMetricNames(graph, model);
    EXPECT_TRUE(upstream.contains(QStringLiteral("only_here")));
    // Equal sizes show that the loop did not list names twice and that the clip, input and grid
    // nodes added none of their own.
    EXPECT_EQ(upstream.size(), tarvikFlowMetricNames(*graph.find_node(cloud)).size());
    // The start node never contributes; a Grid Metrics node alone gives none.
    EXPECT_TRUE(tarvikFlowUpstreamMetricNames(graph, input).isEmpty());
    graph.links = {{grid, model, "", ""}};
    EXPECT_TRUE(tarvikFlowUpstreamMetricNames(graph, model).isEmpty());
    EXPECT_TRUE(tarvikFlowUpstreamMetricNames(graph, cloud).isEmpty());
}

TEST(FlowMetricLogic, DefinitionLines)
{
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The first equals sign splits a line, so "a=b=c" keeps "b=c" as its expression. Blanks and
    // carriage returns at the ends are trimmed, and a line without a name, an expression or an
    // equals sign is dropped. A repeated name stays in the result, in order; tarvikFlowMetricNames
    // is where repeats are merged.
    const std::vector<std::pair<std::string, Pairs>> table = {
        {" h = p95-p50 \r", {{"h", "p95-p50"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"=x\na=\nnote\n\n", {}},
        {"one=zmax\r\ntwo = zmean\none=zmin", {{"one", "zmax"}, {"two", "zmean"}, {"one", "zmin"}}},
    };
    for (const auto& [text, expected] : table)
        EXPECT_EQ(tarvikFlowParseMetricLines(text), expected) << text;
}

TEST(FlowMetricLogic, ClassPresetsAndPercentiles)
{
    EXPECT_EQ(tarvikFlowClassPresets().size(), 6);
    // The order of the classes does not matter, so 5, 4, 3 finds preset 2. A duplicate does: 3, 4,
    // 4, 5 matches no preset and gets 5, the custom entry.
    const std::vector<std::pair<std::vector<std::uint8_t>, int>> table = {
        {{}, 0}, {{2}, 1}, {{5, 4, 3}, 2}, {{3, 4, 4, 5}, 5}, {{6}, 3}, {{9}, 4}, {{2, 5}, 5},
    };
    for (const auto& [classes, index] : table)
        EXPECT_EQ(tarvikFlowClassPresetIndex(classes), index) << tarvikFlowClassListText(classes).toStdString();
    EXPECT_EQ(tarvikFlowClassPresets()[2], QStringLiteral("Vegetation (classes 3, 4, 5)"));
    // Both the custom entry and an index past the end give an empty list. As an empty list maps
    // back to preset 0, the result alone cannot tell custom from all classes.
    EXPECT_TRUE(tarvikFlowClassPresetClasses(5).empty());
    EXPECT_TRUE(tarvikFlowClassPresetClasses(9).empty());
    EXPECT_EQ(tarvikFlowClassListText({2, 5}), QStringLiteral("2,5"));
    // Pieces that are empty, not a number or too big for a class byte, such as 300, are skipped
    // and the others kept.
    EXPECT_EQ(tarvikFlowParseClassList(QStringLiteral(" 2,,7 ,300,x")), (std::vector<std::uint8_t>{2, 7}));
    // 101 is above the highest percentile and x is not a number, so both are dropped. The rest
    // keep the order in which they were typed.
    EXPECT_EQ(tarvikFlowParsePercentiles(QStringLiteral("5, 50,x,101,95")), (std::vector<std::int32_t>{5, 50, 95}));
    EXPECT_TRUE(tarvikFlowParsePercentiles(QString()).empty());
}

TEST(FlowMetricDialogs, StrataTable)
{
    // The columns are name, lower height and upper height.
    QTableWidget table(0, 3);
    for (int i = 0; i < 3; ++i)
        tarvikFlowAddStratumRow(&table);
    std::vector<HeightStratum> strata = tarvikFlowStrataFromTable(&table);
    ASSERT_EQ(strata.size(), 3u);
    // A new row is named after its position and runs from 0 to 2, so it counts as valid before the
    // user edits it.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(strata[i].name, "stratum_" + std::to_string(i + 1));
        EXPECT_EQ(strata[i].lower, 0.0);
        EXPECT_EQ(strata[i].upper, 2.0);
    }
    // Equal heights, a blank name and a word are invalid; names are trimmed.
    table.item(0, 2)->setText(QStringLiteral("0"));
    table.item(1, 0)->setText(QStringLiteral("   "));
    table.item(2, 0)->setText(QStringLiteral("  top  "));
    table.item(2, 1)->setText(QStringLiteral("0.5"));
    // Rows 0 and 1 are skipped one by one instead of making the whole table fail, so the third row
    // still comes through.
    strata = tarvikFlowStrataFromTable(&table);
    ASSERT_EQ(strata.size(), 1u);
    EXPECT_EQ(strata[0].name, "top");
    EXPECT_EQ(strata[0].lower, 0.5);
    // The one remaining valid row now has a word as its upper height, which leaves an empty
    // result. The strata dialog refuses this state.
    table.item(2, 2)->setText(QStringLiteral("two"));
    EXPECT_TRUE(tarvikFlowStrataFromTable(&table).empty());
}

TEST(FlowMetricDialogs, StrataDialogRefusesAnEmptyList)
{
    std::vector<HeightStratum> strata = CloudMetricsParams{}.strata;
    const std::vector<HeightStratum> before = strata;
    // The answers have to be queued before the dialog opens, because the call that opens it does
    // not return until the dialog is closed. The first step empties the table and presses OK, the
    // second closes the warning that follows.
    test::ModalAnswerer answer;
    answer
        .then([](QWidget& dialog) {
            auto* table = dialog.findChild<QTableWidget*>(QStringLiteral("tarvikFlowStrataTable"));
            // A failed ASSERT leaves this lambda and not the test, so the later checks on what was
            // seen still run.
            ASSERT_NE(table, nullptr);
            EXPECT_EQ(table->rowCount(), 5);
            // Heights are shown without trailing zeros, as 0.5 and 1000.
            EXPECT_EQ(table->item(0, 2)->text(), QStringLiteral("0.5"));
            EXPECT_EQ(table->item(4, 2)->text(), QStringLiteral("1000"));
            table->setRowCount(0);
            test::ModalAnswerer::press(dialog, QDialogButtonBox::Ok);
        })
        .pressButton(QMessageBox::Ok);
    // OK was pressed, yet the result is false, because the empty table was refused. The size and
    // last name compared below show that the caller's list was left alone.
    EXPECT_FALSE(tarvikFlowStrataDialog(nullptr, QStringLiteral("Cloud Metrics - Height Strata"), strata));
    ASSERT_EQ(answer.seen().size(), 2u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Cloud Metrics - Height Strata"));
    EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Height strata"));
    EXPECT_EQ(answer.seen()[1].text, QStringLiteral("At least one valid stratum is required."));
    ASSERT_EQ(strata.size(), before.size());
    EXPECT_EQ(strata.back().name, before.back().name);

    // Three added rows replace the list when accepted.
    test::ModalAnswerer add;
    add.then([](QWidget& dialog) {
        // Emptying the table first makes the added rows count from 1, so the third is stratum_3
        // and not stratum_8.
        dialog.findChild<QTableWidget*>(QStringLiteral("tarvikFlowStrataTable"))->setRowCount(0);
        auto* button = dialog.findChild<QPushButton*>(QStringLiteral("tarvikFlowAddStratum"));
        for (int i = 0; i < 3; ++i)
            button->click();
        test::ModalAnswerer::press(dialog, QDialogButtonBox::Ok);
    });
    EXPECT_TRUE(tarvikFlowStrataDialog(nullptr, QStringLiteral("Grid Metrics - Height Strata"), strata));
    ASSERT_EQ(strata.size(), 3u);
    EXPECT_EQ(strata[2].name, "stratum_3");
}

using Bench = test::FlowBench;

TEST(FlowMetricDialogs, GroupDialogsMarkTheNodeAndDownstreamStale)
{
    Bench b;
    const auto cloud = b.add(T::CloudMetrics);
    const auto grid = b.add(T::GridMetrics);
    const auto after = b.add(T::AreaBasedModeling);
    // Gives the cloud node a follower, on which the stale mark can be seen after an edit.
    b.editor.graph.links = {{cloud, after, "", ""}};
    // Switched on before the dialog opens, so that building the settings anew from the check boxes
    // would show up as lost flags below.
    b.node(grid).grid_metrics.metric_groups.percent_above = true;
    b.node(grid).grid_metrics.metric_groups.voxel_structure = true;
    for (const bool isGrid : {false, true}) {
        // Clears the marks left by the setup and by the previous pass, so that a mark found
        // afterwards comes from this dialog.
        b.editor.resetRunStates();
        // The edit calls take no node and work on the one shown, so the matching node has to be
        // shown first.
        b.show(isGrid ? grid : cloud);
        test::ModalAnswerer answer;
        int rows = 0;
        answer.then([&rows](QWidget& dialog) {
            // The cast relies on the dialog having a QFormLayout as its top layout. One row is
            // taken off because it is not a metric group.
            rows = static_cast<QFormLayout*>(dialog.layout())->rowCount() - 1;
            test::ModalAnswerer::press(dialog, QDialogButtonBox::Ok);
        });
        if (isGrid)
            b.editor.editGridMetricGroups();
        else
            b.editor.editCloudMetricGroups();
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, isGrid ? QStringLiteral("Grid Metrics - Metric Groups")
                                                 : QStringLiteral("Cloud Metrics - Metric Groups"));
        EXPECT_EQ(rows, isGrid ? 12 : 13);
    }
    EXPECT_TRUE(b.node(grid).modified);
    // Flags without a row keep their value.
    EXPECT_TRUE(b.node(grid).grid_metrics.metric_groups.percent_above);
    EXPECT_TRUE(b.node(grid).grid_metrics.metric_groups.voxel_structure);

    b.editor.resetRunStates();
    b.show(cloud);
    test::ModalAnswerer accept;
    accept.then([](QWidget& dialog) { test::ModalAnswerer::press(dialog, QDialogButtonBox::Ok); });
    // No box is changed before OK. Accepting is enough to mark the node as modified and the linked
    // node after it as needing an update.
    b.editor.editCloudMetricGroups();
    EXPECT_TRUE(b.node(cloud).modified);
    EXPECT_TRUE(b.node(after).needs_update);

    // Cancelled: nothing changes.
    b.editor.resetRunStates();
    test::ModalAnswerer cancel;
    // Ticks the boxes before cancelling, which proves that they reach the node on OK and not while
    // the dialog is open. The kde flag, off by default, serves as the sample.
    cancel.then([](QWidget& dialog) {
        for (QCheckBox* box : dialog.findChildren<QCheckBox*>())
            box->setChecked(true);
        test::ModalAnswerer::press(dialog, QDialogButtonBox::Cancel);
    });
    b.editor.editCloudMetricGroups();
    EXPECT_FALSE(b.node(cloud).modified);
    EXPECT_FALSE(b.node(cloud).cloud_metrics.metric_groups.kde);
}

TEST(FlowMetricRows, CloudAndGridLoadAndWriteBack)
{
    Bench b;
    FlowPropertiesPage& p = b.page();
    const auto cloud = b.add(T::CloudMetrics);
    b.node(cloud).cloud_metrics.classes = {3, 4, 5};
    // A mode outside the list, to see how the page copes: it is shown as Elevation and becomes 0
    // at the next commit.
    b.node(cloud).cloud_metrics.height_mode = 7;
    b.show(cloud);
    // The cloud and grid rows live in one form and are shown or hidden by task type. The custom
    // metric box is shared by both.
    EXPECT_TRUE(p.form->isRowVisible(p.cloudRows.percentiles));
    EXPECT_FALSE(p.form->isRowVisible(p.gridRows.percentiles));
    EXPECT_TRUE(p.form->isRowVisible(p.customMetricText));
    // Classes 3, 4 and 5 match preset 2, so the custom field stays empty and locked.
    EXPECT_EQ(p.cloudRows.classes->currentIndex(), 2);
    EXPECT_TRUE(p.cloudRows.customClasses->text().isEmpty());
    EXPECT_FALSE(p.cloudRows.customClasses->isEnabled());
    EXPECT_EQ(p.cloudRows.heightMode->currentText(), QStringLiteral("Elevation"));
    EXPECT_EQ(p.cloudRows.percentiles->text(), QStringLiteral("1,5,10,20,25,30,40,50,60,70,75,80,90,95,98,99"));

    // The percentile field reaches the node when its editing ends.
    p.cloudRows.percentiles->setText(QStringLiteral("5, 50,x,101,95"));
    // QLineEdit does not emit editingFinished for setText, so the signal is sent by hand as if the
    // user had left the field.
    emit p.cloudRows.percentiles->editingFinished();
    EXPECT_EQ(b.node(cloud).cloud_metrics.percentiles, (std::vector<std::int32_t>{5, 50, 95}));
    // Ending the percentile edit commits other rows too, which is how the invalid mode 7 got
    // replaced.
    EXPECT_EQ(b.node(cloud).cloud_metrics.height_mode, 0);

    // Custom classes wait for the next commit.
    p.cloudRows.classes->setCurrentIndex(5);
    EXPECT_TRUE(p.cloudRows.customClasses->isEnabled());
    p.cloudRows.customClasses->setText(QStringLiteral("2,5"));
    emit p.cloudRows.customClasses->editingFinished();
    EXPECT_EQ(b.node(cloud).cloud_metrics.classes, (std::vector<std::uint8_t>{3, 4, 5}));
    b.editor.syncNodeFromPage();
    EXPECT_EQ(b.node(cloud).cloud_metrics.classes, (std::vector<std::uint8_t>{2, 5}));
    // Showing the node again reloads the page from it. The list 2, 5 matches no preset, so the
    // page has to fall back to the custom entry and fill its field.
    b.show(cloud);
    EXPECT_EQ(p.cloudRows.classes->currentIndex(), 5);
    EXPECT_EQ(p.cloudRows.customClasses->text(), QStringLiteral("2,5"));
    EXPECT_TRUE(p.cloudRows.customClasses->isEnabled());
    // An empty custom field stores all classes.
    p.cloudRows.customClasses->clear();
    b.editor.syncNodeFromPage();
    EXPECT_TRUE(b.node(cloud).cloud_metrics.classes.empty());

    // "Returns used" is stored at once.
    b.editor.resetRunStates();
    p.cloudRows.returns->setCurrentIndex(4);
    EXPECT_EQ(b.node(cloud).cloud_metrics.return_filter, 4);
    EXPECT_TRUE(b.node(cloud).modified);
    p.cloudRows.exactPercentiles->setChecked(true);
    EXPECT_TRUE(b.node(cloud).cloud_metrics.exact_percentiles);

    // The custom metric box is stored trimmed at every change.
    p.customMetricText->setPlainText(QStringLiteral(" spread=p95-p50\n"));
    // No commit is needed here. The leading blank and the trailing line break are gone from the
    // node's text.
    EXPECT_EQ(b.node(cloud).node_settings, "spread=p95-p50");

    const auto grid = b.add(T::GridMetrics);
    b.node(grid).grid_metrics.use_height_above_ground = false;
    // A value past the end of the list. The page shows it as the last entry, 5, and the next write
    // stores 5 in the node.
    b.node(grid).grid_metrics.return_filter = 42;
    b.show(grid);
    EXPECT_TRUE(p.form->isRowVisible(p.gridRows.gridSize));
    EXPECT_FALSE(p.form->isRowVisible(p.cloudRows.percentiles));
    // The grid node keeps its height mode as a bool, and false is shown as the second entry.
    EXPECT_EQ(p.gridRows.heightMode->currentIndex(), 1);
    EXPECT_EQ(p.gridRows.returns->currentIndex(), 5);
    // For grid metrics exact percentiles are a fixed choice, shown ticked but locked.
    EXPECT_TRUE(p.gridRows.exactPercentiles->isChecked());
    EXPECT_FALSE(p.gridRows.exactPercentiles->isEnabled());
    EXPECT_EQ(p.gridRows.writeRasters->objectName(), QStringLiteral("GridMetricsWriteRasters"));
    // The box still held the cloud node's text a moment ago, so an empty box shows that it was
    // reloaded for the new node.
    EXPECT_TRUE(p.customMetricText->toPlainText().isEmpty());
    p.gridRows.gridSize->setValue(12.5);
    // 12.5 has an exact float form, so the plain comparison holds.
    EXPECT_EQ(b.node(grid).grid_metrics.grid_size, 12.5f);
    EXPECT_EQ(b.node(grid).grid_metrics.return_filter, 5);
    // Grid custom classes commit when their editing ends.
    p.gridRows.classes->setCurrentIndex(5);
    p.gridRows.customClasses->setText(QStringLiteral("6,2"));
    emit p.gridRows.customClasses->editingFinished();
    // The typed order 6, 2 is kept unsorted. Unlike on the cloud page, no separate commit was
    // needed.
    EXPECT_EQ(b.node(grid).grid_metrics.classes, (std::vector<std::uint8_t>{6, 2}));
    // The cloud node kept its own record.
    EXPECT_EQ(b.node(cloud).cloud_metrics.return_filter, 4);
}

TEST(FlowMetricRows, StrataButtonsEditTheNodesList)
{
    Bench b;
    const auto cloud = b.add(T::CloudMetrics);
    b.show(cloud);
    test::ModalAnswerer answer;
    answer.then([](QWidget& dialog) {
        auto* table = dialog.findChild<QTableWidget*>(QStringLiteral("tarvikFlowStrataTable"));
        table->setRowCount(0);
        dialog.findChild<QPushButton*>(QStringLiteral("tarvikFlowAddStratum"))->click();
        test::ModalAnswerer::press(dialog, QDialogButtonBox::Ok);
    });
    // The click returns after the dialog has closed, so the node can be checked right away.
    b.page().cloudRows.strataButton->click();
    ASSERT_EQ(b.node(cloud).cloud_metrics.strata.size(), 1u);
    EXPECT_EQ(b.node(cloud).cloud_metrics.strata[0].name, "stratum_1");
    EXPECT_TRUE(b.node(cloud).modified);
}

TEST(FlowMetricRows, MetricLibraryFiles)
{
    test::TempDir dir;
    Bench b;
    FlowPropertiesPage& p = b.page();
    const auto cloud = b.add(T::CloudMetrics);
    b.show(cloud);
    // A letter outside ASCII and a Windows line break, to test the encoding and the line ends on
    // the way through the file.
    const QString text = QStringLiteral("h\u00F6he=p95-p50\r\nweighted_cover=cover*zmean/100");
    p.customMetricText->setPlainText(text);
    const QString base = QString::fromStdString((dir / "lib").string());
    // The name has no extension, so .tkmetrics is added. The name share.txt below has one and is
    // kept as it is.
    ASSERT_TRUE(b.editor.saveMetricLibraryFile(base));
    const std::string written = test::read_text_file(dir / "lib.tkmetrics");
    // Compared with the box and not with the original string, since QPlainTextEdit turns the
    // Windows line break into a single newline.
    EXPECT_EQ(written, p.customMetricText->toPlainText().toStdString());
    // These three bytes are the UTF-8 byte order mark, which must not be written at the start of
    // the file.
    EXPECT_NE(written.substr(0, 3), "\xEF\xBB\xBF");
    ASSERT_TRUE(b.editor.saveMetricLibraryFile(QString::fromStdString((dir / "share.txt").string())));
    EXPECT_TRUE(std::filesystem::exists(dir / "share.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir / "share.txt.tkmetrics"));

    // Loading replaces the box and the node's text, also with an empty file.
    test::write_text_file(dir / "empty.tkmetrics", "");
    ASSERT_TRUE(b.editor.loadMetricLibraryFile(QString::fromStdString((dir / "empty.tkmetrics").string())));
    EXPECT_TRUE(p.customMetricText->toPlainText().isEmpty());
    EXPECT_TRUE(b.node(cloud).node_settings.empty());
    // The box and the node were emptied just before, so what they hold now must have come from the
    // file.
    ASSERT_TRUE(b.editor.loadMetricLibraryFile(base + QStringLiteral(".tkmetrics")));
    EXPECT_EQ(QString::fromStdString(b.node(cloud).node_settings), p.customMetricText->toPlainText().trimmed());
    // C3 B6 is the UTF-8 form of the umlaut, so the name survived both saving and loading.
    EXPECT_TRUE(b.node(cloud).node_settings.find("h\xC3\xB6he=p95-p50") == 0);

    // A cancelled dialog and an unreadable file change nothing.
    EXPECT_FALSE(b.editor.loadMetricLibraryFile(QString()));
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(b.editor.loadMetricLibraryFile(QString::fromStdString((dir / "missing.tkmetrics").string())));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Metric library"));
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Could not read the selected metric file."));
    // The text loaded earlier is still in the node after the failed load.
    EXPECT_TRUE(b.node(cloud).node_settings.find("weighted_cover") != std::string::npos);
    test::ModalAnswerer refused;
    refused.pressButton(QMessageBox::Ok);
    // The folder does not exist and saving does not create it, so the user gets a message and the
    // call returns false.
    EXPECT_FALSE(b.editor.saveMetricLibraryFile(QString::fromStdString((dir / "no" / "such" / "lib").string())));
    ASSERT_EQ(refused.seen().size(), 1u);
    EXPECT_EQ(refused.seen()[0].text, QStringLiteral("Could not save the metric file."));
}

TEST(FlowMetricRows, DesignerResultReplacesTheBox)
{
    Bench b;
    const auto grid = b.add(T::GridMetrics);
    b.show(grid);
    QString seenContext;
    bool validatorRefuses = false;
    // Takes the place of the designer window. It receives the task name, the current text and a
    // check for single definitions, and what it returns becomes the new text.
    b.editor.metricDesignerCallback = [&](QWidget*, const QString& context, const QString& text,
                                          const TarvikFlowEditor::MetricValidator& validator) {
        seenContext = context;
        std::string error;
        // A name starting with a digit must be refused with a reason. The result is kept in a flag
        // and checked after the click.
        validatorRefuses = !validator("1bad", "p50", error) && !error.empty();
        return text + QStringLiteral("\nspread=p95-p50");
    };
    b.page().customMetricText->setPlainText(QStringLiteral("a=zmax"));
    b.page().gridRows.customMetrics->click();
    EXPECT_EQ(seenContext, QStringLiteral("GridMetrics"));
    EXPECT_TRUE(validatorRefuses);
    // The old line is still there because the callback put it in front of its own. The editor
    // replaces the text and does not append to it.
    EXPECT_EQ(b.node(grid).node_settings, "a=zmax\nspread=p95-p50");
}

TEST(FlowToolRows, NoiseHomogenizeAndCanopyGap)
{
    Bench b;
    FlowPropertiesPage& p = b.page();
    const auto noise = b.add(T::NoiseRemoval);
    b.show(noise);
    QDoubleSpinBox* search = nullptr;
    // Finds the box by the text of its form label, so rewording that label breaks this test.
    for (QDoubleSpinBox* box : p.window->findChildren<QDoubleSpinBox*>())
        if (auto* label = qobject_cast<QLabel*>(p.form->labelForField(box)))
            if (label->text() == QStringLiteral("Search radius"))
                search = box;
    ASSERT_NE(search, nullptr);
    EXPECT_TRUE(p.form->isRowVisible(search));
    EXPECT_EQ(search->value(), 1.0);
    search->setValue(2.5);
    EXPECT_EQ(b.node(noise).noise.radius, 2.5);

    const auto density = b.add(T::HomogenizeDensity);
    // Zero and a negative number are unusable here. The page shows 20 and 4 in their place, and
    // the commit then writes those to the node.
    b.node(density).resolution = 0;
    b.node(density).threshold = -1;
    b.show(density);
    EXPECT_FALSE(p.form->isRowVisible(search));
    EXPECT_EQ(p.cellSize->value(), 20.0);
    EXPECT_EQ(p.targetDensity->value(), 4.0);
    b.editor.syncNodeFromPage();
    EXPECT_EQ(b.node(density).resolution, 20.0);
    EXPECT_EQ(b.node(density).threshold, 4.0);
    EXPECT_EQ(b.node(density).method, 1);
    // Unchanged values leave a density node as it was.
    b.editor.resetRunStates();
    // This must follow the sync above: the node now holds the values shown on the page, so a
    // commit finds no difference and leaves it unmarked.
    b.commitUnchanged(density);
    EXPECT_FALSE(b.node(density).modified);

    const auto gap = b.add(T::CanopyGap);
    // A new gap node has no such parameters yet. The first commit writes the full set, so the node
    // counts as modified although the user changed nothing.
    b.commitUnchanged(gap);
    EXPECT_EQ(b.node(gap).plugin_parameters,
              "{\"gap_connectivity\":1,\"gap_create_polygons\":true,\"gap_create_raster\":true,"
              "\"gap_exclude_boundary\":false,\"gap_size_distribution\":true,\"gap_statistics\":true}");
    // Connectivity 1 in the parameters goes with method 8, and 0 with method 4.
    EXPECT_EQ(b.node(gap).method, 8);
    EXPECT_TRUE(b.node(gap).modified);
    // On commit the unknown key is dropped, the stored false is kept and the absent keys get their
    // defaults.
    b.node(gap).plugin_parameters = "{\"other\":3,\"gap_statistics\":false}";
    b.commitUnchanged(gap);
    EXPECT_EQ(b.node(gap).plugin_parameters,
              "{\"gap_connectivity\":1,\"gap_create_polygons\":true,\"gap_create_raster\":true,"
              "\"gap_exclude_boundary\":false,\"gap_size_distribution\":true,\"gap_statistics\":false}");
    // Valid JSON, but not an object, so it is treated as having no settings and the defaults are
    // written.
    b.node(gap).plugin_parameters = "[]";
    b.commitUnchanged(gap);
    EXPECT_EQ(b.node(gap).plugin_parameters,
              "{\"gap_connectivity\":1,\"gap_create_polygons\":true,\"gap_create_raster\":true,"
              "\"gap_exclude_boundary\":false,\"gap_size_distribution\":true,\"gap_statistics\":true}");
    EXPECT_EQ(b.node(gap).method, 8);
    // With no usable parameters the page takes the connectivity from the method, so 4 is shown as
    // the first entry and not as the default.
    b.node(gap).method = 4;
    b.node(gap).plugin_parameters = "[]";
    b.show(gap);
    EXPECT_EQ(p.gapConnectivity->currentIndex(), 0);
    // Changing the entry and changing it back fires the change signal twice, yet the stored text
    // has to stay as it was.
    p.gapConnectivity->setCurrentIndex(1);
    p.gapConnectivity->setCurrentIndex(0);
    EXPECT_EQ(b.node(gap).plugin_parameters, "[]"); // waits for the commit
    b.editor.syncNodeFromPage();
    EXPECT_EQ(b.node(gap).method, 4);
    EXPECT_NE(b.node(gap).plugin_parameters.find("\"gap_connectivity\":0"), std::string::npos);
}

TEST(FlowToolRows, TreeMetricsCrownVolumeRows)
{
    Bench b;
    FlowPropertiesPage& p = b.page();
    const auto trees = b.add(T::TreeMetrics);
    b.node(trees).tree_analysis.mode = 0;
    // Conflicts with mode 0, which offers no crown volume. The page shows the box unticked and
    // locked, and the commit clears the flag in the node.
    b.node(trees).tree_analysis.compute_alpha_volume = true;
    b.show(trees);
    EXPECT_TRUE(p.form->isRowVisible(p.treeMetricsPreset));
    EXPECT_FALSE(p.form->isRowVisible(p.alphaMaxPoints));
    EXPECT_FALSE(p.computeAlphaVolume->isChecked());
    EXPECT_FALSE(p.computeAlphaVolume->isEnabled());
    b.editor.syncNodeFromPage();
    EXPECT_FALSE(b.node(trees).tree_analysis.compute_alpha_volume);

    p.treeMetricsPreset->setCurrentIndex(2);
    EXPECT_FALSE(p.computeAlphaVolume->isChecked()); // not ticked again
    EXPECT_FALSE(p.generateAlphaSurface->isEnabled());
    // The rows below depend on this box: ticking it unlocks the surface option and the radius.
    p.computeAlphaVolume->setChecked(true);
    EXPECT_TRUE(p.generateAlphaSurface->isEnabled());
    EXPECT_TRUE(p.alphaRadius->isEnabled());
    p.generateAlphaSurface->setChecked(true);
    // The second method is the convex hull, which needs no radius. The time limit stays in use.
    p.crownVolumeMethod->setCurrentIndex(1);
    EXPECT_FALSE(p.alphaRadius->isEnabled());
    EXPECT_TRUE(p.alphaTimeLimit->isEnabled());
    b.editor.syncNodeFromPage();
    EXPECT_TRUE(b.node(trees).tree_analysis.compute_alpha_volume);
    EXPECT_TRUE(b.node(trees).tree_analysis.generate_alpha_surface);
    EXPECT_TRUE(b.node(trees).tree_analysis.convex_hull_volume);
    EXPECT_EQ(b.node(trees).tree_analysis.mode, 2);

    // This preset keeps the volume ticked but does not offer the surface, so the surface tick is
    // removed as well as locked.
    p.treeMetricsPreset->setCurrentIndex(1);
    EXPECT_FALSE(p.generateAlphaSurface->isChecked());
    EXPECT_FALSE(p.generateAlphaSurface->isEnabled());
    EXPECT_TRUE(p.computeAlphaVolume->isChecked());
    // Back to the first preset: the volume is unticked again, and the method and time limit are
    // locked along with it.
    p.treeMetricsPreset->setCurrentIndex(0);
    EXPECT_FALSE(p.computeAlphaVolume->isChecked());
    EXPECT_FALSE(p.crownVolumeMethod->isEnabled());
    EXPECT_FALSE(p.alphaTimeLimit->isEnabled());
}

} // namespace
} // namespace tarvik
