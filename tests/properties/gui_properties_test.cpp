// "GUI Properties", offscreen: opening applies nothing, a theme with and
// without its 3D look, the TarvikFlow box colour and the panel colour sheet.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include "app/theme.h"
#include "gui/flow_box_colour.h"
#include "properties/gui_properties.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "tests/properties/label_fit.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// Opens the settings under the names the dialog's values are checked with. QSettings cannot be
// copied, so the object is built directly in the caller, and each call gives a fresh one. Objects
// with the same names in one process see each other's changes at once, so a test can read a value
// right after the dialog writes it.
QSettings store()
{
    return QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
}

TEST(GuiProperties, ThemeLooksTable)
{
    // The changed column is the expected return value: true for a theme that has a 3D look, false
    // for one without. The last row shows that names are matched with their case, so "studio dark"
    // counts as unknown and leaves the scene alone.
    const struct {
        const char* theme;
        bool changed;
        int background;
        QColor colour;
        bool edl;
    } cases[] = {
        {"Studio Dark", true, 3, QColor(43, 45, 49), true},
        {"Studio Light", true, 2, QColor(225, 230, 235), true},
        {"Tarvik Dark", true, 0, QColor(14, 17, 19), false}, // EDL left as it was
        {"Forest Dark", false, 5, QColor(1, 2, 3), false},
        {"studio dark", false, 5, QColor(1, 2, 3), false},
    };
    for (const auto& c : cases) {
        QtSceneModel scene;
        // The starting background 5 and colour (1, 2, 3) appear in no row that changes the scene,
        // so a value left in place cannot pass for one that was set.
        scene.backgroundTheme = 5;
        scene.backgroundColor = QColor(1, 2, 3);
        scene.edlEnabled = false;
        EXPECT_EQ(tarvikApplyTheme3DLook(scene, QString::fromLatin1(c.theme)), c.changed) << c.theme;
        EXPECT_EQ(scene.backgroundTheme, c.background) << c.theme;
        EXPECT_EQ(scene.backgroundColor, c.colour) << c.theme;
        EXPECT_EQ(scene.edlEnabled, c.edl) << c.theme;
    }
}

TEST(GuiProperties, PanelColourSheet)
{
    // A dark panel colour builds on the Tarvik Dark sheet and a light one on Light. The panel
    // rules come after the base sheet, because in a style sheet the later of two equally specific
    // rules wins. Grey 56 is 38 in hexadecimal and gets light text; grey 200 is c8 and gets dark
    // text.
    const QString dark = tarvikPanelColorStyleSheet(QColor(56, 56, 56));
    EXPECT_TRUE(dark.startsWith(tarvikStyleSheet(QStringLiteral("Tarvik Dark"))));
    EXPECT_TRUE(dark.endsWith(QStringLiteral("QMainWindow,QDialog,QDockWidget,QWidget{background:#383838;color:#f0f2f3;} "
                                             "QMenuBar,QMenu,QToolBar{background:#383838;color:#f0f2f3;}")));
    const QString light = tarvikPanelColorStyleSheet(QColor(200, 200, 200));
    EXPECT_TRUE(light.startsWith(tarvikStyleSheet(QStringLiteral("Light"))));
    EXPECT_TRUE(light.contains(QStringLiteral("{background:#c8c8c8;color:#202020;}")));
}

