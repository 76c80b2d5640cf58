// The tree table of the Virtual Forest dialog: filling it from the tree list
// through the local frame, reading it back (limits, defaults, carried-over
// attributes, class labels, model assignments), adding a row, the table mode
// and the three ways of assigning models. The dialog's group is a stand-in
// with the same widgets and labels.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>
#include <ostream>
#include <numbers>
#include <string>
#include <vector>

#include "canopy/tree_attributes.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "forest_ui/forest_tree_table.h"
#include "window/dialog_helpers.h"
#include "window/main_window.h"

// Lets GoogleTest print a QString as quoted text in failure messages; it looks for the overload in
// the namespace of QString.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace tarvik {
namespace {

// The tree table group as the Virtual Forest dialog lays it out.
struct TreeTableGroup {
    TarvikMainWindow window;
    QWidget dialog;
    QGroupBox* group = nullptr;
    QTableWidget* table = nullptr;
    QPushButton* byRule = nullptr;
    QPushButton* assignSelected = nullptr;
    QPushButton* resetToAuto = nullptr;
    QListWidget* models = nullptr;
    // The model column's delegate gets the address of this list in the constructor, while it is
    // still empty; addModels() fills it later.
    std::vector<std::string> modelNames;

    TreeTableGroup()
    {
        auto* layout = new QVBoxLayout(&dialog);
        group = new QGroupBox(QStringLiteral("Tree List / Per-tree 3D Model Assignment"), &dialog);
        layout->addWidget(group);
        auto* inner = new QVBoxLayout(group);
        // Starts without rows but with all columns, so that the column constants are valid before
        // the first fill.
        table = new QTableWidget(0, ForestTreeColumnCount, group);
        table->setHorizontalHeaderLabels(tarvikForestTreeTableHeaders());
        table->setSelectionBehavior(QAbstractItemView::SelectRows);
        table->setSelectionMode(QAbstractItemView::ExtendedSelection);
        table->setItemDelegateForColumn(ForestTreeColumnModel, new ForestModelComboDelegate(&modelNames, table));
        inner->addWidget(table);
        byRule = new QPushButton(QStringLiteral("Assign models by rule…"), group);
        assignSelected = new QPushButton(QStringLiteral("Assign selected model to selected tree(s)"), group);
        resetToAuto = new QPushButton(QStringLiteral("Set selected tree(s) to Auto"), group);
        for (QPushButton* b : {byRule, assignSelected, resetToAuto})
            inner->addWidget(b);
        models = new QListWidget(&dialog);
        layout->addWidget(models);
    }
    QtSceneModel& scene() { return *window.sceneModel; }
    // Adds each model to the scene, to the delegate's names and to the library list, in the same
    // order. An index therefore means the same model in all three, which the assignment tests rely
    // on.
    void addModels(const QStringList& names)
    {
        for (const QString& name : names) {
            ForestModelAsset asset;
            asset.name = name;
            scene().forestScene.addModel(std::move(asset));
            modelNames.push_back(name.toStdString());
            models->addItem(name);
        }
    }
    // Rows of cells; short rows leave the remaining cells missing.
    void setRows(const std::vector<QStringList>& rows)
    {
        // Dropping all rows first deletes the old items, so a short row cannot inherit cells from
        // an earlier fill. The new row count has to be set before setItem(), which needs an
        // existing row.
        table->setRowCount(0);
        table->setRowCount(static_cast<int>(rows.size()));
        for (int r = 0; r < table->rowCount(); ++r)
            for (int c = 0; c < rows[static_cast<std::size_t>(r)].size(); ++c)
                table->setItem(r, c, new QTableWidgetItem(rows[static_cast<std::size_t>(r)][c]));
    }
    QString cell(int row, int column) const
    {
        // A cell that was never created has no item. The marker keeps it apart from a cell that
        // exists but is empty.
        const QTableWidgetItem* item = table->item(row, column);
        return item ? item->text() : QStringLiteral("<missing>");
    }
    QStringList rowTexts(int row) const
    {
        QStringList texts;
        for (int c = 0; c < ForestTreeColumnCount; ++c)
            texts << cell(row, c);
        return texts;
    }
};

// Sizes and positions are in local units, not metres. HMAX and height get the same value; what the
// read-back derives, such as CL and the crown diameter, is left at its default.
TarvikTreeAttribute measuredTree(std::uint32_t id, float x, float y, float height, float radius, float base)
{
    TarvikTreeAttribute t;
    t.tree_id = id;
    t.x = x;
    t.y = y;
    t.HMAX = t.height = height;
    t.CRAD = radius;
    t.CBH = base;
    return t;
}

// The frame maps local = (source + shift) * scale. With shift -500000 and scale 2, source
// 500005.25 becomes 5.25 * 2 = 10.5, and the table goes the opposite way.
void setFrame(QtSceneModel& scene, double shiftX, double shiftY, double scale)
{
    scene.worldOffsetValid = true;
    scene.shiftX = shiftX;
    scene.shiftY = shiftY;
    scene.scale = scale;
}

TEST(ForestTreeTable, FillShowsSourceCoordinatesClassesAndModels)
{
    TreeTableGroup g;
    g.addModels({QStringLiteral("Pine"), QStringLiteral("Spruce")});
    setFrame(g.scene(), -500000.0, -4000000.0, 2.0);
    TarvikTreeAttribute leaning = measuredTree(7, 10.5f, 20.25f, 18.3456f, 2.5f, 7.0f);
    leaning.condition = 1;
    TarvikTreeAttribute odd = measuredTree(8, 0.0f, 0.0f, 5.0f, 1.0f, 2.0f);
    // No class belongs to this number, so the cell has to read "Unknown".
    odd.condition = 9;
    TarvikTreeAttribute labelled = measuredTree(9, 2.0f, 4.0f, 12.0f, 1.5f, 4.0f);
    g.scene().trees = {leaning, odd, labelled};
    // A stored label takes the place of the class that the condition would give.
    g.scene().treeTableOverrides.insert(9, QStringLiteral("Oak"));
    g.scene().forestPlacement.treeModels.insert(7, 1); // Spruce
    // There are two models, so valid indices are 0 and 1; the tree has to show "Auto" rather than
    // an index without a model.
    g.scene().forestPlacement.treeModels.insert(8, 2); // beyond the model count

    tarvikForestFillTreeTable(g.table, g.window);

    ASSERT_EQ(g.table->rowCount(), 3);
    // Sizes in metres: the local units of a frame of scale 2 halved.
    EXPECT_EQ(g.rowTexts(0), (QStringList{"7", "500005.250", "4000010.125", "9.17", "1.25", "3.50", "Leaning",
                                          "Spruce"}));
    EXPECT_EQ(g.rowTexts(1), (QStringList{"8", "500000.000", "4000000.000", "2.50", "0.50", "1.00", "Unknown",
                                          "Auto"}));
    EXPECT_EQ(g.cell(2, ForestTreeColumnClass), "Oak");

    // Without a frame the local positions are shown as they are.
    g.scene().worldOffsetValid = false;
    tarvikForestFillTreeTable(g.table, g.window);
    EXPECT_EQ(g.cell(0, ForestTreeColumnX), "10.500");
    EXPECT_EQ(g.cell(0, ForestTreeColumnY), "20.250");
}

TEST(ForestTreeTable, RoundTripKeepsUntouchedTreesAndCarriesAttributesOfEditedOnes)
{
    TreeTableGroup g;
    setFrame(g.scene(), -500000.0, -4000000.0, 2.0);
    TarvikTreeAttribute leaning = measuredTree(7, 10.5f, 20.25f, 18.3456f, 2.5f, 7.0f);
    leaning.condition = 1;
    leaning.lean_deg = 14.0f;
    leaning.lean_azimuth_deg = 40.0f;
    leaning.HMEAN = 11.0f;
    leaning.crown_top_x = 10.7f;
    leaning.crown_top_y = 20.05f;
    leaning.crown_surface = {{10.0f, 20.0f, 9.0f}};
    // The values have more digits than the table shows, so a read that took them from the cells
    // would change them.
    TarvikTreeAttribute other = measuredTree(8, 3.333f, 4.444f, 9.876f, 1.234f, 2.468f);
    g.scene().trees = {leaning, other};

    tarvikForestFillTreeTable(g.table, g.window);
    tarvikForestReadTreeTable(g.table, g.window);
    ASSERT_EQ(g.scene().trees.size(), 2u);
    const TarvikTreeAttribute& same = g.scene().trees[1];
    // Exact comparison on purpose. The height 9.876 shows as 4.94 m, and reading that back would
    // give 9.88.
    EXPECT_EQ(same.x, other.x); // not rounded to the table's millimetres
    EXPECT_EQ(same.y, other.y);
    EXPECT_EQ(same.HMAX, other.HMAX);
    EXPECT_EQ(same.CRAD, other.CRAD);
    EXPECT_EQ(same.CBH, other.CBH);
    // The crown length and diameter are worked out even for an untouched tree, as measuredTree()
    // did not set them.
    EXPECT_FLOAT_EQ(same.CL, other.HMAX - other.CBH);
    EXPECT_FLOAT_EQ(same.crown_diameter, 2.0f * other.CRAD);

    // Edit position and height of the leaning tree: the typed values are read
    // through the frame, and its condition, lean and metrics stay with it.
    g.table->item(0, ForestTreeColumnX)->setText(QStringLiteral("500010.000"));
    g.table->item(0, ForestTreeColumnHeight)->setText(QStringLiteral("20"));
    tarvikForestReadTreeTable(g.table, g.window);
    // The reference is taken after the read, because reading back may replace the elements of the
    // list.
    const TarvikTreeAttribute& edited = g.scene().trees[0];
    EXPECT_EQ(edited.tree_id, 7u);
    EXPECT_FLOAT_EQ(edited.x, 20.0f); // (500010 - 500000) x 2
    EXPECT_EQ(edited.y, leaning.y);
    EXPECT_FLOAT_EQ(edited.HMAX, 40.0f); // 20 m x 2
    EXPECT_FLOAT_EQ(edited.height, 40.0f);
    // The new height of 40 less the crown base of 7, which was not edited.
    EXPECT_FLOAT_EQ(edited.CL, 33.0f);
    EXPECT_EQ(edited.condition, 1);
    EXPECT_FLOAT_EQ(edited.lean_deg, 14.0f);
    EXPECT_FLOAT_EQ(edited.lean_azimuth_deg, 40.0f);
    EXPECT_FLOAT_EQ(edited.HMEAN, 11.0f);
    // The crown moved with the stem.
    EXPECT_FLOAT_EQ(edited.crown_top_x, 10.7f + 9.5f);
    EXPECT_FLOAT_EQ(edited.crown_surface.at(0)[0], 19.5f);
    EXPECT_FLOAT_EQ(edited.crown_surface.at(0)[1], 20.0f);
    // The class column now labels the tree.
    EXPECT_EQ(g.scene().treeTableOverrides.value(7), "Leaning");
}

TEST(ForestTreeTable, ReadBackSkipsUnreadableRowsAndAppliesLimitsAndDefaults)
{
    struct Case {
        const char* name;
        QStringList cells; // id, x, y, height, radius, base
        bool kept;
        std::uint32_t id;
        float height, radius, base, length;
    };
    // Missing sizes come from the typed height: 10 m gives radius 0.12 * 10 = 1.2 and base 0.45 *
    // 10 = 4.5. The tiny tree is raised to 0.1 m, but its base is 0.45 * 0.05 = 0.0225, from the
    // height as typed. A derived radius is at least 0.25, a typed one at least 0.05. A typed base
    // is held between 0 and the typed height, so 30 over a height of 20 becomes 20, and with the
    // height -4 it becomes 0.
    const std::vector<Case> cases = {
        {"x not a number", {"1", "a", "2", "10", "1", "2"}, false, 0, 0, 0, 0, 0},
        {"height missing", {"1", "1", "2", "", "1", "2"}, false, 0, 0, 0, 0, 0},
        {"height not finite", {"1", "1", "2", "nan", "1", "2"}, false, 0, 0, 0, 0, 0},
        {"empty id takes row + 1", {"", "1", "2", "10", "1", "2"}, true, 1, 10.0f, 1.0f, 2.0f, 8.0f},
        {"tiny tree, no crown", {"5", "1", "2", "0.05", "", ""}, true, 5, 0.1f, 0.25f, 0.0225f, 0.0775f},
        {"crown from height", {"5", "1", "2", "10", "", ""}, true, 5, 10.0f, 1.2f, 4.5f, 5.5f},
        {"crown base above top", {"5", "1", "2", "20", "2", "30"}, true, 5, 20.0f, 2.0f, 20.0f, 0.0f},
        {"negative crown base", {"5", "1", "2", "20", "2", "-3"}, true, 5, 20.0f, 2.0f, 0.0f, 20.0f},
        {"thin crown", {"5", "1", "2", "20", "0.01", "8"}, true, 5, 20.0f, 0.05f, 8.0f, 12.0f},
        {"negative height", {"5", "1", "2", "-4", "", "3"}, true, 5, 0.1f, 0.25f, 0.0f, 0.1f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new group for each case, so no earlier tree with the same id can pass on its
        // attributes.
        TreeTableGroup g;
        // Only six cells are given; the class and model cells are missing, which the read-back has
        // to accept.
        g.setRows({c.cells});
        tarvikForestReadTreeTable(g.table, g.window);
        ASSERT_EQ(g.scene().trees.size(), c.kept ? 1u : 0u);
        // A skipped row leaves no tree, so the element access below must not be reached.
        if (!c.kept)
            continue;
        const TarvikTreeAttribute& t = g.scene().trees[0];
        EXPECT_EQ(t.tree_id, c.id);
        EXPECT_FLOAT_EQ(t.x, 1.0f);
        EXPECT_FLOAT_EQ(t.y, 2.0f);
        EXPECT_FLOAT_EQ(t.HMAX, c.height);
        EXPECT_FLOAT_EQ(t.CRAD, c.radius);
        EXPECT_FLOAT_EQ(t.CBH, c.base);
        EXPECT_FLOAT_EQ(t.CL, c.length);
        // Diameter and area follow from the radius after its limit: a typed 0.01 counts as 0.05
        // and gives a diameter of 0.1.
        EXPECT_FLOAT_EQ(t.crown_diameter, 2.0f * c.radius);
        EXPECT_FLOAT_EQ(t.CPA, static_cast<float>(std::numbers::pi * c.radius * c.radius));
        // A typed-in tree: no lean, upright, full crown density.
        EXPECT_EQ(t.condition, 0);
        EXPECT_EQ(t.lean_deg, 0.0f);
        EXPECT_EQ(t.crown_point_fraction, 1.0f);
        EXPECT_EQ(t.cbh_method, 1);
        EXPECT_EQ(t.crown_geometry_method, 0);
    }
}

TEST(ForestTreeTable, TypedSizesInMetresEnterTheScaledFrame)
{
    TreeTableGroup g;
    // No shift, so the factor of 2 between metres and local units is the only thing that acts on
    // the values.
    setFrame(g.scene(), 0.0, 0.0, 2.0);
    g.setRows({{"5", "1", "2", "10", "", ""}, {"6", "1", "2", "0.05", "0.01", "3"}});
    tarvikForestReadTreeTable(g.table, g.window);
    ASSERT_EQ(g.scene().trees.size(), 2u);
    const TarvikTreeAttribute& typed = g.scene().trees[0];
    EXPECT_FLOAT_EQ(typed.x, 2.0f);
    EXPECT_FLOAT_EQ(typed.HMAX, 20.0f);
    EXPECT_FLOAT_EQ(typed.CRAD, 2.4f); // 0.12 x height
    EXPECT_FLOAT_EQ(typed.CBH, 9.0f);  // 0.45 x height
    // The lower limits are metres too.
    const TarvikTreeAttribute& tiny = g.scene().trees[1];
    // The limits apply before scaling: 0.05 m is raised to 0.1 m, which is 0.2 in local units, and
    // the radius of 0.01 m to 0.05 m, which is 0.1. The base of 3 m is cut to the typed 0.05 m,
    // again 0.1.
    EXPECT_FLOAT_EQ(tiny.HMAX, 0.2f);
    EXPECT_FLOAT_EQ(tiny.CRAD, 0.1f);
    EXPECT_FLOAT_EQ(tiny.CBH, 0.1f); // held within the typed height

    // Filling the table again has to show metres, so the factor is taken out and the values typed
    // or derived come back.
    tarvikForestFillTreeTable(g.table, g.window);
    EXPECT_EQ(g.cell(0, ForestTreeColumnHeight), "10.00");
    EXPECT_EQ(g.cell(0, ForestTreeColumnCrownRadius), "1.20");
    EXPECT_EQ(g.cell(0, ForestTreeColumnCrownBase), "4.50");
}

TEST(ForestTreeTable, ReadBackReplacesAssignmentsAndKeepsLabelsOfEmptyCells)
{
    TreeTableGroup g;
    g.addModels({QStringLiteral("Pine"), QStringLiteral("Spruce")});
    // Nothing in the table mentions this tree, so its assignment has to go when the table is read.
    g.scene().forestPlacement.treeModels.insert(99, 0); // a tree no longer in the table
    g.scene().treeTableOverrides.insert(2, QStringLiteral("Dominant"));
    // Names and "Auto" match without regard to case, and the unknown "Birch" assigns nothing. Ids
    // 4 and 5 appear twice: an "auto" row does not remove the model set by an earlier row, while a
    // later model name replaces the earlier one.
    g.setRows({
        {"1", "0", "0", "10", "1", "2", "Snag", "AUTO"},
        {"2", "0", "0", "10", "1", "2", "", "spruce"},
        {"3", "0", "0", "10", "1", "2", "", "Birch"},
        {"4", "0", "0", "10", "1", "2", "", "Pine"},
        {"4", "0", "0", "10", "1", "2", "Late", "auto"},
        {"5", "0", "0", "10", "1", "2", "", "PINE"},
        {"5", "0", "0", "10", "1", "2", "", "Spruce"},
    });
    tarvikForestReadTreeTable(g.table, g.window);

    // Rows with a repeated id still become trees of their own.
    EXPECT_EQ(g.scene().trees.size(), 7u);
    // Maps tree id to model index, with Pine 0 and Spruce 1. Comparing the whole map also proves
    // that trees 99, 1 and 3 have no entry.
    const QHash<std::uint32_t, std::uint64_t> expected{{2, 1}, {4, 0}, {5, 1}};
    EXPECT_EQ(g.scene().forestPlacement.treeModels, expected);
    EXPECT_EQ(g.scene().treeTableOverrides.value(1), "Snag");
    // An empty class cell keeps the stored label, and for tree 3, which had none, it creates none.
    EXPECT_EQ(g.scene().treeTableOverrides.value(2), "Dominant");
    EXPECT_EQ(g.scene().treeTableOverrides.value(4), "Late");
    EXPECT_FALSE(g.scene().treeTableOverrides.contains(3));
}

TEST(ForestTreeTable, ModeHidesModelColumnAndButtonsAndRetitles)
{
    TreeTableGroup g;
    // The dialog has to be shown, because isVisible() is false for every child of a hidden window
    // and the second half would fail.
    g.dialog.show();
    tarvikForestSetTreeTableMode(g.byRule, g.assignSelected, g.resetToAuto, g.table, g.group, 0);
    EXPECT_TRUE(g.table->isColumnHidden(ForestTreeColumnModel));
    EXPECT_FALSE(g.table->isColumnHidden(ForestTreeColumnClass));
    for (QPushButton* b : {g.byRule, g.assignSelected, g.resetToAuto})
        EXPECT_FALSE(b->isVisible());
    EXPECT_EQ(g.group->title(), "Tree List");

    // Run on the same widgets after mode 0, so it also shows that the hiding is undone and the
    // title restored.
    tarvikForestSetTreeTableMode(g.byRule, g.assignSelected, g.resetToAuto, g.table, g.group, 2);
    EXPECT_FALSE(g.table->isColumnHidden(ForestTreeColumnModel));
    for (QPushButton* b : {g.byRule, g.assignSelected, g.resetToAuto})
        EXPECT_TRUE(b->isVisible());
    EXPECT_EQ(g.group->title(), "Tree List / Per-tree 3D Model Assignment");
}

TEST(ForestTreeTable, AddTreeSitsAtTheCloudCentreInSourceCoordinates)
{
    TreeTableGroup g;
    setFrame(g.scene(), -1000.0, -2000.0, 1.0);
    // Minimum x, y, z, then maximum x, y, z. The centre is (200, 300.5), and removing the shift of
    // -1000 and -2000 gives 1200 and 2300.5.
    g.scene().extent = {100.0, 200.0, 0.0, 300.0, 401.0, 10.0};
    // The id 10 shows that the new id is the row number, 2, and not one more than the highest id.
    g.setRows({{"10", "0", "0", "5"}});
    tarvikForestAddTreeRow(g.table, g.window);
    ASSERT_EQ(g.table->rowCount(), 2);
    EXPECT_EQ(g.rowTexts(1),
              (QStringList{"2", "1200.000", "2300.500", "20.00", "2.50", "8.00", "Upright", "Auto"}));
    // The new row has to be the only one selected, so that a following assignment applies to it.
    const auto selected = g.table->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected[0].row(), 1);

    // The extent first described wins when the cloud says so.
    g.scene().has_header_extent = true;
    // The centre is now (5, 10), which gives 1005 and 2010; the other extent is still set and has
    // to be ignored.
    g.scene().header_extent = {0.0, 0.0, 0.0, 10.0, 20.0, 1.0};
    tarvikForestAddTreeRow(g.table, g.window);
    EXPECT_EQ(g.cell(2, ForestTreeColumnX), "1005.000");
    EXPECT_EQ(g.cell(2, ForestTreeColumnY), "2010.000");
}

TEST(ForestTreeTable, AssignSelectedAndResetWriteEachSelectedRowOnce)
{
    TreeTableGroup g;
    // Only the middle row has a model cell. The other two show that an assignment creates the cell
    // it needs.
    g.setRows({{"1", "0", "0", "10"}, {"2", "0", "0", "10", "1", "2", "", "Auto"}, {"3", "0", "0", "10"}});

    // No model chosen in the library.
    {
        // Each answerer lives in its own block, so seen() holds only the boxes of that one call.
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok);
        tarvikForestAssignSelectedModel(g.models, g.window, &g.dialog, g.table);
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, "Tree Model Assignment");
        EXPECT_EQ(answer.seen()[0].text, "Select a model in the Realistic 3D Model Library first.");
    }
    g.addModels({QStringLiteral("Pine"), QStringLiteral("Spruce")});
    // With a model chosen, the next check to fail is the one for selected rows.
    g.models->setCurrentRow(1);
    {
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok);
        tarvikForestAssignSelectedModel(g.models, g.window, &g.dialog, g.table);
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].text, "Select one or more tree rows first.");
    }

    // Two cells of one row selected (cell selection, as a click and a
    // control-click give); the row's model cell is created when missing.
    g.table->setSelectionBehavior(QAbstractItemView::SelectItems);
    // Both cells belong to row 0, so code that walks the selected cells meets that row twice.
    g.table->item(0, ForestTreeColumnX)->setSelected(true);
    g.table->item(0, ForestTreeColumnHeight)->setSelected(true);
    g.table->item(2, ForestTreeColumnId)->setSelected(true);
    {
        // No answer is queued, since no box is expected; the empty seen() confirms it.
        test::ModalAnswerer answer(300);
        tarvikForestAssignSelectedModel(g.models, g.window, &g.dialog, g.table);
        EXPECT_TRUE(answer.seen().empty());
    }
    EXPECT_EQ(g.cell(0, ForestTreeColumnModel), "Spruce");
    // The row between the two selected ones must keep its value.
    EXPECT_EQ(g.cell(1, ForestTreeColumnModel), "Auto");
    EXPECT_EQ(g.cell(2, ForestTreeColumnModel), "Spruce");

    g.table->clearSelection();
    {
        test::ModalAnswerer answer(300);
        tarvikForestResetSelectedModel(g.table); // nothing selected: nothing happens, nothing shown
        EXPECT_TRUE(answer.seen().empty());
    }
    EXPECT_EQ(g.cell(0, ForestTreeColumnModel), "Spruce");
    // One cell in a column other than the model column is enough to name the row.
    g.table->item(2, ForestTreeColumnY)->setSelected(true);
    tarvikForestResetSelectedModel(g.table);
    EXPECT_EQ(g.cell(0, ForestTreeColumnModel), "Spruce");
    EXPECT_EQ(g.cell(2, ForestTreeColumnModel), "Auto");
}

