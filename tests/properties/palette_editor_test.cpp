// The custom palette editor, offscreen: the working stops, the colour buttons,
// the live edit with its undo on Cancel, sorting on OK and the colour chooser.

#include <gtest/gtest.h>

#include <QApplication>
#include <QColorDialog>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "app/theme.h"
#include "properties/palette_editor.h"
#include "support/gui/modal_answerer.h"
#include "tests/properties/label_fit.h"

namespace tarvik {
namespace {

// The process-wide palette is shared by every test of the program.
class PaletteEditor : public ::testing::Test {
protected:
    // Resets before a test as well as after it, so neither a palette left by another suite nor an
    // assertion that ends a test early can affect the next one.
    void SetUp() override { tarvikSetCustomPaletteStops(tarvikDefaultCustomPaletteStops()); }
    void TearDown() override { tarvikSetCustomPaletteStops(tarvikDefaultCustomPaletteStops()); }
};

QDoubleSpinBox* position(QWidget& dialog, int stop)
{
    // Stop numbers in the widget names start at 1, while the palette vector counts from 0: stop 2
    // is entry 1 as long as the order is unchanged.
    return dialog.findChild<QDoubleSpinBox*>(QStringLiteral("PaletteStopPosition%1").arg(stop));
}

QPushButton* colourButton(QWidget& dialog, int stop)
{
    return dialog.findChild<QPushButton*>(QStringLiteral("PaletteStopColor%1").arg(stop));
}

void press(QWidget& dialog, QDialogButtonBox::StandardButton button)
{
    test::ModalAnswerer::press(dialog, button);
}

TEST_F(PaletteEditor, WorkingStopsFromTheStoredPalette)
{
    // Fewer than five stops are not filled up; the editor starts from the defaults instead.
    const std::vector<TarvikPaletteStop> three{{0.0, Qt::black}, {0.5, Qt::red}, {1.0, Qt::white}};
    EXPECT_EQ(tarvikPaletteEditorStops(three), tarvikDefaultCustomPaletteStops());
    std::vector<TarvikPaletteStop> seven;
    // Positions run 0, 1/6, 2/6 up to 1, each with its own red value, so the check below can tell
    // which stops were kept.
    for (int i = 0; i < 7; ++i)
        seven.emplace_back(i / 6.0, QColor(i * 30, 0, 0));
    const auto five = tarvikPaletteEditorStops(seven);
    ASSERT_EQ(five.size(), 5u);
    // The first five are taken as they are, without spreading them over the range: the last one
    // stays at 4/6 and does not move to 1.0.
    EXPECT_EQ(five.back(), seven[4]);
    EXPECT_EQ(tarvikPaletteEditorStops(tarvikDefaultCustomPaletteStops()), tarvikDefaultCustomPaletteStops());
}

TEST_F(PaletteEditor, ButtonTextColourFollowsLightness)
{
    // The two greys sit on either side of the switch: 134 still gets white text and 135 gets
    // black. For a grey, lightness equals the channel value, so they fix the limit exactly.
    const struct {
        QColor colour;
        const char* text;
    } cases[] = {
        {QColor("#001a70"), "white"}, {QColor("#00b8d4"), "white"}, {QColor("#3ddc84"), "black"},
        {QColor("#ffe45e"), "black"}, {QColor("#d7191c"), "white"}, {QColor(134, 134, 134), "white"},
        {QColor(135, 135, 135), "black"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tarvikColorButtonTextColor(c.colour), QString::fromLatin1(c.text)) << c.colour.name().toStdString();
    QPushButton button;
    // The caption shows the colour name in capitals while the style sheet keeps Qt's lower-case
    // form, so the two strings differ on purpose.
    tarvikStyleColorButton(&button, QColor("#3ddc84"));
    EXPECT_EQ(button.text(), QStringLiteral("#3DDC84"));
    EXPECT_EQ(button.styleSheet(),
              QStringLiteral("QPushButton{background:#3ddc84;color:black;border:1px solid #7a7f85;padding:5px;}"));
}

TEST_F(PaletteEditor, DefaultRowsAndCancelRestoresAfterEdits)
{
    tarvikApplyTheme(QStringLiteral("Tarvik Dark")); // the program's padding and fonts
    // A copy, so the live edits below cannot change what Cancel is compared with.
    const auto before = tarvikCustomPaletteCopy();
    std::vector<TarvikPaletteStop> duringEdit;
    QStringList texts;
    QStringList clipped;
    test::ModalAnswerer answer;
    // Runs while the dialog call further down is blocking, so the step is queued first and the
    // results go into variables declared outside it.
    answer.then([&](QWidget& dialog) {
        for (int i = 1; i <= 5; ++i)
            texts << QStringLiteral("%1 %2").arg(position(dialog, i)->text(), colourButton(dialog, i)->text());
        clipped = test::clippedTexts(dialog);
        // Stop 2 moves to 60% and stop 3 to 10%, which swaps their order. The live palette is kept
        // sorted, so it reads 0, 0.1, 0.6, 0.75, 1.0, and entry 1 is now the green of stop 3.
        position(dialog, 2)->setValue(60.0);
        position(dialog, 3)->setValue(10.0);
        duringEdit = tarvikCustomPaletteCopy();
        press(dialog, QDialogButtonBox::Cancel);
    });
    EXPECT_FALSE(tarvikCustomizePaletteDialog(nullptr));
    EXPECT_EQ(texts, (QStringList{"0.0% #001A70", "25.0% #00B8D4", "50.0% #3DDC84", "75.0% #FFE45E",
                                  "100.0% #D7191C"}));
    EXPECT_TRUE(clipped.isEmpty()) << clipped.join(QLatin1Char('|')).toStdString();
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Customize color palette"));
    // The edit was live while the dialog was open...
    ASSERT_EQ(duringEdit.size(), 5u);
    EXPECT_DOUBLE_EQ(duringEdit[1].first, 0.1);
    EXPECT_EQ(duringEdit[1].second, QColor("#3ddc84"));
    EXPECT_NE(duringEdit, before);
    // ...and Cancel put back the palette as it was.
    EXPECT_EQ(tarvikCustomPaletteCopy(), before);
}

TEST_F(PaletteEditor, ThreeStopPaletteOpensAsDefaultsAndSurvivesCancel)
{
    // Position 0.4 and these colours are not among the defaults, so the palette can be recognised
    // again after Cancel.
    const std::vector<TarvikPaletteStop> three{{0.0, QColor(1, 2, 3)}, {0.4, QColor(4, 5, 6)}, {1.0, QColor(7, 8, 9)}};
    tarvikSetCustomPaletteStops(three);
    QString firstButton;
    test::ModalAnswerer answer;
    answer.then([&](QWidget& dialog) {
        firstButton = colourButton(dialog, 1)->text();
        press(dialog, QDialogButtonBox::Cancel);
    });
    EXPECT_FALSE(tarvikCustomizePaletteDialog(nullptr));
    // The first button shows the default colour, not (1, 2, 3), because three stops are too few to
    // edit.
    EXPECT_EQ(firstButton, QStringLiteral("#001A70"));
    // Cancel restores the stored palette and not the five working stops, so the result has three
    // entries again.
    EXPECT_EQ(tarvikCustomPaletteCopy(), three);
}

TEST_F(PaletteEditor, OkStoresTheStopsSorted)
{
    test::ModalAnswerer answer;
    answer.then([&](QWidget& dialog) {
        // The end stops trade places. After sorting, the red of stop 5 comes first at 0 and the
        // dark blue of stop 1 last at 1; the three between keep their positions.
        position(dialog, 1)->setValue(100.0);
        position(dialog, 5)->setValue(0.0);
        press(dialog, QDialogButtonBox::Ok);
    });
    EXPECT_TRUE(tarvikCustomizePaletteDialog(nullptr));
    const auto stored = tarvikCustomPaletteCopy();
    ASSERT_EQ(stored.size(), 5u);
    EXPECT_EQ(stored.front().second.name(), QStringLiteral("#d7191c"));
    EXPECT_DOUBLE_EQ(stored.front().first, 0.0);
    EXPECT_EQ(stored.back().second.name(), QStringLiteral("#001a70"));
    // The ramp reads the stored palette, so its low end takes the new first colour.
    EXPECT_EQ(tarvikRampColor(0.0, kTarvikCustomPalette, false).name(), QStringLiteral("#d7191c"));
}

TEST_F(PaletteEditor, SevenStopsOpenWithTheFirstFiveAndOkStoresFive)
{
    std::vector<TarvikPaletteStop> seven;
    for (int i = 0; i < 7; ++i)
        seven.emplace_back(i / 6.0, QColor(i * 30, 10, 10));
    tarvikSetCustomPaletteStops(seven);
    double fifth = -1.0;
    test::ModalAnswerer answer;
    answer.then([&](QWidget& dialog) {
        fifth = position(dialog, 5)->value();
        press(dialog, QDialogButtonBox::Ok);
    });
    EXPECT_TRUE(tarvikCustomizePaletteDialog(nullptr));
    // The fifth stop lies at 4/6, or 66.67%, and the spin box rounds its value to one decimal,
    // giving 66.7.
    EXPECT_NEAR(fifth, 66.7, 1e-9);
    // Confirming without an edit still drops the sixth and seventh stop.
    EXPECT_EQ(tarvikCustomPaletteCopy().size(), 5u);
}

TEST_F(PaletteEditor, ChooserPickRecoloursTheStopAndCancelledChooserKeepsIt)
{
    QString afterPick;
    QString afterCancel;
    QString chooserTitle;
    // Lets the later steps reach the editor from inside the chooser steps, and turns null if the
    // editor is destroyed.
    QPointer<QWidget> editor;
    test::ModalAnswerer answer;
    // Three modal windows come up in this order: the editor, a chooser that is accepted and a
    // chooser that is cancelled. Each click or look at the editor is posted with a zero timer, so
    // the window on top can finish closing or the current step can return before it runs.
    answer
        .then([&](QWidget& dialog) {
            editor = &dialog;
            QTimer::singleShot(0, colourButton(dialog, 2), &QPushButton::click);
        })
        .then([&](QWidget& chooser) {
            chooserTitle = chooser.windowTitle();
            auto& colours = static_cast<QColorDialog&>(chooser);
            colours.setCurrentColor(QColor(255, 0, 0));
            colours.accept();
            QTimer::singleShot(0, editor.data(), [&] {
                afterPick = colourButton(*editor, 2)->text();
                // Opens the chooser a second time for the same stop, now red, to see that
                // cancelling keeps the red and does not go back to the first colour.
                QTimer::singleShot(0, colourButton(*editor, 2), &QPushButton::click);
            });
        })
        .then([&](QWidget& chooser) {
            static_cast<QDialog&>(chooser).reject();
            QTimer::singleShot(0, editor.data(), [&] {
                afterCancel = colourButton(*editor, 2)->text();
                press(*editor, QDialogButtonBox::Ok);
            });
        });
    EXPECT_TRUE(tarvikCustomizePaletteDialog(nullptr));
    EXPECT_EQ(chooserTitle, QStringLiteral("Palette color 2"));
    EXPECT_EQ(afterPick, QStringLiteral("#FF0000"));
    EXPECT_EQ(afterCancel, QStringLiteral("#FF0000"));
    // No position was changed, so stop 2 is still the second entry after sorting.
    EXPECT_EQ(tarvikCustomPaletteCopy()[1].second, QColor(255, 0, 0));
}

} // namespace
} // namespace tarvik
