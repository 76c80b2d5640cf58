// The metric selection tree of the Voxel Metrics page: themes in catalogue
// order, check marks preset from the settings (explicit selection or the
// older settings without one), the always-stored metrics that cannot be
// unchecked, a checked theme that expands, and the choice the page writes.

#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTreeWidget>

#include <string>
#include <vector>

#include "metrics/voxel_settings.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "tools/geometry_voxel_run.h"
#include "tools/voxel_metric_selection_tree.h"
#include "workflow/workflow_node.h"

namespace tarvik {
namespace {

// Copies the ids in array order and keeps duplicates, so a comparison with a whole list checks
// order and count as well. A value that is not a string becomes an empty id instead of being
// skipped.
std::vector<std::string> idsOf(const QJsonArray& array)
{
    std::vector<std::string> ids;
    for (const QJsonValue& value : array)
        ids.push_back(value.toString().toStdString());
    return ids;
}

bool contains(const std::vector<std::string>& ids, const std::string& id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Matches the exact text of column 0 among the top-level items and returns the first hit. The item
// still belongs to the tree. A theme that is missing gives nullptr, so callers assert on the
// result before they use it.
QTreeWidgetItem* group(QTreeWidget& tree, const QString& name)
{
    for (int i = 0; i < tree.topLevelItemCount(); ++i)
        if (tree.topLevelItem(i)->text(0) == name)
            return tree.topLevelItem(i);
    return nullptr;
}

TEST(VoxelMetricSelectionTree, ShowsTheCatalogueThemesInOrderOfFirstAppearance)
{
    QTreeWidget tree;
    buildVoxelMetricSelectionTree(&tree, parse_voxel_metric_settings("{}"));
    EXPECT_EQ(tree.objectName(), QStringLiteral("VoxelMetricSelection"));
    EXPECT_EQ(tree.headerItem()->text(0), QStringLiteral("Metric groups \u2014 expand and select individual metrics"));
    EXPECT_EQ(tree.minimumHeight(), 180);
    EXPECT_EQ(tree.maximumHeight(), 250);
    QStringList themes;
    for (int i = 0; i < tree.topLevelItemCount(); ++i)
        themes << tree.topLevelItem(i)->text(0);
    EXPECT_EQ(themes, (QStringList{"Point occupancy", "Elevation (source Z)", "Intensity",
                                   "Class assignment and composition", "PCA geometry within voxel",
                                   "Height above ground (requires DTM)", "Returns"}));
    // Every catalogue entry is one child, under its own theme.
    int children = 0;
    for (int i = 0; i < tree.topLevelItemCount(); ++i)
        children += tree.topLevelItem(i)->childCount();
    // The children are summed over all themes, so an entry left out or listed twice changes the
    // total.
    EXPECT_EQ(std::size_t(children), voxelMetricCatalogue().size());
    QTreeWidgetItem* elevation = group(tree, QStringLiteral("Elevation (source Z)"));
    ASSERT_NE(elevation, nullptr);
    // Without this flag the tooltip check would pass silently if the loop never met z_p10.
    bool percentile = false;
    // The metric id is stored under Qt::UserRole in column 0, apart from the visible label, so
    // items are looked up by role and not by text.
    for (int c = 0; c < elevation->childCount(); ++c)
        if (elevation->child(c)->data(0, Qt::UserRole).toString() == QStringLiteral("z_p10")) {
            percentile = true;
            EXPECT_EQ(elevation->child(c)->toolTip(0), QStringLiteral("z_p10 = quantile(Z,10)"));
        }
    EXPECT_TRUE(percentile);
}

TEST(VoxelMetricSelectionTree, PresetsCheckMarksFromTheSettings)
{
    // Both lists are samples, not full selections: an id that stands in neither is not looked at.
    struct Case {
        const char* settings;
        std::vector<std::string> checked;
        std::vector<std::string> unchecked;
    };
    // In the first case the custom entry is named z_p50, so exactly that percentile shows checked
    // while z_p10 and z_p95 stay off. The second case has no custom entry, so z_p50 is off there,
    // and "pca":true brings in the PCA names, of which the first one is tested.
    const Case cases[] = {
        // Older settings without a selection: every plain built-in metric,
        // PCA only when asked for, expressions only by a custom metric's name.
        {R"j({"pca":false,"custom":[{"name":"z_p50","expression":"quantile(Z,50)"}]})j",
         {"count", "density", "z_mean", "z_max", "intensity_mean", "z_p50"},
         {"z_p10", "z_p95", "hag_mean", voxel_pca_metric_names().front()}},
        {R"j({"pca":true})j", {"z_mean", voxel_pca_metric_names().front()}, {"z_p50"}},
        // An explicit selection decides alone; the always-stored ids stay on.
        {R"j({"selected_metrics":["z_mean","z_p95"]})j", {"count", "voxel_class", "z_mean", "z_p95"},
         {"density", "z_max", "intensity_mean"}},
        // Predefined groups arrive as custom metrics and show checked.
        {R"j({"groups":["Elevation percentiles"]})j", {"z_p10", "z_p50", "z_p90", "z_p95"}, {"hag_mean"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        // Each case gets a fresh tree, so no check mark can carry over from the case before.
        QTreeWidget tree;
        buildVoxelMetricSelectionTree(&tree, parse_voxel_metric_settings(c.settings));
        // The check marks are read through the function that produces the stored selection, so
        // preset and output are tested together.
        const std::vector<std::string> ids = idsOf(voxelMetricSelectionToJson(&tree));
        for (const std::string& id : c.checked)
            EXPECT_TRUE(contains(ids, id)) << id;
        for (const std::string& id : c.unchecked)
            EXPECT_FALSE(contains(ids, id)) << id;
    }
}

TEST(VoxelMetricSelectionTree, AlwaysStoredMetricsCannotBeUnchecked)
{
    QTreeWidget tree;
    // An empty list is not the same as a missing key. With the key present the choice is explicit
    // and holds nothing, so only the always-stored ids remain; without it the rule for older
    // settings would switch on z_mean and others.
    buildVoxelMetricSelectionTree(&tree, parse_voxel_metric_settings(R"j({"selected_metrics":[]})j"));
    const std::vector<std::string> alone = {"count", "class_vote_fraction", "class_tie", "voxel_class",
                                            "voxel_type"};
    // Compares the complete list, so an additional id or a different order fails too.
    EXPECT_EQ(idsOf(voxelMetricSelectionToJson(&tree)), alone);

    // Unchecking a whole theme reaches its disabled children too; they come back.
    QTreeWidgetItem* occupancy = group(tree, QStringLiteral("Point occupancy"));
    ASSERT_NE(occupancy, nullptr);
    // The theme is checked first so that the next line is a real change of state with checked
    // children to clear.
    occupancy->setCheckState(0, Qt::Checked);
    occupancy->setCheckState(0, Qt::Unchecked);
    EXPECT_EQ(idsOf(voxelMetricSelectionToJson(&tree)), alone);
    for (int c = 0; c < occupancy->childCount(); ++c) {
        QTreeWidgetItem* item = occupancy->child(c);
        if (item->data(0, Qt::UserRole).toString() == QStringLiteral("count")) {
            EXPECT_TRUE(item->isDisabled());
            // Only the ending is compared, because the metric's own description may stand in front
            // of the note.
            EXPECT_TRUE(item->toolTip(0).endsWith(
                QStringLiteral(" \u2014 always stored for voxel identification and class assignment")));
        }
    }
}

TEST(VoxelMetricSelectionTree, CheckingAThemeExpandsItAndSelectsItsMetrics)
{
    QTreeWidget tree;
    buildVoxelMetricSelectionTree(&tree, parse_voxel_metric_settings(R"j({"selected_metrics":["z_mean"]})j"));
    QTreeWidgetItem* elevation = group(tree, QStringLiteral("Elevation (source Z)"));
    ASSERT_NE(elevation, nullptr);
    // A preset selection alone leaves the theme collapsed; the expansion below therefore comes
    // from the check mark.
    EXPECT_FALSE(elevation->isExpanded());
    EXPECT_FALSE(contains(idsOf(voxelMetricSelectionToJson(&tree)), "z_max"));
    // The reaction runs inside this call, so the expansion and the children's marks can be read at
    // once, without an event loop.
    elevation->setCheckState(0, Qt::Checked);
    EXPECT_TRUE(elevation->isExpanded());
    const std::vector<std::string> ids = idsOf(voxelMetricSelectionToJson(&tree));
    EXPECT_TRUE(contains(ids, "z_max"));
    EXPECT_TRUE(contains(ids, "z_p95"));
    // Checking one theme must not reach the metrics of another.
    EXPECT_FALSE(contains(ids, "intensity_mean"));

    // Filling again does not stack reactions or keep the old items.
    buildVoxelMetricSelectionTree(&tree, parse_voxel_metric_settings(R"j({"selected_metrics":["z_mean"]})j"));
    // Seven is the number of themes in the first test; appended items would give 14. The pointer
    // fetched earlier is not used again, since filling replaces the items.
    EXPECT_EQ(tree.topLevelItemCount(), 7);
    EXPECT_FALSE(contains(idsOf(voxelMetricSelectionToJson(&tree)), "z_max"));
}

TEST(VoxelMetricPage, OkWritesTheTreesSelectionInPlaceOfPredefinedGroups)
{
    test::ScopedHome home;
    WorkflowNode node;
    node.type = WorkflowTaskType::VoxelMetrics;
    node.node_settings = R"j({"groups":["Elevation percentiles"],"xy":3})j";
    // Records from inside the callback whether the tree was found. The callback presses OK even
    // without a tree, so the dialog still closes and the failure shows up afterwards.
    bool sawTree = false;
    test::ModalAnswerer answer;
    // The answer has to be registered before the page opens, because the configure call below
    // returns only once the dialog is closed.
    answer.then([&](QWidget& page) {
        auto* tree = page.findChild<QTreeWidget*>(QStringLiteral("VoxelMetricSelection"));
        sawTree = tree != nullptr;
        if (tree) {
            // Drop one percentile of the group; the written choice must follow.
            for (int g = 0; g < tree->topLevelItemCount(); ++g)
                for (int c = 0; c < tree->topLevelItem(g)->childCount(); ++c)
                    if (tree->topLevelItem(g)->child(c)->data(0, Qt::UserRole).toString() == QStringLiteral("z_p10"))
                        tree->topLevelItem(g)->child(c)->setCheckState(0, Qt::Unchecked);
        }
        test::ModalAnswerer::press(page, QDialogButtonBox::Ok);
    });
    // The accepted page writes its result back into node.node_settings. The checks below read that
    // text, so the test stops here if the page was not accepted.
    ASSERT_TRUE(tarvikConfigureGeometryVoxels(nullptr, node, nullptr, {}));
    EXPECT_TRUE(sawTree);
    const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(node.node_settings)).object();
    // A removed key and an empty list both pass, since toArray gives an empty array for a missing
    // value.
    EXPECT_TRUE(json.value(QStringLiteral("groups")).toArray().isEmpty());
    const std::vector<std::string> ids = idsOf(json.value(QStringLiteral("selected_metrics")).toArray());
    EXPECT_TRUE(contains(ids, "z_p50"));
    EXPECT_TRUE(contains(ids, "z_p95"));
    EXPECT_FALSE(contains(ids, "z_p10"));
    // The group does not contain count; it is written because it is always stored.
    EXPECT_TRUE(contains(ids, "count"));

    // What the run reads back: the remaining percentiles as expressions, no z_p10.
    const VoxelMetricSettings settings = parse_voxel_metric_settings(node.node_settings);
    const std::vector<std::string> outputs = voxel_output_metric_names(settings);
    EXPECT_TRUE(contains(outputs, "z_p50"));
    EXPECT_FALSE(contains(outputs, "z_p10"));
    // The cell size was not touched on the page and must survive the rewrite of the settings.
    EXPECT_EQ(settings.xy, 3.0);
}

} // namespace
} // namespace tarvik
