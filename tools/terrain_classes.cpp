/*
 * Turns the choice of LAS terrain classes into data the tools can use, and keeps per-point arrays
 * in step when points are removed. The comma-separated text of a line edit holds the choice: it is
 * parsed to tick a dialog's list, rewritten when the dialog is accepted, and kept in step with a
 * preset combo through signals. From the codes come the class list for height normalization and a
 * mask with one entry per point. A ground-filter result in the scene can stand in for the classes,
 * provided its mask still fits the points, which is why the compaction at the end also recounts
 * it.
 */
#include "tools/terrain_classes.h"

#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStringList>
#include <QVBoxLayout>

#include <algorithm>

#include "scene/scene_model.h"
#include "tools/dialog_fields.h"

namespace tarvik {

namespace {

// Indexed directly by class code, 0 to 18. The same upper bound is written out in
// tarvikLasClassName, classList and both choice-result functions, so a longer table means changing
// them together.
constexpr const char* kClassNames[19] = {
    "Created, never classified", "Unclassified", "Ground", "Low vegetation", "Medium vegetation",
    "High vegetation", "Building", "Low point / noise", "Model key-point", "Water", "Rail", "Road surface",
    "Overlap", "Wire - guard", "Wire - conductor", "Transmission tower", "Wire connector", "Bridge deck",
    "High noise"};

bool contains(const std::vector<int>& codes, int code)
{
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Ticks the rows whose codes occur in the text. Codes from 19 to 255 have no row, so the
// choice-result functions must decide what becomes of them. Each row keeps its code as item data,
// which leaves the visible label free to change. The dialog owns the list.
QListWidget* classList(QDialog& dialog, const QString& text, bool shortList)
{
    auto* list = new QListWidget(&dialog);
    list->setObjectName(QStringLiteral("terrainClassList"));
    const std::vector<int> current = tarvikParseTerrainClassText(text);
    for (int code = 0; code <= 18; ++code) {
        auto* item = new QListWidgetItem(QStringLiteral("%1  %2").arg(code).arg(tarvikLasClassName(code, shortList)),
                                         list);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(contains(current, code) ? Qt::Checked : Qt::Unchecked);
        item->setData(Qt::UserRole, code);
    }
    return list;
}

// Follows row order, so the codes come out ascending.
std::vector<int> checkedCodes(const QListWidget* list)
{
    std::vector<int> codes;
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->checkState() == Qt::Checked)
            codes.push_back(list->item(i)->data(Qt::UserRole).toInt());
    return codes;
}

// Sets each row either way, so earlier ticks do not survive; an empty code list unticks
// everything.
void checkOnly(QListWidget* list, const std::vector<int>& codes)
{
    for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem* item = list->item(i);
        item->setCheckState(contains(codes, item->data(Qt::UserRole).toInt()) ? Qt::Checked : Qt::Unchecked);
    }
}

// Keeps the entries at the given old indexes, in the order of `kept`: {5, 6, 7, 8} with
// countBefore 4 and kept {0, 2} becomes {5, 7}. An array of another length does not describe these
// points one to one, for example one that was never filled, and is left as it is.
template <class T>
void compactArray(std::size_t countBefore, const std::vector<std::size_t>& kept, std::vector<T>& array)
{
    if (array.size() != countBefore)
        return;
    std::vector<T> out;
    out.reserve(kept.size());
    // Indexes beyond the array are skipped rather than read, in which case the result is shorter
    // than `kept`.
    for (std::size_t index : kept)
        if (index < array.size())
            out.push_back(array[index]);
    array.swap(out);
}

} // namespace

// Drops empty, non-numeric and out-of-range items without a message, and keeps order and
// duplicates: "2, 9,,x,300,2" gives {2, 9, 2}.
std::vector<int> tarvikParseTerrainClassText(const QString& text)
{
    std::vector<int> codes;
    for (const QString& item : text.split(QLatin1Char(','))) {
        const QString trimmed = item.trimmed();
        if (trimmed.isEmpty())
            continue;
        bool ok = false;
        const int code = trimmed.toInt(&ok, 10);
        if (ok && code >= 0 && code <= 255)
            codes.push_back(code);
    }
    return codes;
}

