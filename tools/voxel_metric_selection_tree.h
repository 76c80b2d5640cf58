#pragma once
// The check tree of the Voxel Metrics page from which the user picks the
// metrics a run stores: one top-level item per theme of the metric catalogue,
// one checkable child per metric, and the JSON array that records the choice.

#include <QJsonArray>

#include "metrics/voxel_settings.h"

class QTreeWidget;

namespace tarvik {

// Fills `tree` (cleared first) from the catalogue and presets the check marks
// from `settings`. Checking a theme expands it, so its metrics show at once.
void buildVoxelMetricSelectionTree(QTreeWidget* tree, const VoxelMetricSettings& settings);

// The ids of the checked metrics, theme by theme in tree order; the metrics
// that are always stored are among them.
QJsonArray voxelMetricSelectionToJson(const QTreeWidget* tree);

} // namespace tarvik
