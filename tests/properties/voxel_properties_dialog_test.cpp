// The Voxel 3D Properties dialog: legend texts, the working copy that only OK
// writes back, the category table and the window command behind the panel's
// button and the layer tree's Properties entry.

#include <gtest/gtest.h>

#include <QColorDialog>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QApplication>
#include <QSlider>
#include <QTableWidget>
#include <QTreeWidget>

#include "properties/properties_frame.h"
#include "properties/voxel_properties_dialog.h"
#include "scene/layer_records.h"
#include "scene/scene_model.h"
#include "scene/voxel_layer.h"
#include "support/gui/modal_answerer.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

using test::ModalAnswerer;

// A layer of `values.size()` boxes with a "count" and a "majority_class" array.
VectorLayerRecord voxelLayer(const std::vector<double>& classes)
{
    VectorLayerRecord layer;
    layer.name = QStringLiteral("Voxels (3 cubes)");
    for (std::size_t k = 0; k < classes.size(); ++k) {
        const float x = static_cast<float>(k);
        // Nine floats per box: two opposite corners, then red, green and blue. For k = 1 the box
        // runs from (1, 0, 0) to (2, 1, 1) and is black until the layer is recoloured.
        const float box[9] = {x, 0, 0, x + 1, 1, 1, 0, 0, 0};
        layer.voxelBoxes.insert(layer.voxelBoxes.end(), box, box + 9);
        // The counts rise by ten from box to box: 10, 20, 30.
        layer.attributeArrays[QStringLiteral("count")].push_back(10.0 * (k + 1));
    }
    layer.attributeArrays[QStringLiteral("majority_class")] = classes;
    layer.colorAttribute = QStringLiteral("count");
    // Has to come last, since it computes the box colours from the arrays and the colour attribute
    // set above.
    recolorVoxelLayer(layer);
    return layer;
}

QColor boxColour(const VectorLayerRecord& layer, std::size_t k)
{
    // The colour follows the six corner values, so box 1 has its colour at indices 15, 16 and 17.
    return QColor::fromRgbF(layer.voxelBoxes[k * 9 + 6], layer.voxelBoxes[k * 9 + 7], layer.voxelBoxes[k * 9 + 8]);
}

template <typename T>
T* child(QWidget& dialog, const char* name)
{
    // Gives nullptr when no descendant has both this name and this type.
    return dialog.findChild<T*>(QString::fromLatin1(name));
}

