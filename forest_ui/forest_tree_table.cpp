/*
 * Carries the scene's trees into an editable table and back, and sets the table's model column by
 * rule or by selection. Filling writes positions in source coordinates and lengths in metres;
 * reading converts them to local units and replaces the scene's trees, class labels and model
 * assignments together. Adding a row, applying a rule, assigning and resetting change cell text
 * alone, so their effect reaches the scene at the next read and is lost if the table is filled
 * again first. Reading matches trees by id, not by row, since sorting can reorder the rows.
 */
#include "forest_ui/forest_tree_table.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>
#include <vector>

#include "canopy/tree_attributes.h"
#include "scene/scene_model.h"
#include "window/main_window.h"
#include "tools/dialog_fields.h"

namespace tarvik {

namespace {

// Stands for "no model assigned" in the table and the rule dialog. Reading compares it without
// regard to case, so a typed "auto" means the same.
const QString kAuto = QStringLiteral("Auto");

// Attribute and condition choices of the rule dialog, in their list order.
enum RuleAttribute { RuleHeight = 0, RuleCrownDiameter, RuleCrownArea, RuleCrownBase, RuleClass };
// Both enums are compared with the combo boxes' current index, so a new entry has to go in the
// same position here and in the matching addItems list.
enum RuleCondition { RuleLess = 0, RuleLessOrEqual, RuleGreater, RuleGreaterOrEqual, RuleBetween };

// Local-frame units per metre: heights and crown sizes of the tree list are
// measured on the resident cloud, the table shows and takes them in metres.
double lengthScale(const QtSceneModel& scene)
{
    // Without a valid world offset, lengths count as metres one to one. The position conversions
    // below test the same flag, so positions and lengths switch units together.
    return scene.worldOffsetValid ? tarvikSceneLoadScale(scene) : 1.0;
}

QString fixed(double value, int decimals)
{
    // QString::number ignores the locale and writes a point and no group separators, so cellNumber
    // can read the text back and reading can compare it with a cell character by character.
    return QString::number(value, 'f', decimals);
}

QString cellText(const QTableWidget* table, int row, int column)
{
    // A cell that was never written has no item; it reads as empty text, which the callers treat
    // as a missing value.
    const QTableWidgetItem* item = table->item(row, column);
    return item ? item->text().trimmed() : QString();
}

// Numbers are read in the C format; "nan" and "inf" are not positions or sizes.
bool cellNumber(const QTableWidget* table, int row, int column, double& value)
{
    bool ok = false;
    // The value is overwritten even when the text is no number, so callers must look at the result
    // before using it. An empty cell fails here too.
    value = cellText(table, row, column).toDouble(&ok);
    return ok && std::isfinite(value);
}

void setCell(QTableWidget* table, int row, int column, const QString& text)
{
    // An existing item is reused and keeps its formatting; a new one passes into the table's
    // ownership.
    if (QTableWidgetItem* item = table->item(row, column))
        item->setText(text);
    else
        table->setItem(row, column, new QTableWidgetItem(text));
}

// The rows holding at least one selected cell, each once, top to bottom.
std::vector<int> selectedRows(const QTableWidget* table)
{
    // The selection lists cells, so a fully selected row turns up once per column. The set folds
    // these into one entry and sorts them by row number.
    std::set<int> rows;
    if (const QItemSelectionModel* selection = table->selectionModel())
        for (const QModelIndex& index : selection->selectedIndexes())
            rows.insert(index.row());
    return {rows.begin(), rows.end()};
}

QString classText(const QtSceneModel& scene, const TarvikTreeAttribute& tree)
{
    // A label from the table wins over the measured condition; an empty label counts as none and
    // falls back to the condition's name.
    const auto label = scene.treeTableOverrides.constFind(tree.tree_id);
    if (label != scene.treeTableOverrides.constEnd() && !label->isEmpty())
        return *label;
    return QString::fromLatin1(tree_condition_name(tree.condition));
}

// Moves the positions a measured tree carries besides its own, so that a tree
// moved in the table keeps its stem and crown geometry around it.
void moveTreeGeometry(TarvikTreeAttribute& tree, float dx, float dy)
{
    // A pair with both coordinates exactly 0 is taken as not measured and stays 0, since shifting
    // it would turn it into a false position. With dx = 3, (0, 0) stays, while (0, 5) becomes (3,
    // 5).
    for (auto [x, y] : {std::pair{&tree.stem_base_x, &tree.stem_base_y},
                        std::pair{&tree.stem_at_cbh_x, &tree.stem_at_cbh_y},
                        std::pair{&tree.crown_base_x, &tree.crown_base_y},
                        std::pair{&tree.crown_top_x, &tree.crown_top_y}}) {
        if (*x != 0.0f || *y != 0.0f) {
            *x += dx;
            *y += dy;
        }
    }
    // Surface vertices are shifted without the zero test, and their third coordinate stays, as the
    // move is purely horizontal.
    for (auto& vertex : tree.crown_surface) {
        vertex[0] += dx;
        vertex[1] += dy;
    }
}

bool ruleMatches(int condition, double e, double a, double b)
{
    // "Between" includes both limits and accepts them in either order: 20 and 10 match the same
    // values from 10 to 20 as 10 and 20 do.
    switch (condition) {
    case RuleLess:
        return e < a;
    case RuleLessOrEqual:
        return e <= a;
    case RuleGreater:
        return e > a;
    case RuleGreaterOrEqual:
        return e >= a;
    default:
        return std::min(a, b) <= e && e <= std::max(a, b);
    }
}

} // namespace

QStringList tarvikForestTreeTableHeaders()
{
    // The order must agree with the ForestTreeColumn indices, by which cells are written and read,
    // and with the cell list of a newly added row.
    return {QStringLiteral("Tree ID"),          QStringLiteral("X"),
            QStringLiteral("Y"),                QStringLiteral("Height (m)"),
            QStringLiteral("Crown radius (m)"), QStringLiteral("Crown base height (m)"),
            QStringLiteral("Class"),            QStringLiteral("3D Model")};
}

void tarvikForestLocalToSource(const QtSceneModel& scene, double localX, double localY, double& sourceX,
                               double& sourceY)
{
    // Set first, so that without a valid offset the coordinates pass through unchanged.
    sourceX = localX;
    sourceY = localY;
    if (!scene.worldOffsetValid)
        return;
    const double scale = tarvikSceneLoadScale(scene);
    // Exact reverse of tarvikForestSourceToLocal, which adds the shift before scaling. With scale
    // 2 and shift -1000, source 1010 becomes local 20, and 20 / 2 + 1000 gives 1010 again.
    // Changing one formula means changing the other.
    sourceX = localX / scale - scene.shiftX;
    sourceY = localY / scale - scene.shiftY;
}

void tarvikForestSourceToLocal(const QtSceneModel& scene, double sourceX, double sourceY, double& localX,
                               double& localY)
{
    localX = sourceX;
    localY = sourceY;
    if (!scene.worldOffsetValid)
        return;
    const double scale = tarvikSceneLoadScale(scene);
    localX = (sourceX + scene.shiftX) * scale;
    localY = (sourceY + scene.shiftY) * scale;
}

void tarvikForestFillTreeTable(QTableWidget* table, TarvikMainWindow& window)
{
    if (!table)
        return;
    const QtSceneModel& scene = *window.sceneModel;
    const std::vector<ForestModelAsset>& models = scene.forestScene.models;
    // Sorting would move rows while they are being written.
    const bool sorting = table->isSortingEnabled();
    table->setSortingEnabled(false);
    // Dropping the rows first discards the old items, so no text or formatting of an earlier fill
    // survives.
    table->setRowCount(0);
    if (table->columnCount() < ForestTreeColumnCount)
        table->setColumnCount(ForestTreeColumnCount);
    table->setRowCount(static_cast<int>(scene.trees.size()));
    const double metre = lengthScale(scene);
    for (int row = 0; row < table->rowCount(); ++row) {
        const TarvikTreeAttribute& tree = scene.trees[static_cast<std::size_t>(row)];
        double x = 0.0, y = 0.0;
        tarvikForestLocalToSource(scene, tree.x, tree.y, x, y);
        QString model = kAuto;
        const auto assigned = scene.forestPlacement.treeModels.constFind(tree.tree_id);
        // An index past the end of the model list is shown as "Auto"; the next read then drops
        // that assignment.
        if (assigned != scene.forestPlacement.treeModels.constEnd() && *assigned < models.size())
            model = models[static_cast<std::size_t>(*assigned)].name;
        setCell(table, row, ForestTreeColumnId, QString::number(tree.tree_id));
        setCell(table, row, ForestTreeColumnX, fixed(x, 3));
        setCell(table, row, ForestTreeColumnY, fixed(y, 3));
        // The two decimals here and the three of the positions are repeated in
        // tarvikForestReadTreeTable to recognise untouched cells. If they differed, unedited trees
        // would be rounded on reading.
        setCell(table, row, ForestTreeColumnHeight, fixed(tree.HMAX / metre, 2));
        setCell(table, row, ForestTreeColumnCrownRadius, fixed(tree.CRAD / metre, 2));
        setCell(table, row, ForestTreeColumnCrownBase, fixed(tree.CBH / metre, 2));
        setCell(table, row, ForestTreeColumnClass, classText(scene, tree));
        setCell(table, row, ForestTreeColumnModel, model);
    }
    // Switching sorting back on reorders the rows at once, so from here a row number no longer has
    // to equal the tree's index in the scene.
    table->setSortingEnabled(sorting);
}

void tarvikForestSetTreeTableMode(QPushButton* byRule, QPushButton* assignSelected, QPushButton* resetToAuto,
                                  QTableWidget* table, QGroupBox* group, int family)
{
    const bool realistic = family == 2;
    for (QPushButton* button : {byRule, assignSelected, resetToAuto})
        if (button)
            button->setVisible(realistic);
    // Hiding the column leaves its cells in place, so reading the table while it is hidden still
    // keeps the assignments.
    if (table)
        table->setColumnHidden(ForestTreeColumnModel, !realistic);
    if (group)
        group->setTitle(realistic ? QStringLiteral("Tree List / Per-tree 3D Model Assignment")
                                  : QStringLiteral("Tree List"));
}

void tarvikForestReadTreeTable(QTableWidget* table, TarvikMainWindow& window)
{
    if (!table)
        return;
    QtSceneModel& scene = *window.sceneModel;
    const std::vector<ForestModelAsset>& models = scene.forestScene.models;

    // The trees the table was filled from, by id (the first of an id wins).
    QHash<std::uint32_t, std::size_t> previous;
    for (std::size_t i = 0; i < scene.trees.size(); ++i)
        if (!previous.contains(scene.trees[i].tree_id))
            previous.insert(scene.trees[i].tree_id, i);

    // The new list is built apart from the scene's, because the previous trees are looked up by
    // index and pointer in scene.trees until the last row is done.
    std::vector<TarvikTreeAttribute> trees;
    trees.reserve(static_cast<std::size_t>(table->rowCount()));
    // Labels start from the existing ones, so clearing a class cell keeps the tree's earlier
    // label. Assignments start empty, so a tree keeps a model only if its row names one.
    QHash<std::uint32_t, QString> labels = scene.treeTableOverrides;
    QHash<std::uint32_t, std::uint64_t> assignments;
    const double metre = lengthScale(scene);
    for (int row = 0; row < table->rowCount(); ++row) {
        double sourceX = 0.0, sourceY = 0.0, height = 0.0;
        // A row without a readable X, Y or height yields no tree; if it stood for an existing one,
        // that tree leaves the scene's list.
        if (!cellNumber(table, row, ForestTreeColumnX, sourceX) || !cellNumber(table, row, ForestTreeColumnY, sourceY) ||
            !cellNumber(table, row, ForestTreeColumnHeight, height))
            continue;
        bool idOk = false;
        std::uint32_t id = cellText(table, row, ForestTreeColumnId).toUInt(&idOk);
        // A missing or unreadable id is replaced by the row number counted from 1, the same
        // numbering a newly added row gets.
        if (!idOk)
            id = static_cast<std::uint32_t>(row + 1);

        // A tree already in the list keeps what the table does not show (its
        // condition, lean and measured metrics); a new one starts from the
        // defaults of a typed-in tree. Cells still reading as they were filled
        // keep the exact value, so an untouched tree is not rounded to the
        // table's decimals.
        const auto before = previous.constFind(id);
        const TarvikTreeAttribute* old = before != previous.constEnd() ? &scene.trees[*before] : nullptr;
        TarvikTreeAttribute tree = old ? *old : TarvikTreeAttribute{};
        tree.tree_id = id;
        // Compares the cell with the text the fill would write. A height of 21.237 m is shown as
        // "21.24"; while the cell says so, 21.237 is kept. The result is false for a new tree,
        // which also keeps the expressions below from reading through a null pointer.
        auto unchanged = [&](int column, double shown, int decimals) {
            return old && cellText(table, row, column) == fixed(shown, decimals);
        };

        double oldSourceX = 0.0, oldSourceY = 0.0;
        if (old)
            tarvikForestLocalToSource(scene, old->x, old->y, oldSourceX, oldSourceY);
        double localX = 0.0, localY = 0.0;
        tarvikForestSourceToLocal(scene, sourceX, sourceY, localX, localY);
        const float x = unchanged(ForestTreeColumnX, oldSourceX, 3) ? old->x : static_cast<float>(localX);
        const float y = unchanged(ForestTreeColumnY, oldSourceY, 3) ? old->y : static_cast<float>(localY);
        // Comparing floats exactly works here because an untouched cell hands back the stored
        // coordinate itself. The copied geometry moves by the same difference as the tree.
        if (old && (x != old->x || y != old->y))
            moveTreeGeometry(tree, x - old->x, y - old->y);
        tree.x = x;
        tree.y = y;

        // Sizes are typed in metres and kept in local units.
        height = unchanged(ForestTreeColumnHeight, old ? old->HMAX / metre : 0.0, 2) ? old->HMAX : height * metre;
        double radius = 0.0, crownBase = 0.0;
        // Radius and crown base are optional, unlike the height: when one can't be read, a default
        // is derived from the height further down.
        const bool hasRadius = cellNumber(table, row, ForestTreeColumnCrownRadius, radius);
        const bool hasCrownBase = cellNumber(table, row, ForestTreeColumnCrownBase, crownBase);
        if (hasRadius)
            radius = unchanged(ForestTreeColumnCrownRadius, old ? old->CRAD / metre : 0.0, 2) ? old->CRAD
                                                                                             : radius * metre;
        if (hasCrownBase)
            crownBase = unchanged(ForestTreeColumnCrownBase, old ? old->CBH / metre : 0.0, 2) ? old->CBH
                                                                                            : crownBase * metre;

        // The defaults and limits follow the height as typed; a negative
        // height still gives no negative crown base.
        tree.HMAX = static_cast<float>(std::max(height, 0.1 * metre));
        // Follows the limited value, not the typed one: a height of -5 m leaves both fields at 0.1
        // m.
        tree.height = tree.HMAX;
        // A typed radius is raised to at least 0.05 m. Without one it is 12% of the height, at
        // least 0.25 m: 2.4 m for a 20 m tree, 0.25 m for a 1 m tree.
        tree.CRAD = static_cast<float>(hasRadius ? std::max(radius, 0.05 * metre)
                                                 : std::max(0.12 * height, 0.25 * metre));
        // A typed crown base is held between 0 and the height, so 25 m on a 20 m tree becomes 20
        // m; without one it is 45% of the height, here 9 m. The inner maximum keeps the upper
        // limit from falling below 0, for which std::clamp has no defined result.
        tree.CBH = static_cast<float>(hasCrownBase ? std::clamp(crownBase, 0.0, std::max(height, 0.0))
                                                   : std::max(0.45 * height, 0.0));
        // These follow from the fields above and are recomputed for existing trees too, so they
        // agree with edited sizes. Height 20, radius 2.5 and crown base 8 give diameter 5, crown
        // length 12 and area about 19.63.
        tree.crown_diameter = 2.0f * tree.CRAD;
        tree.CL = tree.HMAX - tree.CBH;
        tree.CPA = static_cast<float>(std::numbers::pi * double(tree.CRAD) * double(tree.CRAD));
        trees.push_back(std::move(tree));

        // The text becomes the tree's label even if the fill took it from the condition, and from
        // then on it is shown in place of the condition's name.
        const QString label = cellText(table, row, ForestTreeColumnClass);
        if (!label.isEmpty())
            labels.insert(id, label);
        const QString model = cellText(table, row, ForestTreeColumnModel);
        if (!model.isEmpty() && model.compare(kAuto, Qt::CaseInsensitive) != 0) {
            // Names are turned back into indices of the model list. Of models with equal names the
            // first is taken, and a name that matches none leaves the tree unassigned.
            for (std::size_t m = 0; m < models.size(); ++m) {
                if (models[m].name.compare(model, Qt::CaseInsensitive) == 0) {
                    assignments.insert(id, m);
                    break;
                }
            }
        }
    }
    // The scene is changed from here on only, after the last use of the old trees; labels and
    // assignments are replaced with the list so that their ids fit it.
    scene.trees = std::move(trees);
    scene.treeIdArea = TreeIdArea{};
    scene.treeTableOverrides = std::move(labels);
    scene.forestPlacement.treeModels = std::move(assignments);
}

void tarvikForestAddTreeRow(QTableWidget* table, TarvikMainWindow& window)
{
    if (!table)
        return;
    const QtSceneModel& scene = *window.sceneModel;
    // The header's extent is preferred where there is one; the new tree starts at the centre of
    // the chosen extent, converted to the source coordinates the table shows.
    const Extent6& extent = scene.has_header_extent ? scene.header_extent : scene.extent;
    double x = 0.0, y = 0.0;
    tarvikForestLocalToSource(scene, (extent[0] + extent[3]) / 2.0, (extent[1] + extent[4]) / 2.0, x, y);
    const bool sorting = table->isSortingEnabled();
    // With sorting on, the first cell written could move the row, and the remaining cells would
    // land in another tree's row.
    table->setSortingEnabled(false);
    if (table->columnCount() < ForestTreeColumnCount)
        table->setColumnCount(ForestTreeColumnCount);
    const int row = table->rowCount();
    table->insertRow(row);
    // In column order, with sizes in metres. The scene has no such tree until the table is read,
    // which then converts these texts like typed ones.
    const QStringList cells{QString::number(row + 1), fixed(x, 3), fixed(y, 3), QStringLiteral("20.00"),
                            QStringLiteral("2.50"), QStringLiteral("8.00"), QStringLiteral("Upright"), kAuto};
    for (int column = 0; column < cells.size(); ++column)
        setCell(table, row, column, cells[column]);
    table->setSortingEnabled(sorting);
    table->selectRow(row);
    table->scrollToItem(table->item(row, ForestTreeColumnId));
}

void tarvikForestUpdateRuleValueRows(QFormLayout* form, QComboBox* attribute, QComboBox* condition,
                                     QDoubleSpinBox* firstValue, QDoubleSpinBox* secondValue, QComboBox* classChoice)
{
    if (!form || !attribute)
        return;
    const bool byClass = attribute->currentIndex() == RuleClass;
    const bool between = condition && condition->currentIndex() == RuleBetween;
    // setRowVisible finds the row by its field and hides the label along with it, so no orphaned
    // caption remains.
    auto show = [form](QWidget* field, bool visible) {
        if (field)
            form->setRowVisible(field, visible);
    };
    show(condition, !byClass);
    show(firstValue, !byClass);
    // A class rule compares no numbers, so the second value goes with the first.
    show(secondValue, !byClass && between);
    show(classChoice, byClass);
}

void tarvikForestAssignModelsByRule(TarvikMainWindow& window, QWidget* dialog, QTableWidget* table)
{
    const std::vector<ForestModelAsset>& models = window.sceneModel->forestScene.models;
    const QString title = QStringLiteral("Model Assignment Rules");
    if (models.empty()) {
        QMessageBox::information(dialog, title, QStringLiteral("Load one or more 3D models first."));
        return;
    }
    if (!table)
        return;

    // The dialog lives on the stack and owns the widgets created below, so their values have to be
    // read before this function returns.
    QDialog rules(dialog);
    rules.setObjectName(QString::fromLatin1(kForestRuleDialogName));
    rules.setWindowTitle(QStringLiteral("Assign 3D Models by Rule"));
    auto* layout = new QVBoxLayout(&rules);
    auto* note = new QLabel(QStringLiteral("Apply one rule at a time. Reopen this window to layer additional rules; "
                                           "later rules can replace earlier assignments."),
                            &rules);
    note->setWordWrap(true);
    layout->addWidget(note);
    auto* form = new QFormLayout;
    layout->addLayout(form);

    auto* attribute = new QComboBox(&rules);
    attribute->setObjectName(QString::fromLatin1(kForestRuleAttributeName));
    attribute->addItems({QStringLiteral("Height"), QStringLiteral("Crown diameter"), QStringLiteral("Crown area"),
                         QStringLiteral("Crown-base height"), QStringLiteral("Class")});
    auto* condition = new QComboBox(&rules);
    condition->setObjectName(QString::fromLatin1(kForestRuleConditionName));
    condition->addItems({QStringLiteral("Less than"), QStringLiteral("Less than or equal"),
                         QStringLiteral("Greater than"), QStringLiteral("Greater than or equal"),
                         QStringLiteral("Between")});
    auto valueField = [&rules](const char* name, double value) {
        auto* field = toolDecimalBox(-1000000.0, 1000000.0, value, 3, {}, QString::fromLatin1(name), &rules);
        return field;
    };
    QDoubleSpinBox* firstValue = valueField(kForestRuleFirstValueName, 10.0);
    QDoubleSpinBox* secondValue = valueField(kForestRuleSecondValueName, 20.0);
    auto* classChoice = new QComboBox(&rules);
    classChoice->setObjectName(QString::fromLatin1(kForestRuleClassName));
    // Choices come from the table's current text, including edits not yet read into the scene.
    // Spellings that differ only in case are offered once, in line with the comparison used for
    // matching.
    QStringList classes;
    for (int row = 0; row < table->rowCount(); ++row) {
        const QString text = cellText(table, row, ForestTreeColumnClass);
        if (!text.isEmpty() && !classes.contains(text, Qt::CaseInsensitive))
            classes.append(text);
    }
    classChoice->addItems(classes);
    auto* modelChoice = new QComboBox(&rules);
    modelChoice->setObjectName(QString::fromLatin1(kForestRuleModelName));
    // Listed first and so preselected; choosing it makes the rule clear the assignments of the
    // matching trees.
    modelChoice->addItem(kAuto);
    for (const ForestModelAsset& model : models)
        modelChoice->addItem(model.name);

    form->addRow(QStringLiteral("Tree attribute"), attribute);
    form->addRow(QStringLiteral("Condition"), condition);
    form->addRow(QStringLiteral("First value"), firstValue);
    form->addRow(QStringLiteral("Second value"), secondValue);
    form->addRow(QStringLiteral("Class"), classChoice);
    form->addRow(QStringLiteral("Assign 3D model"), modelChoice);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &rules);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Apply rule"));
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &rules, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &rules, &QDialog::reject);

    auto updateRows = [=] {
        tarvikForestUpdateRuleValueRows(form, attribute, condition, firstValue, secondValue, classChoice);
    };
    // Needed once by hand, because the signals connected below report later changes only and the
    // second value would otherwise show for "Less than".
    updateRows();
    QObject::connect(attribute, &QComboBox::currentIndexChanged, &rules, updateRows);
    QObject::connect(condition, &QComboBox::currentIndexChanged, &rules, updateRows);

    if (rules.exec() != QDialog::Accepted)
        return;

    const int chosenAttribute = attribute->currentIndex();
    const int chosenCondition = condition->currentIndex();
    const double a = firstValue->value();
    const double b = secondValue->value();
    const QString chosenClass = classChoice->currentText();
    const QString chosenModel = modelChoice->currentText();
    int matched = 0;
    for (int row = 0; row < table->rowCount(); ++row) {
        bool matches = false;
        if (chosenAttribute == RuleClass) {
            matches = cellText(table, row, ForestTreeColumnClass).compare(chosenClass, Qt::CaseInsensitive) == 0;
        } else {
            // Diameter and area have no column of their own; both are derived from the crown
            // radius.
            const int column = chosenAttribute == RuleHeight      ? ForestTreeColumnHeight
                               : chosenAttribute == RuleCrownBase ? ForestTreeColumnCrownBase
                                                                  : ForestTreeColumnCrownRadius;
            double value = 0.0;
            // A row whose size can't be read matches no numeric rule and keeps its model.
            if (!cellNumber(table, row, column, value))
                continue;
            // The cells hold metres, so limits are in metres, or square metres for the area. A
            // radius of 2.5 is compared as diameter 5 or as area 19.63.
            if (chosenAttribute == RuleCrownDiameter)
                value = 2.0 * value;
            else if (chosenAttribute == RuleCrownArea)
                value = std::numbers::pi * value * value;
            matches = ruleMatches(chosenCondition, value, a, b);
        }
        if (!matches)
            continue;
        setCell(table, row, ForestTreeColumnModel, chosenModel);
        // Counts matching rows, including those that already had the chosen model.
        ++matched;
    }
    QMessageBox::information(dialog, title,
                             QStringLiteral("Assigned %1 matching tree(s) to %2.").arg(matched).arg(chosenModel));
}

