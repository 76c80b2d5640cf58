// The wiring of the Virtual Forest dialog: every control calls its operation.
// The dialog is a stand-in with the runner's labels; each case presses a
// control and looks at the effect (table rows, the forest scene, angle
// fields, titles, files written and read).

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFormLayout>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextStream>
#include <QVBoxLayout>

#include "scene/scene_model.h"
#include "scene/virtual_forest_scene.h"
#include "support/gui/modal_answerer.h"
#include "forest_ui/forest_model_library.h"
#include "forest_option_form.h"
#include "tools/tool_dialog_behaviour.h"
#include "forest_ui/virtual_forest_wiring.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// The Virtual Forest dialog as the runner lays it out, reduced to the
// controls the wiring needs, with the same labels.
struct ForestDialogStandIn {
    QDialog dialog;
    QFormLayout* form = nullptr;
    VirtualForestDialogControls c;

    template <class W>
    W* row(const QString& label, W* w)
    {
        return test::addFormRow(form, label, w);
    }
    static QPushButton* button(QLayout* layout, const QString& text)
    {
        auto* b = new QPushButton(text);
        layout->addWidget(b);
        return b;
    }

    ForestDialogStandIn()
    {
        dialog.setWindowTitle(QStringLiteral("Virtual Forest Visualization"));
        auto* page = new QVBoxLayout(&dialog);
        form = new QFormLayout;
        page->addLayout(form);
        c.dialog = &dialog;
        c.colourRules = new QPushButton(QStringLiteral("Edit colour palette, ranges and classes…"));
        test::addForestOptionRows(form, c.options, c.crownBase, c.colourRules);
        c.birds = row(QString(), new QCheckBox(QStringLiteral("Include automatically placed moving birds")));
        c.birdCount = row(QStringLiteral("Moving bird count"), new QSpinBox);

        auto* library = new QGroupBox(QStringLiteral("Realistic 3D Model and Fauna Library"));
        page->addWidget(library);
        c.library = library;
        auto* lib = new QVBoxLayout(library);
        c.models = new QListWidget;
        lib->addWidget(c.models);
        auto* libButtons = new QHBoxLayout;
        lib->addLayout(libButtons);
        c.importModels = button(libButtons, QStringLiteral("Import 3D model files…"));
        c.importCatalog = button(libButtons, QStringLiteral("Import model catalog CSV…"));
        c.clearModels = button(libButtons, QStringLiteral("Clear models"));

        c.includeObjects = new QGroupBox(QStringLiteral("Include additional 3D objects"));
        c.includeObjects->setCheckable(true);
        c.includeObjects->setChecked(false);
        lib->addWidget(c.includeObjects);
        auto* groupLayout = new QVBoxLayout(c.includeObjects);
        c.objectsPage = new QWidget;
        groupLayout->addWidget(c.objectsPage);
        auto* objects = new QVBoxLayout(c.objectsPage);
        c.objectsNote = new QLabel;
        objects->addWidget(c.objectsNote);
        c.objects = new QTableWidget(0, 11);
        c.objects->setHorizontalHeaderLabels({"Name", "Model / Asset", "X", "Y", "Z", "Height above ground", "Scale",
                                              "Yaw", "Pitch", "Roll", "Category"});
        c.objects->setSelectionBehavior(QAbstractItemView::SelectRows);
        c.objects->setSelectionMode(QAbstractItemView::ExtendedSelection);
        objects->addWidget(c.objects);
        auto* objectButtons = new QHBoxLayout;
        objects->addLayout(objectButtons);
        c.importPlacements = button(objectButtons, QStringLiteral("Import object placements CSV…"));
        c.addObject = button(objectButtons, QStringLiteral("Add object"));
        c.deleteObjects = button(objectButtons, QStringLiteral("Delete selected"));
        c.clearObjects = button(objectButtons, QStringLiteral("Clear table"));
        c.exportPlacements = button(objectButtons, QStringLiteral("Export object CSV"));

        auto* preview = new QGroupBox(QStringLiteral("Selected Model Preview / Orientation"));
        lib->addWidget(preview);
        auto* pv = new QHBoxLayout(preview);
        c.previewScene = new QGraphicsScene(&dialog);
        c.previewView = new QGraphicsView(c.previewScene);
        pv->addWidget(c.previewView);
        auto* angles = new QFormLayout;
        pv->addLayout(angles);
        const auto angle = [angles](const QString& label) {
            auto* box = new QDoubleSpinBox;
            box->setRange(-360.0, 360.0);
            box->setSingleStep(5.0);
            box->setSuffix(QStringLiteral("°"));
            angles->addRow(label, box);
            return box;
        };
        c.rotateX = angle(QStringLiteral("Preview rotate X"));
        c.rotateY = angle(QStringLiteral("Preview rotate Y"));
        c.rotateZ = angle(QStringLiteral("Preview rotate Z"));
        auto* plus = new QHBoxLayout;
        angles->addRow(plus);
        c.plusX = button(plus, QStringLiteral("X +90°"));
        c.plusY = button(plus, QStringLiteral("Y +90°"));
        c.plusZ = button(plus, QStringLiteral("Z +90°"));
        c.resetRotation = button(plus, QStringLiteral("Reset preview rotation"));
        c.applyRotation = new QPushButton(QStringLiteral("Apply rotation to model"));
        angles->addRow(c.applyRotation);
        c.previewNote = new QLabel;
        angles->addRow(c.previewNote);

        c.treeGroup = new QGroupBox(QStringLiteral("Tree List / Per-tree 3D Model Assignment"));
        page->addWidget(c.treeGroup);
        auto* treeLayout = new QVBoxLayout(c.treeGroup);
        c.trees = new QTableWidget(0, 8);
        c.trees->setHorizontalHeaderLabels({"Tree ID", "X", "Y", "Height (m)", "Crown radius (m)",
                                            "Crown base height (m)", "Class", "3D Model"});
        c.trees->setSelectionBehavior(QAbstractItemView::SelectRows);
        c.trees->setSelectionMode(QAbstractItemView::ExtendedSelection);
        treeLayout->addWidget(c.trees);
        auto* treeButtons = new QHBoxLayout;
        treeLayout->addLayout(treeButtons);
        c.addTree = button(treeButtons, QStringLiteral("Add tree"));
        c.deleteTrees = button(treeButtons, QStringLiteral("Delete selected"));
        c.clearTrees = button(treeButtons, QStringLiteral("Clear table"));
        c.assignByRule = button(treeButtons, QStringLiteral("Assign models by rule…"));
        c.assignSelected = button(treeButtons, QStringLiteral("Assign selected model to selected tree(s)"));
        c.resetToAuto = button(treeButtons, QStringLiteral("Set selected tree(s) to Auto"));
        c.importTrees = button(treeButtons, QStringLiteral("Import CSV file(s)"));
        c.exportTrees = button(treeButtons, QStringLiteral("Export CSV"));
    }
};

