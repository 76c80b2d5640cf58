// What the controls of the tool dialogs do: row visibility and enabling for
// each choice, the OK checks with their warnings, the Height Normalization
// capture, the CHM help, the DTM smoothing form, and the small routines of
// tool runs (crown hull, noise key, CHM clip to the Quick Clip area, DTM
// usability). The dialogs are small fixtures with the same controls.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cmath>

#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "terrain/dtm_grid.h"
#include "terrain/height_grid.h"
#include "terrain/height_normalization.h"
#include "tools/tool_dialog_behaviour.h"
#include "window/main_window.h"
#include "window/processing_files.h"

namespace tarvik {
namespace {

// A dialog with a form and OK / Cancel, as the tool runner lays them out.
struct FormDialog {
    // The dialog is a plain member, and the widgets and layouts made with new end up parented to
    // it. Pointers returned by row() and combo() are therefore valid only while this fixture
    // lives, and nothing here needs an explicit delete.
    QDialog dialog;
    QFormLayout* form = nullptr;
    QDialogButtonBox* buttons = nullptr;
    FormDialog()
    {
        auto* layout = new QVBoxLayout(&dialog);
        form = new QFormLayout;
        layout->addLayout(form);
        buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
        layout->addWidget(buttons);
        // This is the plain OK path: accepted leads straight to accept(). The wiring functions
        // that check input on OK have to keep this link from firing. If it still ran, a refused OK
        // would leave result() at Accepted and the Rejected expectations below would fail.
        QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    }
    // Returns the widget with its own type, so a test can create a control, add it to the form and
    // store it in a typed field in one expression. Adding the row also hands ownership of the
    // widget to the dialog.
    template <class W>
    W* row(const QString& label, W* widget)
    {
        form->addRow(label, widget);
        return widget;
    }
    QComboBox* combo(const QString& label, const QStringList& items)
    {
        auto* c = row(label, new QComboBox);
        c->addItems(items);
        return c;
    }
    // Presses OK; answers the warning that may follow. Returns the seen boxes.
    std::vector<test::SeenModal> pressOk(bool expectBox)
    {
        // The answerer has to exist before the click, because a modal box runs its own event loop
        // inside click() and the next statement is not reached until the box closes. Callers that
        // pass false check that the returned list is empty.
        test::ModalAnswerer answer(expectBox ? 10000 : 300);
        if (expectBox)
            answer.pressButton(QMessageBox::Ok);
        // click() runs the connected handlers before it returns, so the dialog's result and any
        // captured parameters can be read as soon as pressOk() is back. It works although the
        // dialog is never shown.
        buttons->button(QDialogButtonBox::Ok)->click();
        return answer.seen();
    }
};

// Uses isHidden() and not isVisible(), because the dialogs here are never shown and isVisible()
// would be false for every row. A child of an unshown dialog counts as hidden only after it has
// been hidden itself.
bool rowShown(QWidget* w) { return !w->isHidden(); }

// The dialog code works with combo positions, not texts, so moving an entry would silently change
// what a choice does. For each list the test pins the length and the text at one position.
TEST(ToolChoices, CombosHoldTheEntriesTheHandlersIndex)
{
    struct Case {
        ToolChoiceList list;
        int count;
        int index;
        const char* entry;
    };
    // Apart from RasterCrs, the pinned position is the last one, index = count - 1, so an entry
    // inserted anywhere before it breaks both checks. Position 5 of MetricsClassFilter, for
    // instance, is the one for which wireClassFilterCombo enables its text field further down.
    const Case cases[] = {
        {ToolChoiceList::DtmMethod, 3, 2, "Kriging"},
        {ToolChoiceList::NormalizationMethod, 4, 3, "DTM + continuous TIN"},
        {ToolChoiceList::OutsideTin, 3, 2, "IDW edge fallback"},
        {ToolChoiceList::DetectionWindowMode, 3, 2, "Height-variable TWS (Popescu-style)"},
        {ToolChoiceList::MetricsClassFilter, 6, 5, "Custom classes"},
        {ToolChoiceList::RasterCrs, 4, 1, "EPSG code"},
        {ToolChoiceList::BoundaryPurpose, 2, 1, "Detailed footprint with holes / disjoint areas"},
        {ToolChoiceList::CanopyGapChmSource, 3, 2, "CHM GeoTIFF file..."},
    };
    for (const Case& c : cases) {
        QComboBox combo;
        fillToolChoiceCombo(&combo, c.list);
        EXPECT_EQ(combo.count(), c.count);
        EXPECT_EQ(combo.itemText(c.index), QString::fromLatin1(c.entry));
    }
    // Without the plug-in the list has 8 names at positions 0 to 7; with it, one more follows at
    // position 8, so the built-in positions do not move. value() gives an empty string for a
    // position out of range, which makes a short list a failed check and not a crash.
    EXPECT_EQ(treeDetectionMethodNames(false).size(), 8);
    EXPECT_EQ(treeDetectionMethodNames(true).value(8), QStringLiteral("AMS3D_v2 (installed plugin)"));
    EXPECT_EQ(treeDetectionMethodNames(false).value(6), QStringLiteral("Ferraz et al. 2016 AMS3D"));
}

// --- Noise Removal -----------------------------------------------------------------------------------------

struct NoiseDialog : FormDialog {
    NoiseRemovalControls c;
    NoiseDialog()
    {
        // A criterion is a check box followed by the fields it governs. The spatial criterion has
        // two fields and keeps them in a list, while the thresholds have one each.
        c.spatial = row(QString(), new QCheckBox(QStringLiteral("Spatial outliers")));
        c.spatialFields = {row(QStringLiteral("Search radius"), new QDoubleSpinBox),
                           row(QStringLiteral("Minimum neighbours"), new QSpinBox)};
        c.minimum = row(QString(), new QCheckBox(QStringLiteral("Minimum threshold")));
        c.minValue = row(QStringLiteral("Minimum"), new QDoubleSpinBox);
        c.maximum = row(QString(), new QCheckBox(QStringLiteral("Maximum threshold")));
        c.maxValue = row(QStringLiteral("Maximum"), new QDoubleSpinBox);
        // A QDoubleSpinBox starts with the range 0 to 99.99 and setValue() clamps to it. Without
        // the wider range, the -100 set in the test below would become 0.
        for (QDoubleSpinBox* b : {c.minValue, c.maxValue})
            b->setRange(-1000, 1000);
        // Wiring comes last, once each pointer in c refers to a real control. It also sets the
        // starting state: the tests find the fields disabled before any box has been clicked.
        wireNoiseRemovalDialog(&dialog, buttons, c);
    }
};

TEST(NoiseRemovalDialog, CriteriaEnableFieldsAndOkChecksThem)
{
    NoiseDialog d;
    EXPECT_FALSE(d.c.spatialFields[0]->isEnabled());
    EXPECT_FALSE(d.c.minValue->isEnabled());
    // Ticked and then cleared again, so the next step presses OK with no criterion on.
    d.c.spatial->setChecked(true);
    EXPECT_TRUE(d.c.spatialFields[1]->isEnabled());
    d.c.spatial->setChecked(false);

    auto seen = d.pressOk(true);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, QStringLiteral("Noise Removal"));
    EXPECT_EQ(seen[0].text, QStringLiteral("Enable at least one noise criterion."));
    // A QDialog starts with the result Rejected, so this shows that accept() was not called and
    // the dialog stays open for a correction.
    EXPECT_EQ(d.dialog.result(), QDialog::Rejected);

