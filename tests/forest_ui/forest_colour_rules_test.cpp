// The colour rules dialog of the virtual forest (class rows, breaks, colours,
// Cancel) and the option rows of the Virtual Forest dialog. The dialog is
// driven through its real entry point; the shared answerer edits its widgets
// while it runs and presses OK or Cancel.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>

#include <functional>

#include "scene/display_colors.h"
#include "support/gui/modal_answerer.h"
#include "forest_ui/forest_colour_rules.h"
#include "forest_option_form.h"

namespace tarvik {
namespace {

// The caller's working copy of the rules, as the Virtual Forest dialog keeps it.
struct Rules {
    // With these defaults each class is 30 / 5 = 6 wide, which is where the 6, 12, 18 and 24 in
    // the tests come from.
    int palette = 1;
    int classCount = 5;
    bool useTreeListRange = false;
    double minimum = 0.0;
    double maximum = 30.0;
    std::vector<QColor> colours;
    std::vector<double> breaks;
};

// Pointers to the dialog's own widgets, to be used inside the edit callback while the dialog is
// running. Tests copy out what they want to check later.
struct Opened {
    QWidget* dialog = nullptr;
    QComboBox* palette = nullptr;
    QSpinBox* classCount = nullptr;
    QCheckBox* useRange = nullptr;
    QDoubleSpinBox* minimum = nullptr;
    QDoubleSpinBox* maximum = nullptr;
    QTableWidget* table = nullptr;