bool shown(const QWidget* w) { return !w->isHidden(); }

// A small valid model: a triangle 2 m high.
ForestModelAsset triangleModel(const QString& name)
{
    ForestModelAsset asset;
    asset.name = name;
    asset.sourcePath = QStringLiteral("/models/") + name + QStringLiteral(".obj");
    ForestVertex a, b, t;
    a.x = -0.5f;
    b.x = 0.5f;
    t.z = 2.0f;
    asset.vertices = {a, b, t};
    asset.indices = {0, 1, 2};
    asset.materials.push_back(ForestMaterial{});
    asset.batches.push_back(ForestMeshBatch{0, 3, 0});
    asset.computeBounds();
    return asset;
}

// The window and the wired stand-in for one case.
struct Wired {
    TarvikMainWindow window;
    ForestDialogStandIn d;
    ForestColourRuleValues rules;
    Wired() { wireVirtualForestDialog(window, d.c, rules); }
    VirtualForestScene& forest() { return window.sceneModel->forestScene; }
};

// Replaces the shared file dialogs for one case.
struct FileDialogStub {
    ToolFileDialogs saved = toolFileDialogs();
    QString path;
    QStringList paths;
    QStringList titles;
    FileDialogStub()
    {
        const auto one = [this](QWidget*, const QString& title, const QString&, const QString&) {
            titles << title;
            return path;
        };
        toolFileDialogs().saveFile = one;
        toolFileDialogs().openFile = one;
        toolFileDialogs().folder = one;
        toolFileDialogs().openFiles = [this](QWidget*, const QString& title, const QString&, const QString&) {
            titles << title;
            return paths;
        };
    }
    ~FileDialogStub() { toolFileDialogs() = saved; }
};

