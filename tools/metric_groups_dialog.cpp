/*
 * Lets the user choose which groups of point-cloud metrics to compute and set their numeric
 * parameters, editing a settings record in place. One static table drives the group list both
 * ways: its rows fill the tree, and after OK the same row positions carry the check marks back to
 * the flags. Number lists travel as comma-separated text through a formatter and a parser that do
 * not depend on the locale. The record changes only when the dialog is accepted, and list text
 * that yields too few numbers leaves the former list in place.
 */
#include "tools/metric_groups_dialog.h"

#include <QDialog>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "metrics/metric_groups.h"
#include "tools/dialog_fields.h"

namespace tarvik {

namespace {

const char* const kGroupsStyle =
    "QDialog{background:#202327;color:#d9dee5;} QLabel{color:#d9dee5;background:transparent;} "
    "QTreeWidget{background:#1c1f23;color:#d8dde4;alternate-background-color:#24282d;border:1px solid #373c42;} "
    "QHeaderView::section{background:#292d32;color:#cfd5dc;border:1px solid #3a4046;padding:5px;} "
    "QLineEdit,QSpinBox,QDoubleSpinBox{background:#1c1f23;color:#d8dde4;border:1px solid #373c42;} "
    "QPushButton{background:#30353b;color:#d9dee5;border:1px solid #464d55;border-radius:3px;padding:6px 10px;}";

// The pointer to member names a flag without tying it to one record, so the same row serves to
// read the flag when the tree is filled and to write it after OK.
struct GroupRow {
    bool MetricGroupSettings::* flag;
    const char* group;
    const char* note;
};

// The shown groups in row order. The percent-above flag has no row: its
// thresholds are set below and the flag stays as the record holds it.
const std::array<GroupRow, 13>& groupRows()
{
    // The array size must match the number of rows. A surplus row fails to compile, but a missing
    // one leaves a null member pointer and null texts at the end, which the dialog would then use.
    static const std::array<GroupRow, 13> rows{{
        {&MetricGroupSettings::basic, "Basic descriptive statistics", "n, zmin, zmax, zmean, zvar, zsd, zcv, zskew, zkurt"},
        {&MetricGroupSettings::percentiles, "Height percentiles", "zq1 ... zq99, using the configured percentile list"},
        {&MetricGroupSettings::dispersion, "Vertical structure / dispersion", "ziqr, MAD, CRR, zentropy, VCI"},
        {&MetricGroupSettings::canopy_density, "Cumulative canopy density", "zpcum1 ... zpcum9 by default"},
        {&MetricGroupSettings::l_moments, "L-moments", "L1-L4, Lskew, Lkurt, Lcoefvar"},
        {&MetricGroupSettings::lad, "Leaf area density (LAD)", "lad_min, lad_max, lad_mean, lad_cv, lad_sum"},
        {&MetricGroupSettings::height_intervals, "Height intervals",
         "Percentage of points in configurable vertical intervals"},
        {&MetricGroupSettings::echo, "Echo / return types",
         "First, intermediate, last, single and multiple counts/proportions"},
        {&MetricGroupSettings::extended_echo, "Return-number counts", "n_return_1, n_return_2, ..."},
        {&MetricGroupSettings::rumple, "Rumple", "Surface-area / planimetric-area ratio, heavier"},
        {&MetricGroupSettings::voxel_structure, "Voxel structure",
         "vn, filled ratios, vertical structure and canopy-volume classes, heavier"},
        {&MetricGroupSettings::kde, "KDE height peaks", "Peak count, elevations, densities and peak spacing, heavier"},
        {&MetricGroupSettings::home, "HOME", "Height of median return energy using intensity"},
    }};
    return rows;
}

} // namespace

// Parts that are not numbers are skipped without an error: "2, x,,5" gives {2, 5}. Order and
// duplicates stay as typed, and text without any number gives an empty list, which the dialog
// takes as "no change".
std::vector<double> parse_number_list(const QString& text)
{
    std::vector<double> values;
    // The comma only separates values, so a decimal comma splits a number: "1,5" is read as 1 and
    // 5, while "1.5" is one value.
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const double value = part.trimmed().toDouble(&ok); // locale-independent
        if (ok && std::isfinite(value))
            values.push_back(value);
    }
    return values;
}

QString format_number_list(const std::vector<double>& values)
{
    QStringList parts;
    for (const double value : values) {
        char buffer[64];
        // Without a precision, to_chars writes the shortest text that reads back as the same
        // double, so 0.1 appears as "0.1" and an untouched field returns its exact values. That
        // form fits well within 64 characters. No terminating zero is written, hence the length
        // taken from result.ptr.
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        parts << QString::fromLatin1(buffer, static_cast<int>(result.ptr - buffer));
    }
    return parts.join(QLatin1Char(','));
}

