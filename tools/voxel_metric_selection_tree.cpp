/*
 * Turns the metric catalogue into a two-level check tree and reads the user's choice back as a
 * JSON array. Each child carries its metric id as item data, and that id, not the visible label,
 * links filling, the change handler and the export. Filling runs with the tree's signals blocked,
 * and the handler that expands themes and keeps the always-stored metrics checked is connected
 * once per tree.
 */
#include "tools/voxel_metric_selection_tree.h"

#include <QVariant>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <algorithm>
#include <map>
#include <string>

namespace tarvik {

namespace {

bool namesCustomMetric(const VoxelMetricSettings& settings, const std::string& id)
{
    return std::any_of(settings.custom.begin(), settings.custom.end(),
                       [&id](const MetricDefinition& metric) { return metric.name == id; });
}

// The first matching rule wins: always-stored metrics, then an explicit selection, then the older
// settings. With has_selection set and an empty list, only the always-stored metrics start
// checked. Without a selection, a PCA metric needs settings.pca or its id among the custom names,
// an expression metric the latter.
bool initiallyChecked(const VoxelMetricCatalogueEntry& entry, const VoxelMetricSettings& settings)
{
    if (is_always_stored_voxel_metric(entry.id))
        return true;
    if (settings.has_selection)
        return std::find(settings.selected_metrics.begin(), settings.selected_metrics.end(), entry.id) !=
               settings.selected_metrics.end();
    // Settings written before the selection existed stored every plain
    // built-in metric; PCA and expression metrics only when asked for.
    if (entry.expression.empty() && !entry.isPca)
        return true;
    if (entry.isPca)
        return settings.pca || namesCustomMetric(settings, entry.id);
    return namesCustomMetric(settings, entry.id);
}

} // namespace

void buildVoxelMetricSelectionTree(QTreeWidget* tree, const VoxelMetricSettings& settings)
{
    if (!tree)
        return;
    tree->clear();
    tree->setObjectName(QStringLiteral("VoxelMetricSelection"));
    tree->setColumnCount(1);
    tree->setHeaderLabels({QStringLiteral("Metric groups \u2014 expand and select individual metrics")});
    tree->setMinimumHeight(180);
    tree->setMaximumHeight(250);

    // Filling sets check states; expanding starts with the user's own changes.
    const bool blocked = tree->blockSignals(true);
    // The map only finds a theme's item again; the themes appear in the order the catalogue first
    // names them, not in the map's alphabetical order.
    std::map<std::string, QTreeWidgetItem*> groups;
    for (const VoxelMetricCatalogueEntry& entry : voxelMetricCatalogue()) {
        QTreeWidgetItem*& group = groups[entry.group];
        if (!group) {
            group = new QTreeWidgetItem(tree, {QString::fromStdString(entry.group)});
            // Auto-tristate derives the theme's mark from its children, so 2 of 5 checked shows as
            // partial, and a click on the theme is passed down to them.
            group->setFlags(group->flags() | Qt::ItemIsUserCheckable | Qt::ItemIsAutoTristate);
        }
        auto* item = new QTreeWidgetItem(group, {QString::fromStdString(entry.label)});
        item->setData(0, Qt::UserRole, QString::fromStdString(entry.id));
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, initiallyChecked(entry, settings) ? Qt::Checked : Qt::Unchecked);
        if (is_always_stored_voxel_metric(entry.id)) {
            item->setToolTip(0, QString::fromStdString(entry.id) +
                                    QStringLiteral(" \u2014 always stored for voxel identification and class "
                                                   "assignment"));
            item->setDisabled(true);
        } else {
            QString tip = QString::fromStdString(entry.id);
            if (!entry.expression.empty())
                tip += QStringLiteral(" = ") + QString::fromStdString(entry.expression);
            item->setToolTip(0, tip);
        }
    }
    // Puts back the earlier state instead of plain false, so a caller that had already blocked the
    // signals keeps them blocked.
    tree->blockSignals(blocked);

    // The tree may be filled again; one reaction is enough.
    const char* const connected = "tarvikVoxelSelectionReacts";
    if (tree->property(connected).toBool())
        return;
    tree->setProperty(connected, true);
    // Setting a mark back emits itemChanged again, but the item is then checked, so the nested
    // call does nothing more.
    QObject::connect(tree, &QTreeWidget::itemChanged, tree, [](QTreeWidgetItem* item, int) {
        if (!item->parent()) {
            if (item->checkState(0) != Qt::Unchecked)
                item->setExpanded(true);
            return;
        }
        // Unchecking a whole theme passes down to every child, the disabled
        // always-stored ones included; those stay checked.
        if (item->checkState(0) != Qt::Checked &&
            is_always_stored_voxel_metric(item->data(0, Qt::UserRole).toString().toStdString()))
            item->setCheckState(0, Qt::Checked);
    });
}

QJsonArray voxelMetricSelectionToJson(const QTreeWidget* tree)
{
    QJsonArray ids;
    if (!tree)
        return ids;
    for (int g = 0; g < tree->topLevelItemCount(); ++g) {
        const QTreeWidgetItem* group = tree->topLevelItem(g);
        for (int c = 0; c < group->childCount(); ++c) {
            const QTreeWidgetItem* item = group->child(c);
            // Disabled items are not skipped, which is how the always-stored metrics reach the
            // array; a null tree gives an empty one.
            if (item->checkState(0) == Qt::Checked)
                ids.append(item->data(0, Qt::UserRole).toString());
        }
    }
    return ids;
}

} // namespace tarvik