    d.c.minimum->setChecked(true);
    d.c.maximum->setChecked(true);
    // Equal limits are the edge case: 5 is not lower than 5, so the strict comparison refuses
    // them.
    d.c.minValue->setValue(5);
    d.c.maxValue->setValue(5);
    seen = d.pressOk(true);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, QStringLiteral("Minimum threshold must be lower than maximum threshold."));
    EXPECT_EQ(d.dialog.result(), QDialog::Rejected);

    // Only the maximum: accepted whatever the values.
    d.c.minimum->setChecked(false);
    // The minimum still holds 5, which is above -100. The OK passes because an unticked threshold
    // takes no part in the comparison.
    d.c.maxValue->setValue(-100);
    EXPECT_TRUE(d.pressOk(false).empty());
    EXPECT_EQ(d.dialog.result(), QDialog::Accepted);
}

TEST(NoiseRemovalDialog, SearchKeyCells)
{
    // Each coordinate is divided by the radius and rounded down: 2.5 / 2 = 1.25 gives 1, -0.1 / 2
    // = -0.05 gives -1 and 7.9 / 2 = 3.95 gives 3. Rounding towards zero would give 0 for the
    // second one and merge the cells on both sides of the axis.
    EXPECT_EQ(noiseSearchKey(2.5, -0.1, 7.9, 2.0), (std::array<std::int64_t, 3>{1, -1, 3}));
    // Radii below 5 cm use 5 cm cells.
    EXPECT_EQ(noiseSearchKey(0.26, 0.0, 0.0, 0.0), (std::array<std::int64_t, 3>{5, 0, 0}));
}

// --- Height Normalization ------------------------------------------------------------------------------------

struct NormalizationDialog : FormDialog {
    HeightNormalizationControls c;
    // Unlike NoiseDialog, this fixture leaves the wiring to the test, because that call also needs
    // a main window and a parameter struct which the test wants to inspect afterwards.
    NormalizationDialog()
    {
        c.method = combo(QStringLiteral("Method"), {QStringLiteral("Direct TIN"), QStringLiteral("Direct KNN-IDW"),
                                                     QStringLiteral("Existing DTM"),
                                                     QStringLiteral("DTM + continuous TIN")});
        c.terrainSource = combo(QStringLiteral("Terrain source"), {QStringLiteral("Current ground-filter result"),
                                                                   QStringLiteral("LAS classification classes")});
        // The class text and its button share one form row through this container. Showing or
        // hiding the row therefore acts on classRow, which is why the row test looks at the parent
        // of c.classes.
        auto* classRow = new QWidget;
        auto* h = new QHBoxLayout(classRow);
        // The starting text mixes valid classes with 300, which does not fit in a byte, and x,
        // which is no number. The capture test expects 2, 9 and 17 to survive.
        c.classes = new QLineEdit(QStringLiteral("2, 9, 300, x, 17"));
        c.selectClasses = new QPushButton(QStringLiteral("Select Classes..."));
        h->addWidget(c.classes);
        h->addWidget(c.selectClasses);
        row(QStringLiteral("Terrain classes"), classRow);
        c.tinMaxEdge = row(QStringLiteral("TIN maximum edge"), new QDoubleSpinBox);
        c.outsideTin = combo(QStringLiteral("Outside TIN"), {QStringLiteral("No extrapolation"),
                                                             QStringLiteral("Nearest ground"),
                                                             QStringLiteral("IDW edge fallback")});
        c.fallbackNeighbors = row(QStringLiteral("Fallback neighbors"), new QSpinBox);
        c.fallbackPower = row(QStringLiteral("Fallback power"), new QDoubleSpinBox);
        c.fallbackRadius = row(QStringLiteral("Fallback radius"), new QDoubleSpinBox);
        c.idwNeighbors = row(QStringLiteral("IDW neighbors (k)"), new QSpinBox);
        c.idwPower = row(QStringLiteral("IDW power (p)"), new QDoubleSpinBox);
        c.idwRadius = row(QStringLiteral("IDW radius"), new QDoubleSpinBox);
        c.dtmSampling = combo(QStringLiteral("DTM sampling"), {QStringLiteral("Bilinear"), QStringLiteral("Nearest")});
        c.clampTinyNegative = row(QString(), new QCheckBox(QStringLiteral("Clamp small negative heights")));
        c.negativeTolerance = row(QStringLiteral("Negative-height tolerance"), new QDoubleSpinBox);
        c.clampAllNegative = row(QString(), new QCheckBox(QStringLiteral("Clamp all negative heights")));
        c.limitMaximumHeight =
            row(QString(), new QCheckBox(QStringLiteral("Limit maximum valid height above ground")));
        c.maximumHeight = row(QStringLiteral("Maximum valid HAG"), new QDoubleSpinBox);
        c.maximumHeight->setRange(0, 500);
        c.tinMaxEdge->setRange(0, 1000);
    }
};

