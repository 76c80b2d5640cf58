// The model library of the Virtual Forest dialog: list entries and tooltips,
// the preview (sampling, rotation, fitting, hint text), applying a rotation
// and importing several files of which one fails. The dialog's group is a
// stand-in with the same widgets.

#include <gtest/gtest.h>

#include <QDoubleSpinBox>
#include <QFile>
#include <QGraphicsLineItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QImage>
#include <QPixmap>
#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "scene/forest_model_import.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "forest_ui/forest_model_library.h"
#include "tools/tool_dialog_behaviour.h"
#include "window/main_window.h"

// GoogleTest finds PrintTo by argument-dependent lookup, so the overload must sit in the namespace
// of QString, which these macros open when Qt is built with one. Without it a failed comparison
// would not print the text in readable form.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace tarvik {
namespace {

// Compared word for word with the note label once the library is empty.
const QString kHint = QStringLiteral("Import and select a model to preview it.");

// The "Realistic 3D Model and Fauna Library" group as the dialog lays it out.
struct LibraryGroup {
    // Members are destroyed in reverse order, so the dialog and its child widgets go first and the
    // window, whose scene holds the models, goes last.
    TarvikMainWindow window;
    QWidget dialog;
    // The raw pointers below are owned by the dialog through Qt parenting; nothing here deletes
    // them.
    QListWidget* list = nullptr;
    QGraphicsScene* scene = nullptr;
    QGraphicsView* view = nullptr;
    QLabel* note = nullptr;
    QDoubleSpinBox* rotate[3] = {};
    // Counted by refreshList() and preview(), so a test can tell how often the tested functions
    // called back.
    int listRefreshes = 0;
    int previewRefreshes = 0;

