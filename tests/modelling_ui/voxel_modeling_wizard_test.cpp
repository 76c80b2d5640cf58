// The voxel-based modelling wizard: the voxel-source entries from the
// scene's layers, the footer per step, the saved specification with its
// defaults, and the refusal of missing observations or response.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>

#include "modelling_ui/aba_modeling_window.h"
#include "modelling_ui/voxel_modeling_wizard.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// Covers the wizard from two sides: the source list built from a scene's layers, and a live wizard
// driven through its widgets until it writes a JSON file. The second test is one sequence on a
// single wizard, so its order matters: the walk to the last step lets the refused save show its
// jump back, and fields filled for one save stay filled for the next. Saves that open a message
// box run in their own scope with a ModalAnswerer, which presses Ok and records the text.
TEST(VoxelModelingWizard, SourceEntriesFromTheScene)
{
    QtSceneModel scene;
    VectorLayerRecord boxes;
    boxes.name = QStringLiteral("Canopy cubes");
    boxes.path = QStringLiteral("/p/cubes.gpkg");
    // The name lacks the word "voxel", so it is the layer's data that gets it listed.
    boxes.voxelBoxes.assign(9, 1.0f);
    boxes.attributeArrays[QStringLiteral("count")] = {1.0};
    VectorLayerRecord emptyNamed;
    emptyNamed.name = QStringLiteral("My VOXEL layer");
    emptyNamed.path = QStringLiteral("/p/empty.gpkg");
    // The count array exists but holds no values; with no boxes either, the layer is listed for
    // the "VOXEL" in its name, whatever the case.
    emptyNamed.attributeArrays[QStringLiteral("count")] = {};
    VectorLayerRecord emptyUnnamed;
    emptyUnnamed.name = QStringLiteral("cubes 2");
    // The same empty count array, but no "voxel" in the name: left out.
    emptyUnnamed.attributeArrays[QStringLiteral("count")] = {};
    VectorLayerRecord roads;
    roads.name = QStringLiteral("voxel roads"); // a plain vector layer
    scene.vectors = {boxes, emptyNamed, emptyUnnamed, roads};
    const auto entries = abaVoxelSourceEntries(scene);
    // Four layers give three entries: the fixed "compute" choice first, then the two accepted
    // layers in scene order.
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries[0].second, QStringLiteral("compute"));
    EXPECT_EQ(entries[1].first, QStringLiteral("Canopy cubes"));
    EXPECT_EQ(entries[1].second, QStringLiteral("/p/cubes.gpkg"));
    EXPECT_EQ(entries[2].first, QStringLiteral("My VOXEL layer"));
}

TEST(VoxelModelingWizard, FooterDefaultsAndSaving)
{
    TarvikMainWindow main;
    tarvikInstallModelingWindow(main);
    EXPECT_TRUE(main.windowCommands.contains(QStringLiteral("showVoxelModelingWizard")));
    // Declared after main, so it is destroyed before the window it was given.
    VoxelModelingWizard wizard(main);
    EXPECT_EQ(wizard.windowTitle(), QStringLiteral("Voxel-based Modeling"));
    EXPECT_TRUE(wizard.styleSheet().contains(QStringLiteral("QDialog { background: #0f1418;")));
    EXPECT_EQ(wizard.steps->count(), 5);
    EXPECT_EQ(wizard.steps->item(0)->text(), QStringLiteral("01  Training observations"));
    EXPECT_EQ(wizard.stepLabel->text(), QStringLiteral("Step 1 of 5  |  Training observations"));
    EXPECT_FALSE(wizard.backButton->isEnabled());
    // Nothing is filled in yet, so moving forward does not depend on the fields; they are checked
    // when saving.
    for (int i = 0; i < 4; ++i)
        wizard.continueButton->click();
    EXPECT_EQ(wizard.steps->currentRow(), 4);
    EXPECT_EQ(wizard.stepLabel->text(), QStringLiteral("Step 5 of 5  |  Apply and export"));
    EXPECT_EQ(wizard.continueButton->text(), QStringLiteral("Save model"));
    EXPECT_TRUE(wizard.backButton->isEnabled());

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("voxel_model.json"));
    // The response stays empty, so the refusal below is due to that field alone.
    wizard.observations->setText(QStringLiteral("/data/obs.csv"));
    {
        // Must exist before the save, because the message box opens during that call.
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok);
        EXPECT_FALSE(wizard.saveSpecificationTo(path));
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Select observations and a numeric response column."));
    }
    // The refusal moves the wizard from the last step back to the first, where the walk began, and
    // writes nothing.
    EXPECT_EQ(wizard.steps->currentRow(), 0);
    EXPECT_FALSE(QFile::exists(path));

    wizard.responseColumn->setText(QStringLiteral("fuel"));
    wizard.responseUnits->setText(QStringLiteral("kg/m3"));
    ASSERT_TRUE(wizard.saveSpecificationTo(path));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // The raw bytes pin the indentation and the leading key, which the parsed comparison below
    // cannot see.
    EXPECT_TRUE(bytes.startsWith("{\n    \"algorithm\": \"Ordinary Least Squares\",\n")) << bytes.constData();
    const QJsonObject spec = QJsonDocument::fromJson(bytes).object();
    // Only observations, response and units were typed in; the other eight values come from an
    // untouched wizard. Whole objects are compared, so an extra key fails as well.
    const QJsonObject expected{{"algorithm", "Ordinary Least Squares"},
                               {"neighborhood", "0, 0, 0"},
                               {"observations", "/data/obs.csv"},
                               {"output", ""},
                               {"response", "fuel"},
                               {"reuse_pipeline_products", true},
                               {"schema", "tarvik-voxel-model-v1"},
                               {"units", "kg/m3"},
                               {"validation", "k-fold cross-validation"},
                               {"voxel_size", "1, 1, 1"},
                               {"voxel_source", "compute"}};
    EXPECT_EQ(spec, expected);

    // A folder in the way of the file: the warning, and the wizard stays.
    {
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok);
        // The fields are still filled from the save above, so this call gets past the
        // missing-field refusal and fails at the writing itself.
        EXPECT_FALSE(wizard.saveSpecificationTo(dir.path()));
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Could not save the model specification."));
    }
}

} // namespace
} // namespace tarvik