TEST(HeightNormalizationDialog, RowsFollowMethodSourceAndOutsideTin)
{
    // The three combo positions that go in, and the row flags that must come out of them.
    struct Case {
        int method, source, outside;
        NormalizationRows rows;
    };
    // Methods 1 to 3 are tried with outside = 2 still selected, although none of them shows a
    // fallback row. A leftover choice in a combo that is itself hidden must not bring its
    // dependent rows back.
    const Case cases[] = {
        {0, 0, 0, {true, false, true, true, false, false, false, false, false}},
        {0, 1, 1, {true, true, true, true, true, false, true, false, false}},
        {0, 0, 2, {true, false, true, true, true, true, true, false, false}},
        {1, 1, 2, {true, true, false, false, false, false, false, true, false}},
        {2, 1, 2, {false, false, false, false, false, false, false, false, true}},
        {3, 1, 2, {false, false, true, false, false, false, false, false, false}},
    };
    // One wired dialog serves all the cases, so each starts from the state the previous one left.
    // That tests both directions: the fallback power row, for example, is off for the second case,
    // on for the third and off again for the fourth.
    NormalizationDialog d;
    TarvikMainWindow window;
    HeightNormalizationParams params;
    wireHeightNormalizationDialog(window, &d.dialog, d.buttons, d.c, params);
    for (const Case& k : cases) {
        const NormalizationRows r = normalizationRowVisibility(k.method, k.source, k.outside);
        // Both row structs are copied into arrays in the same order, so one comparison covers the
        // nine flags. A new flag has to be added to both arrays, or it goes unchecked.
        const std::array<bool, 9> got{r.terrainSource, r.terrainClasses, r.tinMaxEdge,   r.outsideTin, r.fallbackNeighbors,
                                      r.fallbackPower, r.fallbackRadius, r.idw, r.dtmSampling};
        const std::array<bool, 9> want{k.rows.terrainSource, k.rows.terrainClasses, k.rows.tinMaxEdge,
                                       k.rows.outsideTin,    k.rows.fallbackNeighbors, k.rows.fallbackPower,
                                       k.rows.fallbackRadius, k.rows.idw,           k.rows.dtmSampling};
        // On failure the three positions are printed run together: 312 means method 3, source 1,
        // outside 2.
        EXPECT_EQ(got, want) << k.method << k.source << k.outside;
        // The wired dialog shows the same rows, label and field together.
        d.c.method->setCurrentIndex(k.method);
        // The combos change one after the other, so the dialog passes through combinations that
        // are not in the table. Rows are checked only after the third change, when the state
        // matches the case.
        d.c.terrainSource->setCurrentIndex(k.source);
        d.c.outsideTin->setCurrentIndex(k.outside);
        EXPECT_EQ(rowShown(d.c.classes->parentWidget()), k.rows.terrainClasses);
        EXPECT_EQ(rowShown(d.c.fallbackPower), k.rows.fallbackPower);
        // Looks at the label and not the field: hiding just the spin box would leave its caption
        // standing alone in the form.
        EXPECT_EQ(rowShown(d.form->labelForField(d.c.idwRadius)), k.rows.idw);
        EXPECT_EQ(rowShown(d.c.dtmSampling), k.rows.dtmSampling);
    }
}

TEST(HeightNormalizationDialog, OkCapturesParametersAndRemembersChoice)
{
    NormalizationDialog d;
    TarvikMainWindow window;
    QStringList log;
    // Installed before the wiring and the click, so that the messages written during OK are
    // collected in order.
    window.logListener = [&](const QString& m) { log << m; };
    HeightNormalizationParams params;
    wireHeightNormalizationDialog(window, &d.dialog, d.buttons, d.c, params);
    // Method 1 hides the TIN, outside and sampling rows, yet their values are set below and
    // expected in params. The capture reads the controls whether or not their row is shown.
    d.c.method->setCurrentIndex(1);
    d.c.terrainSource->setCurrentIndex(1);
    d.c.outsideTin->setCurrentIndex(1);
    d.c.idwNeighbors->setValue(7);
    d.c.tinMaxEdge->setValue(15.5);
    d.c.limitMaximumHeight->setChecked(true);
    d.c.maximumHeight->setValue(60);
    d.c.dtmSampling->setCurrentIndex(1);
    EXPECT_TRUE(d.pressOk(false).empty());
    EXPECT_EQ(d.dialog.result(), QDialog::Accepted);
    // The order matters: the first message comes before the controls are read, the second after
    // the capture and before the dialog is accepted.
    EXPECT_EQ(log, (QStringList{
                       QStringLiteral("Height Normalization OK: capturing parameters while dialog controls are active."),
                       QStringLiteral("Height Normalization OK: parameter capture complete; accepting dialog.")}));
    EXPECT_EQ(params.method, 1);
    // Terrain source 1 takes the ground from the LAS classes, so the mask of the ground filter is
    // switched off.
    EXPECT_FALSE(params.use_ground_mask);
    // 300 is dropped and not wrapped into a byte, where it would turn into class 44; x is dropped
    // as well. The remaining classes keep the order in which they were typed.
    EXPECT_EQ(params.terrain_classes, (std::vector<std::uint8_t>{2, 9, 17}));
    EXPECT_EQ(params.idw_k, 7);
    EXPECT_FLOAT_EQ(params.tin_max_edge, 15.5f);
    EXPECT_EQ(params.edge_fallback, 1);
    EXPECT_EQ(params.raster_sampling, 1);
    EXPECT_TRUE(params.limit_maximum_height);
    EXPECT_FLOAT_EQ(params.maximum_height, 60.0f);
    // The scene remembers the text rebuilt from the parsed classes, so the rejected entries and
    // the spaces do not come back.
    EXPECT_EQ(window.sceneModel->terrainClasses, QStringLiteral("2,9,17"));
    EXPECT_EQ(window.sceneModel->normalizationMethod, 1);

    // An empty class text means ground and water.
    NormalizationDialog e;
    // The same window already remembers 2,9,17 from the first OK. The result below is 2 and 9, so
    // an empty field falls back to the fixed default and not to the remembered text.
    e.c.classes->clear();
    HeightNormalizationParams second;
    wireHeightNormalizationDialog(window, &e.dialog, e.buttons, e.c, second);
    e.pressOk(false);
    EXPECT_EQ(second.terrain_classes, (std::vector<std::uint8_t>{2, 9}));
}

// --- CHM -------------------------------------------------------------------------------------------------------

