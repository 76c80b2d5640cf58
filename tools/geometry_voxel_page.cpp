// The parameter page of Classification and Voxel Metrics: the engine's
// numeric settings, the metric selection, the save mode, the output folder and
// the display choice.
// Settings it does not show (attribute aggregation, colours)
// keep the values the node already holds.

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "metrics/geometric_classification.h"
#include "metrics/metric_definition_text.h"
#include "metrics/voxel_settings.h"
#include "tools/custom_metric_designer.h"
#include "tools/dialog_fields.h"
#include "tools/geometry_voxel_run.h"
#include "tools/voxel_metric_selection_tree.h"
#include "window/processing_files.h"

namespace tarvik {

namespace {

QJsonObject settingsObject(const std::string& text)
{
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text));
    return document.isObject() ? document.object() : QJsonObject();
}

// The node's own expression metrics as definition text; the predefined
// groups the settings add on reading are not part of it.
QString customMetricText(const QJsonObject& json)
{
    std::vector<CustomMetricRow> rows;
    for (const QJsonValue& value : json.value(QStringLiteral("custom")).toArray()) {
        const QJsonObject metric = value.toObject();
        rows.push_back({metric.value(QStringLiteral("name")).toString().toStdString(),
                        metric.value(QStringLiteral("expression")).toString().toStdString(), true});
    }
    return QString::fromStdString(joinCustomMetricRows(rows));
}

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

} // namespace