TEST(VoxelPropertiesDialog, CategoryLabels)
{
    const QString dash(QChar(0x2014));
    // The class name depends on both attribute and number: 2 is Ground for "voxel_type" but a bare
    // number for "count". Numbers without a name (3 or 19), fractions and negative values fall
    // back to the plain number.
    const struct {
        const char* attribute;
        double value;
        QString expected;
    } cases[] = {
        {"voxel_type", 2, QStringLiteral("2 ") + dash + QStringLiteral(" Ground")},
        {"voxel_type", 9, QStringLiteral("9 ") + dash + QStringLiteral(" Water")},
        {"voxel_type", 3, QStringLiteral("3")},
        {"majority_class", 6, QStringLiteral("6 ") + dash + QStringLiteral(" Building")},
        {"voxel_class", 18, QStringLiteral("18 ") + dash + QStringLiteral(" High noise")},
        {"voxel_class", 19, QStringLiteral("19")},
        {"majority_class", 2.5, QStringLiteral("2.5")},
        {"majority_class", -1, QStringLiteral("-1")},
        {"count", 2, QStringLiteral("2")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(voxelCategoryLabel(QString::fromLatin1(c.attribute), c.value), c.expected)
            << c.attribute << " " << c.value;
    // The custom entry is counted among the 31 and has to stay last.
    EXPECT_EQ(voxelPaletteNames().size(), 31);
    EXPECT_EQ(voxelPaletteNames().back(), QStringLiteral("Custom palette"));
}

TEST(VoxelPropertiesDialog, OkWritesTheWorkingCopyAndRecolours)
{
    VectorLayerRecord layer = voxelLayer({2, 6, 2});
    // Chosen to fall between two slider steps: an opacity of 0.875 is a transparency of 12.5 %,
    // shown as 13. OK then writes the slider's value back, so the opacity becomes 1 - 0.13 = 0.87
    // though the slider was not touched.
    layer.opacity = 0.875;
    int rowsShown = -1;
    QString firstRow;
    QString transparencyText;
    int sliderAtOpen = -1;
    bool paletteHidden = false;
    // Carries the dialog from the first step to the second. A QPointer turns null if the dialog is
    // destroyed in between.
    QPointer<QWidget> main;
    ModalAnswerer answer;
    answer
        .then([&](QWidget& dialog) {
            EXPECT_EQ(static_cast<QDialog&>(dialog).windowTitle(), QStringLiteral("Voxel 3D Properties"));
            sliderAtOpen = child<QSlider>(dialog, "VoxelTransparency")->value();
            for (QLabel* label : dialog.findChildren<QLabel*>())
                if (label->text().startsWith(QStringLiteral("Transparency")))
                    transparencyText = label->text();
            // Choosing a class attribute reads it by category.
            child<QComboBox>(dialog, "VoxelAttribute")->setCurrentText(QStringLiteral("majority_class"));
            // isHidden() asks whether the palette box itself was hidden, whatever the visibility
            // of its parents.
            paletteHidden = child<QComboBox>(dialog, "VoxelPalette")->isHidden();
            auto* table = child<QTableWidget>(dialog, "VoxelClassColors");
            // Classes 2, 6, 2 give two rows, one per distinct value: row 0 is class 2 and row 1 is
            // class 6.
            rowsShown = table->rowCount();
            firstRow = table->item(0, 0)->text();
            main = &dialog;
            // The double click opens a second modal dialog and blocks until that closes. The zero
            // timer lets this step return first, so that the next step is free to answer the
            // colour dialog.
            QTimer::singleShot(0, table, [table] { emit table->cellDoubleClicked(1, 0); });
        })
        .then([&](QWidget& chooser) {
            EXPECT_EQ(chooser.windowTitle(), QStringLiteral("Category colour"));
            static_cast<QColorDialog&>(chooser).setCurrentColor(QColor(255, 0, 0));
            static_cast<QColorDialog&>(chooser).accept();
            // Delayed in the same way: the colour dialog has to close and its colour reach the
            // table before OK is pressed on the main dialog.
            QTimer::singleShot(0, main, [&] { ModalAnswerer::press(*main, QDialogButtonBox::Ok); });
        });
    // Blocks until both queued steps have run, so what they recorded can be checked from here on.
    ASSERT_TRUE(showVoxelPropertiesDialog(nullptr, layer));
    EXPECT_EQ(sliderAtOpen, 13); // 12.5 goes up
    EXPECT_EQ(transparencyText, QStringLiteral("Transparency: 13% (0 = opaque)"));
    EXPECT_TRUE(paletteHidden);
    EXPECT_EQ(rowsShown, 2);
    EXPECT_EQ(firstRow, QStringLiteral("2 ") + QChar(0x2014) + QStringLiteral(" Ground"));
    EXPECT_DOUBLE_EQ(layer.opacity, 0.87);
    EXPECT_EQ(layer.colorAttribute, QStringLiteral("majority_class"));
    EXPECT_TRUE(layer.categorical);
    // Only the category the user edited is stored. Class 2 keeps its built-in colour and gets no
    // entry.
    ASSERT_EQ(layer.categoryColors.size(), 1u);
    EXPECT_EQ(layer.categoryColors.at(6.0), QColor(255, 0, 0));
    // The boxes were recoloured: the building box red, the ground boxes keep the class colour.
    EXPECT_EQ(boxColour(layer, 1), QColor(255, 0, 0));
    EXPECT_EQ(boxColour(layer, 0), voxelClassColor(2.0));
    EXPECT_EQ(boxColour(layer, 2), voxelClassColor(2.0));
}

TEST(VoxelPropertiesDialog, CancelLeavesTheLayerAndTheTableStopsAt512Rows)
{
    std::vector<double> classes;
    // 600 different classes, 1000 to 1599, which is more than the 512 rows the table accepts.
    for (int i = 0; i < 600; ++i)
        classes.push_back(1000.0 + i);
    VectorLayerRecord layer = voxelLayer(classes);
    // A full copy taken after recolouring, so the box colours can be compared as well as the
    // settings.
    const VectorLayerRecord before = layer;
    int rows = -1;
    QPointer<QWidget> main;
    ModalAnswerer answer;
    answer
        .then([&](QWidget& dialog) {
            child<QComboBox>(dialog, "VoxelAttribute")->setCurrentText(QStringLiteral("majority_class"));
            auto* table = child<QTableWidget>(dialog, "VoxelClassColors");
            rows = table->rowCount();
            main = &dialog;
            // Changes a colour before cancelling. Without a real edit in the working copy, an
            // unchanged layer would prove nothing.
            QTimer::singleShot(0, table, [table] { emit table->cellDoubleClicked(0, 0); });
        })
        .then([&](QWidget& chooser) {
            static_cast<QColorDialog&>(chooser).setCurrentColor(QColor(0, 0, 255));
            static_cast<QColorDialog&>(chooser).accept();
            QTimer::singleShot(0, main, [&] { ModalAnswerer::press(*main, QDialogButtonBox::Cancel); });
        });
    EXPECT_FALSE(showVoxelPropertiesDialog(nullptr, layer));
    EXPECT_EQ(rows, 512);
    EXPECT_TRUE(layer.categoryColors.empty());
    EXPECT_EQ(layer.colorAttribute, before.colorAttribute);
    EXPECT_FALSE(layer.categorical);
    EXPECT_EQ(layer.voxelBoxes, before.voxelBoxes);
}

TEST(VoxelPropertiesDialog, TheWindowCommandStylesTheSelectedLayerAndMarksTheProject)
{
    TarvikMainWindow window;
    tarvikInstallPropertiesPanel(window);
    // An empty layer takes index 0, so the voxel layer sits at index 1 and a command that ignored
    // the selection would style the wrong record.
    window.sceneModel->vectors.push_back(VectorLayerRecord{});
    window.sceneModel->vectors.push_back(voxelLayer({2, 6}));
    ASSERT_NE(window.layerTree, nullptr);
    auto* item = new QTreeWidgetItem(window.layerTree);
    // A tree item tells the command what it stands for through two data roles: the kind in
    // UserRole and the index within that kind's list in UserRole + 1.
    item->setData(0, Qt::UserRole, QStringLiteral("vector"));
    item->setData(0, Qt::UserRole + 1, 1);
    window.layerTree->setCurrentItem(item);

    ModalAnswerer answer;
    answer.then([](QWidget& dialog) {
        // Entry 1 of the value type reads the values as categories, and is the change that OK has
        // to carry into the layer.
        child<QComboBox>(dialog, "VoxelValueType")->setCurrentIndex(1);
        ModalAnswerer::press(dialog, QDialogButtonBox::Ok);
    });
    window.runWindowCommand(QStringLiteral("showVoxelPropertiesDialog"), QStringLiteral("Properties"));
    // No step left over shows that the dialog really opened; had it not, the queued answer would
    // still be waiting.
    EXPECT_EQ(answer.pending(), 0u);
    EXPECT_TRUE(window.sceneModel->vectors[1].categorical);
    EXPECT_EQ(window.modificationReason, QStringLiteral("Voxel display styling"));
}

} // namespace
} // namespace tarvik