TEST(ChmDialog, MethodRowsAndHelp)
{
    FormDialog d;
    ChmMethodControls c;
    c.method = d.row(QStringLiteral("Method"), new QComboBox);
    // Fills the combo with a readable text per method and the method key as item data. The keys
    // select rows and help text, so wording can change without touching that logic.
    fillChmMethodCombo(c.method);
    ASSERT_EQ(c.method->count(), 10);
    EXPECT_EQ(c.method->itemText(0), QStringLiteral("P2R maximum (recommended, fast)"));
    EXPECT_EQ(c.method->itemText(2), QStringLiteral("Pit-free (Khosravipour et al. 2014)"));
    EXPECT_EQ(c.method->itemData(6).toString(), QStringLiteral("p2r-knn-idw-fill"));
    c.subcircle = d.row(QStringLiteral("Subcircle radius"), new QDoubleSpinBox);
    c.tinMaxEdge = d.row(QStringLiteral("TIN maximum edge"), new QDoubleSpinBox);
    c.pitFree = {d.row(QStringLiteral("Pit-free base max edge"), new QDoubleSpinBox),
                 d.row(QStringLiteral("Pit-free upper max edge"), new QDoubleSpinBox),
                 d.row(QStringLiteral("Pit-free thresholds (m)"), new QLineEdit)};
    c.idw = {d.row(QStringLiteral("IDW neighbors"), new QSpinBox), d.row(QStringLiteral("IDW power"), new QDoubleSpinBox),
             d.row(QStringLiteral("IDW maximum radius"), new QDoubleSpinBox)};
    c.spikeFree = {d.row(QStringLiteral("Spike-free freeze distance"), new QDoubleSpinBox),
                   d.row(QStringLiteral("Spike-free height buffer"), new QDoubleSpinBox)};
    c.retainHighest = d.row(QString(), new QCheckBox(QStringLiteral("Retain highest first return per output pixel")));
    c.help = d.row(QString(), new QLabel);
    // The lambda copies the struct of pointers at this moment, so it has to come after the last
    // field, help, has been set; a control assigned later would be missing from the copy. The
    // combo is already filled, so filling it does not trigger the handler.
    QObject::connect(c.method, &QComboBox::currentIndexChanged, &d.dialog, [c] { chmMethodHelp(c); });

    // Finds the position through the key list, which works only while chmMethodKeys() has the same
    // order as the combo entries.
    c.method->setCurrentIndex(chmMethodKeys().indexOf(QStringLiteral("idw")));
    for (QWidget* w : c.idw)
        EXPECT_TRUE(rowShown(w));
    EXPECT_FALSE(rowShown(c.subcircle));
    EXPECT_FALSE(rowShown(c.retainHighest));
    EXPECT_EQ(c.help->text(),
              QStringLiteral("The CHM plug-in parameters are passed directly to the plug-in's compiled back end."));

    // Switching from one method straight to another checks that the rows of the old one disappear
    // as well: the IDW rows must be gone once the pit-free rows are there.
    c.method->setCurrentIndex(chmMethodKeys().indexOf(QStringLiteral("pitfree")));
    EXPECT_TRUE(rowShown(c.subcircle));
    EXPECT_TRUE(rowShown(c.pitFree[2]));
    EXPECT_TRUE(rowShown(c.retainHighest));
    EXPECT_FALSE(rowShown(c.idw[0]));
    EXPECT_TRUE(c.help->text().startsWith(QStringLiteral("Reference pit-free flow")));

    // Asks for the row flags directly, without a dialog, since chmMethodRows() depends on nothing
    // but the key.
    const ChmRows spike = chmMethodRows(QStringLiteral("spikefree"));
    EXPECT_TRUE(spike.spikeFree);
    EXPECT_FALSE(spike.retainHighest);
    // Keys compare exactly.
    EXPECT_FALSE(chmMethodRows(QStringLiteral("IDW")).idw);
    // A fill variant needs the row of its fill method too: the TIN edge limit applies although the
    // key starts with p2r.
    EXPECT_TRUE(chmMethodRows(QStringLiteral("p2r-tin-fill")).tinMaxEdge);
    EXPECT_EQ(chmMethodHelpText(QStringLiteral("tin")),
              QStringLiteral("First-return Delaunay TIN with linear interpolation at raster-cell centers."));
}

// The question is tied to the check box: No returns false and leaves it clear, Yes returns true
// and ticks it. The order of the three calls matters, because the last one relies on the tick made
// by the second.
TEST(ChmDialog, UnnormalisedInputAsksFirst)
{
    QDialog dialog;
    QCheckBox normalized(QStringLiteral("Input Z already represents height above ground (normalized)"));
    {
        // Each answerer lives in its own block, so it is gone before the next question and its
        // list of seen boxes holds that one question.
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::No);
        EXPECT_FALSE(confirmChmInputHeight(&dialog, &normalized));
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, QStringLiteral("CHM input height"));
        EXPECT_TRUE(answer.seen()[0].text.startsWith(QStringLiteral("CHM needs height-above-ground Z")));
        EXPECT_FALSE(normalized.isChecked());
    }
    {
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Yes);
        EXPECT_TRUE(confirmChmInputHeight(&dialog, &normalized));
        EXPECT_TRUE(normalized.isChecked());
    }
    // No answerer is active here, so a box that did open would have nobody to close it.
    EXPECT_TRUE(confirmChmInputHeight(&dialog, &normalized)); // no question once checked
}

// --- Tree Detection and Tree Metrics ------------------------------------------------------------------------------

TEST(TreeDetectionDialog, SizeStaysWithinBoundsOnPageChange)
{
    // The width is the current one but at least 760, so 600 becomes 760 while 900 stays. The
    // height follows the second argument and not the current height: 300 is raised to 520, 2000 is
    // cut to 800, and 600 falls in between and gives 620.
    EXPECT_EQ(treeDetectionDialogSize(QSize(600, 900), 300), QSize(760, 520));
    EXPECT_EQ(treeDetectionDialogSize(QSize(900, 300), 2000), QSize(900, 800));
    EXPECT_EQ(treeDetectionDialogSize(QSize(800, 300), 600), QSize(800, 620));

    QDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    auto* area = new QScrollArea;
    auto* pages = new QStackedWidget;
    area->setWidget(pages);
    area->setWidgetResizable(true);
    layout->addWidget(area);
    // Page 6 gets 60 rows, so that its natural height runs into the upper limit, while the other
    // pages have two rows and fall under the lower one.
    for (int i = 0; i < 8; ++i) {
        QFormLayout* form = addMethodPage(pages);
        for (int r = 0; r < (i == 6 ? 60 : 2); ++r)
            form->addRow(QStringLiteral("Row %1").arg(r), new QSpinBox);
    }
    EXPECT_EQ(pages->count(), 8);
    // A short page, the tall one, then a short one again: the dialog has to be able to shrink back
    // after it has grown. Entry 8 is the plug-in method, which has no page of its own among pages
    // 0 to 7 and borrows page 6.
    for (int entry : {0, 8, 3}) {
        treeDetectionMethodChanged(&dialog, pages, area, entry, 8, 6);
        EXPECT_EQ(pages->currentIndex(), entry == 8 ? 6 : entry);
        EXPECT_GE(dialog.height(), 520);
        EXPECT_LE(dialog.height(), 800);
        EXPECT_GE(dialog.width(), 760);
        // The scroll area may not grow beyond the page it shows, plus 28 pixels. The limit is
        // recomputed at each change, since it belongs to the current page.
        EXPECT_EQ(area->maximumHeight(), pages->currentWidget()->sizeHint().height() + 28);
    }
}