TEST(VirtualForestWiring, RowsFollowTheChoicesFromTheStart)
{
    Wired w;
    const ForestDialogStandIn& d = w.d;
    // Simple family, natural green: no colour rules, no library, no model column.
    EXPECT_TRUE(shown(d.c.options.crownShape));
    EXPECT_FALSE(shown(d.c.colourRules));
    EXPECT_FALSE(shown(d.c.library));
    EXPECT_FALSE(shown(d.c.options.opacity));
    EXPECT_TRUE(d.c.trees->isColumnHidden(7));
    EXPECT_EQ(d.c.treeGroup->title(), QStringLiteral("Tree List"));
    EXPECT_FALSE(shown(d.c.assignByRule));
    EXPECT_FALSE(shown(d.c.birdCount));
    EXPECT_FALSE(shown(d.c.objectsPage));
    EXPECT_FALSE(shown(d.c.crownBase.percentile));
    EXPECT_FALSE(shown(d.c.crownBase.fraction));
    EXPECT_FALSE(shown(d.c.options.sunAzimuth));

    d.c.options.colourBy->setCurrentIndex(2);
    EXPECT_TRUE(shown(d.c.colourRules));
    d.c.options.shading->setChecked(true);
    EXPECT_TRUE(shown(d.c.options.sunAzimuth));
    d.c.crownBase.crownBase->setCurrentIndex(1);
    EXPECT_TRUE(shown(d.c.crownBase.percentile));
    EXPECT_TRUE(shown(d.c.crownBase.fraction));
    d.c.crownBase.crownBase->setCurrentIndex(2);
    EXPECT_FALSE(shown(d.c.crownBase.percentile));
    EXPECT_TRUE(shown(d.c.crownBase.fraction));
    d.c.birds->setChecked(true);
    EXPECT_TRUE(shown(d.c.birdCount));
    d.c.includeObjects->setChecked(true);
    EXPECT_TRUE(shown(d.c.objectsPage));
    d.c.includeObjects->setChecked(false);
    EXPECT_FALSE(shown(d.c.objectsPage));

    // Realistic models: the table mode retitles the group and shows the
    // model column and the assignment buttons; the simple rows go.
    d.c.options.family->setCurrentIndex(1);
    EXPECT_EQ(d.c.treeGroup->title(), QStringLiteral("Tree List / Per-tree 3D Model Assignment"));
    EXPECT_FALSE(d.c.trees->isColumnHidden(7));
    EXPECT_TRUE(shown(d.c.assignByRule) && shown(d.c.assignSelected) && shown(d.c.resetToAuto));
    EXPECT_TRUE(shown(d.c.library));
    EXPECT_FALSE(shown(d.c.colourRules));
    EXPECT_FALSE(shown(d.c.options.crownShape));
    EXPECT_TRUE(shown(d.c.options.opacity));
    EXPECT_FALSE(shown(d.c.options.lodDistance));
    d.c.options.hybrid->setChecked(true);
    EXPECT_TRUE(shown(d.c.options.lodDistance));
}

TEST(VirtualForestWiring, ColourRulesButtonEditsTheWorkingCopy)
{
    Wired w;
    w.rules.palette = 1;
    w.rules.classCount = 5;
    w.rules.useTreeListRange = false;
    w.rules.maximum = 30.0;
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    w.d.c.colourRules->click();
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Virtual Forest Colour Rules"));
    EXPECT_EQ(w.rules.classColours.size(), 5u);
    EXPECT_EQ(w.rules.classBreaks, std::vector<double>({6, 12, 18, 24}));
    EXPECT_EQ(w.d.c.colourRules->text(), QString::fromUtf8("5 classes \u2014 Viridis"));
}

