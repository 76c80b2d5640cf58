// The Virtual Forest tool run through the run frame on a window started
// offscreen: its dialog answered like a user would (model imported from an
// OBJ written here, object rows typed in), the settings it stores, the crown
// bases it completes, the placements it makes, and what Cancel and the
// refusals leave behind.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QFontMetrics>
#include <QHeaderView>
#include <QTableWidget>
#include <QTemporaryDir>

#include <cmath>

#include "canopy/tree_attributes.h"
#include "forest/tree_form.h"
#include "scene/scene_model.h"
#include "support/gui/artefacts.h"
#include "support/gui/modal_answerer.h"
#include "tools/run_frame.h"
#include "tools/tool_dialog_behaviour.h"
#include "forest_ui/virtual_forest_tool.h"
#include "view3d/tree_form_lines.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

template <class W>
W* child(QWidget& dialog, const char* name)
{
    W* w = dialog.findChild<W*>(QLatin1String(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

void pressOk(QWidget& dialog)
{
    auto* box = dialog.findChild<QDialogButtonBox*>();
    ASSERT_NE(box, nullptr);
    box->button(QDialogButtonBox::Ok)->click();
}

void appendRow(QTableWidget* table, const QStringList& cells)
{
    const int row = table->rowCount();
    table->insertRow(row);
    for (int column = 0; column < cells.size(); ++column)
        table->setItem(row, column, new QTableWidgetItem(cells[column]));
}

TarvikTreeAttribute tree(std::uint32_t id, float x, float y, float height)
{
    TarvikTreeAttribute t;
    t.tree_id = id;
    t.x = x;
    t.y = y;
    t.HMAX = t.height = height;
    t.CRAD = 2.0f;
    t.CBH = 1.0f;
    return t;
}

struct ForestRun {
    TarvikMainWindow window;
    QAction stop;
    QStringList log;
    QTemporaryDir folder;
    ToolFileDialogs savedDialogs = toolFileDialogs();
    QStringList chosenModels;

    ForestRun()
    {
        tarvikClearToolBodies();
        tarvikRegisterVirtualForestToolBodies();
        window.stopAction = &stop;
        window.logListener = [this](const QString& m) { log.append(m); };
        toolFileDialogs().openFiles = [this](QWidget*, const QString&, const QString&, const QString&) {
            return chosenModels;
        };
    }
    ~ForestRun()
    {
        toolFileDialogs() = savedDialogs;
        tarvikClearToolBodies();
        window.stopAction = nullptr;
    }
    QtSceneModel& scene() { return *window.sceneModel; }

    // An elevation cloud over flat ground at 100 m with a DTM: tree 1 (20 m)
    // has 40 crown points at 6 m, tree 2 (15 m) only 5, too few for an estimate.
    void twoTrees()
    {
        QtSceneModel& s = scene();
        const auto add = [&s](std::uint32_t id, int count, float x, float y, float height) {
            for (int i = 0; i < count; ++i) {
                Point p;
                p.x = x + 0.01f * static_cast<float>(i);
                p.y = y;
                p.z = 100.0f + height;
                p.classification = 5;
                p.tree_id = id;
                s.points.push_back(p);
                s.pointTreeIds.push_back(id);
            }
        };
        add(1, 40, 10.0f, 10.0f, 6.0f);
        add(2, 5, 30.0f, 30.0f, 8.0f);
        add(0, 10, 20.0f, 20.0f, 0.0f);
        s.point_total = s.points.size();
        s.source_paths = {"/nonexistent/forest.laz"};
        s.update_extent();
        s.dtm.cols = 4;
        s.dtm.rows = 4;
        s.dtm.cell_size = 10.0f;
        s.dtm.values.assign(16, 100.0f);
        s.dtm.valid.assign(16, 1);
        s.dtm.min_value = s.dtm.max_value = 100.0f;
        s.trees = {tree(1, 10.0f, 10.0f, 20.0f), tree(2, 30.0f, 30.0f, 15.0f)};
    }

    // A 2 m triangle as an OBJ file; the import names the model "Spruce".
    QString writeModel()
    {
        const QString path = folder.filePath(QStringLiteral("Spruce.obj"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Text));
        file.write("v -0.5 0 0\nv 0.5 0 0\nv 0 0 2\nf 1 2 3\n");
        return path;
    }

    bool run(const QString& tool, bool interactive = true)
    {
        return tarvikExecuteProcessingTool(window, tool, interactive, false);
    }
    bool logged(const QString& line) const { return log.contains(line); }
};

TEST(VirtualForestTool, RealisticForestWithCrownBasesAndObjects)
{
    ForestRun f;
    f.twoTrees();
    f.chosenModels = {f.writeModel()};
    test::ModalAnswerer answer;
    answer.then([&f](QWidget& dialog) {
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Virtual Forest Visualization"));
        QTableWidget* trees = child<QTableWidget>(dialog, kForestTreeTableName);
        EXPECT_EQ(trees->rowCount(), 2);
        // Every header and value of the tree list is read whole.
        const QFontMetrics metrics(trees->font());
        for (int column = 0; column < trees->columnCount(); ++column) {
            if (trees->isColumnHidden(column))
                continue;
            const int width = trees->horizontalHeader()->sectionSize(column);
            EXPECT_GE(width, trees->horizontalHeader()->sectionSizeHint(column)) << column;
            for (int row = 0; row < trees->rowCount(); ++row)
                if (const QTableWidgetItem* item = trees->item(row, column))
                    EXPECT_GE(width, metrics.horizontalAdvance(item->text())) << row << " " << column;
        }
        child<QComboBox>(dialog, kForestFamilyName)->setCurrentIndex(1);
        child<QPushButton>(dialog, kForestImportModelsName)->click();
        child<QComboBox>(dialog, kForestCrownBaseModeName)->setCurrentIndex(1);
        child<QDoubleSpinBox>(dialog, kForestSunAzimuthName)->setValue(200.0);
        child<QDoubleSpinBox>(dialog, kForestOpacityName)->setValue(0.5);
        child<QDoubleSpinBox>(dialog, kForestScaleMultiplierName)->setValue(2.0);
        child<QGroupBox>(dialog, kForestIncludeObjectsName)->setChecked(true);
        QTableWidget* objects = child<QTableWidget>(dialog, kForestObjectTableName);
        appendRow(objects, {"Rock", "spruce", "20", "20", "5", "1.5", "0", "45", "", "x", "Stone"});
        appendRow(objects, {"Bad", "Spruce", "abc", "5"});
        appendRow(objects, {"Ghost", "Pine", "5", "5"});
        appendRow(objects, {"Far", "Spruce", "500", "500", "", "3"});
        // The whole page at the dialog's own width, once the layouts have
        // settled after the rows the choices above show.
        EXPECT_GE(dialog.width(), 560);
        dialog.resize(dialog.width(), 1900);
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
        const QImage shot = dialog.grab().toImage();
        test::saveArtefact(shot, QStringLiteral("virtual_forest_dialog"));
        pressOk(dialog);
    });
    answer.pressButton(QMessageBox::Ok);

    ASSERT_TRUE(f.run(QStringLiteral("Virtual Forest")));
    ASSERT_EQ(answer.seen().size(), 2u);
    EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Scene Object Placements"));
    EXPECT_EQ(answer.seen()[1].text,
              QStringLiteral("Row 2: invalid X or Y.\nRow 3: model 'Pine' is not loaded."));

    QtSceneModel& s = f.scene();
    // Settings stored under the scene's names.
    EXPECT_EQ(s.forestRenderingFamily, 2);
    EXPECT_EQ(s.crownBaseMethod, 1);
    EXPECT_DOUBLE_EQ(s.treeSunAzimuth, 200.0);
    EXPECT_DOUBLE_EQ(s.realisticModelOpacity, 0.5);
    EXPECT_FLOAT_EQ(s.forestPlacement.scaleMultiplier, 2.0f);
    EXPECT_TRUE(s.forestPlacement.placeOnGround);
    EXPECT_TRUE(s.virtualForestVisible);
    EXPECT_EQ(f.window.viewMode, 1);

    // Crown bases: tree 1 from its points (6 m in bin 38 of 128 over 20 m),
    // tree 2 from the 45 % fallback, which the log line counts.
    ASSERT_EQ(s.trees.size(), 2u);
    EXPECT_FLOAT_EQ(s.trees[0].CBH, 20.0f * 38.5f / 128.0f);
    EXPECT_FLOAT_EQ(s.trees[1].CBH, 15.0f * 0.45f);
    EXPECT_TRUE(f.logged(QStringLiteral("Virtual crown-base approximation: 1 trees used the explicit height-fraction "
                                        "fallback; not a field-validated live crown-base estimate.")));

    // Two trees on the ground, then the two usable object rows.
    ASSERT_EQ(s.forestScene.models.size(), 1u);
    const float modelHeight = s.forestScene.models[0].height;
    const std::vector<ForestPlacement>& placed = s.forestScene.placements;
    ASSERT_EQ(placed.size(), 4u);
    EXPECT_EQ(placed[0].treeId, 1);
    EXPECT_NEAR(placed[0].z, 100.0f, 1e-3f);
    EXPECT_FLOAT_EQ(placed[0].scaleZ, 2.0f * 20.0f / modelHeight);
    EXPECT_EQ(placed[1].treeId, 2);
    const ForestPlacement& rock = placed[2];
    EXPECT_EQ(rock.treeId, 0);
    EXPECT_EQ(rock.name, QStringLiteral("Rock"));
    EXPECT_EQ(rock.category, QStringLiteral("Stone"));
    EXPECT_FLOAT_EQ(rock.x, 20.0f);
    EXPECT_FLOAT_EQ(rock.z, 101.5f); // ground plus height above ground; "Z" is ignored on terrain
    EXPECT_FLOAT_EQ(rock.scaleX, 0.001f);
    EXPECT_FLOAT_EQ(rock.yaw, 45.0f);
    EXPECT_FLOAT_EQ(rock.roll, 0.0f);
    const ForestPlacement& far = placed[3];
    EXPECT_FLOAT_EQ(far.z, 0.0f); // outside the DTM: "Z" (empty) and no height above ground
    EXPECT_FLOAT_EQ(far.scaleZ, 1.0f);

    EXPECT_EQ(f.window.statusLabel->text(), QStringLiteral("Virtual Forest finished: 2 trees, 4 total objects"));
    EXPECT_TRUE(f.window.projectModified);
    EXPECT_TRUE(f.log.filter(QStringLiteral("TOOL END | name=Virtual Forest | success=1")).size() == 1);

    // The next run lists the objects again (with their source positions) and ticks the group.
    QStringList firstObject;
    bool ticked = false;
    test::ModalAnswerer again;
    again.then([&](QWidget& dialog) {
        const QTableWidget* objects = child<QTableWidget>(dialog, kForestObjectTableName);
        ticked = child<QGroupBox>(dialog, kForestIncludeObjectsName)->isChecked();
        for (int column = 0; objects->rowCount() == 2 && column < objects->columnCount(); ++column)
            firstObject << objects->item(0, column)->text();
        test::ModalAnswerer::press(dialog, QDialogButtonBox::Cancel);
    });
    EXPECT_FALSE(f.run(QStringLiteral("Create Virtual Forest")));
    EXPECT_TRUE(ticked);
    EXPECT_EQ(firstObject, QStringList({"Rock", "Spruce", "20.000", "20.000", "101.500", "0", "0.001", "45.00",
                                        "0.00", "0.00", "Stone"}));
}

// The stem and twig colours of the figures the 3D view draws for the scene,
// in tree-list order; empty when it draws no tree form.
struct DrawnForm {
    TreeFormColor stem, twig;
};
std::vector<DrawnForm> drawnForms(QtSceneModel& scene)
{
    std::vector<DrawnForm> forms;
    const std::size_t drawn = tarvikForEachSceneTreeForm(scene, false, [&forms](const TreeFormFigure& figure) {
        EXPECT_FALSE(figure.branches.empty());
        EXPECT_FALSE(figure.twigs.empty());
        if (!figure.twigs.empty())
            forms.push_back({figure.stem.front().colour, figure.twigs.front().colour});
    });
    EXPECT_EQ(drawn, forms.size());
    return forms;
}

bool sameColour(const TreeFormColor& a, const TreeFormColor& b)
{
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

// Whether a drawn tree carries the colours of `form`.
bool drawnWith(const DrawnForm& drawn, const TreeForm& form)
{
    return sameColour(drawn.stem, tarvikTreeFormColor(form.stemColor)) &&
           sameColour(drawn.twig, tarvikTreeFormColor(form.foliageColor));
}

TEST(VirtualForestTool, TreeFormsChosenInTheDialogReachTheViewAndBack)
{
    ForestRun f;
    f.twoTrees();
    QtSceneModel& s = f.scene();
    s.trees[1].tree_id = 77 + 1; // the same form as tree 1 in the "default" set
    EXPECT_TRUE(drawnForms(s).empty()); // simple trees: no tree form

    struct Shown {
        bool rowsBefore = true, rowsAfter = false, fixedBefore = true, fixedAfter = false;
        QStringList sets;
        int fixedMaximum = 0;
    } shown;
    test::ModalAnswerer answer;
    answer.then([&shown](QWidget& dialog) {
        auto* family = child<QComboBox>(dialog, kForestFamilyName);
        auto* set = child<QComboBox>(dialog, kForestTreeFormSetName);
        auto* perTree = child<QCheckBox>(dialog, kForestTreeFormPerTreeName);
        auto* fixed = child<QSpinBox>(dialog, kForestTreeFormIndexName);
        shown.rowsBefore = !set->isHidden() || !perTree->isHidden();
        family->setCurrentIndex(family->findData(1));
        shown.rowsAfter = !set->isHidden() && !perTree->isHidden() &&
                          !child<QCheckBox>(dialog, kForestTreeFormOutlineName)->isHidden();
        shown.fixedBefore = !fixed->isHidden(); // forms vary by tree: no fixed form
        for (int i = 0; i < set->count(); ++i)
            shown.sets << set->itemText(i);
        set->setCurrentIndex(set->findText(QStringLiteral("west")));
        perTree->setChecked(false);
        shown.fixedAfter = !fixed->isHidden();
        shown.fixedMaximum = fixed->maximum();
        fixed->setValue(7);
        pressOk(dialog);
    });
    ASSERT_TRUE(f.run(QStringLiteral("Virtual Forest")));
    EXPECT_FALSE(shown.rowsBefore);
    EXPECT_TRUE(shown.rowsAfter);
    EXPECT_FALSE(shown.fixedBefore);
    EXPECT_TRUE(shown.fixedAfter);
    EXPECT_EQ(shown.sets, QStringList({"default", "east", "west", "on", "bc"}));
    EXPECT_EQ(shown.fixedMaximum, 1239);

    EXPECT_EQ(s.forestRenderingFamily, 1);
    EXPECT_EQ(s.treeFormSetIndex, 2);
    EXPECT_FALSE(s.treeFormPerTree);
    EXPECT_EQ(s.treeFormIndex, 7);
    EXPECT_TRUE(s.treeFormOutline);
    EXPECT_TRUE(s.virtualForestVisible);
    EXPECT_TRUE(s.forestScene.placements.empty()); // tree forms are drawn from the tree list

    // Both trees drawn with form 7 of "west".
    std::vector<DrawnForm> drawn = drawnForms(s);
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_TRUE(drawnWith(drawn[0], tarvikTreeFormSet(2)[7]));
    EXPECT_TRUE(drawnWith(drawn[1], tarvikTreeFormSet(2)[7]));

    // The next run shows the stored choices; back to forms by tree id in
    // "default", then back to simple trees.
    struct Reopened {
        QString family, set;
        bool perTree = true;
        int fixed = 0;
    } reopened;
    test::ModalAnswerer forms;
    forms.then([&reopened](QWidget& dialog) {
        reopened.family = child<QComboBox>(dialog, kForestFamilyName)->currentText();
        reopened.set = child<QComboBox>(dialog, kForestTreeFormSetName)->currentText();
        reopened.perTree = child<QCheckBox>(dialog, kForestTreeFormPerTreeName)->isChecked();
        reopened.fixed = child<QSpinBox>(dialog, kForestTreeFormIndexName)->value();
        auto* set = child<QComboBox>(dialog, kForestTreeFormSetName);
        set->setCurrentIndex(set->findText(QStringLiteral("default")));
        child<QCheckBox>(dialog, kForestTreeFormPerTreeName)->setChecked(true);
        pressOk(dialog);
    });
    ASSERT_TRUE(f.run(QStringLiteral("Virtual Forest")));
    EXPECT_EQ(reopened.family, QStringLiteral("Tree forms (built-in regional sets)"));
    EXPECT_EQ(reopened.set, QStringLiteral("west"));
    EXPECT_FALSE(reopened.perTree);
    EXPECT_EQ(reopened.fixed, 7);
    EXPECT_EQ(s.treeFormSetIndex, 0);
    EXPECT_TRUE(s.treeFormPerTree);
    drawn = drawnForms(s);
    ASSERT_EQ(drawn.size(), 2u);
    const TreeForm& byId = tarvikTreeFormSet(0)[1]; // tree ids 1 and 78 modulo 77
    EXPECT_TRUE(drawnWith(drawn[0], byId));
    EXPECT_TRUE(drawnWith(drawn[1], byId));

    test::ModalAnswerer simple;
    simple.then([](QWidget& dialog) {
        auto* family = child<QComboBox>(dialog, kForestFamilyName);
        family->setCurrentIndex(family->findData(0));
        pressOk(dialog);
    });
    ASSERT_TRUE(f.run(QStringLiteral("Virtual Forest")));
    EXPECT_EQ(s.forestRenderingFamily, 0);
    EXPECT_EQ(s.treeFormSetIndex, 0); // the tree-form choices stay for the next switch
    EXPECT_TRUE(drawnForms(s).empty());
}

TEST(VirtualForestTool, VerticalOffsetInMetresEntersTheScaledFrame)
{
    ForestRun f;
    f.twoTrees();
    QtSceneModel& s = f.scene();
    s.worldOffsetValid = true;
    s.scale = 2.0; // ground at 100 local units, positions shown halved
    f.chosenModels = {f.writeModel()};
    test::ModalAnswerer answer;
    answer.then([](QWidget& dialog) {
        child<QComboBox>(dialog, kForestFamilyName)->setCurrentIndex(1);
        child<QPushButton>(dialog, kForestImportModelsName)->click();
        child<QDoubleSpinBox>(dialog, kForestVerticalOffsetName)->setValue(1.5);
        pressOk(dialog);
    });
    answer.pressButton(QMessageBox::Ok);
    ASSERT_TRUE(f.run(QStringLiteral("Virtual Forest")));
    ASSERT_GE(s.forestScene.placements.size(), 1u);
    EXPECT_NEAR(s.forestScene.placements[0].z, 103.0f, 1e-3f); // 1.5 m x 2
    EXPECT_FLOAT_EQ(s.forestPlacement.verticalOffset, 1.5f);    // kept as typed
}

TEST(VirtualForestTool, CancelWritesNothingAndStoredValuesAreHeldInRange)
{
    ForestRun f;
    f.twoTrees();
    QtSceneModel& s = f.scene();
    s.forestRenderingFamily = 7; // not a family: shown and stored as simple
    s.simpleRendering = 0;       // read as "Mesh cage"
    s.birdCount = 500;
    s.treeColorPalette = 40;
    s.treeSunAzimuth = 90.0;
    const std::vector<TarvikTreeAttribute> treesBefore = s.trees;

    struct Shown {
        QString family, rendering;
        int birds = 0;
        double shade = 0.0;
    } shown;
    test::ModalAnswerer answer;
    answer.then([&](QWidget& dialog) {
        shown.family = child<QComboBox>(dialog, kForestFamilyName)->currentText();
        shown.rendering = child<QComboBox>(dialog, kForestSimpleRenderingName)->currentText();
        shown.birds = child<QSpinBox>(dialog, kForestBirdCountName)->value();
        shown.shade = child<QDoubleSpinBox>(dialog, kForestShadeStrengthName)->value();
        // Edits that Cancel must drop.
        child<QDoubleSpinBox>(dialog, kForestSunAzimuthName)->setValue(10.0);
        child<QTableWidget>(dialog, kForestTreeTableName)->item(0, 3)->setText(QStringLiteral("33.00"));
        test::ModalAnswerer::press(dialog, QDialogButtonBox::Cancel);
    });
    EXPECT_FALSE(f.run(QStringLiteral("Create Virtual Forest")));
    EXPECT_EQ(shown.family, QStringLiteral("Simple geometric trees"));
    EXPECT_EQ(shown.rendering, QStringLiteral("Mesh cage"));
    EXPECT_EQ(shown.birds, 100);
    EXPECT_DOUBLE_EQ(shown.shade, 72.0);
    EXPECT_EQ(s.forestRenderingFamily, 7);
    EXPECT_EQ(s.birdCount, 500);
    EXPECT_DOUBLE_EQ(s.treeSunAzimuth, 90.0);
    EXPECT_FLOAT_EQ(s.trees[0].HMAX, treesBefore[0].HMAX);
    EXPECT_FALSE(s.virtualForestVisible);
    EXPECT_TRUE(s.forestScene.placements.empty());
    EXPECT_FALSE(f.window.projectModified);

    // OK on the same values writes them back in range. Simple trees without a
    // model place nothing: the 3D view draws them from the tree list.
    // Crown bases taken from the tree list: unchanged, and no estimate line.
    test::ModalAnswerer ok;
    ok.then([](QWidget& dialog) {
        child<QComboBox>(dialog, kForestCrownBaseModeName)->setCurrentIndex(0);
        pressOk(dialog);
    });
    ASSERT_TRUE(f.run(QStringLiteral("Virtual Forest")));
    EXPECT_EQ(s.crownBaseMethod, 0);
    EXPECT_FLOAT_EQ(s.trees[0].CBH, 1.0f);
    EXPECT_TRUE(f.log.filter(QStringLiteral("Virtual crown-base approximation")).isEmpty());
    EXPECT_EQ(s.forestRenderingFamily, 0);
    EXPECT_EQ(s.simpleRendering, 1);
    EXPECT_EQ(s.birdCount, 100);
    EXPECT_EQ(s.treeColorPalette, 29);
    EXPECT_TRUE(s.naturalTreeColours);
    EXPECT_EQ(f.window.statusLabel->text(), QStringLiteral("Virtual Forest finished: 2 trees, 0 total objects"));
}

TEST(VirtualForestTool, RefusalsKeepTheColourAndSunSettings)
{
    ForestRun f;
    QtSceneModel& s = f.scene();
    f.twoTrees();
    s.trees.clear();

    // No tree and no object row.
    test::ModalAnswerer empty;
    empty.then([](QWidget& dialog) {
        child<QDoubleSpinBox>(dialog, kForestSunAzimuthName)->setValue(123.0);
        child<QComboBox>(dialog, kForestCrownBaseModeName)->setCurrentIndex(2);
        pressOk(dialog);
    });
    empty.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(f.run(QStringLiteral("Virtual Forest")));
    ASSERT_EQ(empty.seen().size(), 2u);
    EXPECT_EQ(empty.seen()[1].title, QStringLiteral("Virtual Forest"));
    EXPECT_EQ(empty.seen()[1].text, QStringLiteral("Import one or more tree-list or object-placement CSV files before "
                                                   "creating the Virtual Forest."));
    EXPECT_DOUBLE_EQ(s.treeSunAzimuth, 123.0);
    EXPECT_EQ(s.crownBaseMethod, 1); // written only after the checks

    // A tree typed in, realistic models chosen, none loaded.
    test::ModalAnswerer noModel;
    noModel.then([](QWidget& dialog) {
        child<QComboBox>(dialog, kForestFamilyName)->setCurrentIndex(1);
        child<QDoubleSpinBox>(dialog, kForestShadeStrengthName)->setValue(50.0);
        for (QPushButton* b : dialog.findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("Add tree"))
                b->click();
        pressOk(dialog);
    });
    noModel.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(f.run(QStringLiteral("Virtual Forest")));
    ASSERT_EQ(noModel.seen().size(), 2u);
    EXPECT_EQ(noModel.seen()[1].text, QStringLiteral("Realistic 3D Models is selected, but no model is loaded. Import "
                                                     "an OBJ with its MTL/textures or a self-contained GLB/glTF model."));
    EXPECT_DOUBLE_EQ(s.treeShadeStrength, 0.5);
    EXPECT_EQ(s.forestRenderingFamily, 0);
    EXPECT_EQ(s.trees.size(), 1u); // the tree table's edit stays
    EXPECT_FALSE(s.virtualForestVisible);

    // A run from a workflow without trees measures them first; without that
    // tool it ends before any dialog.
    s.trees.clear();
    test::ModalAnswerer prerequisite;
    prerequisite.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(f.run(QStringLiteral("Virtual Forest"), false));
    ASSERT_EQ(prerequisite.seen().size(), 1u);
    EXPECT_EQ(prerequisite.seen()[0].title, QStringLiteral("Individual Tree Metrics"));
}

TEST(VirtualForestTool, ObjectRowHeightsAndFrame)
{
    QtSceneModel scene;
    ForestModelAsset rock;
    rock.name = QStringLiteral("Rock");
    scene.forestScene.addModel(rock);
    scene.dtm.cols = 2;
    scene.dtm.rows = 2;
    scene.dtm.cell_size = 10.0f;
    scene.dtm.values.assign(4, 50.0f);
    scene.dtm.valid.assign(4, 1);

    struct Case {
        bool onTerrain;
        bool normalised;
        const char* x;
        const char* z;
        const char* aboveGround;
        float expected;
    };
    const Case cases[] = {
        {true, false, "5", "7", "2", 52.0f},     // on the DTM: ground plus height above ground
        {true, false, "5", "7", "", 50.0f},      // no height above ground: the ground itself
        {true, false, "500", "7", "2", 7.0f},    // off the DTM: "Z", height above ground unused
        {true, false, "500", "", "2", 0.0f},
        {true, true, "5", "", "3", 3.0f},        // heights above ground: no DTM sample
        {false, false, "5", "", "3", 3.0f},      // terrain box unticked
        {false, false, "5", "4", "3", 4.0f},     // "Z" wins when it parses
    };
    for (const Case& c : cases) {
        scene.heightAboveGroundCloud = c.normalised;
        scene.forestScene.placements.clear();
        QTableWidget table(0, ForestObjectColumnCount);
        appendRow(&table, {"Boulder", "ROCK", c.x, "5", c.z, c.aboveGround, "-1", "10", "20", "30", "Stone"});
        EXPECT_TRUE(tarvikForestPlaceObjectRows(&table, scene, c.onTerrain).isEmpty());
        ASSERT_EQ(scene.forestScene.placements.size(), 1u);
        const ForestPlacement& p = scene.forestScene.placements[0];
        EXPECT_FLOAT_EQ(p.z, c.expected) << c.x << " " << c.z << " " << c.aboveGround;
        EXPECT_FLOAT_EQ(p.scaleY, 0.001f);
        EXPECT_FLOAT_EQ(p.pitch, 20.0f);
    }

    // Source coordinates enter the local frame: (source + shift) x scale.
    scene.worldOffsetValid = true;
    scene.shiftX = -1000.0;
    scene.shiftY = -2000.0;
    scene.scale = 2.0;
    scene.forestScene.placements.clear();
    QTableWidget table(0, ForestObjectColumnCount);
    appendRow(&table, {"Sign", "Rock", "1001.5", "2002", "", "", "", "", "", "", ""});
    EXPECT_TRUE(tarvikForestPlaceObjectRows(&table, scene, false).isEmpty());
    ASSERT_EQ(scene.forestScene.placements.size(), 1u);
    EXPECT_FLOAT_EQ(scene.forestScene.placements[0].x, 3.0f);
    EXPECT_FLOAT_EQ(scene.forestScene.placements[0].y, 4.0f);
    EXPECT_FLOAT_EQ(scene.forestScene.placements[0].scaleZ, 2.0f); // a model in metres, drawn in local units
    QTableWidget listed;
    tarvikForestFillObjectTable(&listed, scene);
    ASSERT_EQ(listed.rowCount(), 1);
    EXPECT_EQ(listed.item(0, ForestObjectColumnX)->text(), QStringLiteral("1001.500"));
    EXPECT_EQ(listed.item(0, ForestObjectColumnY)->text(), QStringLiteral("2002.000"));
    EXPECT_EQ(listed.item(0, ForestObjectColumnScale)->text(), QStringLiteral("1.000"));

    // "Z" is a source elevation and "Height above ground" metres: both enter
    // the local frame with the z shift and the scale, and "Z" is shown back
    // in source units. A height-normalised cloud has no z shift.
    scene.shiftZ = -300.0;
    struct FrameCase {
        bool onTerrain;
        bool normalised;
        const char* z;
        const char* aboveGround;
        float expected;
    };
    const FrameCase frameCases[] = {
        {false, false, "312.5", "", 25.0f},  // (312.5 - 300) x 2
        {true, false, "312.5", "1.5", 53.0f}, // DTM 50 plus 1.5 m x 2
        {false, true, "", "1.5", 3.0f},       // 1.5 m above ground x 2
        {false, true, "4", "", 8.0f},
    };
    for (const FrameCase& c : frameCases) {
        scene.heightAboveGroundCloud = c.normalised;
        scene.forestScene.placements.clear();
        QTableWidget rows(0, ForestObjectColumnCount);
        appendRow(&rows, {"Sign", "Rock", "1001.5", "2002", c.z, c.aboveGround, "", "", "", "", ""});
        EXPECT_TRUE(tarvikForestPlaceObjectRows(&rows, scene, c.onTerrain).isEmpty());
        ASSERT_EQ(scene.forestScene.placements.size(), 1u);
        EXPECT_FLOAT_EQ(scene.forestScene.placements[0].z, c.expected) << c.z << " " << c.aboveGround;
    }
    scene.heightAboveGroundCloud = false;
    scene.forestScene.placements.clear();
    QTableWidget elevated(0, ForestObjectColumnCount);
    appendRow(&elevated, {"Sign", "Rock", "1001.5", "2002", "312.5", "", "", "", "", "", ""});
    EXPECT_TRUE(tarvikForestPlaceObjectRows(&elevated, scene, false).isEmpty());
    tarvikForestFillObjectTable(&listed, scene);
    ASSERT_EQ(listed.rowCount(), 1);
    EXPECT_EQ(listed.item(0, ForestObjectColumnZ)->text(), QStringLiteral("312.500"));
}

} // namespace
} // namespace tarvik