TEST(TreeDetectionDialog, DetectionWindowModeRows)
{
    // Nothing is connected in this test, so updateDetectionWindowRows() has to be called after
    // each change. The function reads the current combo positions and sets the rows from them.
    FormDialog d;
    DetectionWindowControls c;
    c.mode = d.combo(QStringLiteral("Detection-window mode"),
                     {QStringLiteral("Fixed TWS"), QStringLiteral("Canopy-cover adaptive (Silva 2016)"),
                      QStringLiteral("Height-variable TWS (Popescu-style)")});
    c.fixedWindow = d.row(QStringLiteral("Fixed detection window / TWS (pixels)"), new QSpinBox);
    for (int i = 0; i < 5; ++i)
        c.coverRows.push_back(d.row(QStringLiteral("cover %1").arg(i), new QSpinBox));
    c.heightModel = d.combo(QStringLiteral("Height-window model"), {"a", "b", "c", "Custom height-crown model"});
    // The model combo is itself one of the height rows, so it disappears together with them when
    // another mode is chosen.
    c.heightRows.push_back(c.heightModel);
    for (int i = 0; i < 4; ++i)
        c.heightRows.push_back(d.row(QStringLiteral("height %1").arg(i), new QSpinBox));
    for (const char* label : {"Custom intercept a (m)", "Custom linear b", "Custom quadratic c"})
        c.customRows.push_back(d.row(QString::fromLatin1(label), new QDoubleSpinBox));
    c.dialog = &d.dialog;
    updateDetectionWindowRows(c);
    EXPECT_TRUE(rowShown(c.fixedWindow));
    EXPECT_FALSE(rowShown(c.coverRows[4]));
    EXPECT_FALSE(rowShown(c.customRows[0]));
    c.mode->setCurrentIndex(2);
    // The custom coefficients need two conditions at once: the height-variable mode and the last
    // entry of the model combo.
    c.heightModel->setCurrentIndex(3);
    updateDetectionWindowRows(c);
    EXPECT_FALSE(rowShown(c.fixedWindow));
    EXPECT_TRUE(rowShown(c.heightRows[0]));
    EXPECT_TRUE(rowShown(c.customRows[2]));
    // The model combo still stands on its custom entry, but the mode no longer uses it, so the
    // coefficient rows must go too.
    c.mode->setCurrentIndex(1);
    updateDetectionWindowRows(c);
    EXPECT_TRUE(rowShown(c.coverRows[0]));
    EXPECT_FALSE(rowShown(c.heightRows[1]));
    EXPECT_FALSE(rowShown(c.customRows[2]));
}

// The results are compared as ordered lists, so the first corner and the direction count as well
// as the set of points. In the square, (1,1) lies inside and is dropped, and (1,0) lies on the
// line from (0,0) to (2,0) and is dropped too, since a point that makes no turn is not a corner.
// What remains starts at (0,0) and runs through (2,0) and (2,2) to (0,2).
TEST(TreeDetection, CrownHull)
{
    // Three collinear points: the two ends.
    EXPECT_EQ(crownHullFromPoints({{0, 0}, {2, 2}, {1, 1}}), (std::vector<QPointF>{{0, 0}, {2, 2}}));
    // Fewer than three: unchanged (not even sorted).
    EXPECT_EQ(crownHullFromPoints({{3, 3}, {1, 1}}), (std::vector<QPointF>{{3, 3}, {1, 1}}));
    // Duplicates leaving two: sorted distinct points.
    EXPECT_EQ(crownHullFromPoints({{3, 3}, {1, 1}, {3, 3}, {1, 1}}), (std::vector<QPointF>{{1, 1}, {3, 3}}));
    // A square with an inner point and an edge midpoint: counter-clockwise corners.
    EXPECT_EQ(crownHullFromPoints({{0, 0}, {2, 0}, {2, 2}, {0, 2}, {1, 1}, {1, 0}}),
              (std::vector<QPointF>{{0, 0}, {2, 0}, {2, 2}, {0, 2}}));
}

// The steps build on each other: the volume box ticked for the detailed mode must survive the
// balanced mode and is cleared by the fast one. Setting it again in between would hide an update
// that clears it too early.
TEST(TreeMetricsDialog, VolumeControlsFollowMode)
{
    FormDialog d;
    TreeMetricsVolumeControls c;
    c.mode = d.combo(QStringLiteral("Mode"), {QStringLiteral("Fast"), QStringLiteral("Balanced"), QStringLiteral("Detailed")});
    c.volume = d.row(QString(), new QCheckBox(QStringLiteral("3D volume and surface (full-resolution AlphaShape3D)")));
    c.surface = d.row(QString(), new QCheckBox(QStringLiteral("Generate AlphaShape3D surface")));
    c.method = d.combo(QStringLiteral("Crown volume method"), {QStringLiteral("AlphaShape3D"), QStringLiteral("3D convex hull")});
    c.alphaRadius = d.row(QStringLiteral("Alpha radius"), new QDoubleSpinBox);
    c.furtherSetting = d.row(QStringLiteral("Volume setting"), new QSpinBox);
    c.display = d.row(QString(), new QCheckBox(QStringLiteral("Display crowns in 3D")));
    c.opacity = d.row(QStringLiteral("Crown surface opacity"), new QDoubleSpinBox);

    c.mode->setCurrentIndex(2);
    c.volume->setChecked(true);
    c.surface->setChecked(true);
    updateTreeMetricsVolumeControls(c);
    EXPECT_TRUE(c.surface->isEnabled());
    EXPECT_TRUE(rowShown(c.alphaRadius));
    EXPECT_TRUE(c.display->isEnabled());
    EXPECT_TRUE(rowShown(c.opacity));
    // The convex hull has no alpha radius, so that row goes, while the other volume setting stays.
    c.method->setCurrentIndex(1);
    updateTreeMetricsVolumeControls(c);
    EXPECT_FALSE(rowShown(c.alphaRadius));
    EXPECT_TRUE(rowShown(c.furtherSetting));

    c.mode->setCurrentIndex(1);
    updateTreeMetricsVolumeControls(c);
    // The surface box is cleared as well as hidden. If it kept its tick, a run could still read a
    // choice the user no longer sees.
    EXPECT_FALSE(c.surface->isChecked());
    EXPECT_FALSE(rowShown(c.surface));
    EXPECT_TRUE(c.volume->isChecked());

    c.mode->setCurrentIndex(0);
    updateTreeMetricsVolumeControls(c);
    // The fast mode computes no volume, so the box is cleared, disabled and hidden, and the rows
    // that depend on it go with it.
    EXPECT_FALSE(c.volume->isChecked());
    EXPECT_FALSE(c.volume->isEnabled());
    EXPECT_FALSE(rowShown(c.volume));
    EXPECT_FALSE(rowShown(c.method));
    EXPECT_FALSE(rowShown(c.display));
    EXPECT_FALSE(rowShown(c.opacity));
}

// --- Metrics, Boundary, Canopy Gap, DTM ----------------------------------------------------------------------------