// Writes no spaces, which matters because tarvikClassPresetFor compares the text literally. An
// empty list gives an empty text.
QString tarvikJoinTerrainClasses(const std::vector<int>& codes)
{
    QStringList parts;
    for (int code : codes)
        parts.append(QString::number(code));
    return parts.join(QLatin1Char(','));
}

QString tarvikLasClassName(int code, bool shortList)
{
    if (code < 0 || code > 18)
        return QStringLiteral("User-defined");
    // The short list gives codes 13 to 18 one common label; the codes themselves stay separate and
    // selectable.
    if (shortList && code >= 13)
        return QStringLiteral("Reserved / user-defined");
    return QString::fromLatin1(kClassNames[code]);
}

// With nothing ticked the old text stays, so this choice cannot empty the field. Otherwise the
// ticked codes replace the whole text: "2,40" with 2 and 9 ticked becomes "2,9".
QString tarvikSimpleClassChoiceResult(const QString& text, const std::vector<int>& checked)
{
    std::vector<int> ordered;
    for (int code = 0; code <= 18; ++code)
        if (contains(checked, code))
            ordered.push_back(code);
    return ordered.empty() ? text : tarvikJoinTerrainClasses(ordered);
}

// Unlike the simple choice, this keeps typed codes that have no row and accepts an empty
// selection. "2,40,40" with only 9 ticked becomes "9,40": 2 goes because its row is unticked, and
// 40 is carried over once. "2" with nothing ticked becomes an empty text.
QString tarvikFullClassChoiceResult(const QString& text, const std::vector<int>& checked)
{
    std::vector<int> result;
    for (int code = 0; code <= 18; ++code)
        if (contains(checked, code))
            result.push_back(code);
    for (int code : tarvikParseTerrainClassText(text))
        if (code >= 19 && code <= 255 && !contains(result, code))
            result.push_back(code);
    return tarvikJoinTerrainClasses(result);
}