// Fills the rule dialog's fields and presses "Apply rule" (or Cancel).
struct RuleChoice {
    QString attribute;
    QString condition;
    // Used by conditions that take a number. The second value counts only for "Between".
    double first = 10.0;
    double second = 20.0;
    QString className;
    QString model;
    // False presses Cancel after the fields have been set, which shows that the choices alone
    // change nothing.
    bool apply = true;
};

// What the rule dialog showed while it was open. The flags start at the opposite of what the test
// expects, so a step that never ran cannot pass for a correct dialog.
struct RuleSeen {
    QStringList classes;
    QStringList models;
    QString okText;
    bool secondShownAtStart = true;
    bool classShownAtStart = true;
    bool secondShownForBetween = false;
    bool conditionShownForClass = true;
    bool firstShownForClass = true;
    bool secondShownForClass = true;
    bool classShownForClass = false;
};

// Queues one step that inspects the rule dialog, fills it and closes it. The choice is copied into
// the step, but seen is held by reference and has to live until the dialog has run.
void answerRule(test::ModalAnswerer& answer, const RuleChoice& choice, RuleSeen& seen)
{
    answer.then([choice, &seen](QWidget& widget) {
        // The fields are found by object name, so the test does not depend on the layout or the
        // labels.
        auto find = [&widget](const char* name) { return widget.findChild<QWidget*>(QString::fromLatin1(name)); };
        auto* attribute = qobject_cast<QComboBox*>(find(kForestRuleAttributeName));
        auto* condition = qobject_cast<QComboBox*>(find(kForestRuleConditionName));
        auto* first = qobject_cast<QDoubleSpinBox*>(find(kForestRuleFirstValueName));
        auto* second = qobject_cast<QDoubleSpinBox*>(find(kForestRuleSecondValueName));
        auto* classes = qobject_cast<QComboBox*>(find(kForestRuleClassName));
        auto* models = qobject_cast<QComboBox*>(find(kForestRuleModelName));
        // With a field missing, the dialog is cancelled so that the modal call can return. The
        // result then keeps its start values and the expectations fail.
        if (!attribute || !condition || !first || !second || !classes || !models) {
            test::ModalAnswerer::press(widget, QDialogButtonBox::Cancel);
            return;
        }
        // isHidden() tells whether the field itself was hidden, whatever the state of its parents.
        // This is read before any field is touched.
        seen.secondShownAtStart = !second->isHidden();
        seen.classShownAtStart = !classes->isHidden();
        for (int i = 0; i < classes->count(); ++i)
            seen.classes << classes->itemText(i);
        for (int i = 0; i < models->count(); ++i)
            seen.models << models->itemText(i);
        if (auto* box = widget.findChild<QDialogButtonBox*>())
            seen.okText = box->button(QDialogButtonBox::Ok)->text();
        // "Between" stays chosen when the attribute turns to "Class", so the second value must
        // then be hidden because of the attribute and not of the condition.
        condition->setCurrentText(QStringLiteral("Between"));
        seen.secondShownForBetween = !second->isHidden();
        attribute->setCurrentText(QStringLiteral("Class"));
        seen.conditionShownForClass = !condition->isHidden();
        seen.firstShownForClass = !first->isHidden();
        seen.secondShownForClass = !second->isHidden();
        seen.classShownForClass = !classes->isHidden();

        // The real choice is set only after the probing above, so nothing of the probed state
        // remains in the fields that the rule uses.
        attribute->setCurrentText(choice.attribute);
        condition->setCurrentText(choice.condition);
        first->setValue(choice.first);
        second->setValue(choice.second);
        // A combo box that is not editable keeps its entry when the text matches none, so an empty
        // class name leaves the selection as it is.
        classes->setCurrentText(choice.className);
        models->setCurrentText(choice.model);
        test::ModalAnswerer::press(widget, choice.apply ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel);
    });
}

