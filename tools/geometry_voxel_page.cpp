// The parameter page of Classification and Voxel Metrics over one workflow
// node: the classification thresholds and save mode, or the voxel grid, the
// metric choice, the class filter, the point attributes and Extra Bytes
// aggregated per voxel and the 3D colouring; the output folder, the display
// choice and, for workflow nodes, "Enabled" and the per-tile CSV export. OK
// writes the page's settings as the node's whole settings text.

#include "tools/geometry_voxel_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "metrics/geometric_classification.h"
#include "metrics/metric_definition_text.h"
#include "metrics/voxel_settings.h"
#include "scene/display_colors.h"
#include "tools/custom_metric_designer.h"
#include "tools/dialog_fields.h"
#include "tools/geometry_voxel_run.h"
#include "tools/voxel_metric_selection_tree.h"
#include "window/processing_files.h"

namespace tarvik {

namespace {

// Data stored on the child items of the attribute tree. checkedVoxelAttributeMetrics reads these
// roles back, so the visible text can change without touching what is saved.
constexpr int kAttributeRole = Qt::UserRole;
constexpr int kAggregationRole = Qt::UserRole + 1;
constexpr int kOutputRole = Qt::UserRole + 2;

// Indexed by the aggregation code, 0 to 4. The position is the meaning: code 0 is the dominant
// value, which syncVoxelCategoricalOption relies on, and the codes are saved in the node's
// settings, so reordering the list would rename stored outputs.
const char* const kAggregationSuffixes[] = {"dominant", "mean", "min", "max", "sd"};

// Text that is not valid JSON, or whose top level is not an object, gives an empty object, so
// callers fall through to their own defaults instead of failing.
QJsonObject settingsObject(const std::string& text)
{
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text));
    return document.isObject() ? document.object() : QJsonObject();
}

// A missing "groups" key reads as an empty array and gives an empty list.
QStringList listedGroups(const QJsonObject& json)
{
    QStringList names;
    for (const QJsonValue& value : json.value(QStringLiteral("groups")).toArray())
        names << value.toString();
    return names;
}

// The user's own expression metrics: those the catalogue selection or a
// listed predefined group brought in are not part of the text.
QString customMetricText(const VoxelMetricSettings& settings, const QJsonObject& json)
{
    // settings.custom can hold metrics from three origins, and only the user's own may reach the
    // designer. Without the two checks below, catalogue and group metrics would be written back
    // under "custom" on OK as if the user had typed them.
    const QStringList groups = listedGroups(json);
    QString text;
    for (const MetricDefinition& metric : settings.custom) {
        // The catalogue check applies only when the settings carry a selection; without one, a
        // metric equal to a catalogue entry stays in the text.
        if (settings.has_selection && isCatalogueExpressionMetric(voxelMetricCatalogue(), metric))
            continue;
        if (isPredefinedGroupMetric(predefinedVoxelMetricExpressions(), groups, metric))
            continue;
        // One "name=expression" line per metric, the form that tarvikParseMetricDefinitions reads
        // back in customMetricArray and in the colour combo.
        text += QString::fromStdString(metric.name) + QLatin1Char('=') + QString::fromStdString(metric.expression) +
                QLatin1Char('\n');
    }
    return text;
}

// The way back from customMetricText: each parsed row becomes an object with "name" and
// "expression", in the order of the text.
QJsonArray customMetricArray(const QString& text)
{
    QJsonArray array;
    for (const CustomMetricRow& row : tarvikParseMetricDefinitions(text.toStdString())) {
        QJsonObject metric;
        metric.insert(QStringLiteral("name"), QString::fromStdString(row.name));
        metric.insert(QStringLiteral("expression"), QString::fromStdString(row.expression));
        array.append(metric);
    }
    return array;
}

// "Custom palette" comes last, so its index equals the number of named palettes. The page saves
// the combo index, so an entry placed before the others would shift the meaning of saved values.
QStringList voxelPaletteChoices()
{
    QStringList names;
    for (const QString& name : tarvikPaletteNames())
        names << name;
    names << QStringLiteral("Custom palette");
    return names;
}

