/*
 * Checks what a drag out of the tool list carries. The tests fill a ToolListWidget or hand entries
 * straight to tarvikFlowDragPayload, then read the mime data back as bytes. The tasks format lists
 * the dragged tools as JSON in row order, while the single-task and plugin formats describe the
 * topmost tool alone.
 */
#include <gtest/gtest.h>

#include <QMimeData>

#include "editor/tool_list_widget.h"

namespace tarvik {
namespace {

// The list passed as parent appends the item and owns it, so rows follow the order of the calls.
void addTool(ToolListWidget& list, const QString& name, int task, const QString& pluginId = {})
{
    auto* item = new QListWidgetItem(name, &list);
    item->setData(kFlowTaskRole, task);
    item->setData(kFlowPluginIdRole, pluginId);
}

TEST(ToolPalette, PayloadListsTheDraggedToolsTopDown)
{
    ToolListWidget list;
    list.setSelectionMode(QAbstractItemView::ExtendedSelection);
    addTool(list, "Input LAS/LAZ", 0);
    addTool(list, "Noise removal", 1);
    addTool(list, "Ground filtering", 2);
    // Picked bottom-up.
    list.item(2)->setSelected(true);
    list.item(0)->setSelected(true);
    const auto payload = list.dragPayload();
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->data(kFlowTasksMime),
              R"([{"name":"Input LAS/LAZ","task":0},{"name":"Ground filtering","task":2}])");
    EXPECT_EQ(payload->data(kFlowTaskMime), "0");
    EXPECT_FALSE(payload->hasFormat(kFlowPluginIdMime));
    EXPECT_FALSE(payload->hasFormat(kFlowPluginNameMime));
}

TEST(ToolPalette, PluginFormatsOnlyWhenThePluginIsTheTopItem)
{
    // The first number of an entry is its row: row 1 goes before row 4 although it is passed
    // second, so the plugin is not on top.
    const auto below = tarvikFlowDragPayload({{4, 62, "Road finder", "roads"}, {1, 2, "Ground filtering", {}}});
    EXPECT_EQ(below->data(kFlowTasksMime),
              R"([{"name":"Ground filtering","task":2},{"name":"Road finder","plugin_id":"roads","task":62}])");
    EXPECT_EQ(below->data(kFlowTaskMime), "2");
    EXPECT_FALSE(below->hasFormat(kFlowPluginIdMime));

    const auto top = tarvikFlowDragPayload({{4, 62, QStringLiteral("Tiefe Straße"), "roads"}});
    EXPECT_EQ(top->data(kFlowPluginIdMime), "roads");
    EXPECT_EQ(QString::fromUtf8(top->data(kFlowPluginNameMime)), QStringLiteral("Tiefe Straße"));
    EXPECT_EQ(top->data(kFlowTaskMime), "62");
    EXPECT_FALSE(tarvikFlowDragPayload({}));
}

TEST(ToolPalette, CurrentItemAloneWhenNothingIsSelected)
{
    ToolListWidget list;
    addTool(list, "Input LAS/LAZ", 0);
    addTool(list, "CHM", 8);
    EXPECT_FALSE(list.dragPayload());
    // NoUpdate makes row 1 current without selecting it, which leaves the current item as the sole
    // source of the payload.
    list.setCurrentItem(list.item(1), QItemSelectionModel::NoUpdate);
    list.clearSelection();
    const auto payload = list.dragPayload();
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->data(kFlowTasksMime), R"([{"name":"CHM","task":8}])");
    EXPECT_EQ(payload->data(kFlowTaskMime), "8");
}

} // namespace
} // namespace tarvik