void tarvikForestAssignSelectedModel(QListWidget* models, TarvikMainWindow& window, QWidget* dialog,
                                     QTableWidget* table)
{
    const std::vector<ForestModelAsset>& loaded = window.sceneModel->forestScene.models;
    const QString title = QStringLiteral("Tree Model Assignment");
    // The list row serves directly as an index into the scene's models, so the list must show them
    // in the same order. The range check below catches a list longer than the model vector.
    const int modelRow = models ? models->currentRow() : -1;
    if (modelRow < 0 || static_cast<std::size_t>(modelRow) >= loaded.size()) {
        QMessageBox::information(dialog, title,
                                 QStringLiteral("Select a model in the Realistic 3D Model Library first."));
        return;
    }
    // A missing table is treated like an empty selection and leads to the same message.
    const std::vector<int> rows = table ? selectedRows(table) : std::vector<int>{};
    if (rows.empty()) {
        QMessageBox::information(dialog, title, QStringLiteral("Select one or more tree rows first."));
        return;
    }
    // The cell takes the model's name, not its index; reading the table looks the name up again.
    const QString name = loaded[static_cast<std::size_t>(modelRow)].name;
    for (int row : rows)
        setCell(table, row, ForestTreeColumnModel, name);
}

void tarvikForestResetSelectedModel(QTableWidget* table)
{
    if (!table)
        return;
    // With nothing selected the loop does nothing and no message appears. The assignments in the
    // scene stay until the table is read.
    for (int row : selectedRows(table))
        setCell(table, row, ForestTreeColumnModel, kAuto);
}

} // namespace tarvik