TEST(VirtualForestWiring, TreeTableButtons)
{
    Wired w;
    QTableWidget* trees = w.d.c.trees;
    w.d.c.addTree->click();
    w.d.c.addTree->click();
    w.d.c.addTree->click();
    ASSERT_EQ(trees->rowCount(), 3);
    EXPECT_EQ(trees->item(2, 7)->text(), QStringLiteral("Auto"));

    // Model assignment by selection, then back to Auto.
    w.forest().addModel(triangleModel(QStringLiteral("Spruce")));
    w.d.c.models->addItem(QStringLiteral("Spruce"));
    w.d.c.models->setCurrentRow(0);
    trees->clearSelection();
    trees->selectRow(1);
    w.d.c.assignSelected->click();
    EXPECT_EQ(trees->item(1, 7)->text(), QStringLiteral("Spruce"));
    EXPECT_EQ(trees->item(0, 7)->text(), QStringLiteral("Auto"));
    w.d.c.resetToAuto->click();
    EXPECT_EQ(trees->item(1, 7)->text(), QStringLiteral("Auto"));

    // The rule dialog opens over the Virtual Forest dialog.
    {
        test::ModalAnswerer answer;
        answer.reject();
        w.d.c.assignByRule->click();
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Assign 3D Models by Rule"));
    }

    // A click in the "3D Model" column opens its editor; other columns do not.
    w.d.c.options.family->setCurrentIndex(1);
    w.d.dialog.show();
    const auto editor = [trees](int column) { return trees->indexWidget(trees->model()->index(0, column)); };
    trees->cellClicked(0, 3);
    EXPECT_EQ(editor(3), nullptr);
    trees->cellClicked(0, 7);
    EXPECT_NE(editor(7), nullptr);
    w.d.dialog.hide();

    trees->clearSelection();
    trees->selectRow(0);
    w.d.c.deleteTrees->click();
    EXPECT_EQ(trees->rowCount(), 2);
    w.d.c.clearTrees->click();
    EXPECT_EQ(trees->rowCount(), 0);
}

TEST(VirtualForestWiring, PreviewAnglesAndModelLibrary)
{
    Wired w;
    const ForestDialogStandIn& d = w.d;
    d.c.plusX->click();
    EXPECT_DOUBLE_EQ(d.c.rotateX->value(), 90.0);
    for (int i = 0; i < 5; ++i)
        d.c.plusZ->click();
    EXPECT_DOUBLE_EQ(d.c.rotateZ->value(), 360.0); // the field stops at 360
    d.c.plusY->click();
    EXPECT_DOUBLE_EQ(d.c.rotateY->value(), 90.0);
    d.c.resetRotation->click();
    EXPECT_DOUBLE_EQ(d.c.rotateX->value(), 0.0);
    EXPECT_DOUBLE_EQ(d.c.rotateY->value(), 0.0);
    EXPECT_DOUBLE_EQ(d.c.rotateZ->value(), 0.0);

    // A model in the library: the list refresh and the preview draw it.
    w.forest().addModel(triangleModel(QStringLiteral("Birch")));
    w.forest().addModel(triangleModel(QStringLiteral("Pine")));
    tarvikForestRefreshModelList(d.c.models, w.window);
    ASSERT_EQ(d.c.models->count(), 2);
    d.c.models->setCurrentRow(0);
    d.c.rotateZ->setValue(45.0);
    d.c.models->setCurrentRow(1);
    EXPECT_DOUBLE_EQ(d.c.rotateZ->value(), 0.0); // a new model starts unturned
    EXPECT_FALSE(d.c.previewScene->items().isEmpty());
    // An angle change redraws the preview: the upright model lies down.
    const QRectF upright = d.c.previewScene->itemsBoundingRect();
    d.c.rotateY->setValue(90.0);
    const QRectF lying = d.c.previewScene->itemsBoundingRect();
    EXPECT_GT(upright.height(), upright.width());
    EXPECT_GT(lying.width(), lying.height());
    d.c.rotateY->setValue(0.0);

    // "Apply rotation to model" turns the model for good.
    const std::uint64_t revision = w.forest().models[1].revision; // the current model
    d.c.rotateX->setValue(90.0);
    {
        test::ModalAnswerer answer(300);
        d.c.applyRotation->click();
    }
    EXPECT_GT(w.forest().models[1].revision, revision);
    EXPECT_DOUBLE_EQ(d.c.rotateX->value(), 0.0);

    // "Clear models" empties the scene, the list and the preview.
    const QString notedWithModel = d.c.previewNote->text();
    d.c.clearModels->click();
    EXPECT_TRUE(w.forest().models.empty());
    EXPECT_EQ(d.c.models->count(), 0);
    EXPECT_NE(d.c.previewNote->text(), notedWithModel);
}

