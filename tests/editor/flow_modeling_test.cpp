/*
 * Exercises the settings of the area-based modelling node at two levels. The logic tests call
 * plain functions that read column names from plot layers and tables and turn an incomplete choice
 * into a refusal text. The dialog tests build a small workflow graph, queue an answer for the
 * modal dialog, and then make the call that blocks until that answer has closed it. What the
 * dialog did is read from the node afterwards, so the queued answer has to be in place before the
 * dialog opens. Refusal texts are shared by both levels, which ties the warning box to the logic
 * function.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QPushButton>

#include <gdal.h>
#include <ogr_api.h>

#include "editor/flow_editor.h"
#include "editor/flow_modeling_dialog.h"
#include "editor/flow_modeling_logic.h"
#include "runtime/gdal_registration.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using T = WorkflowTaskType;

// The tests compare the whole text, so a change of wording in the logic or in the warning box has
// to be repeated here.
const QString kPlotRefusal =
    QStringLiteral("Choose plot polygons, their CloudMetrics join ID, and at least one response attribute.");
const QString kSheetRefusal =
    QStringLiteral("Choose a spreadsheet, its CloudMetrics join ID, and at least one response column.");
const QString kManualRefusal = QStringLiteral("Select at least one upstream metric for manual predictor selection.");

// Two plots with a join ID and two measured responses.
fs::path writePlots(const fs::path& folder)
{
    const fs::path path = folder / "plots.geojson";
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the path is returned. The property order PLOT, volume, ba fixes the column order and
    // thereby the list rows 0, 1 and 2 used by the dialog tests.
    std::ofstream(path) << R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"PLOT":1,"volume":210.5,"ba":22.1},
 "geometry":{"type":"Polygon","coordinates":[[[0,0],[10,0],[10,10],[0,10],[0,0]]]}},
{"type":"Feature","properties":{"PLOT":2,"volume":180.0,"ba":19.4},
 "geometry":{"type":"Polygon","coordinates":[[[20,0],[30,0],[30,10],[20,10],[20,0]]]}}]})";
    return path;
}

TEST(FlowModelingLogic, HeaderLinesSplitAtTabsOrCommas)
{
    // The first line carries a UTF-8 byte order mark, quotes around one name and a CRLF ending;
    // none of them may end up in a column name. The separator is chosen by count: "a\tb\tc,d" has
    // two tabs against one comma and splits at tabs, while one of each splits at the comma.
    const struct {
        QByteArray line;
        QStringList columns;
    } cases[] = {
        {"\xEF\xBB\xBF\"id\",h,dbh\r\n", {"id", "h", "dbh"}},
        {"a\tb\tc,d", {"a", "b", "c,d"}},    // more tabs: tab wins
        {"a;b;c", {"a;b;c"}},                // one column
        {"a\tb,c", {"a\tb", "c"}},           // as many tabs as commas: commas
        {" x , ,\"\",\"", {"x", "", "", "\""}}, // parts trimmed, empty kept, a lone quote kept
    };
    for (const auto& c : cases)
        EXPECT_EQ(tarvikFlowHeaderColumns(c.line), c.columns) << c.line.toStdString();
}

TEST(FlowModelingLogic, CalibrationColumnsByFileKindAndSource)
{
    test::TempDir dir;
    const fs::path plots = writePlots(dir.path());
    const fs::path sheet = dir / "field.csv";
    std::ofstream(sheet) << "PLOT\tvolume\tba\n1\t210.5\t22.1\n";
    const QString plotPath = QString::fromStdString(plots.string());
    const QString sheetPath = QString::fromStdString(sheet.string());
    EXPECT_EQ(tarvikFlowCalibrationColumns(kFlowPlotSource, plotPath, 0), QStringList({"PLOT", "volume", "ba"}));
    EXPECT_EQ(tarvikFlowCalibrationColumns(kFlowSpreadsheetSource, sheetPath, 0),
              QStringList({"PLOT", "volume", "ba"}));
    // The GeoJSON has a single layer, so index 5 lies outside it and yields no columns instead of
    // falling back to layer 0.
    EXPECT_TRUE(tarvikFlowCalibrationColumns(kFlowPlotSource, plotPath, 5).isEmpty());
    EXPECT_TRUE(tarvikFlowCalibrationColumns(kFlowPlotSource, QStringLiteral("  "), 0).isEmpty());
    EXPECT_TRUE(
        tarvikFlowCalibrationColumns(kFlowPlotSource, QString::fromStdString((dir / "none.gpkg").string()), 0)
            .isEmpty());

    // A remembered layer name that is not in the file falls back to layer 0, while the remembered
    // field "ba" is still found there, at index 2.
    const FlowVectorLayers layers = tarvikFlowReadVectorLayers(plotPath, QStringLiteral("gone"), QStringLiteral("ba"));
    EXPECT_TRUE(layers.opened);
    EXPECT_EQ(layers.layers.size(), 1);
    EXPECT_EQ(layers.layer, 0);
    EXPECT_EQ(layers.fields.value(layers.field), "ba");
    EXPECT_EQ(tarvikFlowReadVectorLayers(plotPath, {}, QStringLiteral("BA")).field, 0); // names match exactly
}

TEST(FlowModelingLogic, ExcelWorkbookChosenAsPlotsIsReadThroughItsFirstLayer)
{
    // Drivers have to be registered before the lookup below; otherwise it would return null and
    // the test would skip itself even where XLSX is available.
    ensure_gdal_registered();
    GDALDriverH driver = GDALGetDriverByName("XLSX");
    if (!driver)
        GTEST_SKIP() << "GDAL was built without the XLSX driver";
    test::TempDir dir;
    const fs::path path = dir / "field.xlsx";
    GDALDatasetH dataset = GDALCreate(driver, path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    ASSERT_NE(dataset, nullptr);
    // wkbNone makes a plain table, so the workbook has attribute columns but no geometry, unlike
    // the GeoJSON plots.
    OGRLayerH layer = GDALDatasetCreateLayer(dataset, "plots", nullptr, wkbNone, nullptr);
    for (const char* name : {"plot_id", "volume"}) {
        OGRFieldDefnH field = OGR_Fld_Create(name, std::string(name) == "plot_id" ? OFTInteger : OFTReal);
        OGR_L_CreateField(layer, field, TRUE);
        OGR_Fld_Destroy(field);
    }
    OGRFeatureH feature = OGR_F_Create(OGR_L_GetLayerDefn(layer));
    OGR_F_SetFieldInteger(feature, 0, 7);
    OGR_F_SetFieldDouble(feature, 1, 250.5);
    ASSERT_EQ(OGR_L_CreateFeature(layer, feature), OGRERR_NONE);
    OGR_F_Destroy(feature);
    // Closing the dataset writes the workbook out, so it has to happen before the columns are read
    // back from the path.
    GDALClose(dataset);
    const QString name = QString::fromStdString(path.string());
    // Layer index 3 does not exist in this one-sheet workbook, yet the columns come back. A
    // GeoJSON given a layer index past its end returns none, so the two kinds of plot file differ
    // here.
    EXPECT_EQ(tarvikFlowCalibrationColumns(kFlowPlotSource, name, 3), QStringList({"plot_id", "volume"}));
    EXPECT_EQ(tarvikFlowCalibrationColumns(kFlowSpreadsheetSource, name, 0), QStringList({"plot_id", "volume"}));
}

TEST(FlowModelingLogic, RefusalsOfIncompleteSettings)
{
    // The two sources are judged by their own fields: a complete plot file and ID do not help a
    // spreadsheet choice that lacks its ID. With the seventh value 0, the choice is refused while
    // the last value is 0 and accepted when it is 1. A path of one blank counts as missing.
    const struct {
        FlowModelingChoice choice;
        QString refusal;
    } cases[] = {
        {{kFlowPlotSource, {}, {}, "p.gpkg", {}, 1, 2, 0}, kPlotRefusal},
        {{kFlowPlotSource, {}, {}, " ", "PLOT", 1, 2, 0}, kPlotRefusal},
        {{kFlowPlotSource, {}, {}, "p.gpkg", "PLOT", 0, 2, 0}, kPlotRefusal},
        {{kFlowSpreadsheetSource, "f.csv", {}, "p.gpkg", "PLOT", 1, 2, 0}, kSheetRefusal},
        {{kFlowSpreadsheetSource, {}, "PLOT", {}, {}, 1, 2, 0}, kSheetRefusal},
        {{kFlowPlotSource, {}, {}, "p.gpkg", "PLOT", 1, 0, 0}, kManualRefusal},
        {{kFlowSpreadsheetSource, "f.csv", "PLOT", {}, {}, 2, 0, 1}, QString()},
        {{kFlowPlotSource, {}, {}, "p.gpkg", "PLOT", 1, 3, 0}, QString()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tarvikFlowModelingRefusal(c.choice), c.refusal) << c.refusal.toStdString();
    // Stored lists drop empty parts, in contrast to header lines, where an empty part still stands
    // for a column.
    EXPECT_EQ(tarvikFlowSplitStoredList(" a ,,b, "), QStringList({"a", "b"}));
}

// A modelling node fed by a Cloud Metrics node, calibrated on the plots.
struct ModelGraph {
    // With withMetrics false the model node stays unconnected, which leaves the dialog without
    // upstream metrics to offer. node() looks the node up by its id on each call, and dereferences
    // the result, so the id must still be in the graph.
    WorkflowGraph graph;
    std::uint32_t model = 0;
    explicit ModelGraph(const fs::path& plots, bool withMetrics)
    {
        const auto input = graph.add_node(T::InputLas, 0, 0);
        model = graph.add_node(T::AreaBasedModeling, 0, 280);
        if (withMetrics) {
            const auto cloud = graph.add_node(T::CloudMetrics, 0, 140);
            EXPECT_TRUE(graph.connect(input, cloud));
            EXPECT_TRUE(graph.connect(cloud, model));
        }
        WorkflowNode& node = *graph.find_node(model);
        node.plot_polygon_file = plots.string();
        node.plot_id_field = "PLOT";
        node.response_columns = "volume";
    }
    WorkflowNode& node() { return *graph.find_node(model); }
};

// Takes the first button box found below the dialog and dereferences it, so it suits only dialogs
// that have one with an OK button.
QAbstractButton* okButton(QDialog& dialog)
{
    return dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
}

TEST(FlowModelingDialog, ShowsTheNodeAndWritesItOnOk)
{
    test::TempDir dir;
    ModelGraph g(writePlots(dir.path()), true);
    QString predictor;
    test::ModalAnswerer answer;
    // Runs while the call to tarvikFlowModelingDialog further down is still blocking. An ASSERT in
    // here leaves the lambda, not the test. The chosen predictor is captured by reference because
    // its name is needed once the dialog has gone.
    answer.then([&](QWidget& widget) {
        auto& dialog = static_cast<QDialog&>(widget);
        EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("TarvikFlow \u2014 Area-based modeling"));
        auto* enabled = dialog.findChild<QCheckBox*>(QStringLiteral("WorkflowNodeEnabled"));
        EXPECT_TRUE(enabled && enabled->isChecked());
        // Both lists are told apart by their order among the dialog's children: responses first,
        // predictors second.
        const auto lists = dialog.findChildren<QListWidget*>();
        ASSERT_EQ(lists.size(), 2);
        QListWidget* responses = lists[0];
        // The rows are PLOT, volume and ba. Only volume is stored in the node, so row 1 starts
        // ticked and row 2 does not.
        ASSERT_EQ(responses->count(), 3);
        EXPECT_EQ(responses->item(1)->text(), "volume");
        EXPECT_EQ(responses->item(1)->checkState(), Qt::Checked);
        EXPECT_EQ(responses->item(2)->checkState(), Qt::Unchecked);
        responses->item(2)->setCheckState(Qt::Checked);
        QListWidget* predictors = lists[1];
        ASSERT_GT(predictors->count(), 1);
        EXPECT_TRUE(predictors->item(0)->flags() & Qt::ItemIsUserCheckable);
        predictor = predictors->item(1)->text();
        predictors->item(1)->setCheckState(Qt::Checked);
        enabled->setChecked(false);
        okButton(dialog)->click();
    });
    EXPECT_TRUE(tarvikFlowModelingDialog(nullptr, g.graph, g.node()));
    const WorkflowNode& node = g.node();
    // Ticked responses are joined by commas in list order, without blanks: volume was stored
    // before and ba was ticked in the dialog.
    EXPECT_EQ(node.response_columns, "volume,ba");
    EXPECT_EQ(node.predictors, predictor.toStdString());
    EXPECT_EQ(node.plot_id_field, "PLOT");
    // The graph helper sets no layer name, so "plots" was filled in by the dialog from the file's
    // own layer.
    EXPECT_EQ(node.plot_polygon_layer, "plots");
    EXPECT_FALSE(node.enabled);
    EXPECT_EQ(node.cv_folds, 10);
}

TEST(FlowModelingDialog, RefusesIncompleteSettingsAndCancelKeepsTheNode)
{
    test::TempDir dir;
    // The first case has neither file nor ID and is refused for its plots although metrics are
    // connected. The second has complete plots but no metrics node, so the refusal concerns the
    // predictors.
    const struct {
        bool withMetrics;
        std::string idField;
        QString refusal;
        bool placeholder; // the single predictor item that cannot be checked
    } cases[] = {
        {true, "", kPlotRefusal, false},
        {false, "PLOT", kManualRefusal, true},
    };
    for (const auto& c : cases) {
        ModelGraph g(writePlots(dir.path()), c.withMetrics);
        g.node().plot_id_field = c.idField;
        g.node().predictors = "kept";
        if (c.idField.empty())
            g.node().plot_polygon_file.clear();
        const WorkflowNode before = g.node();
        test::ModalAnswerer answer;
        answer.then([&](QWidget& widget) {
            auto& dialog = static_cast<QDialog&>(widget);
            const auto lists = dialog.findChildren<QListWidget*>();
            ASSERT_EQ(lists.size(), 2);
            if (c.placeholder) {
                ASSERT_EQ(lists[1]->count(), 1);
                EXPECT_EQ(lists[1]->item(0)->flags(), Qt::NoItemFlags);
            }
            // Clicking OK opens the warning inside this handler, one modal loop within another.
            // Its answerer must therefore exist before the click, or nothing would press the
            // button and the click would not return.
            test::ModalAnswerer warning;
            warning.pressButton(QMessageBox::Ok);
            okButton(dialog)->click();
            ASSERT_EQ(warning.seen().size(), 1u);
            EXPECT_EQ(warning.seen()[0].title, "Modeling node");
            EXPECT_EQ(warning.seen()[0].text, c.refusal);
            EXPECT_TRUE(dialog.isVisible()); // kept open with the entries
            // The refused OK left the dialog running, so it has to be rejected here to let the
            // outer call return false.
            dialog.reject();
        });
        EXPECT_FALSE(tarvikFlowModelingDialog(nullptr, g.graph, g.node()));
        EXPECT_EQ(g.node().predictors, "kept");
        EXPECT_EQ(g.node().plot_id_field, before.plot_id_field);
        EXPECT_EQ(g.node().response_columns, before.response_columns);
        EXPECT_TRUE(g.node().enabled);
    }
}

TEST(FlowModelingDialog, EditorOpensItForModellingNodes)
{
    test::TempDir dir;
    TarvikFlowEditor editor;
    ModelGraph g(writePlots(dir.path()), true);
    // The editor works on its own copy of the graph. Results are therefore read from editor.graph,
    // while the id in g.model remains valid for both.
    editor.graph = g.graph;
    // Cancel has to come first: after an accepted round the node would already be modified and
    // hold a predictor, and the cancelled round could no longer show that it changed nothing.
    for (const bool accept : {false, true}) {
        test::ModalAnswerer answer;
        answer.then([&](QWidget& widget) {
            auto& dialog = static_cast<QDialog&>(widget);
            EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("TarvikFlow \u2014 Area-based modeling"));
            if (accept) {
                // value(1) gives a null pointer when there are fewer than two lists, which the
                // assertion below then reports.
                auto* predictors = dialog.findChildren<QListWidget*>().value(1);
                ASSERT_NE(predictors, nullptr);
                predictors->item(0)->setCheckState(Qt::Checked);
                okButton(dialog)->click();
            } else {
                dialog.reject();
            }
        });
        editor.openNodeEditor(g.model);
        EXPECT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(editor.graph.find_node(g.model)->modified, accept);
        EXPECT_EQ(editor.graph.find_node(g.model)->predictors.empty(), !accept);
    }
}

} // namespace
} // namespace tarvik