void showMetricGroupsDialog(QWidget* parent, MetricGroupSettings& settings)
{
    // The dialog lives on the stack and owns the widgets created below, so they are destroyed on
    // return and every value has to be read before then.
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("MetricGroupsDialog"));
    dialog.setWindowTitle(QStringLiteral("Metric Groups"));
    dialog.setStyleSheet(QString::fromLatin1(kGroupsStyle));
    auto* layout = new QVBoxLayout(&dialog);

    auto* intro =
        toolWrappedLabel(QStringLiteral("Select groups of predefined point-cloud metrics. The same groups are "
                                        "available in Cloud Metrics and Grid Metrics. Computationally heavier "
                                        "groups are marked accordingly."),
                         &dialog);
    layout->addWidget(intro);

    auto* tree = new QTreeWidget(&dialog);
    tree->setObjectName(QStringLiteral("MetricGroupTree"));
    tree->setColumnCount(3);
    tree->setHeaderLabels({QStringLiteral("Use"), QStringLiteral("Metric group"), QStringLiteral("Examples / notes")});
    tree->setRootIsDecorated(false);
    tree->setAlternatingRowColors(true);
    tree->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    tree->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    tree->header()->setSectionResizeMode(2, QHeaderView::Stretch);
    tree->header()->setStretchLastSection(true);
    // Items are appended in table order and sorting is never switched on, so item i stays row i of
    // groupRows(). The read-back after OK relies on this.
    for (const GroupRow& row : groupRows()) {
        auto* item = new QTreeWidgetItem(tree);
        item->setText(1, QString::fromLatin1(row.group));
        item->setText(2, QString::fromLatin1(row.note));
        // The check mark in column 0 is the only thing read back from an item; the other two
        // columns are plain description.
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, settings.*(row.flag) ? Qt::Checked : Qt::Unchecked);
    }
    tree->resizeColumnToContents(0);
    tree->resizeColumnToContents(1);
    layout->addWidget(tree, 1);

    auto* form = new QFormLayout;
    auto* thresholds = new QLineEdit(format_number_list(settings.percent_above_thresholds), &dialog);
    thresholds->setObjectName(QStringLiteral("PercentAboveThresholds"));
    auto* breaks = new QLineEdit(format_number_list(settings.height_breaks), &dialog);
    breaks->setObjectName(QStringLiteral("HeightIntervalBreaks"));
    QSpinBox* layers =
        toolIntegerBox(2, 100, settings.canopy_density_layers, QStringLiteral("CanopyDensityLayers"), &dialog);
    // The box accepts 0, as do the ones for rumple and voxel size, but the values are raised to a
    // minimum when they are stored after OK.
    QDoubleSpinBox* ladBin = toolDecimalBox(0.0, 1000.0, settings.lad_bin, 3, {}, QStringLiteral("LadBin"), &dialog);
    QDoubleSpinBox* rumple =
        toolDecimalBox(0.0, 1000.0, settings.rumple_resolution, 3, {}, QStringLiteral("RumpleResolution"), &dialog);
    QDoubleSpinBox* voxel =
        toolDecimalBox(0.0, 1000.0, settings.voxel_size, 3, {}, QStringLiteral("VoxelSize"), &dialog);
    QDoubleSpinBox* bandwidth =
        toolDecimalBox(0.0, 1000.0, settings.kde_bandwidth, 3, {}, QStringLiteral("KdeBandwidth"), &dialog);
    QSpinBox* peaks = toolIntegerBox(1, 20, settings.kde_max_peaks, QStringLiteral("MaximumKdePeaks"), &dialog);
    form->addRow(QStringLiteral("Percent-above thresholds (m)"), thresholds);
    form->addRow(QStringLiteral("Height interval breaks (m)"), breaks);
    form->addRow(QStringLiteral("Canopy-density layers"), layers);
    form->addRow(QStringLiteral("LAD vertical bin (m)"), ladBin);
    form->addRow(QStringLiteral("Rumple surface resolution (m)"), rumple);
    form->addRow(QStringLiteral("Voxel size (m)"), voxel);
    form->addRow(QStringLiteral("KDE bandwidth (0 = automatic)"), bandwidth);
    form->addRow(QStringLiteral("Maximum KDE peaks"), peaks);
    layout->addLayout(form);

    toolOkCancelButtons(dialog, layout);
    dialog.resize(860, 690);

    // Cancelling or closing the window ends here, before the first write to the record.
    if (dialog.exec() != QDialog::Accepted)
        return;

    // Flags are matched by position, not by text, so a group can be renamed freely. A new row
    // needs only a table entry and the larger array size.
    for (int i = 0; i < static_cast<int>(groupRows().size()); ++i)
        settings.*(groupRows()[static_cast<std::size_t>(i)].flag) = tree->topLevelItem(i)->checkState(0) == Qt::Checked;
    // Clearing the field, or typing only text that is not numeric, keeps the previous thresholds;
    // the list cannot be emptied from here.
    if (std::vector<double> values = parse_number_list(thresholds->text()); !values.empty())
        settings.percent_above_thresholds = std::move(values);
    // An interval needs a lower and an upper bound, so a single number such as "5" is ignored and
    // the old breaks stay. "0,2,5" replaces them, in the order typed.
    if (std::vector<double> values = parse_number_list(breaks->text()); values.size() >= 2)
        settings.height_breaks = std::move(values);
    settings.canopy_density_layers = layers->value();
    settings.kde_max_peaks = peaks->value();
    // These three sizes get a floor of 0.1, so an entry of 0 or 0.05 is stored as 0.1 while 0.5
    // passes unchanged.
    settings.lad_bin = std::max(ladBin->value(), 0.1);
    settings.rumple_resolution = std::max(rumple->value(), 0.1);
    settings.voxel_size = std::max(voxel->value(), 0.1);
    // Stored without that floor, because 0 is a meaningful entry here: the row label gives it as
    // the automatic bandwidth.
    settings.kde_bandwidth = bandwidth->value();
}

} // namespace tarvik