    // Builds the widgets and connects each angle field to preview(). The connection captures this,
    // so the group has to stay where it was built.
    LibraryGroup()
    {
        auto* layout = new QVBoxLayout(&dialog);
        list = new QListWidget(&dialog);
        scene = new QGraphicsScene(&dialog);
        view = new QGraphicsView(scene, &dialog);
        // Leaves room for the largest frame the tests expect: 276 wide (260 + 16) and 196 high
        // (180 + 16).
        view->setMinimumSize(300, 210);
        view->setBackgroundBrush(QColor(18, 22, 26));
        note = new QLabel(&dialog);
        note->setWordWrap(true);
        layout->addWidget(list);
        layout->addWidget(view);
        layout->addWidget(note);
        // The loop variable is a reference to the pointer, so each new spin box lands in the array
        // and not in a copy.
        for (QDoubleSpinBox*& field : rotate) {
            field = new QDoubleSpinBox(&dialog);
            field->setRange(-360.0, 360.0);
            field->setSingleStep(5.0);
            field->setSuffix(QStringLiteral("°"));
            layout->addWidget(field);
            // The dialog as context object ends the connection when the dialog goes. valueChanged
            // fires only on a real change, so setting a field to the value it already has draws
            // nothing.
            QObject::connect(field, &QDoubleSpinBox::valueChanged, &dialog, [this] { preview(); });
        }
    }
    VirtualForestScene& forest() { return window.sceneModel->forestScene; }
    void refreshList()
    {
        ++listRefreshes;
        tarvikForestRefreshModelList(list, window);
    }
    // Draws whatever row is current with the three angles as they stand in the fields. It runs
    // both on direct calls from the tests and on each angle change.
    void preview()
    {
        ++previewRefreshes;
        tarvikForestPreviewModel(scene, view, list, window, note, rotate[0], rotate[1], rotate[2]);
    }
    // Wraps the counting member function, so a refresh made by the tested code is counted like one
    // made by the test.
    std::function<void()> listCallback() { return [this] { refreshList(); }; }
    std::function<void()> previewCallback() { return [this] { preview(); }; }
    int lineCount() const
    {
        // The cast gives null for an item of another kind, and the comparison then adds 0 instead
        // of 1.
        int n = 0;
        for (QGraphicsItem* item : scene->items())
            n += qgraphicsitem_cast<QGraphicsLineItem*>(item) != nullptr;
        return n;
    }
};

// A model with the given triangles (vertex triples), standing as given.
ForestModelAsset meshModel(const QString& name, const std::vector<std::array<float, 3>>& corners)
{
    ForestModelAsset model;
    model.name = name;
    for (const auto& c : corners) {
        ForestVertex v;
        v.x = c[0];
        v.y = c[1];
        v.z = c[2];
        model.vertices.push_back(v);
        // The size is read before the push, so the indices run 0, 1, 2 and so on: each corner has
        // its own vertex and three corners in a row form one triangle.
        model.indices.push_back(static_cast<std::uint32_t>(model.indices.size()));
    }
    model.materials.resize(1);
    // Has to follow the loop, because the bounds are taken from the vertices.
    model.computeBounds();
    return model;
}

// Unites the boxes of the edges to measure the drawn shape. The start value is a null rectangle,
// which united() ignores.
QRectF linesBounds(const std::vector<QLineF>& lines)
{
    QRectF bounds;
    // Normalizing handles edges that run left or up. The padding of 1e-9 keeps even an edge drawn
    // as a single point from being a null rectangle, and is far below the tolerances used by the
    // tests.
    for (const QLineF& line : lines)
        bounds = bounds.united(QRectF(line.p1(), line.p2()).normalized().adjusted(0, 0, 1e-9, 1e-9));
    return bounds;
}

TEST(ForestModelLibrary, ListEntryNamesSizesAxesAndNotice)
{
    struct Case {
        std::uint32_t upAxis;
        QString notice;
        QString text;
        QString tip;
    };
    // Only the axis letter varies. "1/2 textured" comes from two materials of which one has a
    // texture path, and W is the x extent 2 - (-2) = 4, not the y extent of 3.
    const QString base = QStringLiteral("Birch  [1000 vertices, 1/2 textured, imported %1-up, H=12.50 m, W=4.00 m]");
    const QString source = QStringLiteral("Source file: /models/birch.obj");
    // Axis 0 gives X and 1 gives Y; 2 and the out-of-range 7 both give Z. A notice adds the
    // warning sign to the entry and its text, after a blank line, to the tooltip.
    const std::vector<Case> cases = {
        {1, {}, base.arg("Y"), source},
        {0, {}, base.arg("X"), source},
        {2, {}, base.arg("Z"), source},
        {7, {}, base.arg("Z"), source},
        {1, QStringLiteral("No texture."), base.arg("Y") + QStringLiteral("  \u26A0"),
         source + QStringLiteral("\n\nNo texture.")},
    };
    for (const Case& c : cases) {
        ForestModelAsset model;
        model.name = QStringLiteral("Birch");
        model.sourcePath = QStringLiteral("/models/birch.obj");
        model.vertices.resize(1000);
        model.materials.resize(2);
        model.materials[1].texturePath = QStringLiteral("bark.png");
        model.upAxis = c.upAxis;
        // Height and bounds are set by hand, because the 1000 vertices are all default ones and
        // carry no shape.
        model.height = 12.5f;
        model.boundsMin = {-2.0f, -1.5f, 0.0f};
        model.boundsMax = {2.0f, 1.5f, 12.5f};
        model.notice = c.notice;
        EXPECT_EQ(tarvikForestModelListText(model), c.text);
        EXPECT_EQ(tarvikForestModelToolTip(model), c.tip);
    }
}

TEST(ForestModelLibrary, RefreshKeepsTheCurrentRowInsideTheList)
{
    LibraryGroup g;
    for (const char* name : {"A", "B", "C"})
        g.forest().addModel(meshModel(QString::fromLatin1(name), {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}));
    // The list was empty before, so no row was current; the refresh is expected to pick the first.
    g.refreshList();
    ASSERT_EQ(g.list->count(), 3);
    EXPECT_EQ(g.list->currentRow(), 0);
    EXPECT_TRUE(g.list->item(1)->text().startsWith(QStringLiteral("B  [3 vertices")));
    // Row 2 is the last of three. Once a model is removed that row no longer exists, so the
    // refresh has to fall back to row 1, the new last one.
    g.list->setCurrentRow(2);
    g.forest().models.pop_back();
    g.refreshList();
    EXPECT_EQ(g.list->count(), 2);
    EXPECT_EQ(g.list->currentRow(), 1);

    // "Clear models": the list empties and the preview shows the hint.
    g.preview();
    // Makes sure something is drawn first; otherwise the empty scene checked below would prove
    // nothing.
    EXPECT_GT(g.lineCount(), 0);
    g.forest().clear();
    g.refreshList();
    g.preview();
    EXPECT_EQ(g.list->count(), 0);
    EXPECT_EQ(g.note->text(), kHint);
    EXPECT_TRUE(g.scene->items().isEmpty());
}

TEST(ForestModelLibrary, PreviewSamplesEveryNthTriangle)
{
    struct Case {
        std::size_t indices;
        std::size_t stride;
    };
    // The expected strides equal 3 * max(1, indices / 3 / 6000) in whole numbers. 35,999 indices
    // give 11,999 triangles and a step of 1, so stride 3; 36,000 give 12,000 and a step of 2, so
    // stride 6; 1,000,000 give 333,333 and a step of 55, so stride 165.
    for (const Case& c : std::vector<Case>{{0, 3}, {3, 3}, {35999, 3}, {36000, 6}, {360000, 60}, {1000000, 165}})
        EXPECT_EQ(tarvikForestPreviewStride(c.indices), c.stride) << c.indices;

    // 360,000 indices over a small vertex list: every 60th index starts a
    // drawn triangle, 6,000 triangles of three edges.
    ForestModelAsset model = meshModel(QStringLiteral("Dense"), {{0, 0, 0}, {1, 0, 0}, {0, 0, 2}});
    model.indices.resize(360000);
    // Repeats corners 0, 1, 2. As the stride of 60 is a multiple of 3, each sampled triangle
    // starts at corner 0 and is a whole one.
    for (std::size_t i = 0; i < model.indices.size(); ++i)
        model.indices[i] = static_cast<std::uint32_t>(i % 3);
    EXPECT_EQ(tarvikForestPreviewLines(model, 0, 0, 0).size(), 18000u);

    // A triangle with an index outside the vertex list is left out.
    ForestModelAsset broken = meshModel(QStringLiteral("Broken"), {{0, 0, 0}, {1, 0, 0}, {0, 0, 2}});
    // The list has three vertices, so 99 is out of range. The first triangle still has to give its
    // three edges.
    broken.indices.insert(broken.indices.end(), {0, 1, 99});
    EXPECT_EQ(tarvikForestPreviewLines(broken, 0, 0, 0).size(), 3u);
}

TEST(ForestModelLibrary, PreviewShowsTheModelAsItWillStandAfterRotation)
{
    // A thin upright triangle: 1 wide, 10 tall.
    const ForestModelAsset model = meshModel(QStringLiteral("Pole"), {{0, 0, 0}, {1, 0, 0}, {0, 0, 10}});
    const QRectF upright = linesBounds(tarvikForestPreviewLines(model, 0, 0, 0));
    // The scale is set by the height: 180 / 10 = 18 per unit, which also makes the width of 1 come
    // out as 18. Filling the width of 260 instead would make the pole far too tall.
    EXPECT_NEAR(upright.height(), 180.0, 1e-6);
    EXPECT_NEAR(upright.width(), 18.0, 1e-6);
    EXPECT_NEAR(upright.center().x(), 0.0, 1e-6);
    EXPECT_NEAR(upright.center().y(), 0.0, 1e-6);
    // The top (z = 10) is drawn above the foot: smaller screen y.
    const std::vector<QLineF> lines = tarvikForestPreviewLines(model, 0, 0, 0);
    // The second edge ends at the third corner, the top. A drawing 180 high and centred on 0
    // reaches up to -90.
    EXPECT_NEAR(lines[1].p2().y(), -90.0, 1e-6);

    // Turned 90° about X the pole lies along -Y, which the oblique view draws
    // as a wide, low shape: h spans 3.5, v spans 1.2, so the width fills 260.
    const QRectF lying = linesBounds(tarvikForestPreviewLines(model, 90, 0, 0));
    // The smaller of 260 / 3.5 = 74.3 and 180 / 1.2 = 150 is the scale, so now the width is the
    // limit and the height comes to about 89.1.
    EXPECT_NEAR(lying.width(), 260.0, 1e-3);
    EXPECT_NEAR(lying.height(), 1.2 * 260.0 / 3.5, 1e-3);

    LibraryGroup g;
    g.forest().addModel(model);
    // Sets the figure that the note has to quote, as 10.00 m.
    g.forest().models[0].height = 10.0f;
    g.dialog.resize(400, 500);
    // Shown before the preview is drawn, so that the view has its laid-out size when the drawing
    // is fitted and can be grabbed further down.
    g.dialog.show();
    g.refreshList();
    g.preview();
    EXPECT_EQ(g.note->text(), QStringLiteral("Auto-oriented to Z-up. Source height after orientation: 10.00 m. Adjust "
                                             "rotation if the tree is still not upright, then Apply rotation."));
    EXPECT_EQ(g.lineCount(), 3);
    const QRectF frame = g.scene->sceneRect();
    // The drawing is 180 high and the scene rectangle adds 16 in total as a margin.
    EXPECT_NEAR(frame.height(), 196.0, 1e-6);
    for (QGraphicsItem* item : g.scene->items()) {
        const QPen pen = static_cast<QGraphicsLineItem*>(item)->pen();
        EXPECT_EQ(pen.color(), QColor(120, 190, 105));
        EXPECT_DOUBLE_EQ(pen.widthF(), 0.7);
    }
    // The whole drawing fits the view.
    const QRect shown = g.view->mapFromScene(frame).boundingRect();
    // One pixel of slack on each side allows for the rounding of mapFromScene() to whole pixels.
    EXPECT_TRUE(g.view->viewport()->rect().adjusted(-1, -1, 1, 1).contains(shown));
    // The edges show on the dark background.
    const QImage picture = g.view->viewport()->grab().toImage();
    // The background has a green value of 22 and the pen one of 190, so a threshold of 120 counts
    // edge pixels, including those blended to a good part with the background.
    int edgePixels = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            edgePixels += QColor(picture.pixel(x, y)).green() > 120;
    EXPECT_GT(edgePixels, 50);
    // A pixel near the corner lies outside the centred drawing and has to keep the background
    // colour.
    EXPECT_EQ(QColor(picture.pixel(2, 2)), QColor(18, 22, 26));

    g.rotate[0]->setValue(90.0); // the dialog redraws on every angle change
    // Lying down, the pole fills the width of 260, plus the margin of 16. No call to preview()
    // stands here, so this also proves that the field's signal caused the redraw.
    EXPECT_NEAR(g.scene->sceneRect().width(), 276.0, 1e-3);

    // A model whose full mesh is gone keeps its note but draws nothing.
    g.forest().models[0].indices.clear();
    g.preview();
    EXPECT_TRUE(g.scene->items().isEmpty());
    EXPECT_TRUE(g.note->text().startsWith(QStringLiteral("Auto-oriented")));
}

TEST(ForestModelLibrary, ApplyRotationTurnsTheModelAndResetsTheFields)
{
    LibraryGroup g;
    g.forest().addModel(meshModel(QStringLiteral("Pole"), {{0, 0, 0}, {1, 0, 0}, {0, 0, 10}}));
    g.forest().addModel(ForestModelAsset{}); // not valid
    g.refreshList();
    // The revision is the evidence of a change: equal means the model was left alone, one higher
    // means it was turned once.
    const std::uint64_t revision = g.forest().models[0].revision;
    g.rotate[0]->setValue(90.0);
    g.rotate[2]->setValue(-45.0);

    // No row selected: nothing happens.
    g.list->setCurrentRow(-1);
    tarvikForestApplyModelRotation(g.list, g.window, g.rotate[0], g.rotate[1], g.rotate[2], &g.dialog,
                                   g.listCallback(), g.previewCallback());
    EXPECT_EQ(g.forest().models[0].revision, revision);
    // The typed angles have to survive a call that does nothing, so the user can pick a row and
    // apply them.
    EXPECT_EQ(g.rotate[0]->value(), 90.0);

    g.list->setCurrentRow(0);
    // Taken just before the call, so the refresh made during setup does not count.
    const int listsBefore = g.listRefreshes;
    tarvikForestApplyModelRotation(g.list, g.window, g.rotate[0], g.rotate[1], g.rotate[2], &g.dialog,
                                   g.listCallback(), g.previewCallback());
    // One step for the whole rotation, although two of the three angles are set.
    EXPECT_EQ(g.forest().models[0].revision, revision + 1);
    for (QDoubleSpinBox* field : g.rotate)
        EXPECT_EQ(field->value(), 0.0);
    EXPECT_EQ(g.listRefreshes, listsBefore + 1);
    EXPECT_EQ(g.list->currentRow(), 0);
    // The pole now lies down: its height shrank.
    EXPECT_LT(g.forest().models[0].height, 5.0f);

    // An invalid model is refused with a warning and keeps the fields.
    g.list->setCurrentRow(1);
    g.rotate[1]->setValue(30.0);
    test::ModalAnswerer answer;
    // The answer has to be queued before the call, because the message box is modal and holds the
    // call until it is closed.
    answer.pressButton(QMessageBox::Ok);
    tarvikForestApplyModelRotation(g.list, g.window, g.rotate[0], g.rotate[1], g.rotate[2], &g.dialog,
                                   g.listCallback(), g.previewCallback());
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, "Model rotation");
    EXPECT_EQ(answer.seen()[0].text, "Selected tree model is invalid");
    EXPECT_EQ(g.rotate[1]->value(), 30.0);
}

