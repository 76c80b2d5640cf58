// The 3D scene page, offscreen: a fresh scene's controls, the solid base
// proposal, the background theme and colour handlers and the members the
// controls write.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QTimer>

#include <memory>

#include "app/theme.h"
#include "properties/scene_settings_page.h"
#include "scene/scene_model.h"
#include "support/gui/artefacts.h"
#include "support/gui/modal_answerer.h"
#include "tests/properties/label_fit.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// Builds a grid of two valid cells side by side. The minimum and maximum are copied from the
// arguments rather than computed, so the lower value has to come first.
DTMGrid dtmFrom(float low, float high)
{
    DTMGrid dtm;
    dtm.cols = 2;
    dtm.rows = 1;
    dtm.values = {low, high};
    dtm.valid = {1, 1};
    dtm.min_value = low;
    dtm.max_value = high;
    return dtm;
}

// Matches the whole visible text, so a reworded label gives nullptr here rather than a near match.
QCheckBox* box(QWidget& page, const QString& text)
{
    for (QCheckBox* b : page.findChildren<QCheckBox*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// The expected bases follow from the minimum less a margin of 15 % of the height range, but at
// least 1 m: 120 - 0.15 * 60 = 111. The flag returned says whether the base was changed.
TEST(SceneSettingsPage, SolidBaseProposalOnOpen)
{
    // In the second row 15 % of 2 m would be only 0.3 m, so 1 m is taken: 100 - 1 = 99. The last
    // row shows a negative minimum still moving down: 15 % of 20 m is 3 m, and -30 - 3 = -33.
    const struct {
        float low;
        float high;
        double base;
        bool changed;
        double expected;
    } cases[] = {
        {120.0f, 180.0f, 0.0, true, 111.0},  // 15 % of 60 m below the minimum
        {100.0f, 102.0f, 0.0, true, 99.0},   // the 1 m least margin
        {0.0f, 50.0f, 0.0, false, 0.0},      // a minimum of exactly 0 proposes nothing
        {120.0f, 180.0f, 50.0, false, 50.0}, // a base the user set stays
        {-30.0f, -10.0f, 0.0, true, -33.0},
    };
    for (const auto& c : cases) {
        QtSceneModel scene;
        scene.dtm = dtmFrom(c.low, c.high);
        scene.solidBaseElevation = c.base;
        EXPECT_EQ(tarvikProposeSolidBaseOnOpen(scene), c.changed) << c.low;
        EXPECT_DOUBLE_EQ(scene.solidBaseElevation, c.expected) << c.low;
    }
    // A scene that was given no elevation grid has nothing to derive a base from, so the call must
    // report no change.
    QtSceneModel empty;
    EXPECT_FALSE(tarvikProposeSolidBaseOnOpen(empty));
}

TEST(SceneSettingsPage, FreshSceneControls)
{
    tarvikApplyTheme(QStringLiteral("Tarvik Dark")); // the program's padding and fonts
    TarvikMainWindow window;
    tarvikShow3dSceneSettings(window);
    // Lets the pending show and layout events run, so that the widths checked for clipping and the
    // grabbed image come from a page that is laid out.
    QApplication::processEvents();
    QWidget* page = window.propertiesDock->findChild<QWidget*>(QStringLiteral("SceneSettingsPage"));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->findChild<QComboBox*>(QStringLiteral("SceneBackgroundTheme"))->currentText(),
              QStringLiteral("Dark solid"));
    // The exact labels and their state in a new scene. A changed default in the scene model or a
    // changed label on the page has to be repeated here.
    const struct {
        const char* text;
        bool checked;
    } boxes[] = {
        {"Show scale bar", true},        {"Show color bar", false},
        {"Show overlay text", true},     {"Show coordinate frame", false},
        {"Show X / Y / Z coordinate labels", true}, {"Show dataset dimensions", true},
        {"Show frame grid", false},      {"XY floor grid", true},
        {"XZ side grid", true},          {"YZ side grid", true},
        {"Solid volume below DTM", false}, {"Show XYZ orientation axis", true},
    };
    for (const auto& b : boxes) {
        QCheckBox* found = box(*page, QString::fromLatin1(b.text));
        ASSERT_NE(found, nullptr) << b.text;
        EXPECT_EQ(found->isChecked(), b.checked) << b.text;
    }
    auto* spacing = page->findChild<QDoubleSpinBox*>(QStringLiteral("SceneGridSpacing"));
    EXPECT_EQ(spacing->text(), QStringLiteral("10.00"));
    // "Auto" is only how the spin box displays zero; the scene itself stores 0.0.
    spacing->setValue(0.0);
    EXPECT_EQ(spacing->text(), QStringLiteral("Auto"));
    EXPECT_DOUBLE_EQ(window.sceneModel->gridSpacing, 0.0);
    EXPECT_EQ(page->findChild<QComboBox*>(QStringLiteral("SceneDtmDisplayMode"))->currentText(), QStringLiteral("Surface"));
    // Collects the texts that do not fit their widgets. Joining them makes a failure name the
    // labels concerned.
    const QStringList clipped = test::clippedTexts(*window.propertiesDock);
    EXPECT_TRUE(clipped.isEmpty()) << clipped.join(QLatin1Char('|')).toStdString();
    test::saveArtefact(window.propertiesDock->grab().toImage(), QStringLiteral("scene_settings_page"));
}

// Puts values into the scene that the controls cannot show as they are, then builds the page. A
// control that ran its handler while being filled would write its own adjusted value, such as
// theme 8 for 12, back into the scene.
TEST(SceneSettingsPage, NegativeSpacingShowsAutoAndFillingRunsNoHandler)
{
    TarvikMainWindow window;
    QtSceneModel& scene = *window.sceneModel;
    scene.gridSpacing = -5.0;
    scene.backgroundTheme = 12;
    scene.backgroundColor = QColor(1, 2, 3);
    // Built without a parent, so the unique_ptr owns the page. It is declared after the window and
    // is therefore destroyed before it, while the scene that the handlers write to still exists.
    std::unique_ptr<QWidget> page(tarvikBuildSceneSettingsPage(window, nullptr));
    EXPECT_EQ(page->findChild<QDoubleSpinBox*>(QStringLiteral("SceneGridSpacing"))->text(), QStringLiteral("Auto"));
    EXPECT_EQ(page->findChild<QComboBox*>(QStringLiteral("SceneBackgroundTheme"))->currentIndex(), 8);
    // Filling the controls wrote nothing back.
    EXPECT_DOUBLE_EQ(scene.gridSpacing, -5.0);
    EXPECT_EQ(scene.backgroundTheme, 12);
    EXPECT_EQ(scene.backgroundColor, QColor(1, 2, 3));
}

TEST(SceneSettingsPage, ControlsWriteTheScene)
{
    TarvikMainWindow window;
    QtSceneModel& scene = *window.sceneModel;
    // The grid has to be in place before the page is built, because building the page applies the
    // solid base proposal: 120 - 0.15 * 60 = 111.
    scene.dtm = dtmFrom(120.0f, 180.0f);
    std::unique_ptr<QWidget> page(tarvikBuildSceneSettingsPage(window, nullptr));
    EXPECT_DOUBLE_EQ(scene.solidBaseElevation, 111.0);
    auto* base = page->findChild<QDoubleSpinBox*>(QStringLiteral("SceneSolidBase"));
    EXPECT_DOUBLE_EQ(base->value(), 111.0);

    // The link works one way: switching the frame grid on also switches the coordinate frame on,
    // while switching the grid off leaves the frame shown.
    box(*page, QStringLiteral("Show frame grid"))->setChecked(true);
    EXPECT_TRUE(scene.showFrameGrid);
    EXPECT_TRUE(scene.showCoordinateFrame);
    box(*page, QStringLiteral("Show frame grid"))->setChecked(false);
    EXPECT_TRUE(scene.showCoordinateFrame);
    box(*page, QStringLiteral("Show color bar"))->setChecked(true);
    EXPECT_TRUE(scene.showColorBar);
    box(*page, QStringLiteral("Show XYZ orientation axis"))->setChecked(false);
    EXPECT_FALSE(scene.showOrientationAxis);

    auto* mode = page->findChild<QComboBox*>(QStringLiteral("SceneDtmDisplayMode"));
    // The display mode also drives dtmFrameShown: entry 2 sets it and entry 0 clears it again.
    mode->setCurrentIndex(2);
    EXPECT_EQ(scene.dtmDisplayMode, 2);
    EXPECT_TRUE(scene.dtmFrameShown);
    mode->setCurrentIndex(0);
    EXPECT_FALSE(scene.dtmFrameShown);

    // A base below the DTM stays; one above its minimum is replaced and shown.
    base->setValue(50.0);
    // The base is checked at the moment the box is ticked. 50 lies below the minimum of 120 and is
    // kept.
    box(*page, QStringLiteral("Solid volume below DTM"))->setChecked(true);
    EXPECT_TRUE(scene.solidVolumeBelowDtm);
    EXPECT_DOUBLE_EQ(scene.solidBaseElevation, 50.0);
    // The box has to be unticked first, since ticking a ticked box emits no signal and the new
    // base would not be checked.
    box(*page, QStringLiteral("Solid volume below DTM"))->setChecked(false);
    base->setValue(130.0);
    box(*page, QStringLiteral("Solid volume below DTM"))->setChecked(true);
    EXPECT_DOUBLE_EQ(scene.solidBaseElevation, 111.0);
    // The replacement must reach the spin box as well as the scene, otherwise the page would go on
    // showing 130.
    EXPECT_DOUBLE_EQ(base->value(), 111.0);

    auto* theme = page->findChild<QComboBox*>(QStringLiteral("SceneBackgroundTheme"));
    // Entry 2 writes both the theme number and its colour. Entry 7 below changes the number alone,
    // so the colour of entry 2 remains.
    theme->setCurrentIndex(2);
    EXPECT_EQ(scene.backgroundTheme, 2);
    EXPECT_EQ(scene.backgroundColor, QColor(225, 230, 235));
    theme->setCurrentIndex(7); // asks for no file
    EXPECT_EQ(scene.backgroundTheme, 7);
    EXPECT_EQ(scene.backgroundColor, QColor(225, 230, 235));
}

TEST(SceneSettingsPage, CustomColourSwitchesToCustomSolid)
{
    TarvikMainWindow window;
    QtSceneModel& scene = *window.sceneModel;
    tarvikShow3dSceneSettings(window);
    QWidget* page = window.propertiesDock->findChild<QWidget*>(QStringLiteral("SceneSettingsPage"));
    ASSERT_NE(page, nullptr);
    auto* theme = page->findChild<QComboBox*>(QStringLiteral("SceneBackgroundTheme"));
    // The answer has to be queued before the button is clicked, because click() does not return
    // until the modal colour dialog is closed.
    test::ModalAnswerer answer;
    answer.then([](QWidget& chooser) {
        auto& colours = static_cast<QColorDialog&>(chooser);
        colours.setCurrentColor(QColor(10, 200, 30));
        colours.accept();
    });
    page->findChild<QPushButton*>(QStringLiteral("SceneCustomColor"))->click();
    EXPECT_EQ(answer.seen().at(0).title, QStringLiteral("3D background color"));
    // Accepting a colour moves the combo box too, so the page and the scene agree on theme 3.
    EXPECT_EQ(theme->currentText(), QStringLiteral("Custom solid"));
    EXPECT_EQ(scene.backgroundTheme, 3);
    EXPECT_EQ(scene.backgroundColor, QColor(10, 200, 30));
    // Light solid replaces the custom colour; Custom solid does not bring it back.
    theme->setCurrentIndex(2);
    // The scene holds a single background colour. Entry 3 keeps whatever is there, which by now is
    // the light colour written by entry 2.
    theme->setCurrentIndex(3);
    EXPECT_EQ(scene.backgroundColor, QColor(225, 230, 235));

    page->findChild<QPushButton*>(QStringLiteral("PropertiesOk"))->click();
    EXPECT_FALSE(window.propertiesDock->isVisible());
}

} // namespace
} // namespace tarvik