TEST(GridMetricsDialog, RasterFolderRequiredAndCrsValue)
{
    FormDialog d;
    auto* filter = d.combo(QStringLiteral("Classes"),
                           {QStringLiteral("All classes"), QStringLiteral("Ground (class 2)"),
                            QStringLiteral("Vegetation (classes 3, 4, 5)"), QStringLiteral("Buildings (class 6)"),
                            QStringLiteral("Water (class 9)"), QStringLiteral("Custom classes")});
    auto* custom = d.row(QStringLiteral("Custom classes"), new QLineEdit);
    wireClassFilterCombo(filter, custom);
    EXPECT_FALSE(custom->isEnabled());
    filter->setCurrentIndex(5);
    EXPECT_TRUE(custom->isEnabled());

    auto* raster = d.row(QString(), new QCheckBox(QStringLiteral("Create raster output (GeoTIFF) at the grid size above")));
    // The folder starts with three spaces and the first OK is refused, which shows that a path of
    // nothing but blanks counts as missing.
    auto* folder = d.row(QStringLiteral("Raster output folder"), new QLineEdit(QStringLiteral("   ")));
    auto* browse = d.row(QString(), new QPushButton(QStringLiteral("Browse...")));
    wireGridRasterOutput(&d.dialog, raster, folder, browse);
    wireGridMetricsOk(&d.dialog, d.buttons, raster, folder);
    EXPECT_FALSE(folder->isEnabled());
    raster->setChecked(true);
    EXPECT_TRUE(folder->isEnabled());
    // The folder is required only while raster output is ticked, so the warning offers both ways
    // out: choose a folder or clear the box.
    auto seen = d.pressOk(true);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, QStringLiteral("Grid Metrics"));
    EXPECT_EQ(seen[0].text, QStringLiteral("Choose a raster output folder, or uncheck Create raster output."));
    EXPECT_EQ(d.dialog.result(), QDialog::Rejected);

    QString askedTitle;
    // toolFileDialogs() gives access to shared, replaceable functions. The copy is put back right
    // after the click, because the replacement refers to local variables of this test and must not
    // outlive them.
    const ToolFileDialogs saved = toolFileDialogs();
    toolFileDialogs().folder = [&](QWidget*, const QString& title, const QString&, const QString&) {
        askedTitle = title;
        return QStringLiteral("/data/rasters/");
    };
    browse->click();
    toolFileDialogs() = saved;
    EXPECT_EQ(askedTitle, QStringLiteral("Grid Metrics Raster Output Folder"));
    EXPECT_EQ(folder->text(), QStringLiteral("/data/rasters/"));
    EXPECT_TRUE(d.pressOk(false).empty());
    EXPECT_EQ(d.dialog.result(), QDialog::Accepted);

    QComboBox crs;
    crs.addItems({QStringLiteral("Auto from input LAS/LAZ"), QStringLiteral("EPSG code"),
                  QStringLiteral("Custom CRS / WKT"), QStringLiteral("No CRS")});
    QLineEdit value;
    for (int entry : {0, 1, 2, 3}) {
        crs.setCurrentIndex(entry);
        updateRasterCrsValue(&crs, &value);
        // Entries 1 and 2 need a typed value; the automatic choice and No CRS do not. The example
        // number appears only for the EPSG entry, while the other three share the general hint.
        EXPECT_EQ(value.isEnabled(), entry == 1 || entry == 2);
        EXPECT_EQ(value.placeholderText(), entry == 1 ? QStringLiteral("Example: 32617")
                                                      : QStringLiteral("EPSG string, PROJ string, or WKT"));
    }
}

TEST(BoundaryDialog, PurposeRaisesGapsAndClearsPreserveBoxes)
{
    FormDialog d;
    BoundaryControls c;
    c.method = d.combo(QStringLiteral("Method"), {QStringLiteral("Grid Concave - fast sparse occupancy"),
                                                   QStringLiteral("Convex Hull")});
    c.purpose = d.combo(QStringLiteral("Boundary purpose"),
                        {QStringLiteral("Outer survey footprint (recommended)"),
                         QStringLiteral("Detailed footprint with holes / disjoint areas")});
    c.automaticCell = d.row(QString(), new QCheckBox(QStringLiteral("Automatic cell size from point spacing")));
    c.cellSize = d.row(QStringLiteral("Cell size"), new QDoubleSpinBox);
    c.closeGaps = d.row(QStringLiteral("Close small gaps (cells)"), new QSpinBox);
    c.minimumComponent = d.row(QStringLiteral("Minimum component (cells)"), new QSpinBox);
    c.minimumComponent->setRange(0, 1000);
    c.preserveHoles = d.row(QString(), new QCheckBox(QStringLiteral("Preserve holes")));
    c.preserveDisjoint = d.row(QString(), new QCheckBox(QStringLiteral("Preserve disjoint areas")));
    // Ticked before the wiring, so that the cell size has to come out disabled: an automatic size
    // leaves nothing to enter.
    c.automaticCell->setChecked(true);

    // Purpose 1 keeps a gap closing of 0.
    c.purpose->setCurrentIndex(1);
    wireBoundaryDialog(c);
    c.closeGaps->setValue(0);
    c.preserveHoles->setChecked(true);
    EXPECT_EQ(c.closeGaps->value(), 0);
    EXPECT_TRUE(c.preserveHoles->isEnabled());
    EXPECT_FALSE(c.cellSize->isEnabled());
    c.automaticCell->setChecked(false);
    EXPECT_TRUE(c.cellSize->isEnabled());

    // Purpose 0: gaps raised to 2, components to 16, preserve boxes cleared.
    c.purpose->setCurrentIndex(0);
    // The boxes and values left over from purpose 1 are corrected on the change: a gap closing of
    // 0 rises to 2, a component size of 0 rises to 16, and the ticked hole box is cleared and
    // locked.
    EXPECT_EQ(c.closeGaps->value(), 2);
    EXPECT_EQ(c.minimumComponent->value(), 16);
    EXPECT_FALSE(c.preserveHoles->isChecked());
    EXPECT_FALSE(c.preserveHoles->isEnabled());
    // The lower limit holds for later edits too, not just at the moment of the change: a 0 entered
    // under purpose 0 goes back to 2.
    c.closeGaps->setValue(0);
    EXPECT_EQ(c.closeGaps->value(), 2);

    // The convex hull has no cells, so the cell controls are locked. The automatic box was cleared
    // earlier, which would normally free the cell size; the method takes precedence.
    c.method->setCurrentIndex(1);
    EXPECT_FALSE(c.closeGaps->isEnabled());
    EXPECT_FALSE(c.automaticCell->isEnabled());
    EXPECT_FALSE(c.cellSize->isEnabled());
}