void chooseTerrainClassesSimple(QWidget* parent, QLineEdit* classText)
{
    if (!classText)
        return;
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("terrainClassesSimpleDialog"));
    dialog.setWindowTitle(QStringLiteral("Select LAS terrain classes"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* label = new QLabel(QStringLiteral("Select any LAS classification codes to use as terrain support. Ground "
                                            "only (2) is the conservative default."),
                             &dialog);
    label->setWordWrap(true);
    layout->addWidget(label);
    QListWidget* list = classList(dialog, classText->text(), true);
    layout->addWidget(list);
    toolOkCancelButtons(dialog, layout);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Setting the text emits textChanged, through which tarvikSetUpDtmTerrainSupport brings its
    // preset combo into line.
    classText->setText(tarvikSimpleClassChoiceResult(classText->text(), checkedCodes(list)));
}

// The shortcut buttons change just the ticks; the line edit is written once, after OK, so Cancel
// leaves it as it was. Clear does not reach codes without a row: from "2,40", Clear and OK leave
// "40".
void chooseTerrainClasses(QWidget* parent, QLineEdit* classText)
{
    if (!classText)
        return;
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("terrainClassesDialog"));
    dialog.setWindowTitle(QStringLiteral("Select LAS terrain classes"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* label = new QLabel(QStringLiteral("Select the LAS classification codes to use as terrain support. The text "
                                            "field also accepts custom class codes from 0 to 255."),
                             &dialog);
    label->setWordWrap(true);
    layout->addWidget(label);
    QListWidget* list = classList(dialog, classText->text(), false);
    layout->addWidget(list);
    auto* row = new QHBoxLayout;
    auto* groundOnly = new QPushButton(QStringLiteral("Ground only (2)"), &dialog);
    groundOnly->setObjectName(QStringLiteral("groundOnlyButton"));
    auto* groundWater = new QPushButton(QStringLiteral("Ground + Water (2,9)"), &dialog);
    groundWater->setObjectName(QStringLiteral("groundWaterButton"));
    auto* clear = new QPushButton(QStringLiteral("Clear"), &dialog);
    clear->setObjectName(QStringLiteral("clearClassesButton"));
    // Buttons inside a dialog must not take the Return key from OK.
    for (QPushButton* b : {groundOnly, groundWater, clear}) {
        b->setAutoDefault(false);
        row->addWidget(b);
    }
    QObject::connect(groundOnly, &QPushButton::clicked, &dialog, [list] { checkOnly(list, {2}); });
    QObject::connect(groundWater, &QPushButton::clicked, &dialog, [list] { checkOnly(list, {2, 9}); });
    QObject::connect(clear, &QPushButton::clicked, &dialog, [list] { checkOnly(list, {}); });
    layout->addLayout(row);
    toolOkCancelButtons(dialog, layout);
    if (dialog.exec() != QDialog::Accepted)
        return;
    classText->setText(tarvikFullClassChoiceResult(classText->text(), checkedCodes(list)));
}

// The row order must match the kClassPreset values, because terrainClassPresetIndex uses them as
// row numbers.
void tarvikFillClassPresetCombo(QComboBox* combo)
{
    if (!combo)
        return;
    combo->clear();
    combo->addItems({QStringLiteral("Ground only (2)"), QStringLiteral("Ground + Water (2,9)"),
                     QStringLiteral("Custom")});
}

// Compares text, not parsed codes. Outer blanks are ignored, but "2, 9" with an inner blank counts
// as custom although it parses to the same classes as "2,9".
int tarvikClassPresetFor(const QString& text)
{
    const QString t = text.trimmed();
    if (t == QStringLiteral("2"))
        return kClassPresetGroundOnly;
    if (t == QStringLiteral("2,9") || t == QStringLiteral("9,2"))
        return kClassPresetGroundWater;
    return kClassPresetCustom;
}

void terrainClassPresetIndex(QComboBox* combo, const QString& text)
{
    if (!combo)
        return;
    const int index = tarvikClassPresetFor(text);
    // A combo that has not been filled yet has no such row and is left alone.
    if (index < combo->count())
        combo->setCurrentIndex(index);
}

// The length test rejects a mask made for another set of points. The count test also covers an
// empty cloud, where both sizes are 0 and would match.
bool tarvikHasGroundFilterResult(const QtSceneModel& scene)
{
    return scene.groundMask.size() == scene.points.size() && scene.groundPointCount != 0;
}

// Source row 0 is the ground-filter result and row 1 the LAS classes; the class controls are
// enabled for row 1. The preset is filled and set from the text before any signal is connected, so
// opening the dialog does not rewrite the user's text. The select button may be null, the other
// three controls may not.
void tarvikSetUpDtmTerrainSupport(QWidget* dialog, const DtmTerrainSupportControls& c, const QtSceneModel& scene)
{
    if (!c.source || !c.preset || !c.classes)
        return;
    c.source->clear();
    c.source->addItems({QStringLiteral("Current ground-filter result"), QStringLiteral("LAS classification classes")});
    tarvikFillClassPresetCombo(c.preset);
    terrainClassPresetIndex(c.preset, c.classes->text());
    const auto enable = [c](int index) {
        const bool classes = index == 1;
        c.preset->setEnabled(classes);
        c.classes->setEnabled(classes);
        if (c.select)
            c.select->setEnabled(classes);
    };
    QObject::connect(c.source, &QComboBox::currentIndexChanged, c.source, enable);
    // Choosing a preset writes its text, and the textChanged handler below then selects the same
    // row with signals blocked, which ends the round trip. Custom writes nothing and leaves the
    // text for editing.
    QObject::connect(c.preset, &QComboBox::currentIndexChanged, c.preset, [c](int index) {
        if (index == kClassPresetGroundOnly)
            c.classes->setText(QStringLiteral("2"));
        else if (index == kClassPresetGroundWater)
            c.classes->setText(QStringLiteral("2,9"));
    });
    QObject::connect(c.classes, &QLineEdit::textChanged, c.classes, [c](const QString& text) {
        // Following the text must not write the preset's own text back over
        // what the user typed ("9,2" stays "9,2").
        const QSignalBlocker block(c.preset);
        terrainClassPresetIndex(c.preset, text);
    });
    if (c.select)
        QObject::connect(c.select, &QPushButton::clicked, c.select,
                         [dialog, classes = c.classes] { chooseTerrainClassesSimple(dialog, classes); });
    // Without a usable ground result the source falls back to the classes, whatever groundCode
    // says.
    const int source = tarvikHasGroundFilterResult(scene) ? std::clamp(scene.groundCode, 0, 1) : 1;
    c.source->setCurrentIndex(source);
    // Called directly because setCurrentIndex emits nothing when the row is already current, as
    // row 0 is after filling the combo.
    enable(source);
}

QString tarvikGroundResultSummaryText(const QtSceneModel& scene)
{
    if (tarvikHasGroundFilterResult(scene))
        return QStringLiteral("Current ground-filter result: %1 points, method %2. Class 2 has been updated in memory.")
            .arg(scene.groundPointCount)
            .arg(scene.groundMethod);
    return QStringLiteral("No current ground-filter result is available. Select LAS classification classes or run "
                          "Ground Filtering first.");
}

void groundResultSummary(const QtSceneModel& scene, QLabel* label)
{
    if (label)
        label->setText(tarvikGroundResultSummaryText(scene));
}

// Falls back to classes 2 and 9 when no valid code is left, so "300" gives the same result as an
// empty text. The cast loses nothing, since the parser lets through 0 to 255 only.
std::vector<std::uint8_t> tarvikHeightNormalizationClasses(const QString& text)
{
    std::vector<std::uint8_t> classes;
    for (int code : tarvikParseTerrainClassText(text))
        classes.push_back(static_cast<std::uint8_t>(code));
    if (classes.empty())
        classes = {2, 9};
    return classes;
}

// Marks the wanted codes in a table first, so each point costs one lookup however many codes there
// are. Codes {2, 9} on points of class 2, 5 and 9 give 1, 0, 1; no codes give a mask of zeros.
std::vector<std::uint8_t> tarvikClassSupportMask(const std::vector<Point>& points, const std::vector<int>& codes)
{
    bool wanted[256] = {};
    // The range test protects the table, as this list need not come from the parser.
    for (int code : codes)
        if (code >= 0 && code <= 255)
            wanted[code] = true;
    std::vector<std::uint8_t> mask(points.size(), 0);
    for (std::size_t i = 0; i < points.size(); ++i)
        mask[i] = wanted[points[i].classification] ? 1 : 0;
    return mask;
}

// These overloads expose the file-local template for fixed element types; a per-point array of
// another type needs one more.
void compactPointArrayToKept(std::size_t countBefore, const std::vector<std::size_t>& kept, std::vector<float>& array)
{
    compactArray(countBefore, kept, array);
}

void compactPointArrayToKept(std::size_t countBefore, const std::vector<std::size_t>& kept,
                             std::vector<std::int32_t>& array)
{
    compactArray(countBefore, kept, array);
}

void compactPointArrayToKept(std::size_t countBefore, const std::vector<std::size_t>& kept,
                             std::vector<std::uint32_t>& array)
{
    compactArray(countBefore, kept, array);
}

void compactPointArrayToKept(std::size_t countBefore, const std::vector<std::size_t>& kept,
                             std::vector<std::uint8_t>& array)
{
    compactArray(countBefore, kept, array);
}

void compactPointArrayToKept(std::size_t countBefore, const std::vector<std::size_t>& kept,
                             std::vector<double>& array)
{
    compactArray(countBefore, kept, array);
}

// `kept` holds indexes from before the removal, and countBefore is the point count of that time.
// scene.points is not touched here, so the caller has to cut it to the same indexes.
void tarvikCompactSceneArraysToKept(QtSceneModel& scene, std::size_t countBefore, const std::vector<std::size_t>& kept)
{
    compactPointArrayToKept(countBefore, kept, scene.pointElevations);
    compactPointArrayToKept(countBefore, kept, scene.pointCompanionValues);
    // Must be read before the mask is compacted, because its length changes then. A mask {1, 0, 1,
    // 1, 0} with kept {0, 1, 4} becomes {1, 0, 0}, and the ground count drops from 3 to 1. If the
    // mask did not fit, the count stays as it was.
    const bool hadMask = scene.groundMask.size() == countBefore;
    compactPointArrayToKept(countBefore, kept, scene.groundMask);
    // The ground count must describe the mask that is left, or the DTM dialog
    // would offer a result that no longer matches its points.
    if (hadMask)
        scene.groundPointCount =
            static_cast<std::uint64_t>(std::count(scene.groundMask.begin(), scene.groundMask.end(), 1));
    compactPointArrayToKept(countBefore, kept, scene.pointTreeIds);
}

} // namespace tarvik
