#pragma once
// The rows that the Cloud Metrics and Grid Metrics tool dialogs and the
// workflow editor's metric pages share, in form order.

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace tarvik {

struct MetricsFormControls {
    QComboBox* heightMode = nullptr; // "Height above ground", "Elevation"
    QDoubleSpinBox* canopyThreshold = nullptr;
    QDoubleSpinBox* minimumHeight = nullptr;
    QDoubleSpinBox* maximumHeight = nullptr;
    QComboBox* returns = nullptr;
    QComboBox* classes = nullptr;
    QLineEdit* customClasses = nullptr;
    QSpinBox* minimumPoints = nullptr;
    QLineEdit* percentiles = nullptr;
    QPushButton* metricGroups = nullptr;
    QPushButton* customMetrics = nullptr;
    QCheckBox* intensity = nullptr;
    QCheckBox* returnMetrics = nullptr;
    QCheckBox* classMetrics = nullptr;
    QCheckBox* strata = nullptr;
    QCheckBox* leafArea = nullptr;
    QCheckBox* exactPercentiles = nullptr;
    // The tool dialogs keep the run's custom metric text here; never shown.
    QPlainTextEdit* metricText = nullptr;
};

} // namespace tarvik
