/*
 * Shows dialogs with the program's event filter installed and checks what the filter makes of
 * their width, resizability and window buttons. The fixture puts the filter on the application
 * object, so a dialog passes through it when a test calls show() or exec(), and the result is read
 * back from the dialog's geometry, flags and properties. The width arithmetic is also checked
 * alone, as plain functions that need no window. Where a dialog runs its own event loop, a
 * ModalAnswerer answers it from inside that loop.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QColorDialog>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include <memory>

#include "app/tarvik_application.h"
#include "support/gui/modal_answerer.h"

namespace tarvik {
namespace {

// Tests mask the flags with this pair and compare with the pair itself, because a merely non-zero
// result would also pass with one button.
constexpr Qt::WindowFlags kMinMax = Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint;

// The filter as the program installs it, on the application object, for the
// length of one test.
class DialogFilter : public ::testing::Test {
protected:
    void SetUp() override { qApp->installEventFilter(&filter_); }
    // The application object outlives the fixture, so the filter is taken off again to keep it out
    // of later tests.
    void TearDown() override { qApp->removeEventFilter(&filter_); }

    // Expected label widths are derived from the real primary screen, whose size depends on the
    // platform plug-in in use. There must be a primary screen.
    static int budget()
    {
        return tarvikDialogWidthBudget(QGuiApplication::primaryScreen()->availableGeometry().width());
    }

    StandardDialogButtonsFilter filter_;
};

TEST(DialogWidthRule, WidthsOnWideNarrowAndMissingScreens)
{
    struct Case {
        int available;
        int width;
        bool progress;
        int expected;
    };
    const Case cases[] = {
        {1920, 300, false, 600}, // widened to the standard width
        {1920, 300, true, 480},  // progress dialogs are narrower
        {1920, 700, false, 700}, // never made narrower
        {1920, 2500, false, 2500}, // a wider dialog stays as wide (nothing to widen)
        {600, 300, false, 560},  // capped by the screen less 40 pixels
        {0, 300, false, 600},    // no screen: a budget of 1200
        {0, 1100, true, 1100},
    };
    for (const Case& c : cases) {
        // A known screen gives its width less 40: 1920 gives 1880, far above the standard 600,
        // while 600 gives 560 and so caps the fifth row.
        const int budget = tarvikDialogWidthBudget(c.available);
        const int target = tarvikStandardDialogWidth(c.width, c.progress, budget);
        // The filter applies the target only to a narrower dialog.
        EXPECT_EQ(std::max(c.width, target), c.expected) << c.available << " " << c.width;
    }
    EXPECT_EQ(tarvikDialogWidthBudget(0), 1200);
    // The label gets half the budget but no more than 380: 1880 / 2 = 940 is cut to 380, while 560
    // / 2 = 280 stands.
    EXPECT_EQ(tarvikMessageLabelMinimumWidth(tarvikDialogWidthBudget(1920)), 380);
    EXPECT_EQ(tarvikMessageLabelMinimumWidth(tarvikDialogWidthBudget(600)), 280);
    EXPECT_EQ(tarvikMessageLabelMinimumWidth(tarvikDialogWidthBudget(761)), 360); // 721 / 2, integer halving
}

TEST_F(DialogFilter, WidensNarrowDialogsOnceAndLeavesWideOnesAlone)
{
    // With a smaller budget the 600 expected below would be capped, so the test stops here; the
    // screen must offer at least 640 pixels.
    ASSERT_GE(budget(), 600) << "the offscreen screen is narrower than the test assumes";

    QDialog plain;
    plain.resize(300, 200);
    plain.show();
    EXPECT_EQ(plain.width(), 600);
    EXPECT_EQ(plain.minimumWidth(), 600);
    EXPECT_EQ(plain.height(), 200);
    // The filter leaves this mark on a dialog it has widened. The file and colour dialog test uses
    // its absence to show that those were skipped.
    EXPECT_TRUE(plain.property("tarvikStandardWidth").toBool());

    // Shown again later, the dialog keeps what the user made of it.
    plain.hide();
    // The first showing left a minimum of 600, which would hold the resize to 350 at 600 and hide
    // whether the second show widens again.
    plain.setMinimumWidth(0);
    plain.resize(350, 200);
    plain.show();
    EXPECT_EQ(plain.width(), 350);

    QProgressDialog progress;
    progress.resize(300, 120);
    progress.show();
    EXPECT_EQ(progress.width(), 480);

    QDialog wide;
    wide.resize(700, 300);
    wide.show();
    EXPECT_EQ(wide.width(), 700);
}

// What a user must see of a message box: every line of its text at the width
// the text was given, and a box that can be made larger.
void expectWholeTextShown(QMessageBox& box, const char* what)
{
    // This is the object name Qt itself gives to the text label of a message box.
    auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    ASSERT_NE(label, nullptr) << what;
    // Wrapped text needs a height that depends on the width it got; unwrapped text is cut at the
    // side, so there the width is compared.
    if (label->wordWrap())
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << what;
    else
        EXPECT_GE(label->width(), label->sizeHint().width()) << what;
    EXPECT_GE(label->height(), label->minimumSizeHint().height()) << what;
    // The label's geometry is in the coordinates of the box, its parent, so it can be held against
    // rect() directly.
    EXPECT_TRUE(box.rect().contains(label->geometry())) << what;
    EXPECT_GE(box.width(), box.minimumWidth()) << what;
    // QWIDGETSIZE_MAX is Qt's value for no maximum, so the fixed size a message box normally gives
    // itself must have been lifted.
    EXPECT_EQ(box.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX)) << what;
}

TEST_F(DialogFilter, MessageBoxesShowTheirWholeTextAndCanBeResized)
{
    struct Case {
        const char* what;
        QString text;
    };
    const QString longName = QStringLiteral("a_tile_name_that_runs_on_without_any_space_or_separator_at_all_for_"
                                            "many_characters_long_enough_to_fill_a_box_on_its_own.laz");
    const Case cases[] = {
        {"short text", QStringLiteral("Short text.")},
        {"path and error",
         QStringLiteral("/tmp/trial/some/deep/folder/with/a/long/name/MixedConifer_truncated_copy.laz\nThe LAZ chunk "
                        "table lies outside the file (offset 123456789, file size 1234567); the file is truncated "
                        "or corrupt.")},
        {"unbreakable name", QStringLiteral("/data/") + longName + QStringLiteral("\nThe file cannot be read.")},
        {"many lines", QStringLiteral("Line of the report.\n").repeated(12)},
    };
    for (const Case& c : cases) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Open Point Cloud"), c.text, QMessageBox::Ok);
        box.setModal(false);
        box.show();
        // Layout requests are posted events, so the geometry is settled only after they have been
        // delivered.
        QApplication::processEvents();
        expectWholeTextShown(box, c.what);
        auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        // The text keeps the standard minimum width.
        EXPECT_EQ(label->minimumWidth(), tarvikMessageLabelMinimumWidth(budget())) << c.what;
        EXPECT_GE(label->width(), label->minimumWidth()) << c.what;
        // A user can enlarge the box; the text keeps showing whole.
        box.resize(box.width() + 200, box.height() + 50);
        QApplication::processEvents();
        // This holds only if the box stood exactly at its minimum width before, so it checks the
        // fitted width as well as the growth.
        EXPECT_EQ(box.width(), box.minimumWidth() + 200) << c.what;
        expectWholeTextShown(box, c.what);
    }
}

TEST_F(DialogFilter, AModalMessageBoxIsFittedAsWell)
{
    test::ModalAnswerer answer;
    int labelWidth = 0;
    bool resizable = false;
    // critical() returns after the box is closed, so the sizes are taken here while it is open and
    // checked later. The press comes last because it ends the box.
    answer.then([&](QWidget& widget) {
        if (auto* label = widget.findChild<QLabel*>(QStringLiteral("qt_msgbox_label")))
            labelWidth = label->width();
        resizable = widget.maximumWidth() > widget.minimumWidth();
        test::ModalAnswerer::press(widget, QDialogButtonBox::Ok);
    });
    QMessageBox::critical(nullptr, QStringLiteral("Title"), QStringLiteral("Short."));
    EXPECT_GE(labelWidth, tarvikMessageLabelMinimumWidth(budget()));
    EXPECT_TRUE(resizable);
}

TEST_F(DialogFilter, DecoratedDialogsBecomeResizableWithMinimiseAndMaximise)
{
    QDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QStringLiteral("content")));
    // The layout constraint and the maximum size below both keep a dialog from growing, so the
    // filter has to undo the two of them.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    dialog.setMaximumSize(640, 480);
    dialog.setSizeGripEnabled(true);
    // Without this precondition the check after show() could pass with a filter that adds nothing.
    ASSERT_NE(dialog.windowFlags() & kMinMax, kMinMax);
    dialog.show();
    EXPECT_EQ(dialog.windowFlags() & kMinMax, kMinMax);
    // Changing the window flags hides a visible widget in Qt, so the dialog must still end up
    // shown.
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(layout->sizeConstraint(), QLayout::SetDefaultConstraint);
    EXPECT_EQ(dialog.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    EXPECT_FALSE(dialog.isSizeGripEnabled());
}

TEST_F(DialogFilter, ADialogThatOptsOutOfMinimiseGetsOnlyMaximise)
{
    // Built with a minimise button it loses it; built without, it gains only
    // the maximise button. An ordinary dialog beside it still gets both.
    const Qt::WindowFlags starts[] = {Qt::Dialog, Qt::Window | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint |
                                                      Qt::WindowCloseButtonHint};
    for (const Qt::WindowFlags start : starts) {
        QDialog optedOut(nullptr, start);
        // Set before show(), because that is when the filter decides about the buttons.
        optedOut.setProperty(kNoMinimizeButtonProperty, true);
        QDialog ordinary(nullptr, start);
        optedOut.show();
        ordinary.show();
        EXPECT_FALSE(optedOut.windowFlags() & Qt::WindowMinimizeButtonHint) << start;
        EXPECT_TRUE(optedOut.windowFlags() & Qt::WindowMaximizeButtonHint) << start;
        ASSERT_NE(optedOut.windowHandle(), nullptr);
        // The native window keeps flags of its own; this checks that the change reached it and not
        // just the widget.
        EXPECT_FALSE(optedOut.windowHandle()->flags() & Qt::WindowMinimizeButtonHint) << start;
        EXPECT_TRUE(optedOut.isVisible());
        EXPECT_EQ(optedOut.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
        EXPECT_EQ(ordinary.windowFlags() & kMinMax, kMinMax) << start;
    }
}

TEST_F(DialogFilter, AModalRunStillReturnsItsAnswer)
{
    // Adding the hints must not end the dialog's own event loop.
    QDialog dialog;
    test::ModalAnswerer answer;
    answer.then([](QWidget& widget) { static_cast<QDialog&>(widget).accept(); });
    // Hiding a dialog ends its exec() loop with Rejected, and a change of flags can hide it, so
    // Accepted shows that the loop lasted until the answer.
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(dialog.windowFlags() & kMinMax, kMinMax);
}

TEST_F(DialogFilter, FramelessToolAndPopupDialogsKeepTheirDecorationButGetTheWidth)
{
    const Qt::WindowFlags kinds[] = {Qt::Dialog | Qt::FramelessWindowHint, Qt::Tool, Qt::Popup};
    for (const Qt::WindowFlags flags : kinds) {
        QDialog dialog(nullptr, flags);
        // A maximum above 600 leaves room for the widening, so the kept maximum and the new width
        // can be checked together.
        dialog.setMaximumSize(900, 700);
        dialog.resize(300, 200);
        // Read back from the dialog, since Qt may complete the flags given to the constructor.
        const Qt::WindowFlags before = dialog.windowFlags();
        dialog.show();
        EXPECT_EQ(dialog.windowFlags(), before) << flags;
        EXPECT_EQ(dialog.maximumSize(), QSize(900, 700)) << flags;
        EXPECT_EQ(dialog.width(), 600) << flags;
        dialog.hide();
    }
}

TEST_F(DialogFilter, FileAndColourDialogsAreNeverTouched)
{
    QFileDialog files;
    // Qt's own widget version is asked for, so that a real widget is shown and the filter gets to
    // see it.
    files.setOption(QFileDialog::DontUseNativeDialog);
    files.resize(300, 300);
    files.show();
    // A property that was never set reads as an invalid QVariant, so even a mark set to false
    // would fail here.
    EXPECT_FALSE(files.property("tarvikStandardWidth").isValid());
    files.hide();

    QColorDialog colours;
    colours.setOption(QColorDialog::DontUseNativeDialog);
    colours.show();
    EXPECT_FALSE(colours.property("tarvikStandardWidth").isValid());
    colours.hide();
}

} // namespace
} // namespace tarvik