bool tarvikConfigureGeometryVoxels(QWidget* parent, WorkflowNode& node, QStringList* files,
                                   const QStringList& extraAttributes)
{
    (void)extraAttributes; // offered by the attribute aggregation list, which this page leaves as stored
    const bool classification = node.type == WorkflowTaskType::Classification;
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("GeometryVoxelPage"));
    dialog.setWindowTitle(classification ? QStringLiteral("Classification") : QStringLiteral("Voxel Metrics"));
    dialog.setMinimumWidth(560);
    auto* outer = new QVBoxLayout(&dialog);
    auto* form = new QFormLayout();
    outer->addLayout(form, 1);

    ProcessingFiles* checklist = nullptr;
    if (files) {
        checklist = new ProcessingFiles(&dialog, *files);
        form->addRow(checklist);
    }

    QJsonObject json = settingsObject(node.node_settings);
    auto* output = new QLineEdit(QString::fromStdString(node.output_directory), &dialog);
    output->setObjectName(QStringLiteral("GeometryVoxelOutputDirectory"));
    auto* browse = new QPushButton(QStringLiteral("Browse output directory..."), &dialog);
    QObject::connect(browse, &QPushButton::clicked, &dialog, [&dialog, output] {
        const QString folder = QFileDialog::getExistingDirectory(&dialog, QStringLiteral("Output directory"),
                                                                 output->text());
        if (!folder.isEmpty())
            output->setText(folder);
    });

    // Classification page.
    QDoubleSpinBox *cell = nullptr, *height = nullptr, *planar = nullptr, *rugged = nullptr, *area = nullptr,
                   *slope = nullptr;
    QSpinBox* patchPoints = nullptr;
    QCheckBox* preserve = nullptr;
    QComboBox* saveMode = nullptr;
    // Voxel page.
    QDoubleSpinBox *xy = nullptr, *z = nullptr, *minimumHeight = nullptr, *maximumHeight = nullptr;
    QSpinBox* voxelPoints = nullptr;
    QCheckBox* display = nullptr;
    QTreeWidget* selection = nullptr;
    bool readPca = false;
    QString customText;
    const bool hadCustom = json.contains(QStringLiteral("custom"));

    if (classification) {
        const GeometryClassificationParams p = parse_geometry_classification_settings(node.node_settings);
        form->addRow(new QLabel(QStringLiteral("Requires existing ground classification and DTM. Uses elevation XYZ.\n"
                                               "Ground is preserved; uncertain points remain unclassified.\n"
                                               "Thresholds use source coordinate units (projected coordinates "
                                               "required)."),
                                &dialog));
        cell = toolDecimalBox(0.001, 100000.0, p.cell, 3, {}, {}, &dialog);
        height = toolDecimalBox(0.0, 10000.0, p.height, 3, {}, {}, &dialog);
        planar = toolDecimalBox(0.001, 100000.0, p.planar, 3, {}, {}, &dialog);
        rugged = toolDecimalBox(0.001, 100000.0, p.rugged, 3, {}, {}, &dialog);
        area = toolDecimalBox(0.001, 100000.0, p.area, 3, {}, {}, &dialog);
        slope = toolDecimalBox(1.0, 89.0, p.slope, 3, {}, {}, &dialog);
        patchPoints = toolIntegerBox(3, 1000000, p.points, {}, &dialog);
        preserve = toolCheckBox(QStringLiteral("Preserve existing non-ground classes (classify only 0/1)"), p.preserve,
                                {}, &dialog);
        saveMode = new QComboBox(&dialog);
        saveMode->setObjectName(QStringLiteral("ClassificationSaveMode"));
        saveMode->addItems({QStringLiteral("In memory only (do not write files)"),
                            QStringLiteral("Export new classified LAS/LAZ copies"),
                            QStringLiteral("Overwrite original files (keep backup)")});
        saveMode->setCurrentIndex(std::clamp(tarvikGeometrySaveMode(node.node_settings), 0, 2));
        display = new QCheckBox(QStringLiteral("Display classification colors"), &dialog);
        form->addRow(QStringLiteral("Analysis cell size"), cell);
        form->addRow(QStringLiteral("Minimum height above ground"), height);
        form->addRow(QStringLiteral("Plane residual tolerance"), planar);
        form->addRow(QStringLiteral("Vegetation roughness threshold"), rugged);
        form->addRow(QStringLiteral("Minimum connected roof area"), area);
        form->addRow(QStringLiteral("Maximum roof slope (degrees)"), slope);
        form->addRow(QStringLiteral("Minimum points per patch"), patchPoints);
        form->addRow(preserve);
        form->addRow(QStringLiteral("Save classification"), saveMode);
        form->addRow(QStringLiteral("Output directory"), output);
        form->addRow(browse);
        const auto syncOutput = [output, browse, saveMode] {
            const bool copies = saveMode->currentIndex() == 1;
            output->setEnabled(copies);
            browse->setEnabled(copies);
        };
        QObject::connect(saveMode, &QComboBox::currentIndexChanged, &dialog, syncOutput);
        syncOutput();
    } else {
        const VoxelMetricSettings s = parse_voxel_metric_settings(node.node_settings);
        form->addRow(new QLabel(QStringLiteral("Occupied voxels only; all points contribute. Grid origin: source "
                                               "(0,0,0).\nDimensions use source coordinate units; elevation Z, not "
                                               "normalized height.\nCSV and 3D contain all qualifying occupied cells. "
                                               "Style the result in layer Properties."),
                                &dialog));
        auto* always = new QLabel(QStringLiteral("Count and assigned classes are always stored. Choose additional "
                                                 "metrics below.\nPCA uses within-voxel geometry; HAG requires a "
                                                 "matching DTM. Tree ID and every imported numeric Extra Bytes column "
                                                 "can be aggregated per voxel."),
                                  &dialog);
        always->setWordWrap(true);
        form->addRow(always);
        selection = new QTreeWidget(&dialog);
        buildVoxelMetricSelectionTree(selection, s);
        readPca = s.pca;
        form->addRow(selection);
        xy = toolDecimalBox(0.001, 100000.0, s.xy, 3, {}, {}, &dialog);
        z = toolDecimalBox(0.001, 100000.0, s.z, 3, {}, {}, &dialog);
        minimumHeight = toolDecimalBox(-100000.0, 100000.0, s.minimum_height, 3, {}, {}, &dialog);
        maximumHeight = toolDecimalBox(-100000.0, 100000.0, s.maximum_height, 3, {}, {}, &dialog);
        voxelPoints = toolIntegerBox(1, 1000000, std::max(s.points, 1), {}, &dialog);
        display = new QCheckBox(QStringLiteral("Display final merged product in 3D"), &dialog);
        form->addRow(QStringLiteral("Voxel width / depth (XY)"), xy);
        form->addRow(QStringLiteral("Voxel height (Z)"), z);
        form->addRow(QStringLiteral("Minimum height"), minimumHeight);
        form->addRow(QStringLiteral("Maximum height"), maximumHeight);
        form->addRow(QStringLiteral("Minimum points per output voxel"), voxelPoints);
        customText = customMetricText(json);
        auto* customize = new QPushButton(QStringLiteral("Customize metrics..."), &dialog);
        customize->setObjectName(QStringLiteral("VoxelCustomizeMetrics"));
        customize->setAutoDefault(false);
        QObject::connect(customize, &QPushButton::clicked, &dialog, [&dialog, &customText] {
            customText = showCustomMetricDesigner(&dialog, QStringLiteral("Voxel"), customText,
                                                  validateVoxelMetricDefinition);
        });
        form->addRow(QStringLiteral("Custom metrics"), customize);
        form->addRow(QStringLiteral("Output directory"), output);
        form->addRow(browse);
    }
    display->setChecked(node.show_final_product);
    form->addRow(display);

    toolOkCancelButtons(dialog, outer);
    // Wrapped labels need the height their lines take at the dialog's width;
    // a window's minimum size alone does not reserve it.
    outer->activate();
    const int width = std::max(dialog.minimumWidth(), dialog.sizeHint().width());
    if (outer->hasHeightForWidth())
        dialog.setMinimumHeight(outer->totalHeightForWidth(width));
    dialog.resize(width, std::max(dialog.minimumHeight(), dialog.sizeHint().height()));

    if (dialog.exec() != QDialog::Accepted)
        return false;

    if (classification) {
        json.insert(QStringLiteral("cell"), cell->value());
        json.insert(QStringLiteral("height"), height->value());
        json.insert(QStringLiteral("planar"), planar->value());
        json.insert(QStringLiteral("rugged"), rugged->value());
        json.insert(QStringLiteral("area"), area->value());
        json.insert(QStringLiteral("slope"), slope->value());
        json.insert(QStringLiteral("points"), patchPoints->value());
        json.insert(QStringLiteral("preserve"), preserve->isChecked());
        json.insert(QStringLiteral("save_mode"), saveMode->currentIndex());
    } else {
        json.insert(QStringLiteral("xy"), xy->value());
        json.insert(QStringLiteral("z"), z->value());
        json.insert(QStringLiteral("minimum_height"), minimumHeight->value());
        json.insert(QStringLiteral("maximum_height"), maximumHeight->value());
        json.insert(QStringLiteral("points"), voxelPoints->value());
        // The tree now holds every chosen metric, those of predefined groups
        // included, so the groups themselves are not kept beside it.
        json.insert(QStringLiteral("selected_metrics"), voxelMetricSelectionToJson(selection));
        json.insert(QStringLiteral("pca"), readPca);
        json.insert(QStringLiteral("groups"), QJsonArray());
        // A node that never had custom metrics keeps its settings text as it was.
        if (hadCustom || !customText.isEmpty())
            json.insert(QStringLiteral("custom"), customMetricArray(customText));
    }
    node.node_settings = QJsonDocument(json).toJson(QJsonDocument::Compact).toStdString();
    node.output_directory = output->text().trimmed().toStdString();
    node.show_final_product = display->isChecked();
    if (checklist && files)
        *files = checklist->checkedFiles();
    return true;
}

} // namespace tarvik