// The stream closes at the end of the function, so the text is on disk before the importer opens
// the file.
void writeText(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
}

TEST(ForestModelLibrary, ImportReportsEachFailureAndSelectsTheNewestModel)
{
    test::TempDir dir;
    // A plain triangle of height 5 without texture coordinates; it is expected to come in without
    // a notice. The fern below has texture coordinates but names no texture, and is the one
    // expected to carry a notice.
    writeText(dir / "spruce.obj", "v 0 0 0\nv 1 0 0\nv 0 0 5\nf 1 2 3\n");
    writeText(dir / "broken.obj", "this is not a model\n");
    writeText(dir / "fern.obj", "v 0 0 0\nv 1 0 0\nv 0 0 1\nvt 0 0\nvt 1 0\nvt 0 1\nf 1/1 2/2 3/3\n");
    // The broken file stands in the middle, so a failure that ended the import would leave out the
    // fern.
    const QStringList paths{QString::fromStdString((dir / "spruce.obj").string()),
                            QString::fromStdString((dir / "broken.obj").string()),
                            QString::fromStdString((dir / "fern.obj").string())};

    LibraryGroup g;
    // toolFileDialogs() gives access to shared state, so a copy is kept here and put back on the
    // last line for the tests that follow.
    const ToolFileDialogs saved = toolFileDialogs();
    QStringList asked;
    // Captured by reference below, so changing it later changes what the next file dialog returns.
    QStringList chosen = paths;
    toolFileDialogs().openFiles = [&](QWidget*, const QString& title, const QString& start, const QString& filter) {
        asked << title << start << filter;
        return chosen;
    };
    test::ModalAnswerer answer;
    // One answer for the warning about the broken file and one for the texture message.
    answer.pressButton(QMessageBox::Ok).pressButton(QMessageBox::Ok);
    tarvikForestImportModels(&g.dialog, g.window, g.list, g.listCallback(), g.previewCallback());

    ASSERT_EQ(asked.size(), 3);
    EXPECT_EQ(asked[0], "Import 3D Models and Fauna");
    EXPECT_EQ(asked[1], tarvikModelLibraryFolder());
    EXPECT_EQ(asked[2], "3D models (*.obj *.glb *.gltf *.fbx *.ply *.stl *.dae *.3ds);;Textured GLB/glTF (*.glb "
                        "*.gltf);;OBJ + MTL (*.obj);;All Files (*.*)");
    ASSERT_EQ(answer.seen().size(), 2u);
    EXPECT_EQ(answer.seen()[0].title, "3D Model Import");
    EXPECT_EQ(answer.seen()[0].icon, QMessageBox::Warning);
    EXPECT_TRUE(answer.seen()[0].text.contains(QStringLiteral("broken.obj")));
    EXPECT_EQ(answer.seen()[1].title, "3D Model Texture");
    EXPECT_EQ(answer.seen()[1].icon, QMessageBox::Information);
    ASSERT_EQ(g.forest().models.size(), 2u);
    // The name is the file name without its extension.
    EXPECT_EQ(g.forest().models[0].name, "spruce");
    EXPECT_EQ(g.forest().models[1].name, "fern");
    ASSERT_EQ(g.list->count(), 2);
    // Row 1 is the last imported model, not the first row that a plain refresh of an empty list
    // selects.
    EXPECT_EQ(g.list->currentRow(), 1);
    EXPECT_TRUE(g.list->item(1)->text().endsWith(QStringLiteral("  \u26A0")));
    EXPECT_TRUE(g.list->item(1)->toolTip().endsWith(g.forest().models[1].notice));
    EXPECT_FALSE(g.list->item(0)->text().endsWith(QStringLiteral("  \u26A0")));
    EXPECT_TRUE(g.note->text().startsWith(QStringLiteral("Auto-oriented")));

    // Cancelling the file dialog still refreshes list and preview.
    chosen.clear();
    const int lists = g.listRefreshes, previews = g.previewRefreshes;
    tarvikForestImportModels(&g.dialog, g.window, g.list, g.listCallback(), g.previewCallback());
    EXPECT_EQ(g.listRefreshes, lists + 1);
    // The list has to be refreshed exactly once, whereas the preview may be drawn more than once.
    EXPECT_GE(g.previewRefreshes, previews + 1);
    EXPECT_EQ(g.forest().models.size(), 2u);
    toolFileDialogs() = saved;
}

} // namespace
} // namespace tarvik