TEST(CanopyGapDialog, RowsAndListButtons)
{
    FormDialog d;
    CanopyGapControls c;
    c.analysisMode = d.combo(QStringLiteral("Analysis mode"),
                             {QStringLiteral("Single-date gap detection"), QStringLiteral("Multitemporal CHM series")});
    c.chmSource = d.combo(QStringLiteral("CHM source"), {QStringLiteral("Current project CHM"),
                                                         QStringLiteral("Raster layer in project"),
                                                         QStringLiteral("CHM GeoTIFF file...")});
    c.rasterLayer = d.row(QStringLiteral("Raster layer"), new QComboBox);
    c.chmPath = new QLineEdit;
    // In this fixture the path edit is also the field of the file row, so chmFile and chmPath
    // point to the same widget.
    c.chmFile = d.row(QStringLiteral("CHM file"), c.chmPath);
    c.chmBrowse = d.row(QString(), new QPushButton(QStringLiteral("Browse...")));
    c.additionalFiles = d.row(QString(), new QWidget);
    c.list = d.row(QString(), new QListWidget);
    c.list->addItems({QStringLiteral("a.tif"), QStringLiteral("b.tif"), QStringLiteral("c.tif")});
    c.remove = d.row(QString(), new QPushButton(QStringLiteral("Remove")));
    // The wiring applies the starting choices at once: a single date with the current CHM needs
    // neither the extra files nor the layer or file row.
    wireCanopyGapDialog(&d.dialog, c);
    EXPECT_TRUE(c.additionalFiles->isHidden());
    EXPECT_FALSE(rowShown(c.rasterLayer));
    EXPECT_FALSE(rowShown(c.chmFile));
    c.analysisMode->setCurrentIndex(1);
    c.chmSource->setCurrentIndex(2);
    EXPECT_FALSE(c.additionalFiles->isHidden());
    EXPECT_TRUE(rowShown(c.chmFile));

    // Removes b.tif from the middle, so c.tif moves up from position 2 to 1.
    c.list->setCurrentRow(1);
    c.remove->click();
    EXPECT_EQ(c.list->count(), 2);
    EXPECT_EQ(c.list->item(1)->text(), QStringLiteral("c.tif"));

    const ToolFileDialogs saved = toolFileDialogs();
    QString title;
    toolFileDialogs().openFile = [&](QWidget*, const QString& t, const QString&, const QString& filter) {
        title = t + QLatin1Char('|') + filter;
        return QString(); // cancelled: nothing changes
    };
    // A path is already present, so the test can tell a cancelled dialog, which returns an empty
    // string, from one that wipes the field.
    c.chmPath->setText(QStringLiteral("/keep.tif"));
    c.chmBrowse->click();
    toolFileDialogs() = saved;
    EXPECT_EQ(title, QStringLiteral("Select Canopy Height Model|GeoTIFF (*.tif *.tiff)"));
    EXPECT_EQ(c.chmPath->text(), QStringLiteral("/keep.tif"));

    QListWidget raster;
    raster.setSelectionMode(QAbstractItemView::MultiSelection);
    raster.addItems({QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")});
    // Rows 0 and 2 are selected with an unselected row between them. Removing row 0 moves the last
    // entry from 2 to 1, so row numbers noted beforehand and used in ascending order would miss
    // it.
    raster.item(0)->setSelected(true);
    raster.item(2)->setSelected(true);
    removeSelectedListItems(&raster);
    ASSERT_EQ(raster.count(), 1);
    EXPECT_EQ(raster.item(0)->text(), QStringLiteral("2"));
}

TEST(DtmDialog, MethodComboAndSmoothingForm)
{
    // Translates stored method numbers into combo positions: 2 goes to 1 and 7 goes to 2. A number
    // without an entry of its own, such as 5, falls back to position 0.
    EXPECT_EQ(dtmMethodComboIndex(2), 1);
    EXPECT_EQ(dtmMethodComboIndex(7), 2);
    EXPECT_EQ(dtmMethodComboIndex(0), 0);
    EXPECT_EQ(dtmMethodComboIndex(5), 0);
    QComboBox method;
    method.addItems({QStringLiteral("TIN / Delaunay (recommended)"), QStringLiteral("KNN-IDW"), QStringLiteral("Kriging")});
    QStackedWidget pages;
    // There are five pages for three combo entries, so a combo position is not always a page
    // number: entry 2 opens page 4, while entry 1 opens page 1.
    for (int i = 0; i < 5; ++i)
        addMethodPage(&pages);
    wireDtmMethodCombo(&method, &pages, 7);
    EXPECT_EQ(method.currentIndex(), 2);
    EXPECT_EQ(pages.currentIndex(), 4);
    method.setCurrentIndex(1);
    EXPECT_EQ(pages.currentIndex(), 1);

    FormDialog d;
    // The controls are created bare. The builder sets their texts, ranges and defaults and adds
    // them to the form, which gives them an owner.
    auto* smooth = new QCheckBox;
    auto* algorithm = new QComboBox;
    auto* window = new QSpinBox;
    auto* passes = new QSpinBox;
    auto* sigma = new QDoubleSpinBox;
    buildDtmSmoothingForm(d.form, &d.dialog, smooth, algorithm, window, passes, sigma);
    EXPECT_EQ(smooth->text(), QStringLiteral("Smooth input DTM for this product"));
    EXPECT_EQ(algorithm->currentText(), QStringLiteral("Gaussian"));
    EXPECT_EQ(window->value(), 3);
    // Starting at 3 and stepping by 2 keeps the arrows on odd sizes up to 31, so the window has a
    // centre cell.
    EXPECT_EQ(window->singleStep(), 2);
    EXPECT_EQ(window->maximum(), 31);
    EXPECT_EQ(passes->maximum(), 10);
    EXPECT_DOUBLE_EQ(sigma->value(), 0.5);
    EXPECT_EQ(sigma->suffix(), QStringLiteral(" m"));
    EXPECT_EQ(d.form->rowCount(), 5);
    EXPECT_FALSE(algorithm->isEnabled());
    smooth->setChecked(true);
    EXPECT_TRUE(window->isEnabled());
    EXPECT_FALSE(sigma->isEnabled());
    // setCurrentText() selects an entry only on an exact match. The sigma field needs both the
    // smoothing box and this algorithm, so clearing the box afterwards disables it again.
    algorithm->setCurrentText(QStringLiteral("Bilateral (edge preserving)"));
    EXPECT_TRUE(sigma->isEnabled());
    smooth->setChecked(false);
    EXPECT_FALSE(sigma->isEnabled());
}

TEST(GroundFilteringDialog, SaveRowAndInputGroup)
{
    FormDialog d;
    auto* save = d.row(QString(), new QCheckBox(QStringLiteral("Save classified LAS/LAZ after processing")));
    auto* path = d.row(QStringLiteral("Output"), new QLineEdit(QStringLiteral("/out/g.laz")));
    auto* browse = d.row(QString(), new QPushButton(QStringLiteral("Browse...")));
    wireGroundFilteringSaveRow(&d.dialog, save, path, browse);
    EXPECT_FALSE(browse->isEnabled());
    save->setChecked(true);
    EXPECT_TRUE(path->isEnabled());
    const ToolFileDialogs saved = toolFileDialogs();
    QString asked;
    toolFileDialogs().saveFile = [&](QWidget*, const QString& t, const QString& start, const QString& filter) {
        // Joins title, start path and filter so that one comparison checks the three. The start
        // path shows that the dialog opens at the output already entered.
        asked = t + QLatin1Char('|') + start + QLatin1Char('|') + filter;
        return QStringLiteral("/out/new.las");
    };
    toolFileDialogs().openFile = [&](QWidget*, const QString& t, const QString&, const QString&) {
        asked = t;
        return QStringLiteral("/dtm/ground.tif");
    };
    browse->click();
    EXPECT_EQ(asked, QStringLiteral("Save classified point cloud|/out/g.laz|LAS/LAZ (*.las *.laz)"));
    EXPECT_EQ(path->text(), QStringLiteral("/out/new.las"));

    DtmInputControls input;
    input.source = d.combo(QStringLiteral("DTM source"), {QStringLiteral("Current DTM"), QStringLiteral("GeoTIFF DTM file...")});
    input.path = d.row(QStringLiteral("DTM file"), new QLineEdit);
    input.browse = d.row(QString(), new QPushButton(QStringLiteral("Browse...")));
    // Starts at -1, which is no combo position, so the 0 expected after the wiring proves that the
    // starting choice is written without a click.
    int sourceIndex = -1;
    QString dtmPath;
    // The two variables are passed by reference and go on being updated by later changes of the
    // controls, as the checks below show. They have to stay alive for as long as the controls can
    // still signal.
    wireDtmInputGroup(&d.dialog, input, sourceIndex, dtmPath);
    EXPECT_EQ(sourceIndex, 0);
    EXPECT_FALSE(input.path->isEnabled());
    input.source->setCurrentIndex(1);
    EXPECT_EQ(sourceIndex, 1);
    EXPECT_TRUE(input.path->isEnabled());
    input.browse->click();
    // Restored only now, because both browse buttons of this test use the replaced functions.
    toolFileDialogs() = saved;
    EXPECT_EQ(asked, QStringLiteral("Select DTM input"));
    EXPECT_EQ(dtmPath, QStringLiteral("/dtm/ground.tif"));
    EXPECT_EQ(input.path->text(), dtmPath);

    auto* files = new ProcessingFiles(&d.dialog, {QStringLiteral("/data/a.laz"), QStringLiteral("/data/b.laz")});
    QStringList selected;
    // Fills the list with the checked files at once and then keeps it in step with the check
    // marks, so the caller needs no separate read when the dialog closes.
    wireInputChecklist(files, selected);
    EXPECT_EQ(selected.size(), 2);
    files->fileList()->item(0)->setCheckState(Qt::Unchecked);
    EXPECT_EQ(selected, files->checkedFiles());
    EXPECT_EQ(selected.size(), 1);
}

// --- CHM clip and DTM usability -------------------------------------------------------------------------------------

HeightGrid chm4x4()
{
    // A 4 by 4 grid whose value equals its index, row * 4 + column, so a cropped result shows
    // where each cell came from. The value range is set by hand to match the values 0 to 15.
    HeightGrid g;
    g.cols = g.rows = 4;
    g.origin_x = 10.0f;
    g.origin_y = 20.0f;
    g.cell_size = 1.0f;
    for (int i = 0; i < 16; ++i) {
        g.values.push_back(static_cast<float>(i));
        g.valid.push_back(1);
    }
    g.method = "p2r";
    g.min_value = 0;
    g.max_value = 15;
    return g;
}

TEST(ChmQuickClip, KeepsCropsOrEmptiesTheGrid)
{
    // The ring is given open, without repeating its first vertex at the end.
    const std::vector<QPointF> ring{{11, 21}, {13, 21}, {13, 23}, {11, 23}}; // cells (1..2, 1..2)
    HeightGrid inside = chm4x4();
    clipChmToQuickClipArea(inside, ring, true);
    EXPECT_EQ(inside.cols, 2);
    EXPECT_EQ(inside.rows, 2);
    EXPECT_FLOAT_EQ(inside.origin_x, 11.0f);
    EXPECT_FLOAT_EQ(inside.origin_y, 21.0f);
    // Row 1 holds 4 to 7, of which 5 and 6 stay; row 2 holds 8 to 11, of which 9 and 10 stay. The
    // origin moves by one cell, from (10, 20) to (11, 21), so the kept cells stay at their place
    // on the ground.
    EXPECT_EQ(inside.values, (std::vector<float>{5, 6, 9, 10}));
    EXPECT_FLOAT_EQ(inside.min_value, 5.0f);
    EXPECT_FLOAT_EQ(inside.max_value, 10.0f);

    // Keeping the outside spans the whole grid: only the range changes.
    HeightGrid outside = chm4x4();
    clipChmToQuickClipArea(outside, ring, false);
    EXPECT_EQ(outside.cols, 4);
    // Cell 5 lies in the ring and is cut out in both arrays, the mask and the value. The corner
    // cells 0 and 15 remain, so there is no margin to crop and the range still comes out as 0 to
    // 15.
    EXPECT_EQ(outside.valid[5], 0);
    EXPECT_TRUE(std::isnan(outside.values[5]));
    EXPECT_FLOAT_EQ(outside.min_value, 0.0f);
    EXPECT_FLOAT_EQ(outside.max_value, 15.0f);

    // No kept cell: the empty grid.
    HeightGrid none = chm4x4();
    clipChmToQuickClipArea(none, {{100, 100}, {101, 100}, {101, 101}}, true);
    EXPECT_EQ(none.cols, 0);
    EXPECT_EQ(none.rows, 0);
    EXPECT_FLOAT_EQ(none.cell_size, 1.0f);
    // The origin drops from 10 to 0 and the method name is gone, so the whole grid is reset and
    // not merely stripped of its cells.
    EXPECT_FLOAT_EQ(none.origin_x, 0.0f);
    EXPECT_TRUE(none.values.empty());
    EXPECT_TRUE(none.method.empty());

    // A ring of two vertices leaves the grid alone; the scene form uses its polygon.
    QtSceneModel scene;
    scene.chm = chm4x4();
    // Two vertices enclose no area. If they were treated as a ring, no cell would lie inside and
    // the grid would be emptied.
    scene.roiPolygon = {{0, 0}, {1, 1}};
    clipChmToQuickClipArea(scene, true);
    EXPECT_EQ(scene.chm.cols, 4);
    scene.roiPolygon = ring;
    clipChmToQuickClipArea(scene, true);
    EXPECT_EQ(scene.chm.cols, 2);
}

TEST(ContoursDtm, UsableOnlyWithCellsValuesAndSize)
{
    // Starts from a usable grid of 3 by 2 cells, and each copy below breaks a single condition, so
    // a failure points to the check concerned.
    DTMGrid dtm;
    dtm.cols = 3;
    dtm.rows = 2;
    dtm.cell_size = 1.0f;
    dtm.values.assign(6, 1.0f);
    dtm.valid.assign(6, 1);
    EXPECT_TRUE(isUsableDtm(dtm));
    DTMGrid thin = dtm;
    thin.rows = 1;
    EXPECT_FALSE(isUsableDtm(thin));
    DTMGrid shortMask = dtm;
    // Five mask entries for six cells: code that walks the grid by cell index would read past the
    // end of the mask.
    shortMask.valid.resize(5);
    EXPECT_FALSE(isUsableDtm(shortMask));
    DTMGrid nanCell = dtm;
    // Comparisons with NaN are false, so a check written as cell_size <= 0 would let this grid
    // through; the size has to be tested in a way that NaN fails.
    nanCell.cell_size = std::nanf("");
    EXPECT_FALSE(isUsableDtm(nanCell));
    DTMGrid zeroCell = dtm;
    zeroCell.cell_size = 0.0f;
    EXPECT_FALSE(isUsableDtm(zeroCell));
}

} // namespace
} // namespace tarvik