// Size from the screen the page opens on, then centred on it. The rows'
// own width counts: the scroll area's hint does not carry it.
void placeOnScreen(QDialog& dialog, QWidget* parent, const QWidget& rows)
{
    // Falls back from the parent's screen to the primary one, and then to a fixed 900 by 700 area
    // when there is no screen at all.
    const QScreen* screen = parent ? parent->screen() : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 900, 700);
    const int hint = std::max(dialog.sizeHint().width(), rows.sizeHint().width() + dialog.layout()->contentsMargins().left() +
                                                             dialog.layout()->contentsMargins().right());
    // The inner maximum keeps 560 as the floor even on a narrow screen; otherwise the width is the
    // hint plus 18, held 40 below the available width. In a 900 wide area a hint of 700 gives 718,
    // and a hint of 1000 gives 860.
    const int width = std::min(std::max(area.width() - 40, 560), std::max(hint + 18, 560));
    // Uses the screen height less 60, between 420 and 860: 700 available gives 640, 1080 gives
    // 860. Taller content is reached through the scroll area.
    const int height = std::min(std::max(area.height() - 60, 420), 860);
    dialog.resize(width, height);
    dialog.move(area.center() - QPoint(width / 2, height / 2));
}

} // namespace

// The order is shared with voxelClassPresetClasses and voxelClassPresetIndex; the last entry,
// index 4, is the one that enables the free text field.
QStringList voxelClassPresetNames()
{
    return {QStringLiteral("All classes"), QStringLiteral("Ground only (2)"), QStringLiteral("Vegetation (3/4/5)"),
            QStringLiteral("Ground + Vegetation (2/3/4/5)"), QStringLiteral("Custom...")};
}

// The lists are in ascending order because voxelClassPresetIndex compares them with a sorted copy.
// Both "All classes" (0) and "Custom..." (4) give an empty list, so a caller must handle index 4
// before coming here, as the page does on OK.
std::vector<int> voxelClassPresetClasses(int index)
{
    switch (index) {
    case 1:
        return {2};
    case 2:
        return {3, 4, 5};
    case 3:
        return {2, 3, 4, 5};
    default:
        return {};
    }
}

// Finds the preset that a saved class list stands for. The order of the input does not matter:
// 5,3,4 is sorted to 3,4,5 and gives 2. An empty list gives 0, and a list that equals no preset,
// such as 2,6 or 2,2, gives 4.
int voxelClassPresetIndex(const std::vector<int>& classes)
{
    std::vector<int> sorted = classes;
    std::sort(sorted.begin(), sorted.end());
    for (int preset = 0; preset < 4; ++preset)
        if (voxelClassPresetClasses(preset) == sorted)
            return preset;
    return 4;
}

// Parts that are not whole decimal numbers from 0 to 255 are dropped without a message, while
// order and duplicates are kept: "2, 5,x,300,2" gives 2,5,2.
std::vector<int> voxelCustomClasses(const QString& text)
{
    std::vector<int> classes;
    for (const QString& part : text.split(QLatin1Char(','))) {
        bool ok = false;
        const int code = part.trimmed().toInt(&ok, 10);
        if (ok && code >= 0 && code <= 255)
            classes.push_back(code);
    }
    return classes;
}

// The fixed fields come first, then the extra ones in the given order. The comparison ignores case
// and runs against the growing list, so an extra "intensity" is dropped, as is the second of two
// extras that differ only in case.
QStringList voxelAggregationAttributes(const QStringList& extraAttributes)
{
    QStringList names = {QStringLiteral("TreeID"),          QStringLiteral("Intensity"),
                         QStringLiteral("Classification"),  QStringLiteral("ReturnNumber"),
                         QStringLiteral("NumberOfReturns"), QStringLiteral("ScanAngle"),
                         QStringLiteral("UserData"),        QStringLiteral("ScannerChannel"),
                         QStringLiteral("GPSTime"),         QStringLiteral("PointSourceID"),
                         QStringLiteral("Red"),             QStringLiteral("Green"),
                         QStringLiteral("Blue")};
    for (const QString& extra : extraAttributes) {
        if (extra.isEmpty() || names.contains(extra, Qt::CaseInsensitive))
            continue;
        names << extra;
    }
    return names;
}