TEST(ForestTreeTable, RuleDialogNeedsModelsAndShowsTheRowsItsRuleUses)
{
    TreeTableGroup g;
    {
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok);
        tarvikForestAssignModelsByRule(g.window, &g.dialog, g.table);
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, "Model Assignment Rules");
        EXPECT_EQ(answer.seen()[0].text, "Load one or more 3D models first.");
    }
    g.addModels({QStringLiteral("Pine"), QStringLiteral("Spruce")});
    // The class list has to trim the spaces, treat "upright" as the same class, keep the first
    // spelling and leave out the empty cell, which gives two entries from four rows.
    g.setRows({{"1", "0", "0", "10", "1", "2", " Upright "}, {"2", "0", "0", "10", "1", "2", "upright"},
               {"3", "0", "0", "10", "1", "2", "Snag"}, {"4", "0", "0", "10", "1", "2", ""}});
    test::ModalAnswerer answer;
    RuleSeen seen;
    // The final false cancels the dialog; the other fields only have to be valid entries.
    answerRule(answer, {QStringLiteral("Height"), QStringLiteral("Less than"), 10, 20, {}, {}, false}, seen);
    tarvikForestAssignModelsByRule(g.window, &g.dialog, g.table);
    ASSERT_EQ(answer.seen().size(), 1u); // Cancel: no summary box
    EXPECT_EQ(answer.seen()[0].title, "Assign 3D Models by Rule");
    EXPECT_EQ(seen.okText, "Apply rule");
    EXPECT_EQ(seen.classes, (QStringList{"Upright", "Snag"}));
    EXPECT_EQ(seen.models, (QStringList{"Auto", "Pine", "Spruce"}));
    EXPECT_FALSE(seen.secondShownAtStart);
    EXPECT_FALSE(seen.classShownAtStart);
    EXPECT_TRUE(seen.secondShownForBetween);
    EXPECT_FALSE(seen.conditionShownForClass);
    EXPECT_FALSE(seen.firstShownForClass);
    EXPECT_FALSE(seen.secondShownForClass);
    EXPECT_TRUE(seen.classShownForClass);
    // A cancelled rule must not even create the model cells, which setRows() left out here.
    for (int r = 0; r < 4; ++r)
        EXPECT_EQ(g.cell(r, ForestTreeColumnModel), "<missing>");
}

