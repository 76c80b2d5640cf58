/*
 * Edits the class colours and breaks of simple forest trees in a modal dialog, and shows or hides
 * option rows to suit the current choices. One ForestColourRulesDialog record is shared by the
 * dialog's signal handlers: a widget change leads to tarvikForestColourRuleRows, which rebuilds
 * the table from the widgets and the working colours, while a double-click changes one working
 * colour and its cell. The caller's values are read at the start and written after acceptance,
 * when the breaks are parsed back out of the table text. The row functions keep no state and
 * derive visibility afresh from the widgets they are given.
 */
#include "forest_ui/forest_colour_rules.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "forest/tree_form.h"
#include "scene/display_colors.h"
#include "tools/dialog_fields.h"
#include "tools/tool_dialog_behaviour.h"

namespace tarvik {

namespace {

constexpr int kClassColumn = 0;
constexpr int kFromColumn = 1;
constexpr int kToColumn = 2;
constexpr int kColourColumn = 3;
constexpr int kPaletteCount = 30;

QString fixed3(double value) { return QString::number(value, 'f', 3); }

// Name, background and a readable text colour of a class colour cell.
void showColour(QTableWidgetItem* item, const QColor& colour)
{
    // QColor lightness runs from 0 to 255, so the text turns white on the darker half of that
    // range.
    item->setText(colour.name());
    item->setBackground(colour);
    item->setForeground(colour.lightness() < 128 ? QColor(Qt::white) : QColor(Qt::black));
}

QTableWidgetItem* textItem(const QString& text, bool editable = true)
{
    auto* item = new QTableWidgetItem(text);
    // Clearing just the editable flag leaves the cell enabled and selectable, so it can still be
    // double-clicked.
    if (!editable)
        item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

// A "To" cell read as a break: a finite C-locale number, blanks around allowed.
bool readBreak(const QTableWidgetItem* item, double& value)
{
    if (!item)
        return false;
    // The C locale matches the decimal point that fixed3 writes, whatever the system locale is.
    // Rejecting group separators makes "1,234" fail instead of being read as 1234.
    QLocale c = QLocale::c();
    c.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    const double v = c.toDouble(item->text().trimmed(), &ok);
    // The finite test also turns away text that parses as infinity or NaN. On failure the caller's
    // value is left untouched.
    if (!ok || !std::isfinite(v))
        return false;
    value = v;
    return true;
}

} // namespace

ForestColourChooser& tarvikForestColourChooser()
{
    // The static is returned by reference, so a function assigned to it stays in force for later
    // double-clicks.
    static ForestColourChooser chooser = [](const QColor& initial, QWidget* parent, const QString& title) {
        return QColorDialog::getColor(initial, parent, title);
    };
    return chooser;
}

QString tarvikForestColourRulesCaption(int classCount, int palette)
{
    const auto& names = tarvikPaletteNames();
    const int index = std::clamp(palette, 0, static_cast<int>(names.size()) - 1);
    return QString::fromUtf8("%1 classes \u2014 %2").arg(classCount).arg(names[static_cast<std::size_t>(index)]);
}

void tarvikForestColourRuleRows(ForestColourRulesDialog& r, bool takeRampColours)
{
    const int n = r.classCount->value();
    const double lo = r.minimum->value();
    const double typedHi = r.maximum->value();
    // An empty or reversed range is shown as one unit wide, so the rows still have increasing
    // bounds: minimum 5 and maximum 5 give 5 to 6. The spin boxes themselves are not changed.
    const double hi = lo < typedHi ? typedHi : lo + 1.0;
    const bool treeListRange = r.useTreeListRange->isChecked();

    // Resizing comes before the fill so that the table loop below can index one colour per class.
    r.colours.resize(static_cast<std::size_t>(n));
    if (takeRampColours || !r.coloursMatchClasses) {
        const int palette = r.palette->currentIndex();
        // Samples the ramp at class midpoints: 5 classes take 0.1, 0.3, 0.5, 0.7 and 0.9, so the
        // extreme ends of the ramp are not used.
        for (int i = 0; i < n; ++i)
            r.colours[static_cast<std::size_t>(i)] = tarvikRampColor((i + 0.5) / n, palette, false);
        r.coloursMatchClasses = true;
    }

    QTableWidget* table = r.table;
    table->setRowCount(n);
    for (int i = 0; i < n; ++i) {
        QString from;
        QString to;
        // The tree list's values are not known here, so the cells get labels in place of numbers;
        // both columns are hidden further down.
        if (treeListRange) {
            from = i == 0 ? QStringLiteral("Minimum") : QStringLiteral("Class %1 break").arg(i);
            to = i == n - 1 ? QStringLiteral("Maximum") : QStringLiteral("Class %1 break").arg(i + 1);
        } else {
            // Equal steps, where a row's "To" equals the next row's "From": 0 to 30 in 5 classes
            // gives 0.000 to 6.000, then 6.000 to 12.000.
            from = fixed3(lo + i * (hi - lo) / n);
            to = fixed3(lo + (i + 1) * (hi - lo) / n);
        }
        // The table takes ownership of the new items and deletes the ones they replace, so a
        // refresh also overwrites breaks typed by hand. Item pointers must not be kept across a
        // refresh.
        table->setItem(i, kClassColumn, textItem(QString::number(i + 1)));
        table->setItem(i, kFromColumn, textItem(from));
        table->setItem(i, kToColumn, textItem(to));
        // The colour is chosen by double-click, not typed.
        auto* colour = textItem(QString(), false);
        showColour(colour, r.colours[static_cast<std::size_t>(i)]);
        table->setItem(i, kColourColumn, colour);
    }
    table->setColumnHidden(kFromColumn, treeListRange);
    table->setColumnHidden(kToColumn, treeListRange);
}

void tarvikForestPickClassColour(ForestColourRulesDialog& r, int row, int column)
{
    // The row is checked against the colour list as well as the table, because it indexes both.
    if (column != kColourColumn || row < 0 || row >= r.table->rowCount() ||
        row >= static_cast<int>(r.colours.size()))
        return;
    const QColor chosen = tarvikForestColourChooser()(r.colours[static_cast<std::size_t>(row)], r.dialog,
                                                      QStringLiteral("Colour for class %1").arg(row + 1));
    if (!chosen.isValid())
        return;
    // The working colour is stored as well as shown, since later refreshes and the accepted result
    // read the list and not the cell.
    r.colours[static_cast<std::size_t>(row)] = chosen;
    QTableWidgetItem* item = r.table->item(row, kColourColumn);
    if (!item) {
        item = textItem(QString(), false);
        r.table->setItem(row, kColourColumn, item);
    }
    showColour(item, chosen);
}

bool tarvikForestColourRules(QWidget* parent, int& palette, int& classCount, bool& useTreeListRange, double& minimum,
                             double& maximum, std::vector<QColor>& classColours, std::vector<double>& classBreaks,
                             QPushButton* button)
{
    // The record outlives the dialog, whose handlers refer to it.
    ForestColourRulesDialog r;
    QDialog dialog(parent);
    dialog.setWindowTitle(QStringLiteral("Virtual Forest Colour Rules"));
    dialog.resize(680, 620);
    r.dialog = &dialog;
    auto* layout = new QVBoxLayout(&dialog);
    auto* form = new QFormLayout;
    layout->addLayout(form);

    r.palette = new QComboBox(&dialog);
    r.palette->setObjectName(QStringLiteral("palette"));
    for (const QString& name : tarvikPaletteNames())
        r.palette->addItem(name);
    // The clamp keeps an out-of-range stored palette from leaving the box with no selection.
    r.palette->setCurrentIndex(std::clamp(palette, 0, kPaletteCount - 1));
    form->addRow(QStringLiteral("Palette preset"), r.palette);

    r.classCount = toolIntegerBox(2, 20, std::clamp(classCount, 2, 20), QStringLiteral("classCount"), &dialog);
    form->addRow(QStringLiteral("Number of classes"), r.classCount);

    r.useTreeListRange = toolCheckBox(QStringLiteral("Use the minimum and maximum from the current Tree List"),
                                      useTreeListRange, QStringLiteral("useTreeListRange"), &dialog);
    form->addRow(r.useTreeListRange);

    const auto valueBox = [&dialog](const QString& name, double value) {
        auto* box = toolDecimalBox(-1000000.0, 1000000.0, value, 3, {}, name, &dialog);
        return box;
    };
    r.minimum = valueBox(QStringLiteral("minimum"), minimum);
    r.maximum = valueBox(QStringLiteral("maximum"), maximum);
    form->addRow(QStringLiteral("Minimum value"), r.minimum);
    form->addRow(QStringLiteral("Maximum value"), r.maximum);
    r.minimum->setEnabled(!useTreeListRange);
    r.maximum->setEnabled(!useTreeListRange);

    auto* note = new QLabel(QStringLiteral("Ranges use the selected metric's units: metres for "
                                           "height/diameter/crown-base height and square metres for crown area. "
                                           "Double-click a colour cell to customize it."),
                            &dialog);
    note->setWordWrap(true);
    layout->addWidget(note);

    r.table = new QTableWidget(0, 4, &dialog);
    r.table->setObjectName(QStringLiteral("classTable"));
    r.table->setHorizontalHeaderLabels(
        {QStringLiteral("Class"), QStringLiteral("From"), QStringLiteral("To"), QStringLiteral("Colour")});
    r.table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    r.table->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(r.table, 1);

    toolOkCancelButtons(dialog, layout);

    r.colours = classColours;
    // Compared with the clamped class count from the box, not the caller's number. Five stored
    // colours for five classes are kept; an empty or differently sized list makes the first
    // refresh fill in ramp colours.
    r.coloursMatchClasses = static_cast<int>(classColours.size()) == r.classCount->value();
    // The first fill runs before the signals are connected, so setting up the widgets cannot
    // trigger refreshes on a half-built record.
    tarvikForestColourRuleRows(r, false);

    // A new palette or class count replaces the whole colour list, including colours picked by
    // hand. Changes to the range keep them.
    QObject::connect(r.palette, &QComboBox::currentIndexChanged, &dialog,
                     [&r] { tarvikForestColourRuleRows(r, true); });
    QObject::connect(r.classCount, &QSpinBox::valueChanged, &dialog, [&r] { tarvikForestColourRuleRows(r, true); });
    QObject::connect(r.minimum, &QDoubleSpinBox::valueChanged, &dialog,
                     [&r] { tarvikForestColourRuleRows(r, false); });
    QObject::connect(r.maximum, &QDoubleSpinBox::valueChanged, &dialog,
                     [&r] { tarvikForestColourRuleRows(r, false); });
    // The boxes keep their numbers while disabled, so unticking brings back numeric bounds
    // computed from the same minimum and maximum.
    QObject::connect(r.useTreeListRange, &QCheckBox::toggled, &dialog, [&r](bool checked) {
        r.minimum->setEnabled(!checked);
        r.maximum->setEnabled(!checked);
        tarvikForestColourRuleRows(r, false);
    });
    QObject::connect(r.table, &QTableWidget::cellDoubleClicked, &dialog,
                     [&r](int row, int column) { tarvikForestPickClassColour(r, row, column); });

    // Nothing has been written to the caller's references before this point, which is what makes
    // Cancel leave them as they were.
    if (dialog.exec() != QDialog::Accepted)
        return false;

    palette = r.palette->currentIndex();
    classCount = r.classCount->value();
    useTreeListRange = r.useTreeListRange->isChecked();
    minimum = r.minimum->value();
    maximum = r.maximum->value();
    classColours = r.colours;
    // Cleared in both modes, so an accepted tree-list range returns no breaks from an earlier
    // fixed range.
    classBreaks.clear();
    if (!useTreeListRange) {
        // The upper bound of class i stands in the "To" cell of row i (1-based),
        // taken as typed and in row order.
        for (int i = 1; i < classCount; ++i) {
            // n classes have n - 1 inner breaks, so the last row's "To" is not read. An unreadable
            // cell falls back to its even step: with 0 to 10 in 5 classes, i = 2 gives 4.
            double value = 0.0;
            if (!readBreak(r.table->item(i - 1, kToColumn), value))
                value = minimum + (maximum - minimum) * i / classCount;
            classBreaks.push_back(value);
        }
    }
    if (button)
        button->setText(tarvikForestColourRulesCaption(classCount, palette));
    return true;
}

void tarvikForestUpdateOptionRows(const ForestOptionRows& r)
{
    // A missing family box, or one with no current item, counts as family 0.
    const int mode = r.family ? r.family->currentData().toInt() : 0;
    const bool simple = mode == 0;
    const bool realistic = mode == 2;
    // Combined with the family because a box in a hidden row keeps its tick, which must not bring
    // up dependent rows under another family.
    const bool shaded = simple && r.shading && r.shading->isChecked();
    // Entry 0 of the colour-by box, and no selection at all, count as not colouring by a metric.
    const bool byMetric = simple && r.colourBy && r.colourBy->currentIndex() > 0;
    const bool hybrid = realistic && r.hybrid && r.hybrid->isChecked();
    const bool forms = mode == 1;

    // The casts give the braced list a single element type; without them the mixed pointer types
    // would not deduce.
    for (QWidget* w : {r.crownShape, r.simpleRendering, static_cast<QWidget*>(r.shading),
                       static_cast<QWidget*>(r.colourBy), r.crownSides, r.crownBands})
        tarvikSetRowVisible(w, simple);
    for (QWidget* w : {r.sunAzimuth, r.sunElevation, r.shadeStrength, r.castShadows})
        tarvikSetRowVisible(w, shaded);
    tarvikSetRowVisible(r.colourRules, byMetric);
    for (QWidget* w : {r.wireframe, r.scaleToHeight, r.fitWidth, static_cast<QWidget*>(r.hybrid), r.opacity,
                       r.scaleMultiplier, r.verticalOffset})
        tarvikSetRowVisible(w, realistic);
    tarvikSetRowVisible(r.lodDistance, hybrid);
    for (QWidget* w : {static_cast<QWidget*>(r.treeFormSet), static_cast<QWidget*>(r.treeFormPerTree),
                       r.treeFormOutline})
        tarvikSetRowVisible(w, forms);
    // The fixed form needs the per-tree box to exist and be unticked; without that box the row
    // stays hidden.
    tarvikSetRowVisible(r.treeFormIndex, forms && r.treeFormPerTree && !r.treeFormPerTree->isChecked());
    if (r.treeFormIndex) {
        // Updated even while the row is hidden, so the range already fits when it appears. The
        // 77-form set allows up to 76, and QSpinBox lowers a larger current value to the new
        // maximum.
        const int set = r.treeFormSet ? r.treeFormSet->currentData().toInt() : 0;
        const int size = static_cast<int>(tarvikTreeFormSet(set).size());
        r.treeFormIndex->setMaximum(std::max(0, size - 1));
    }
}

void tarvikForestUpdateRuleRows(const ForestCrownBaseRows& r)
{
    // With no box the entry is 0, which hides both rows.
    const int entry = r.crownBase ? r.crownBase->currentIndex() : 0;
    tarvikSetRowVisible(r.percentile, entry == 1);
    tarvikSetRowVisible(r.fraction, entry == 1 || entry == 2);
}

} // namespace tarvik