// Builds the output column name from attribute and aggregation. "2nd Return" with code 3 becomes
// "2nd_return", gets the prefix because it starts with a digit, and ends as
// "attribute_2nd_return_max". The name is saved and also used to recheck tree items and to find
// the colour attribute, so changing the rule would break the match with stored settings.
QString voxelAttributeOutputName(const QString& attribute, int aggregation)
{
    // Keeps the index inside kAggregationSuffixes: -1 is treated as 0 and 9 as 4.
    const int code = std::clamp(aggregation, 0, 4);
    // The dominant tree ID has a fixed name; the general rule would give "treeid_dominant".
    if (attribute == QStringLiteral("TreeID") && code == 0)
        return QStringLiteral("dominant_tree_id");
    QString name = attribute.trimmed().toLower();
    for (QChar& c : name)
        if (!c.isLetterOrNumber() && c != QLatin1Char('_'))
            c = QLatin1Char('_');
    // One replace pass can leave pairs behind, since four underscores become two, so it repeats
    // until none are left.
    while (name.contains(QStringLiteral("__")))
        name.replace(QStringLiteral("__"), QStringLiteral("_"));
    if (name.isEmpty() || name.front().isDigit())
        name.prepend(QStringLiteral("attribute_"));
    return name + QLatin1Char('_') + QLatin1String(kAggregationSuffixes[code]);
}

// Rebuilds the tree with one parent per attribute and five checkable children, one per aggregation
// code. The parents carry no check box or role data; what is chosen lives in the children alone.
// Setting check states emits itemChanged, which is why the page connects that signal only after
// this call.
void buildVoxelAttributeTree(QTreeWidget* tree, const QStringList& attributes,
                             const std::vector<VoxelAttributeMetric>& checked)
{
    tree->clear();
    tree->setObjectName(QStringLiteral("VoxelPointAttributeSelection"));
    tree->setHeaderLabels({QStringLiteral("Point attributes / Extra Bytes — choose voxel aggregation")});
    tree->setMinimumHeight(150);
    tree->setMaximumHeight(230);
    for (const QString& attribute : attributes) {
        QString text;
        if (attribute == QStringLiteral("TreeID"))
            text = QStringLiteral("Tree ID (generated or imported)");
        else if (is_builtin_point_attribute(attribute.toStdString()))
            text = attribute + QStringLiteral(" (LAS field)");
        else
            text = attribute + QStringLiteral(" (Extra Bytes)");
        auto* item = new QTreeWidgetItem(tree, QStringList{text});
        for (int code = 0; code <= 4; ++code) {
            const QString output = voxelAttributeOutputName(attribute, code);
            auto* child = new QTreeWidgetItem(
                item, QStringList{QString::fromStdString(voxel_aggregation_label(code)) + QStringLiteral(" → ") +
                                  output});
            child->setData(0, kAttributeRole, attribute);
            child->setData(0, kAggregationRole, code);
            child->setData(0, kOutputRole, output);
            child->setFlags(child->flags() | Qt::ItemIsUserCheckable);
            // Source, output name and code must all agree, so a saved entry whose output differs
            // from the name derived here leaves its item unchecked.
            const bool on = std::any_of(checked.begin(), checked.end(), [&](const VoxelAttributeMetric& m) {
                return m.source == attribute.toStdString() && m.output == output.toStdString() &&
                       m.aggregation == code;
            });
            child->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
        }
        // Tree ID alone starts open; the other attributes stay collapsed.
        if (attribute == QStringLiteral("TreeID"))
            item->setExpanded(true);
    }
}

// Collects the checked children in tree order, by attribute and then by aggregation code. That
// order carries over to the saved "attribute_metrics" and to the tail of the colour combo. A null
// tree gives an empty list.
std::vector<VoxelAttributeMetric> checkedVoxelAttributeMetrics(const QTreeWidget* tree)
{
    std::vector<VoxelAttributeMetric> metrics;
    if (!tree)
        return metrics;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = tree->topLevelItem(i);
        for (int c = 0; c < item->childCount(); ++c) {
            const QTreeWidgetItem* child = item->child(c);
            if (child->checkState(0) != Qt::Checked)
                continue;
            metrics.push_back({child->data(0, kAttributeRole).toString().toStdString(),
                               child->data(0, kOutputRole).toString().toStdString(),
                               child->data(0, kAggregationRole).toInt()});
        }
    }
    return metrics;
}