TEST(ForestTreeTable, RulesWriteTheModelCellOfMatchingRows)
{
    struct Case {
        const char* name;
        RuleChoice choice;
        std::vector<int> matching; // rows of the fixture
    };
    // Radii 1.9, 2, 2.5, 3, 3.1 and one unreadable; heights 8, 10, 12, 14, 16, 18.
    const std::vector<Case> cases = {
        {"crown diameter between 6 and 4",
         {"Crown diameter", "Between", 6, 4, {}, "Spruce"},
         {1, 2, 3}},
        {"height less than", {"Height", "Less than", 12, 0, {}, "Pine"}, {0, 1}},
        {"height less than or equal", {"Height", "Less than or equal", 12, 0, {}, "Pine"}, {0, 1, 2}},
        {"height greater than", {"Height", "Greater than", 14, 0, {}, "Pine"}, {4, 5}},
        {"height greater than or equal", {"Height", "Greater than or equal", 14, 0, {}, "Pine"}, {3, 4, 5}},
        {"crown area", {"Crown area", "Greater than", std::numbers::pi * 6.25 - 0.01, 0, {}, "Pine"}, {2, 3, 4}},
        {"crown-base height", {"Crown-base height", "Less than", 3.5, 0, {}, "Auto"}, {0, 1, 2}},
        {"class ignores case", {"Class", "Less than", 0, 0, "snag", "Pine"}, {3, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so the model cells written by one rule cannot be taken for the
        // result of the next.
        TreeTableGroup g;
        g.addModels({QStringLiteral("Pine"), QStringLiteral("Spruce")});
        // "Old" is no loaded model, so a cell that still holds it was not written. Row 3 has no
        // model cell, and row 5 has an unreadable radius and base: it can match by height or class
        // but not by a crown measure.
        g.setRows({
            {"1", "0", "0", "8", "1.9", "2", "Upright", "Old"},
            {"2", "0", "0", "10", "2", "3", "Upright", "Old"},
            {"3", "0", "0", "12", "2.5", "3", "Upright", "Old"},
            {"4", "0", "0", "14", "3", "4", "snag"},
            {"5", "0", "0", "16", "3.1", "5", "Upright", "Old"},
            {"6", "0", "0", "18", "x", "y", "SNAG", "Old"},
        });
        test::ModalAnswerer answer;
        RuleSeen seen;
        answerRule(answer, c.choice, seen);
        // Queued after the rule dialog's step, because the summary box appears once the rule has
        // been applied.
        answer.pressButton(QMessageBox::Ok);
        tarvikForestAssignModelsByRule(g.window, &g.dialog, g.table);
        ASSERT_EQ(answer.seen().size(), 2u);
        EXPECT_EQ(answer.seen()[1].title, "Model Assignment Rules");
        // The count has to equal the number of matching rows, and the target is named by its text
        // even when it is "Auto".
        EXPECT_EQ(answer.seen()[1].text, QStringLiteral("Assigned %1 matching tree(s) to %2.")
                                             .arg(c.matching.size())
                                             .arg(c.choice.model));
        // Goes through all rows, so a rule that writes too much fails just like one that misses a
        // row.
        for (int r = 0; r < 6; ++r) {
            const bool hit = std::find(c.matching.begin(), c.matching.end(), r) != c.matching.end();
            // A row without a match keeps its state, which for row 3 means that the cell still
            // does not exist.
            const QString before = r == 3 ? QStringLiteral("<missing>") : QStringLiteral("Old");
            EXPECT_EQ(g.cell(r, ForestTreeColumnModel), hit ? c.choice.model : before) << "row " << r;
        }
    }
}

} // namespace
} // namespace tarvik
