/*
 * Sets up the input boxes for contour settings, either on widgets the caller supplies or in a
 * modal dialog that loads a workflow node and writes it back on OK. In the node, resolution holds
 * the interval, threshold the base elevation, and method the smoothing, where 0 means off and a
 * positive number is the iteration count. Both functions spell out the same ranges and unit tip,
 * so a change to one belongs in the other too.
 */
#include "gui/contours_settings_dialog.h"

#include <algorithm>

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QSpinBox>
#include <QVBoxLayout>

#include "workflow/workflow_node.h"

namespace tarvik {

namespace {

// Contour levels are elevations of the DTM itself, so they are never converted.
const QString kContourUnitTip =
    QStringLiteral("In the DTM's z unit: feet for a DTM of a cloud in feet, metres otherwise.");

} // namespace

void tarvikAddContourParamRows(QFormLayout* form, QDoubleSpinBox* interval, QDoubleSpinBox* base,
                               QCheckBox* smooth, QSpinBox* iterations, const QString& zUnit)
{
    interval->setRange(0.01, 10000.0);
    interval->setValue(5.0);
    interval->setSuffix(QLatin1Char(' ') + zUnit);
    interval->setToolTip(kContourUnitTip);
    base->setRange(-100000.0, 100000.0);
    base->setValue(0.0);
    base->setSuffix(QLatin1Char(' ') + zUnit);
    base->setToolTip(kContourUnitTip);
    iterations->setRange(1, 8);
    iterations->setValue(1);
    form->addRow(QStringLiteral("Interval"), interval);
    form->addRow(QStringLiteral("Base elevation"), base);
    // With no label given, the check box spans both columns of the form.
    form->addRow(smooth);
    form->addRow(QStringLiteral("Smoothing iterations"), iterations);
}

bool tarvikEditContoursNode(QWidget* parent, WorkflowNode& node, const QString& zUnit)
{
    QDialog dialog(parent);
    dialog.setWindowTitle(QStringLiteral("Contours"));
    auto* layout = new QVBoxLayout(&dialog);

    auto* enabled = new QCheckBox(QString::fromUtf8("Enabled \u2014 include this tool when TarvikFlow runs"), &dialog);
    enabled->setObjectName(QStringLiteral("WorkflowNodeEnabled"));
    enabled->setChecked(node.enabled);
    layout->addWidget(enabled);

    auto* form = new QFormLayout();
    auto* interval = new QDoubleSpinBox(&dialog);
    // Set before the value: a new double spin box stops at 99.99 and would clamp a larger
    // interval.
    interval->setRange(0.01, 10000.0);
    interval->setSuffix(QLatin1Char(' ') + zUnit);
    interval->setValue(node.resolution);
    interval->setToolTip(kContourUnitTip);
    auto* base = new QDoubleSpinBox(&dialog);
    base->setRange(-100000.0, 100000.0);
    base->setValue(node.threshold);
    base->setSuffix(QLatin1Char(' ') + zUnit);
    base->setToolTip(kContourUnitTip);
    auto* smooth = new QCheckBox(QStringLiteral("Smooth contour lines"), &dialog);
    smooth->setChecked(node.method > 0);
    auto* iterations = new QSpinBox(&dialog);
    iterations->setRange(1, 8);
    // Smoothing off (0) still needs a legal count, so the box shows 1; a method of 5 shows 5, and
    // one above 8 is clamped to 8.
    iterations->setValue(node.method < 2 ? 1 : node.method);
    auto* display = new QCheckBox(QStringLiteral("Display final merged product"), &dialog);
    display->setChecked(node.show_final_product);
    form->addRow(QStringLiteral("Interval"), interval);
    form->addRow(QStringLiteral("Base elevation"), base);
    form->addRow(smooth);
    form->addRow(QStringLiteral("Smoothing iterations"), iterations);
    form->addRow(display);
    // The form was made without a parent; this hands it to the dialog's layout.
    layout->addLayout(form);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, [&dialog] { dialog.accept(); });
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, [&dialog] { dialog.reject(); });
    layout->addWidget(buttons);

    if (dialog.exec() != QDialog::Accepted)
        return false;
    node.enabled = enabled->isChecked();
    node.resolution = interval->value();
    node.threshold = base->value();
    // Switching smoothing off overwrites the count: 5 becomes 0, and the dialog next opens with 1.
    node.method = smooth->isChecked() ? iterations->value() : 0;
    node.show_final_product = display->isChecked();
    return true;
}

} // namespace tarvik
