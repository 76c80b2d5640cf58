#pragma once
// The pieces of the Classification / Voxel Metrics page that hold its rules:
// the class filter presets, the point attributes offered for aggregation per
// voxel and their output names, the colour attribute list and the categorical
// option. The page itself is tarvikConfigureGeometryVoxels (geometry_voxel_run.h).

#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

#include "metrics/voxel_settings.h"

class QCheckBox;
class QComboBox;
class QTreeWidget;

namespace tarvik {

// Class filter presets: 0 all classes, 1 ground (2), 2 vegetation (3, 4, 5),
// 3 ground and vegetation (2 to 5), 4 custom.
QStringList voxelClassPresetNames();
// The classes of a preset; empty for 0, 4 and any other index.
std::vector<int> voxelClassPresetClasses(int index);
// The preset whose classes equal `classes` in ascending order, else 4.
int voxelClassPresetIndex(const std::vector<int>& classes);
// The "Custom classes" text read as comma-separated decimal codes; parts that
// do not read or lie outside 0..255 are dropped; order and repeats are kept.
std::vector<int> voxelCustomClasses(const QString& text);

// The attributes offered for aggregation: the built-in point attributes, then
// each non-empty extra attribute not yet listed (compared without case).
QStringList voxelAggregationAttributes(const QStringList& extraAttributes);
// The output name of an attribute aggregated with a code (0..4):
// "dominant_tree_id" for TreeID's mode, else the attribute name in lower case
// with other characters than letters, digits and "_" made "_", runs of "_"
// collapsed, "attribute_" before a name that is empty or starts with a digit,
// and the aggregation's suffix.
QString voxelAttributeOutputName(const QString& attribute, int aggregation);

// The point-attribute tree: one item per offered attribute with one checkable
// child per aggregation, checked from `checked`.
void buildVoxelAttributeTree(QTreeWidget* tree, const QStringList& attributes,
                             const std::vector<VoxelAttributeMetric>& checked);
// The checked aggregations in tree order.
std::vector<VoxelAttributeMetric> checkedVoxelAttributeMetrics(const QTreeWidget* tree);

// Refills the colour attribute combo with the base metrics, the custom
// metrics of `customText` and the checked attribute outputs; the former text
// stays current when it is still offered, else the first item.
void refillVoxelColourAttributeCombo(QComboBox* combo, const QString& customText, const QTreeWidget* attributes);
// Checks `categorical` for the class metrics and the dominant-value outputs
// of checked attributes, unchecks it otherwise.
void syncVoxelCategoricalOption(const QComboBox* combo, const QTreeWidget* attributes, QCheckBox* categorical);

// True when a catalogue entry has the metric's name as id and its expression.
bool isCatalogueExpressionMetric(const std::vector<VoxelMetricCatalogueEntry>& catalogue,
                                 const MetricDefinition& metric);
// True when a predefined group listed in `listedGroups` holds a metric of that name.
bool isPredefinedGroupMetric(const std::vector<PredefinedVoxelMetricGroup>& groups, const QStringList& listedGroups,
                             const MetricDefinition& metric);

} // namespace tarvik