TEST(GuiProperties, DialogAppliesThemesAndStoresTheBoxColour)
{
    TarvikMainWindow window;
    QtSceneModel& scene = *window.sceneModel;
    // The stored theme has to be in place before the dialog opens, since the combo box is expected
    // to show it. The invalid colour on the next line clears the box colour, which the swatch
    // shows as "auto".
    store().setValue(QStringLiteral("gui/theme"), QStringLiteral("Dark Gray"));
    tarvikSetFlowBoxColor(QColor());
    const int themeBefore = scene.backgroundTheme;
    const QString sheetBefore = qApp->styleSheet();

    // Values are gathered while the dialogs are open and checked after they close. The defaults of
    // appliedOnOpen and the backgrounds are wrong on purpose, so a step that did not run makes the
    // checks fail.
    struct Seen {
        QString comboText;
        bool look3dChecked = false;
        bool appliedOnOpen = true;
        QString themeAfterLight;
        int backgroundAfterLight = -1;
        QColor colourAfterLight;
        bool edlAfterLight = false;
        QString themeAfterForest;
        int backgroundAfterForest = -1;
        QString swatchAtOpen;
        QString boxAfterPick;
        QString swatchStyleAfterPick;
        QString boxAfterAutomatic;
        QString swatchAfterAutomatic;
        QStringList clipped;
    } seen;
    // Becomes null by itself when the dialog is destroyed. The second step needs it to get back
    // from the colour chooser to the dialog below.
    QPointer<QWidget> dialog;
    // Steps are used up in the order the modal windows appear: first the properties dialog, then
    // the colour chooser. They must be queued before the dialog is shown, as that call returns
    // only after it has closed.
    test::ModalAnswerer answer;
    answer
        .then([&](QWidget& d) {
            dialog = &d;
            auto* theme = d.findChild<QComboBox*>(QStringLiteral("GuiTheme"));
            auto* look3d = d.findChild<QCheckBox*>(QStringLiteral("GuiTheme3D"));
            seen.comboText = theme->currentText();
            seen.look3dChecked = look3d->isChecked();
            // Must be read before the theme is changed below, since that change applies at once.
            seen.appliedOnOpen = scene.backgroundTheme != themeBefore || qApp->styleSheet() != sheetBefore;
            seen.swatchAtOpen = d.findChild<QLabel*>(QStringLiteral("TarvikFlowBoxSwatch"))->text();
            seen.clipped = test::clippedTexts(d);
            theme->setCurrentText(QStringLiteral("Studio Light"));
            seen.themeAfterLight = store().value(QStringLiteral("gui/theme")).toString();
            seen.backgroundAfterLight = scene.backgroundTheme;
            seen.colourAfterLight = scene.backgroundColor;
            seen.edlAfterLight = scene.edlEnabled;
            theme->setCurrentText(QStringLiteral("Forest Dark"));
            seen.themeAfterForest = store().value(QStringLiteral("gui/theme")).toString();
            seen.backgroundAfterForest = scene.backgroundTheme;
            // The click opens another modal window and would not return until that closed. Posting
            // it lets this step finish first, so the next step can answer the chooser.
            QTimer::singleShot(0, d.findChild<QPushButton*>(QStringLiteral("TarvikFlowBoxChoose")),
                               &QPushButton::click);
        })
        .then([&](QWidget& chooser) {
            auto& colours = static_cast<QColorDialog&>(chooser);
            colours.setCurrentColor(QColor(255, 0, 0));
            colours.accept();
            // Posted so that the chooser can close and the pick can be stored before the values
            // are read. With the dialog as context, the call is dropped if the dialog has gone.
            QTimer::singleShot(0, dialog.data(), [&] {
                seen.boxAfterPick = store().value(QStringLiteral("tarvikflow/boxColor")).toString();
                seen.swatchStyleAfterPick = dialog->findChild<QLabel*>(QStringLiteral("TarvikFlowBoxSwatch"))->styleSheet();
                dialog->findChild<QPushButton*>(QStringLiteral("TarvikFlowBoxAutomatic"))->click();
                // The fallback text tells a missing key from one stored without a colour.
                seen.boxAfterAutomatic = store().value(QStringLiteral("tarvikflow/boxColor"), QStringLiteral("unset")).toString();
                seen.swatchAfterAutomatic = dialog->findChild<QLabel*>(QStringLiteral("TarvikFlowBoxSwatch"))->text();
                test::ModalAnswerer::press(*dialog, QDialogButtonBox::Ok);
            });
        });
    tarvikShowGuiProperties(window);

    EXPECT_EQ(answer.seen().at(0).title, QStringLiteral("GUI Properties"));
    EXPECT_EQ(answer.seen().at(1).title, QStringLiteral("TarvikFlow box colour"));
    EXPECT_EQ(seen.comboText, QStringLiteral("Dark Gray"));
    EXPECT_TRUE(seen.look3dChecked);
    EXPECT_FALSE(seen.appliedOnOpen);
    EXPECT_EQ(seen.swatchAtOpen, QStringLiteral("auto"));
    EXPECT_TRUE(seen.clipped.isEmpty()) << seen.clipped.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(seen.themeAfterLight, QStringLiteral("Studio Light"));
    EXPECT_EQ(seen.backgroundAfterLight, 2);
    EXPECT_EQ(seen.colourAfterLight, QColor(225, 230, 235));
    EXPECT_TRUE(seen.edlAfterLight);
    EXPECT_EQ(seen.themeAfterForest, QStringLiteral("Forest Dark"));
    // Forest Dark has no 3D look, so the background stays at the 2 that Studio Light set, and so
    // does the colour checked next.
    EXPECT_EQ(seen.backgroundAfterForest, 2);
    EXPECT_EQ(scene.backgroundColor, QColor(225, 230, 235));
    EXPECT_EQ(seen.boxAfterPick, QStringLiteral("#ff0000"));
    EXPECT_EQ(seen.swatchStyleAfterPick, QStringLiteral("background:#ff0000;border:1px solid #888;"));
    EXPECT_EQ(seen.boxAfterAutomatic, QString());
    EXPECT_EQ(seen.swatchAfterAutomatic, QStringLiteral("auto"));
    EXPECT_FALSE(tarvikFlowBoxColor().isValid());
    // The theme is set on the whole application, so it would otherwise carry over into later
    // tests.
    tarvikApplyTheme(QStringLiteral("Tarvik Dark"));
}

TEST(GuiProperties, ClearedLookChangesOnlyTheTheme)
{
    TarvikMainWindow window;
    QtSceneModel& scene = *window.sceneModel;
    test::ModalAnswerer answer;
    answer.then([&](QWidget& d) {
        // The box has to be cleared before the theme is picked, because picking applies the theme
        // immediately and reads this box to decide on the 3D look.
        d.findChild<QCheckBox*>(QStringLiteral("GuiTheme3D"))->setChecked(false);
        d.findChild<QComboBox*>(QStringLiteral("GuiTheme"))->setCurrentText(QStringLiteral("Studio Dark"));
        test::ModalAnswerer::press(d, QDialogButtonBox::Ok);
    });
    tarvikShowGuiProperties(window);
    EXPECT_EQ(store().value(QStringLiteral("gui/theme")).toString(), QStringLiteral("Studio Dark"));
    // With its look applied, Studio Dark would have set background 3 and turned EDL on. The theme
    // name is stored all the same.
    EXPECT_EQ(scene.backgroundTheme, 0);
    EXPECT_FALSE(scene.edlEnabled);
    tarvikApplyTheme(QStringLiteral("Tarvik Dark"));
}

} // namespace
} // namespace tarvik
