#pragma once
// The parameter rows that the Grid Metrics and Cloud Metrics dialogs share
// (height mode, thresholds, returns, classes, percentiles, metric sets and the
// metric switches), the reading of their text fields, and the custom metric
// text that each run keeps beside its parameter record.

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

#include "gui/metric_list_text.h"
#include "gui/metrics_form_controls.h"
#include "metrics/cloud_metrics_params.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFormLayout;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QWidget;

namespace tarvik {

// The user metrics of a definition text as the engines take them.
std::vector<MetricDefinition> tarvikMetricDefinitions(const QString& text);

// The rows both dialogs share are MetricsFormControls, in dialog order.
// `canopyLow`/`canopyHigh` bound the canopy threshold; `customButtonText`
// labels the custom equations button.
struct MetricsFormStart {
    bool heightAboveGround = true;
    double canopyThreshold = 2.0;
    double canopyLow = -100.0;
    double canopyHigh = 500.0;
    double minimumHeight = 0.0;
    double maximumHeight = 80.0;
    std::int32_t returnFilter = 0;
    std::int32_t minimumPoints = 3;
    std::vector<std::int32_t> percentiles;
    bool intensity = true;
    bool returnMetrics = true;
    bool classMetrics = true;
    bool strata = true;
    bool exactPercentiles = false;
    QString customButtonText;
    QString metricContext; // "GridMetrics" or "CloudMetrics"
};

// Adds the rows to `form` and wires the class filter, the metric groups
// button (over `groups`, which must outlive the dialog) and the designer.
MetricsFormControls buildMetricsFormRows(QFormLayout* form, QWidget* dialog, const MetricsFormStart& start,
                                         MetricGroupSettings& groups);

// What an accepted dialog says, in the terms both records share.
struct MetricsFormValues {
    bool heightAboveGround = true;
    double canopyThreshold = 2.0;
    double minimumHeight = 0.0;
    double maximumHeight = 80.0;
    std::int32_t returnFilter = 0;
    std::vector<std::uint8_t> classes;
    std::int32_t minimumPoints = 3;
    std::vector<std::int32_t> percentiles;
    bool intensity = true;
    bool returnMetrics = true;
    bool classMetrics = true;
    bool strata = true;
    bool leafArea = false;
    bool exactPercentiles = false;
    QString metricText;
};
MetricsFormValues readMetricsForm(const MetricsFormControls& controls);

} // namespace tarvik
