#pragma once
// The settings dialog of the two modelling nodes (Pixel-based and Area-based
// modeling): calibration data, candidate predictors from the Cloud Metrics
// nodes upstream, predictor search, model fit and stand summaries.

#include <QString>

#include "workflow/workflow_graph.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QWidget;

namespace tarvik {

// Runs the dialog modally on the node of the graph; the node (its modelling
// settings and its enabled flag) changes only when the dialog is accepted.
bool tarvikFlowModelingDialog(QWidget* parent, const WorkflowGraph& graph, WorkflowNode& node);

// A path row: a stretching line edit holding `initialPath` and a
// "Browse..." button whose open-file dialog ("Select data", with `filter`)
// starts at the line edit's text and replaces it with a chosen file.
QWidget* tarvikFlowFileRow(QWidget* parent, QLineEdit*& edit, const QString& initialPath, const QString& filter);

// Fills the layer and field lists from a vector file, selecting the saved
// names (exact text) or the first entries. With `showStatus` the status
// label and busy bar report the reading and its outcome.
void tarvikFlowLoadVectorLayers(QLabel* status, QProgressBar* busy, const QString& path, QComboBox* layers,
                                QComboBox* fields, const QString& savedLayer, const QString& savedField,
                                bool showStatus);

} // namespace tarvik