TEST(VirtualForestWiring, ImportModelsFromFiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString obj = dir.filePath(QStringLiteral("stump.obj"));
    {
        QFile f(obj);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Text));
        QTextStream(&f) << "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1.5\nf 1 2 4\nf 2 3 4\nf 3 1 4\n";
    }
    Wired w;
    FileDialogStub files;
    files.paths = {obj};
    test::ModalAnswerer answer(300);
    w.d.c.importModels->click();
    ASSERT_EQ(w.forest().models.size(), 1u);
    EXPECT_EQ(w.d.c.models->count(), 1);
    EXPECT_EQ(w.d.c.models->currentRow(), 0);
}

QStringList fileLines(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void writeText(const QString& path, const QString& text)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Text));
    f.write(text.toUtf8());
}

TEST(VirtualForestWiring, TreeListAndObjectCsvButtons)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Wired w;
    const ForestDialogStandIn& d = w.d;
    FileDialogStub files;

    // Tree list out and back in.
    d.c.addTree->click();
    d.c.addTree->click();
    files.path = dir.filePath(QStringLiteral("trees.csv"));
    d.c.exportTrees->click();
    const QStringList treeLines = fileLines(files.path);
    ASSERT_EQ(treeLines.size(), 3);
    EXPECT_EQ(treeLines[0], QStringLiteral("tree_id,x,y,height,crown_radius,crown_base_height,class,model"));
    d.c.clearTrees->click();
    ASSERT_EQ(d.c.trees->rowCount(), 0);
    files.paths = {files.path};
    d.c.importTrees->click();
    EXPECT_EQ(d.c.trees->rowCount(), 2);

    // Object rows (their buttons work while the group is ticked): add,
    // export, clear, import (which writes the note), delete.
    d.c.includeObjects->setChecked(true);
    d.c.addObject->click();
    ASSERT_EQ(d.c.objects->rowCount(), 1);
    EXPECT_EQ(d.c.objects->item(0, 0)->text(), QStringLiteral("Object"));
    d.c.objects->item(0, 1)->setText(QStringLiteral("Rock"));
    files.path = dir.filePath(QStringLiteral("objects.csv"));
    d.c.exportPlacements->click();
    const QStringList objectLines = fileLines(files.path);
    ASSERT_EQ(objectLines.size(), 2);
    EXPECT_TRUE(objectLines[0].startsWith(QStringLiteral("name,asset,x,y,z")));
    d.c.clearObjects->click();
    EXPECT_EQ(d.c.objects->rowCount(), 0);
    files.paths = {files.path};
    d.c.importPlacements->click();
    ASSERT_EQ(d.c.objects->rowCount(), 1);
    EXPECT_EQ(d.c.objects->item(0, 1)->text(), QStringLiteral("Rock"));
    EXPECT_TRUE(d.c.includeObjects->isChecked());
    EXPECT_TRUE(shown(d.c.objectsPage));
    EXPECT_TRUE(d.c.objectsNote->text().startsWith(QStringLiteral("Imported 1 ")));
    d.c.objects->selectRow(0);
    d.c.deleteObjects->click();
    EXPECT_EQ(d.c.objects->rowCount(), 0);

    EXPECT_EQ(files.titles, QStringList({"Export Tree List", "Import Tree Lists", "Export Scene Object Placements",
                                         "Import Additional 3D Object Placements"}));
}

TEST(VirtualForestWiring, ModelCatalogSwitchesToRealisticModels)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    writeText(dir.filePath(QStringLiteral("fir.obj")),
              QStringLiteral("v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 3\nf 1 2 4\nf 2 3 4\nf 3 1 4\n"));
    writeText(dir.filePath(QStringLiteral("catalog.csv")), QStringLiteral("model,asset_path\nFir,fir.obj\n"));
    Wired w;
    FileDialogStub files;
    files.paths = {dir.filePath(QStringLiteral("catalog.csv"))};
    test::ModalAnswerer answer(300);
    w.d.c.importCatalog->click();
    ASSERT_EQ(w.forest().models.size(), 1u);
    EXPECT_EQ(w.forest().models[0].name, QStringLiteral("Fir"));
    EXPECT_EQ(w.d.c.models->count(), 1);
    // The family switch reaches the rows, the library and the tree table mode.
    EXPECT_EQ(w.d.c.options.family->currentData().toInt(), 2);
    EXPECT_TRUE(shown(w.d.c.library));
    EXPECT_FALSE(w.d.c.trees->isColumnHidden(7));
    EXPECT_EQ(w.d.c.treeGroup->title(), QStringLiteral("Tree List / Per-tree 3D Model Assignment"));
}

} // namespace
} // namespace tarvik