// Refills the combo in a fixed order: base metrics, the user's expressions, then the checked
// attribute outputs. The selection is kept by exact, case-sensitive name because positions shift:
// checking an attribute higher in the tree moves later outputs down one. A name that has gone
// selects the first entry.
void refillVoxelColourAttributeCombo(QComboBox* combo, const QString& customText, const QTreeWidget* attributes)
{
    // Must be read before clear() empties the combo.
    const QString remembered = combo->currentText();
    // Holds until the function returns. Without it, clearing and filling would emit
    // currentIndexChanged for passing states, and the connected syncVoxelCategoricalOption would
    // overwrite the user's categorical choice.
    const QSignalBlocker quiet(combo);
    combo->clear();
    for (const std::string& name : voxel_base_metric_names())
        combo->addItem(QString::fromStdString(name));
    for (const CustomMetricRow& row : tarvikParseMetricDefinitions(customText.toStdString()))
        combo->addItem(QString::fromStdString(row.name));
    for (const VoxelAttributeMetric& metric : checkedVoxelAttributeMetrics(attributes))
        combo->addItem(QString::fromStdString(metric.output));
    const int found = combo->findText(remembered, Qt::MatchExactly | Qt::MatchCaseSensitive);
    combo->setCurrentIndex(found >= 0 ? found : 0);
}

// Sets the option both ways from the selected name: on for the two class metrics and for a checked
// attribute output with the dominant aggregation, off for the rest. A box ticked by hand is
// therefore reset when the user picks another attribute.
void syncVoxelCategoricalOption(const QComboBox* combo, const QTreeWidget* attributes, QCheckBox* categorical)
{
    const QString text = combo->currentText();
    // Class codes are labels, not amounts, so a continuous colour ramp would suggest an order they
    // do not have.
    bool on = text == QStringLiteral("majority_class") || text == QStringLiteral("class_tie");
    for (const VoxelAttributeMetric& metric : checkedVoxelAttributeMetrics(attributes))
        if (metric.aggregation == 0 && QString::fromStdString(metric.output) == text)
            on = true;
    categorical->setChecked(on);
}

// Name and expression must both match, so a metric that borrows a catalogue id but has its own
// expression still counts as the user's. Catalogue entries without an expression match nothing.
bool isCatalogueExpressionMetric(const std::vector<VoxelMetricCatalogueEntry>& catalogue,
                                 const MetricDefinition& metric)
{
    return std::any_of(catalogue.begin(), catalogue.end(), [&](const VoxelMetricCatalogueEntry& entry) {
        return entry.id == metric.name && !entry.expression.empty() && entry.expression == metric.expression;
    });
}

// Matches by name alone, unlike the catalogue check, and looks only in the groups named by the
// settings. A metric that shares its name with one in a group that is not listed is not matched.
bool isPredefinedGroupMetric(const std::vector<PredefinedVoxelMetricGroup>& groups, const QStringList& listedGroups,
                             const MetricDefinition& metric)
{
    for (const PredefinedVoxelMetricGroup& group : groups) {
        if (!listedGroups.contains(QString::fromStdString(group.name)))
            continue;
        for (const auto& [name, expression] : group.metrics)
            if (name == metric.name)
                return true;
    }
    return false;
}