    QString cell(int row, int column) const
    {
        // A cell without an item reads as empty text. The setter below has no such guard and needs
        // a cell that exists.
        const QTableWidgetItem* item = table->item(row, column);
        return item ? item->text() : QString();
    }
    void setCell(int row, int column, const QString& text) const { table->item(row, column)->setText(text); }
};

// Opens the dialog on `rules`, runs `edit` on it while it is shown, then
// presses OK (or Cancel). Returns what the dialog returned.
bool runDialog(Rules& rules, QPushButton* button, const std::function<void(Opened&)>& edit, bool ok = true)
{
    test::ModalAnswerer answer;
    // Must be registered before the dialog is opened, because that call does not return until the
    // dialog is closed; this callback runs in between.
    answer.then([&](QWidget& w) {
        Opened o;
        o.dialog = &w;
        o.palette = w.findChild<QComboBox*>(QStringLiteral("palette"));
        o.classCount = w.findChild<QSpinBox*>(QStringLiteral("classCount"));
        o.useRange = w.findChild<QCheckBox*>(QStringLiteral("useTreeListRange"));
        o.minimum = w.findChild<QDoubleSpinBox*>(QStringLiteral("minimum"));
        o.maximum = w.findChild<QDoubleSpinBox*>(QStringLiteral("maximum"));
        o.table = w.findChild<QTableWidget*>(QStringLiteral("classTable"));
        // If a control is missing, the test records a failure but still goes on to press a button,
        // as the dialog would otherwise stay open and block the run.
        if (o.palette && o.classCount && o.useRange && o.minimum && o.maximum && o.table)
            edit(o);
        else
            ADD_FAILURE() << "colour rules dialog without its controls";
        test::ModalAnswerer::press(w, ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel);
    });
    // The edits are judged by what the fields of rules hold after this call, so a test can run the
    // dialog twice and have the second run start from the first one's result.
    const bool accepted = tarvikForestColourRules(nullptr, rules.palette, rules.classCount, rules.useTreeListRange,
                                                  rules.minimum, rules.maximum, rules.colours, rules.breaks, button);
    // Exactly one dialog may appear; a second one, such as a message box, would fail here.
    EXPECT_EQ(answer.seen().size(), 1u);
    return accepted;
}

// The expected colour is taken at the middle of the class, not at its edge: with 4 classes the
// positions are 0.125, 0.375, 0.625 and 0.875.
QColor ramp(int i, int n, int palette) { return tarvikRampColor((i + 0.5) / n, palette, false); }

// Replaces the colour chooser for one test; records the titles it was asked with.
struct ChooserStub {
    // Taken before the constructor body replaces the chooser, so that the destructor can put it
    // back for later tests.
    ForestColourChooser saved = tarvikForestColourChooser();
    QStringList titles;
    // Starts as an invalid colour, which plays the part of a cancelled chooser until a test sets
    // it.
    QColor answer;
    ChooserStub()
    {
        // The accessor hands out the shared chooser itself, so assigning to it redirects the
        // dialog. The lambda keeps a pointer to this stub, so the stub must stay in place until
        // its destructor has run.
        tarvikForestColourChooser() = [this](const QColor&, QWidget*, const QString& title) {
            titles << title;
            return answer;
        };
    }
    ~ChooserStub() { tarvikForestColourChooser() = saved; }
};

TEST(ForestColourRules, EqualIntervalsAndBreaksAndCaption)
{
    Rules rules;
    QPushButton button(QStringLiteral("Edit colour palette, ranges and classes…"));
    QStringList from, to;
    QString title;
    bool rangeColumnsHidden = true;
    EXPECT_TRUE(runDialog(rules, &button, [&](Opened& o) {
        title = o.dialog->windowTitle();
        // Read while the dialog is open, since its table is not to be relied on once the call has
        // returned.
        for (int i = 0; i < o.table->rowCount(); ++i) {
            from << o.cell(i, 1);
            to << o.cell(i, 2);
        }
        rangeColumnsHidden = o.table->isColumnHidden(1) || o.table->isColumnHidden(2);
        EXPECT_EQ(o.palette->count(), 30);
        EXPECT_EQ(o.palette->itemText(29), QStringLiteral("Red-Yellow-Green"));
        EXPECT_TRUE(o.minimum->isEnabled());
    }));
    EXPECT_EQ(title, QStringLiteral("Virtual Forest Colour Rules"));
    EXPECT_EQ(from, QStringList({"0.000", "6.000", "12.000", "18.000", "24.000"}));
    EXPECT_EQ(to, QStringList({"6.000", "12.000", "18.000", "24.000", "30.000"}));
    EXPECT_FALSE(rangeColumnsHidden);
    // Five classes have four inner boundaries. The outer limits, 0 and 30, are not stored as
    // breaks.
    EXPECT_EQ(rules.breaks, std::vector<double>({6, 12, 18, 24}));
    ASSERT_EQ(rules.colours.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(rules.colours[static_cast<std::size_t>(i)], ramp(i, 5, 1)) << i;
    // Accepting the dialog also rewrites the caption of the button passed in, from the class count
    // and the palette name.
    EXPECT_EQ(button.text(), QString::fromUtf8("5 classes \u2014 Viridis"));
}

TEST(ForestColourRules, TypedToCellsBecomeBreaks)
{
    struct Case {
        const char* typed;
        double expected;
    };
    // Text that is not a plain number falls back to the computed boundary of 6. That includes nan
    // and a decimal comma, while spaces around a number are accepted.
    const Case cases[] = {{"10", 10.0}, {"abc", 6.0}, {" 7.5 ", 7.5}, {"", 6.0}, {"nan", 6.0}, {"1,5", 6.0}};
    for (const Case& c : cases) {
        Rules rules;
        EXPECT_TRUE(runDialog(rules, nullptr, [&](Opened& o) { o.setCell(0, 2, QString::fromLatin1(c.typed)); }));
        EXPECT_EQ(rules.breaks, std::vector<double>({c.expected, 12, 18, 24})) << c.typed;
    }
    // Breaks are kept in row order as typed, not sorted.
    Rules rules;
    EXPECT_TRUE(runDialog(rules, nullptr, [](Opened& o) { o.setCell(1, 2, QStringLiteral("3")); }));
    EXPECT_EQ(rules.breaks, std::vector<double>({6, 3, 18, 24}));
}

TEST(ForestColourRules, MinimumEqualToMaximumShowsASpanOfOne)
{
    Rules rules;
    rules.classCount = 2;
    rules.minimum = rules.maximum = 5.0;
    QStringList shown;
    EXPECT_TRUE(runDialog(rules, nullptr, [&](Opened& o) {
        shown << o.cell(0, 1) << o.cell(0, 2) << o.cell(1, 1) << o.cell(1, 2);
    }));
    // Equal limits would give classes of no width, so the table shows 5 to 6 instead, and two
    // classes meet at 5.5.
    EXPECT_EQ(shown, QStringList({"5.000", "5.500", "5.500", "6.000"}));
    EXPECT_EQ(rules.breaks, std::vector<double>({5.5}));
    EXPECT_DOUBLE_EQ(rules.maximum, 5.0); // the typed value is stored

    // This run starts from the rules stored by the first one. Clearing the cell stores 5.0, not
    // the 5.5 on display, which matches a boundary worked out from the two equal limits.
    EXPECT_TRUE(runDialog(rules, nullptr, [](Opened& o) { o.setCell(0, 2, QString()); }));
    EXPECT_EQ(rules.breaks, std::vector<double>({5.0}));
}

TEST(ForestColourRules, TreeListRangeHidesColumnsAndStoresNoBreaks)
{
    Rules rules;
    // Filled beforehand so that the empty list checked at the end shows the old breaks were really
    // removed.
    rules.breaks = {1, 2, 3, 4};
    QStringList from, to;
    bool hidden = false;
    bool minimumEnabled = true;
    EXPECT_TRUE(runDialog(rules, nullptr, [&](Opened& o) {
        o.useRange->setChecked(true);
        hidden = o.table->isColumnHidden(1) && o.table->isColumnHidden(2);
        // Joined with or, so the later false check demands that both limits are disabled.
        minimumEnabled = o.minimum->isEnabled() || o.maximum->isEnabled();
        for (int i = 0; i < o.table->rowCount(); ++i) {
            from << o.cell(i, 1);
            to << o.cell(i, 2);
        }
    }));
    EXPECT_TRUE(hidden);
    EXPECT_FALSE(minimumEnabled);
    // The hidden cells are still filled, with names in place of numbers, as the true limits come
    // from the tree list.
    EXPECT_EQ(from, QStringList({"Minimum", "Class 1 break", "Class 2 break", "Class 3 break", "Class 4 break"}));
    EXPECT_EQ(to, QStringList({"Class 1 break", "Class 2 break", "Class 3 break", "Class 4 break", "Maximum"}));
    EXPECT_TRUE(rules.useTreeListRange);
    EXPECT_TRUE(rules.breaks.empty());
    EXPECT_EQ(rules.colours.size(), 5u);

    // Clearing the box again enables the limits and shows the values.
    EXPECT_TRUE(runDialog(rules, nullptr, [&](Opened& o) {
        // The flag was stored by the previous run, so the dialog must open with its limits already
        // disabled.
        EXPECT_FALSE(o.minimum->isEnabled());
        o.useRange->setChecked(false);
        EXPECT_TRUE(o.minimum->isEnabled() && o.maximum->isEnabled());
        EXPECT_FALSE(o.table->isColumnHidden(2));
        EXPECT_EQ(o.cell(0, 2), QStringLiteral("6.000"));
    }));
    // With fixed limits in use again, the four breaks are computed and stored once more.
    EXPECT_EQ(rules.breaks.size(), 4u);
}

TEST(ForestColourRules, PickedColoursAndRampChanges)
{
    ChooserStub chooser;
    chooser.answer = QColor(250, 240, 10);
    Rules rules;
    rules.colours = {Qt::red, Qt::green, Qt::blue, Qt::black, Qt::white};

    // Picking, then changing only the range, keeps the picked and the stored colours.
    EXPECT_TRUE(runDialog(rules, nullptr, [&](Opened& o) {
        // Raises the table's double-click signal directly for row 1; column 3 is the one that
        // holds the colours.
        o.table->cellDoubleClicked(1, 3);
        o.table->cellDoubleClicked(2, 2); // not the colour column: ignored
        // Recomputes the boundaries, 50 / 5 = 10 for the first, and must leave the colours alone.
        o.maximum->setValue(50.0);
        EXPECT_EQ(o.cell(1, 3), QStringLiteral("#faf00a"));
        EXPECT_EQ(o.cell(0, 2), QStringLiteral("10.000"));
    }));
    // The title counts classes from one, so row 1 is class 2. A single entry also proves that the
    // click in column 2 did not open the chooser.
    EXPECT_EQ(chooser.titles, QStringList({"Colour for class 2"}));
    EXPECT_EQ(rules.colours, std::vector<QColor>({Qt::red, QColor(250, 240, 10), Qt::blue, Qt::black, Qt::white}));

    // A cancelled chooser changes nothing; a palette change takes the ramp for
    // every class, picked ones included.
    chooser.answer = QColor();
    QString afterCancel;
    EXPECT_TRUE(runDialog(rules, nullptr, [&](Opened& o) {
        o.table->cellDoubleClicked(0, 3);
        afterCancel = o.cell(0, 3);
        o.palette->setCurrentIndex(4);
    }));
    // The first class keeps its stored red after the cancelled choice; it is read before the
    // palette change replaces it.
    EXPECT_EQ(afterCancel, QStringLiteral("#ff0000"));
    ASSERT_EQ(rules.colours.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(rules.colours[static_cast<std::size_t>(i)], ramp(i, 5, 4)) << i;

    // A class count change takes the ramp too, sized to the new count.
    rules.colours[0] = Qt::red;
    // The red set just before must be gone afterwards, which shows that stored colours are not
    // carried over to a new class count.
    EXPECT_TRUE(runDialog(rules, nullptr, [](Opened& o) { o.classCount->setValue(3); }));
    EXPECT_EQ(rules.colours, std::vector<QColor>({ramp(0, 3, 4), ramp(1, 3, 4), ramp(2, 3, 4)}));
    EXPECT_EQ(rules.breaks.size(), 2u);
}

TEST(ForestColourRules, StoredColoursThatDoNotFitTheClassesGiveRampColours)
{
    struct Case {
        int stored;
        int classes;
    };
    // One list that is too short for its classes and one that is empty.
    for (const Case c : {Case{5, 8}, Case{0, 6}}) {
        Rules rules;
        rules.classCount = c.classes;
        rules.colours.assign(static_cast<std::size_t>(c.stored), Qt::red);
        int rows = 0;
        EXPECT_TRUE(runDialog(rules, nullptr, [&](Opened& o) { rows = o.table->rowCount(); }));
        EXPECT_EQ(rows, c.classes);
        ASSERT_EQ(rules.colours.size(), static_cast<std::size_t>(c.classes));
        // A list of the wrong length is dropped as a whole: even the first five classes get ramp
        // colours instead of the stored red.
        for (int i = 0; i < c.classes; ++i)
            EXPECT_EQ(rules.colours[static_cast<std::size_t>(i)], ramp(i, c.classes, 1)) << c.stored << " " << i;
    }

    // A colour picked after the ramp filled a mismatched list survives a range change.
    ChooserStub chooser;
    chooser.answer = QColor(1, 2, 3);
    Rules rules;
    rules.classCount = 8;
    rules.colours.assign(5, Qt::red);
    EXPECT_TRUE(runDialog(rules, nullptr, [](Opened& o) {
        // Row 7 lies beyond the five stored colours, so the pick can survive the range change only
        // if the dialog has already extended its list to eight.
        o.table->cellDoubleClicked(7, 3);
        o.minimum->setValue(2.0);
    }));
    EXPECT_EQ(rules.colours.at(7), QColor(1, 2, 3));
}

TEST(ForestColourRules, GrayscaleClassesAndReadableText)
{
    Rules rules;
    rules.palette = 2;
    rules.classCount = 4;
    QStringList foregrounds;
    EXPECT_TRUE(runDialog(rules, nullptr, [&](Opened& o) {
        for (int i = 0; i < 4; ++i) {
            const QTableWidgetItem* item = o.table->item(i, 3);
            EXPECT_EQ(item->background().color(), ramp(i, 4, 2));
            EXPECT_EQ(item->text(), ramp(i, 4, 2).name());
            foregrounds << item->foreground().color().name();
        }
    }));
    // The class middles for four classes written out, (0 + 0.5) / 4 = 0.125 and so on, as a check
    // that does not go through the ramp helper.
    const double t[] = {0.125, 0.375, 0.625, 0.875};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(rules.colours[static_cast<std::size_t>(i)], tarvikRampColor(t[i], 2, false));
    // Dark grey classes are labelled in white, light ones in black.
    EXPECT_EQ(foregrounds, QStringList({"#ffffff", "#ffffff", "#000000", "#000000"}));
}

TEST(ForestColourRules, CancelChangesNothing)
{
    ChooserStub chooser;
    chooser.answer = QColor(9, 9, 9);
    Rules rules;
    rules.palette = 3;
    rules.colours = {Qt::red, Qt::green, Qt::blue, Qt::black, Qt::white};
    rules.breaks = {1, 2, 3, 4};
    // A full copy taken before the dialog runs, to compare with afterwards.
    const Rules before = rules;
    QPushButton button(QStringLiteral("Edit colour palette, ranges and classes…"));
    EXPECT_FALSE(runDialog(
        rules, &button,
        [](Opened& o) {
            // Touches the palette, class count, colours and range option in one session, so that a
            // control writing straight through to the caller's values would show up after Cancel.
            o.palette->setCurrentIndex(7);
            o.classCount->setValue(9);
            o.table->cellDoubleClicked(0, 3);
            o.table->cellDoubleClicked(3, 3);
            o.useRange->setChecked(true);
        },
        false));
    EXPECT_EQ(rules.palette, before.palette);
    EXPECT_EQ(rules.classCount, before.classCount);
    EXPECT_EQ(rules.useTreeListRange, before.useTreeListRange);
    EXPECT_EQ(rules.colours, before.colours);
    EXPECT_EQ(rules.breaks, before.breaks);
    // The caption must stay as it was too, as it is updated on acceptance.
    EXPECT_EQ(button.text(), QStringLiteral("Edit colour palette, ranges and classes…"));
}

// --- Option rows of the Virtual Forest dialog -------------------------------------------------------------

struct OptionForm {
    // Declared before the layout because the layout's initialiser takes its address. The page then
    // owns the layout and deletes it.
    QWidget page;
    QFormLayout* form = new QFormLayout(&page);
    ForestOptionRows rows;
    ForestCrownBaseRows crownBase;
    OptionForm() { test::addForestOptionRows(form, rows, crownBase, new QPushButton); }
};

// Asks whether the widget was explicitly hidden. The page itself is not shown in these tests, so
// isVisible would be false for all its fields.
bool shown(QWidget* w) { return !w->isHidden(); }

TEST(ForestOptionRows, FollowFamilyShadingColourByAndHybrid)
{
    struct Case {
        int family; // combo entry
        bool shading;
        int colourBy;
        bool hybrid;
        bool simple, sun, colourRules, realistic, lod;
    };
    // Simple rows need family 0 and realistic rows family 1. Sun rows also need shading, colour
    // rules also need a colourBy other than 0, and the lod row also needs hybrid. The second case
    // sets hybrid under family 0 to show that it has no effect there.
    const Case cases[] = {
        {0, true, 0, false, true, true, false, false, false},
        {0, false, 1, true, true, false, true, false, false},
        {0, true, 5, false, true, true, true, false, false},
        {1, true, 3, false, false, false, false, true, false},
        {1, false, 0, true, false, false, false, true, true},
    };
    for (const Case& c : cases) {
        OptionForm f;
        f.rows.family->setCurrentIndex(c.family);
        f.rows.shading->setChecked(c.shading);
        f.rows.colourBy->setCurrentIndex(c.colourBy);
        f.rows.hybrid->setChecked(c.hybrid);
        // Called by hand once all choices are set, so the checks see the result of the complete
        // combination.
        tarvikForestUpdateOptionRows(f.rows);
        const auto& r = f.rows;
        // The casts give the list a single element type, as some of these members are typed more
        // narrowly than QWidget.
        for (QWidget* w : {r.crownShape, r.simpleRendering, static_cast<QWidget*>(r.shading),
                           static_cast<QWidget*>(r.colourBy), r.crownSides, r.crownBands})
            EXPECT_EQ(shown(w), c.simple) << c.family << c.shading << c.colourBy;
        for (QWidget* w : {r.sunAzimuth, r.sunElevation, r.shadeStrength, r.castShadows})
            EXPECT_EQ(shown(w), c.sun) << c.family << c.shading;
        EXPECT_EQ(shown(r.colourRules), c.colourRules) << c.family << c.colourBy;
        for (QWidget* w : {r.wireframe, r.scaleToHeight, r.fitWidth, static_cast<QWidget*>(r.hybrid), r.opacity,
                           r.scaleMultiplier, r.verticalOffset})
            EXPECT_EQ(shown(w), c.realistic) << c.family;
        EXPECT_EQ(shown(r.lodDistance), c.lod) << c.family << c.hybrid;
        // The row's label goes with its field.
        auto* label = f.form->labelForField(r.colourRules);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(shown(label), c.colourRules);
    }
}

TEST(ForestOptionRows, CrownBaseRowsFollowTheChoice)
{
    OptionForm f;
    // Both tables are indexed by the combo entry: entry 0 shows neither row, entry 1 both, and
    // entry 2 the fraction alone.
    const bool percentile[] = {false, true, false};
    const bool fraction[] = {false, true, true};
    // Starts at entry 1, where both rows are shown, so that going to 0 proves they are hidden
    // again and going to 2 that one of them returns.
    for (int entry : {1, 0, 2}) {
        f.crownBase.crownBase->setCurrentIndex(entry);
        tarvikForestUpdateRuleRows(f.crownBase);
        EXPECT_EQ(shown(f.crownBase.percentile), percentile[entry]) << entry;
        EXPECT_EQ(shown(f.crownBase.fraction), fraction[entry]) << entry;
    }
}

} // namespace
} // namespace tarvik
