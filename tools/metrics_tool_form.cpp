/*
 * Builds the parameter rows shared by the metrics dialogs and turns their final state back into
 * plain values. buildMetricsFormRows creates the widgets from a MetricsFormStart and returns
 * pointers to them; readMetricsForm later takes those same pointers and fills a MetricsFormValues.
 * The two are coupled by combo box order, since indices rather than labels carry the height mode
 * and return filter, so a reordered list must be changed on both sides. Metric group choices
 * travel separately, through the caller's MetricGroupSettings, and custom equations travel as text
 * that tarvikMetricDefinitions converts.
 */
#include "tools/metrics_tool_form.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStringList>

#include <algorithm>

#include "metrics/metric_definition_text.h"
#include "tools/dialog_fields.h"
#include "tools/tool_dialog_behaviour.h"

namespace tarvik {

namespace {

} // namespace

// Copies just the name and expression of each parsed row, in the order the parser returned them.
// Whatever the parser yields is passed on without a further check, so an empty parse gives an
// empty vector.
std::vector<MetricDefinition> tarvikMetricDefinitions(const QString& text)
{
    std::vector<MetricDefinition> definitions;
    for (const CustomMetricRow& row : tarvikParseMetricDefinitions(text.toStdString()))
        definitions.push_back(MetricDefinition{row.name, row.expression});
    return definitions;
}

// The dialog becomes the Qt parent of the widgets and deletes them, so the returned struct holds
// plain pointers that are usable only while the dialog exists. Read the form before the dialog is
// destroyed.
MetricsFormControls buildMetricsFormRows(QFormLayout* form, QWidget* dialog, const MetricsFormStart& start,
                                         MetricGroupSettings& groups)
{
    MetricsFormControls c;
    c.heightMode = new QComboBox(dialog);
    c.heightMode->setObjectName(QStringLiteral("MetricsHeightMode"));
    c.heightMode->addItems({QStringLiteral("Height above ground"), QStringLiteral("Elevation")});
    // Index 0 means height above ground and index 1 means elevation; readMetricsForm tests for
    // index 0, so the order of the two items matters.
    c.heightMode->setCurrentIndex(start.heightAboveGround ? 0 : 1);
    form->addRow(QStringLiteral("Height mode"), c.heightMode);

    c.canopyThreshold = toolDecimalBox(start.canopyLow, start.canopyHigh, start.canopyThreshold, 2, {},
                                       QStringLiteral("MetricsCanopyThreshold"), dialog);
    form->addRow(QStringLiteral("Canopy threshold (m)"), c.canopyThreshold);
    c.minimumHeight =
        toolDecimalBox(-100000.0, 100000.0, start.minimumHeight, 2, {}, QStringLiteral("MetricsMinimumHeight"), dialog);
    form->addRow(QStringLiteral("Minimum height"), c.minimumHeight);
    c.maximumHeight =
        toolDecimalBox(-100000.0, 100000.0, start.maximumHeight, 2, {}, QStringLiteral("MetricsMaximumHeight"), dialog);
    form->addRow(QStringLiteral("Maximum height"), c.maximumHeight);

    c.returns = new QComboBox(dialog);
    c.returns->setObjectName(QStringLiteral("MetricsReturns"));
    // The position in this list is the returnFilter value itself: readMetricsForm returns the
    // index unchanged, so "Last returns" is stored as 4. Inserting or reordering items would
    // change the meaning of existing values.
    c.returns->addItems({QStringLiteral("All returns"), QStringLiteral("First returns"),
                         QStringLiteral("Second returns"), QStringLiteral("Third returns"),
                         QStringLiteral("Last returns"), QStringLiteral("Single-return pulses")});
    // An index outside the list would leave the combo box with no selection, which reads back as
    // -1. Clamping selects an end item instead, so a start value of 9 selects item 5.
    c.returns->setCurrentIndex(std::clamp(start.returnFilter, 0, 5));
    form->addRow(QStringLiteral("Returns used"), c.returns);

    c.classes = new QComboBox(dialog);
    c.classes->setObjectName(QStringLiteral("MetricsClasses"));
    fillToolChoiceCombo(c.classes, ToolChoiceList::MetricsClassFilter);
    form->addRow(QStringLiteral("Classes used"), c.classes);
    c.customClasses = new QLineEdit(dialog);
    c.customClasses->setObjectName(QStringLiteral("MetricsCustomClasses"));
    c.customClasses->setPlaceholderText(QStringLiteral("Comma-separated LAS classes, e.g. 2,3,4,5"));
    form->addRow(QStringLiteral("Custom class codes"), c.customClasses);
    // Needs both widgets, so it comes after the combo box is filled and the custom code field is
    // created.
    wireClassFilterCombo(c.classes, c.customClasses);

    c.minimumPoints = toolIntegerBox(1, 1000000, start.minimumPoints, QStringLiteral("MetricsMinimumPoints"), dialog);
    form->addRow(QStringLiteral("Minimum points"), c.minimumPoints);

    // The placeholder set below is only a hint shown while the field is empty. It is not part of
    // text(), so a cleared field reads back as an empty string and not as the listed percentiles.
    c.percentiles = new QLineEdit(tarvikJoinIntegerList(start.percentiles), dialog);
    c.percentiles->setObjectName(QStringLiteral("MetricsPercentiles"));
    c.percentiles->setPlaceholderText(QStringLiteral("1,5,10,20,25,30,40,50,60,70,75,80,90,95,98,99"));
    form->addRow(QStringLiteral("Percentiles"), c.percentiles);

    c.metricGroups = new QPushButton(QStringLiteral("Metric groups..."), dialog);
    c.metricGroups->setObjectName(QStringLiteral("MetricsGroupsButton"));
    form->addRow(QStringLiteral("Predefined metric sets"), c.metricGroups);
    // The button works on the caller's groups record by reference, after this function has
    // returned. That is why MetricsFormValues has no member for the group choices.
    wireMetricGroupsButton(dialog, c.metricGroups, groups);

    c.customMetrics = new QPushButton(start.customButtonText, dialog);
    c.customMetrics->setObjectName(QStringLiteral("MetricsCustomButton"));
    form->addRow(QStringLiteral("Custom equations"), c.customMetrics);
    // This editor is never added to the form layout; it is the hidden store that the designer
    // button is wired to and that readMetricsForm reads as metricText. As a child of the dialog it
    // would appear together with it if it were not explicitly hidden.
    c.metricText = new QPlainTextEdit(dialog);
    c.metricText->setObjectName(QStringLiteral("MetricsCustomText"));
    c.metricText->hide();
    wireCustomMetricDesignerButton(dialog, c.customMetrics, start.metricContext, c.metricText);

    c.intensity =
        toolCheckBox(QStringLiteral("Intensity metrics"), start.intensity, QStringLiteral("MetricsIntensity"), dialog);
    form->addRow(c.intensity);
    c.returnMetrics = toolCheckBox(QStringLiteral("Return metrics"), start.returnMetrics,
                                   QStringLiteral("MetricsReturnMetrics"), dialog);
    form->addRow(c.returnMetrics);
    c.classMetrics = toolCheckBox(QStringLiteral("Classification metrics"), start.classMetrics,
                                  QStringLiteral("MetricsClassMetrics"), dialog);
    form->addRow(c.classMetrics);
    c.strata = toolCheckBox(QStringLiteral("Strata metrics"), start.strata, QStringLiteral("MetricsStrata"), dialog);
    form->addRow(c.strata);
    // Starts unchecked each time the form is built, because MetricsFormStart carries no value for
    // it.
    c.leafArea = toolCheckBox(QStringLiteral("Compute leaf area and light profiles"), false,
                              QStringLiteral("MetricsLeafArea"), dialog);
    form->addRow(c.leafArea);
    c.exactPercentiles = toolCheckBox(QStringLiteral("Exact percentiles"), start.exactPercentiles,
                                      QStringLiteral("MetricsExactPercentiles"), dialog);
    form->addRow(c.exactPercentiles);
    return c;
}

// Only reads the widgets, so it can be called repeatedly. The controls must come from
// buildMetricsFormRows, because every pointer is dereferenced without a null check.
MetricsFormValues readMetricsForm(const MetricsFormControls& c)
{
    MetricsFormValues v;
    v.heightAboveGround = c.heightMode->currentIndex() == 0;
    v.canopyThreshold = c.canopyThreshold->value();
    v.minimumHeight = c.minimumHeight->value();
    v.maximumHeight = c.maximumHeight->value();
    v.returnFilter = c.returns->currentIndex();
    // The combo index and the custom text are both passed on whatever the choice is;
    // tarvikMetricClassCodes combines them into the class list.
    v.classes = tarvikMetricClassCodes(c.classes->currentIndex(), c.customClasses->text());
    v.minimumPoints = c.minimumPoints->value();
    v.percentiles = tarvikParseIntegerList(c.percentiles->text(), 0, 100);
    v.intensity = c.intensity->isChecked();
    v.returnMetrics = c.returnMetrics->isChecked();
    v.classMetrics = c.classMetrics->isChecked();
    v.strata = c.strata->isChecked();
    v.leafArea = c.leafArea->isChecked();
    v.exactPercentiles = c.exactPercentiles->isChecked();
    v.metricText = c.metricText->toPlainText();
    return v;
}

} // namespace tarvik