// Builds one of two forms from the node's settings, runs it modally and writes back only after OK,
// so Cancel leaves the node and the file list as they were and returns false. The page shows a
// file checklist when `files` is not null, and `workflowControls` adds the "Enabled" box and, for
// voxels, the tile CSV option. The widgets belong to the dialog on the stack, so every value has
// to be read before returning.
bool tarvikConfigureGeometryVoxels(QWidget* parent, WorkflowNode& node, QStringList* files,
                                   const QStringList& extraAttributes, bool workflowControls)
{
    const bool classification = node.type == WorkflowTaskType::Classification;
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("GeometryVoxelPage"));
    dialog.setWindowTitle(classification ? QStringLiteral("Classification") : QStringLiteral("Voxel Metrics"));
    dialog.setMinimumWidth(560);
    auto* outer = new QVBoxLayout(&dialog);
    auto* scroll = new QScrollArea(&dialog);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    auto* form = new QFormLayout(content);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    // Read beside the typed settings for two things the page takes from the raw text: the tile CSV
    // flag and the names of the listed groups.
    const QJsonObject json = settingsObject(node.node_settings);

    QCheckBox* enabled = nullptr;
    if (workflowControls) {
        enabled = toolCheckBox(QStringLiteral("Enabled — include this tool when TarvikFlow runs"), node.enabled,
                               QStringLiteral("WorkflowNodeEnabled"), content);
        form->addRow(enabled);
    }
    ProcessingFiles* checklist = nullptr;
    if (files) {
        checklist = new ProcessingFiles(content, *files);
        form->addRow(checklist);
    }

    // Created before the branch because both pages use the field and its button, but each adds
    // them at its own place in the form.
    auto* output = new QLineEdit(QString::fromStdString(node.output_directory), content);
    output->setObjectName(QStringLiteral("GeometryVoxelOutputDirectory"));
    auto* browse = new QPushButton(QStringLiteral("Browse output directory..."), content);
    // A push button in a dialog is an auto-default button in Qt, so Enter in a text field could
    // otherwise open the folder chooser.
    browse->setAutoDefault(false);
    QObject::connect(browse, &QPushButton::clicked, &dialog, [&dialog, output] {
        const QString folder = QFileDialog::getExistingDirectory(&dialog, QStringLiteral("Output directory"),
                                                                 output->text(), QFileDialog::ShowDirsOnly);
        // A cancelled chooser returns an empty string, which must not wipe the typed folder.
        if (!folder.isEmpty())
            output->setText(folder);
    });

    // Classification page.
    QDoubleSpinBox *cell = nullptr, *height = nullptr, *planar = nullptr, *rugged = nullptr, *area = nullptr,
                   *slope = nullptr;
    // This box and `display` are created on both pages, with a different range or label. The other
    // page-specific pointers stay null on the page that does not build them, so the code after OK
    // has to branch on `classification` again before using them.
    QSpinBox* points = nullptr;
    QCheckBox* preserve = nullptr;
    QComboBox* saveMode = nullptr;
    // Voxel page.
    QDoubleSpinBox *xy = nullptr, *z = nullptr, *minimumHeight = nullptr, *maximumHeight = nullptr;
    QTreeWidget* selection = nullptr;
    QTreeWidget* attributes = nullptr;
    QComboBox *preset = nullptr, *colour = nullptr, *palette = nullptr;
    QLineEdit* customClasses = nullptr;
    QCheckBox *reverse = nullptr, *categorical = nullptr, *tileCsv = nullptr;
    QCheckBox* display = nullptr;
    // The page has no control for this flag. It is read here and written back unchanged on OK,
    // since the settings text is rebuilt from nothing.
    bool readPca = false;
    // Counts as on when the key is missing. When the check box is not shown, this value is written
    // back in its place.
    const bool readTileCsv = json.value(QStringLiteral("export_catalog_tile_csv")).toBool(true);
    QString customText;

    if (classification) {
        const GeometryClassificationParams p = parse_geometry_classification_settings(node.node_settings);
        form->addRow(new QLabel(QStringLiteral("Requires existing ground classification and DTM. Uses elevation XYZ.\n"
                                               "Ground is preserved; uncertain points remain unclassified.\n"
                                               "Thresholds are metres, converted to the source's units (projected "
                                               "coordinates required)."),
                                content));
        cell = toolDecimalBox(0.001, 100000.0, p.cell, 3, {}, {}, content);
        height = toolDecimalBox(0.0, 10000.0, p.height, 3, {}, {}, content);
        planar = toolDecimalBox(0.001, 100000.0, p.planar, 3, {}, {}, content);
        rugged = toolDecimalBox(0.001, 100000.0, p.rugged, 3, {}, {}, content);
        area = toolDecimalBox(0.001, 100000.0, p.area, 3, {}, {}, content);
        slope = toolDecimalBox(1.0, 89.0, p.slope, 3, {}, {}, content);
        points = toolIntegerBox(3, 1000000, p.points, {}, content);
        preserve = toolCheckBox(QStringLiteral("Preserve existing non-ground classes (classify only 0/1)"), p.preserve,
                                {}, content);
        saveMode = new QComboBox(content);
        saveMode->setObjectName(QStringLiteral("ClassificationSaveMode"));
        saveMode->addItems({QStringLiteral("In memory only (do not write files)"),
                            QStringLiteral("Export new classified LAS/LAZ copies"),
                            QStringLiteral("Overwrite original files (keep backup)")});
        // The clamp keeps a stored mode outside the three entries from leaving the combo without a
        // selection.
        saveMode->setCurrentIndex(std::clamp(tarvikGeometrySaveMode(node.node_settings), 0, 2));
        display = new QCheckBox(QStringLiteral("Display classification colors"), content);
        form->addRow(QStringLiteral("Analysis cell size"), cell);
        form->addRow(QStringLiteral("Minimum height above ground"), height);
        form->addRow(QStringLiteral("Plane residual tolerance"), planar);
        form->addRow(QStringLiteral("Vegetation roughness threshold"), rugged);
        form->addRow(QStringLiteral("Minimum connected roof area"), area);
        form->addRow(QStringLiteral("Maximum roof slope (degrees)"), slope);
        form->addRow(QStringLiteral("Minimum points per patch"), points);
        form->addRow(preserve);
        form->addRow(QStringLiteral("Save classification"), saveMode);
        form->addRow(QStringLiteral("Output directory"), output);
        form->addRow(browse);
        // The folder matters only for exported copies (index 1), so the field and its button are
        // disabled for the in-memory and overwrite modes.
        const auto syncOutput = [output, browse, saveMode] {
            const bool copies = saveMode->currentIndex() == 1;
            output->setEnabled(copies);
            browse->setEnabled(copies);
        };
        QObject::connect(saveMode, &QComboBox::currentIndexChanged, &dialog, syncOutput);
        // The connection reports later changes only, so the initial state is set by hand.
        syncOutput();
    } else {
        const VoxelMetricSettings s = parse_voxel_metric_settings(node.node_settings);
        readPca = s.pca;
        // Lives in this function and is captured by reference in the lambdas below. That works
        // because exec() blocks here, so the string outlives the signals that use it.
        customText = customMetricText(s, json);
        form->addRow(new QLabel(QStringLiteral("Occupied voxels only; all points contribute. Grid origin: source "
                                               "(0,0,0).\nDimensions are metres, converted to the source's units; elevation Z, not "
                                               "normalized height.\nCSV and 3D contain all qualifying occupied cells. "
                                               "Style the result in layer Properties."),
                                content));
        auto* always = new QLabel(QStringLiteral("Count and assigned classes are always stored. Choose additional "
                                                 "metrics below.\nPCA uses within-voxel geometry; HAG requires a "
                                                 "matching DTM. Tree ID and every imported numeric Extra Bytes column "
                                                 "can be aggregated per voxel."),
                                  content);
        always->setWordWrap(true);
        form->addRow(always);
        selection = new QTreeWidget(content);
        buildVoxelMetricSelectionTree(selection, s);
        form->addRow(selection);
        attributes = new QTreeWidget(content);
        // Has to come before the colour combo is filled, since the combo takes the checked
        // attribute outputs from this tree.
        buildVoxelAttributeTree(attributes, voxelAggregationAttributes(extraAttributes), s.attribute_metrics);
        form->addRow(attributes);

        xy = toolDecimalBox(0.001, 100000.0, s.xy, 3, {}, {}, content);
        z = toolDecimalBox(0.001, 100000.0, s.z, 3, {}, {}, content);
        minimumHeight = toolDecimalBox(-100000.0, 100000.0, s.minimum_height, 3, {}, {}, content);
        maximumHeight = toolDecimalBox(-100000.0, 100000.0, s.maximum_height, 3, {}, {}, content);
        form->addRow(QStringLiteral("Voxel width / depth (XY)"), xy);
        form->addRow(QStringLiteral("Voxel height (Z)"), z);
        form->addRow(QStringLiteral("Minimum height"), minimumHeight);
        form->addRow(QStringLiteral("Maximum height"), maximumHeight);

        const std::vector<int> allowed(s.allowed_classes.begin(), s.allowed_classes.end());
        const int presetIndex = voxelClassPresetIndex(allowed);
        preset = toolComboBox(voxelClassPresetNames(), presetIndex, QStringLiteral("VoxelClassFilter"), content);
        customClasses = new QLineEdit(content);
        customClasses->setObjectName(QStringLiteral("VoxelCustomClasses"));
        customClasses->setPlaceholderText(QStringLiteral("Comma-separated class codes, e.g. 2,3,4,5"));
        // The codes are spelled out only when no preset fits; for a preset the field stays empty
        // and disabled. A stored list 2,6 shows as "2,6".
        if (presetIndex == 4) {
            QStringList codes;
            for (int code : allowed)
                codes << QString::number(code);
            customClasses->setText(codes.join(QLatin1Char(',')));
        }
        customClasses->setEnabled(presetIndex == 4);
        QObject::connect(preset, &QComboBox::currentIndexChanged, &dialog,
                         [customClasses](int index) { customClasses->setEnabled(index == 4); });
        form->addRow(QStringLiteral("Classification filter"), preset);
        form->addRow(QStringLiteral("Custom classes"), customClasses);

        // Raises a stored 0 or negative count to 1, the lowest value of the box.
        points = toolIntegerBox(1, 1000000, std::max(s.points, 1), {}, content);
        form->addRow(QStringLiteral("Minimum points per output voxel"), points);

        colour = new QComboBox(content);
        colour->setObjectName(QStringLiteral("VoxelColourAttribute"));
        palette = toolComboBox(voxelPaletteChoices(), s.palette, QStringLiteral("VoxelColourPalette"), content);
        reverse = toolCheckBox(QStringLiteral("Reverse palette"), s.reverse, QStringLiteral("VoxelReversePalette"),
                               content);
        categorical = new QCheckBox(QStringLiteral("Categorical colours"), content);
        categorical->setObjectName(QStringLiteral("VoxelCategoricalColours"));

        auto* customize = new QPushButton(QStringLiteral("Customize metrics..."), content);
        customize->setObjectName(QStringLiteral("VoxelCustomizeMetrics"));
        customize->setAutoDefault(false);
        // The designer receives the current text and its result replaces it. The colour combo is
        // refilled right away, so new expressions can be chosen and removed ones disappear.
        QObject::connect(customize, &QPushButton::clicked, &dialog, [&dialog, &customText, colour, attributes] {
            customText = showCustomMetricDesigner(&dialog, QStringLiteral("Voxel"), customText,
                                                  validateVoxelMetricDefinition);
            refillVoxelColourAttributeCombo(colour, customText, attributes);
        });
        form->addRow(customize);

        refillVoxelColourAttributeCombo(colour, customText, attributes);
        // The saved index is applied first and the saved name then overrides it. The name is the
        // firmer key, because an index points at another entry once expressions or attributes were
        // added or removed. If the name is not found, the index choice stands.
        if (s.metric >= 0 && s.metric < colour->count())
            colour->setCurrentIndex(s.metric);
        if (!s.attribute.empty()) {
            const int at = colour->findText(QString::fromStdString(s.attribute),
                                            Qt::MatchExactly | Qt::MatchCaseSensitive);
            if (at >= 0)
                colour->setCurrentIndex(at);
        }
        const QString colourText = colour->currentText();
        // Decided before the combo's signal is connected further down, so a saved categorical flag
        // survives opening the page even for an attribute that would not turn it on by itself.
        categorical->setChecked(s.categorical || colourText == QStringLiteral("majority_class") ||
                                colourText == QStringLiteral("class_tie"));
        // Categorical colours do not use the palette, so both palette controls are disabled while
        // the option is on.
        const auto syncPalette = [palette, reverse](bool on) {
            palette->setEnabled(!on);
            reverse->setEnabled(!on);
        };
        syncPalette(categorical->isChecked());
        QObject::connect(categorical, &QCheckBox::toggled, &dialog, syncPalette);
        // Connected only after the initial selection, which would otherwise run the sync and
        // replace the saved flag.
        QObject::connect(colour, &QComboBox::currentIndexChanged, &dialog, [colour, attributes, categorical] {
            syncVoxelCategoricalOption(colour, attributes, categorical);
        });
        // Checking or unchecking an aggregation changes the list of colour attributes. The refill
        // blocks the combo's signals, so the categorical option is left alone here.
        QObject::connect(attributes, &QTreeWidget::itemChanged, &dialog, [colour, attributes, &customText] {
            refillVoxelColourAttributeCombo(colour, customText, attributes);
        });
        form->addRow(QStringLiteral("3D color attribute"), colour);
        form->addRow(QStringLiteral("Color palette"), palette);
        form->addRow(reverse);
        form->addRow(categorical);
        form->addRow(QStringLiteral("Output directory"), output);
        form->addRow(browse);
        // Outside a workflow the pointer stays null, and the code after OK then falls back to the
        // value that was read.
        if (workflowControls) {
            tileCsv = toolCheckBox(QStringLiteral("Export one Voxel Metrics CSV per Catalog tile"), readTileCsv,
                                   QStringLiteral("VoxelCatalogTileCsv"), content);
            tileCsv->setToolTip(QStringLiteral("Writes core-cropped tile CSVs for lightweight regional exploration. "
                                               "The seamless final CSV is still computed from exact mergeable "
                                               "accumulators."));
            form->addRow(tileCsv);
        }
        display = new QCheckBox(QStringLiteral("Display final merged product in 3D"), content);
    }
    display->setObjectName(QStringLiteral("GeometryVoxelDisplayProduct"));
    display->setChecked(node.show_final_product);
    form->addRow(display);

    toolOkCancelButtons(dialog, outer);
    // Runs after the last row is added, because the width comes from the size hints of the
    // finished form.
    placeOnScreen(dialog, parent, *content);

    if (dialog.exec() != QDialog::Accepted)
        return false;

    if (checklist && files)
        *files = checklist->checkedFiles();
    // Starts empty rather than from the old object, so keys that are not inserted below are lost.
    // A new setting without a control must be carried over by hand, as "pca" is.
    QJsonObject written;
    written.insert(QStringLiteral("version"), 1);
    written.insert(QStringLiteral("points"), points->value());
    if (classification) {
        written.insert(QStringLiteral("save_mode"), saveMode->currentIndex());
        written.insert(QStringLiteral("cell"), cell->value());
        written.insert(QStringLiteral("height"), height->value());
        written.insert(QStringLiteral("planar"), planar->value());
        written.insert(QStringLiteral("rugged"), rugged->value());
        written.insert(QStringLiteral("area"), area->value());
        written.insert(QStringLiteral("slope"), slope->value());
        written.insert(QStringLiteral("preserve"), preserve->isChecked());
    } else {
        // The tree holds every chosen metric, those of predefined groups
        // included, so the groups themselves are not kept beside it.
        written.insert(QStringLiteral("selected_metrics"), voxelMetricSelectionToJson(selection));
        written.insert(QStringLiteral("pca"), readPca);
        written.insert(QStringLiteral("export_catalog_tile_csv"), tileCsv ? tileCsv->isChecked() : readTileCsv);
        written.insert(QStringLiteral("groups"), QJsonArray());
        written.insert(QStringLiteral("xy"), xy->value());
        written.insert(QStringLiteral("z"), z->value());
        written.insert(QStringLiteral("minimum_height"), minimumHeight->value());
        written.insert(QStringLiteral("maximum_height"), maximumHeight->value());
        // Index 4 has to take the text field, since voxelClassPresetClasses returns an empty list
        // for it.
        const std::vector<int> classes = preset->currentIndex() == 4 ? voxelCustomClasses(customClasses->text())
                                                                     : voxelClassPresetClasses(preset->currentIndex());
        QJsonArray allowed;
        for (int code : classes)
            allowed.append(code);
        written.insert(QStringLiteral("allowed_classes"), allowed);
        // Index and name are both stored; on reading, the name wins when the combo still has it.
        written.insert(QStringLiteral("metric"), colour->currentIndex());
        written.insert(QStringLiteral("attribute"), colour->currentText());
        written.insert(QStringLiteral("palette"), palette->currentIndex());
        written.insert(QStringLiteral("reverse"), reverse->isChecked());
        written.insert(QStringLiteral("categorical"), categorical->isChecked());
        QJsonArray aggregated;
        // Stores the output name beside source and code, because all three are compared when the
        // tree is rebuilt.
        for (const VoxelAttributeMetric& metric : checkedVoxelAttributeMetrics(attributes)) {
            QJsonObject entry;
            entry.insert(QStringLiteral("source"), QString::fromStdString(metric.source));
            entry.insert(QStringLiteral("output"), QString::fromStdString(metric.output));
            entry.insert(QStringLiteral("aggregation"), metric.aggregation);
            aggregated.append(entry);
        }
        written.insert(QStringLiteral("attribute_metrics"), aggregated);
        written.insert(QStringLiteral("custom"), customMetricArray(customText));
    }
    // Null without workflow controls, in which case the node keeps its enabled state.
    if (enabled)
        node.enabled = enabled->isChecked();
    node.node_settings = QJsonDocument(written).toJson(QJsonDocument::Compact).toStdString();
    node.output_directory = output->text().trimmed().toStdString();
    node.show_final_product = display->isChecked();
    return true;
}

} // namespace tarvik
