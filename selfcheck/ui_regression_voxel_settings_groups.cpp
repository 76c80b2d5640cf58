// The voxel settings groups of the UI regression run: the geometry and voxel
// workflow nodes in a saved workflow, their shared settings dialog, an
// explicit metric selection, predefined metric groups, refused custom
// equations and the settings a node keeps.

#include "selfcheck/ui_regression_voxel_groups.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QPixmap>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <string>
#include <vector>

#include "metrics/voxel_accumulation.h"
#include "metrics/voxel_metric_values.h"
#include "metrics/voxel_settings.h"
#include "project/project_paths.h"
#include "selfcheck/ui_regression_run.h"
#include "tools/geometry_voxel_run.h"
#include "tools/voxel_metric_selection_tree.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

using T = WorkflowTaskType;

// An exception from the parser passes through to the caller; the predefined-group check below
// catches it for that reason.
VoxelMetricSettings parsed(const char* text)
{
    return parse_voxel_metric_settings(text);
}

// The run of `compute_voxel_metrics` on the vote fixture with one more custom
// equation; true when the call throws.
bool voteRunThrows(const MetricDefinition& extra)
{
    // Starts from the vote settings, which other groups run successfully, so the added equation is
    // the one difference that can make the call throw.
    VoxelMetricSettings settings = tarvikUiRegressionVoteSettings();
    settings.custom.push_back(extra);
    try {
        compute_voxel_metrics(tarvikUiRegressionVoteFixture(), PointCloudLoadTransform{}, settings, {}, nullptr);
    } catch (...) {
        return true;
    }
    return false;
}

} // namespace

void tarvikUiRegressionVoxelNodesGroup(UiRegressionRecord& record, const QString& folder)
{
    WorkflowGraph graph;
    // The classification takes both the cloud and the terrain model, and the voxel node takes the
    // classified cloud. The voxel node is added last, which the check on the reloaded graph relies
    // on.
    const std::uint32_t input = graph.add_node(T::InputLas, 0.0f, 0.0f);
    const std::uint32_t dtm = graph.add_node(T::Dtm, 1.0f, 1.0f);
    const std::uint32_t classification = graph.add_node(T::Classification, 2.0f, 2.0f);
    const std::uint32_t voxel = graph.add_node(T::VoxelMetrics, 3.0f, 3.0f);
    graph.connect(input, dtm, "cloud");
    graph.connect(input, classification, "cloud");
    graph.connect(dtm, classification, "dtm");
    graph.connect(classification, voxel, "cloud");
    // add_node returns an id, so the settings are set through find_node once the graph is
    // complete.
    graph.find_node(voxel)->node_settings = "{\"xy\":3,\"z\":2,\"metric\":4}";
    const auto path = tarvikFsPath(QDir(folder).filePath(QStringLiteral("geometry_voxels.tarvikflow")));
    std::string error;
    WorkflowGraph loaded;
    // Each step needs the one before it, and && stops at the first failure. nodes is tested for
    // emptiness before back() is read, and back() is the voxel node only if saving and loading
    // keep the node order. An xy of 3 shows that the settings text came back with it.
    const bool ok = graph.validate(error) && graph.save(path, error) && loaded.load(path, error) &&
                    !loaded.nodes.empty() && loaded.nodes.back().type == T::VoxelMetrics &&
                    parse_voxel_metric_settings(loaded.nodes.back().node_settings).xy == 3.0;
    record.check(ok, QStringLiteral("geometry/voxel workflow nodes validate and persist settings"));
}

void tarvikUiRegressionVoxelDialogGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder)
{
    for (const auto& [type, image] : {std::pair{T::Classification, "geometry_dialog.png"},
                                      std::pair{T::VoxelMetrics, "voxel_dialog.png"}}) {
        WorkflowNode node;
        node.type = type;
        // Kept for comparison, since rejecting the dialog has to leave the node's settings as they
        // were.
        const std::string before = node.node_settings;
        bool saved = false;
        const QString imagePath = QDir(folder).filePath(QString::fromLatin1(image));
        // The timer is set before the dialog opens because the configure call blocks until it is
        // closed. The dialog's own event loop then runs this callback, which is the one place
        // where the dialog can be grabbed.
        QTimer::singleShot(0, &window, [&saved, imagePath] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            // Without a modal dialog `saved` stays false and the check fails.
            if (!dialog)
                return;
            saved = dialog->grab().save(imagePath);
            // Closes the dialog so that the blocked call returns; without it the run would wait
            // for a user.
            dialog->reject();
        });
        tarvikConfigureGeometryVoxels(&window, node, nullptr, {});
        record.check(saved && node.node_settings == before,
                     QStringLiteral("shared geometry/voxel settings dialog renders"));
    }
}

void tarvikUiRegressionVoxelSelectionGroup(UiRegressionRecord& record)
{
    const VoxelMetricSettings selection = parsed("{\"selected_metrics\":[\"z_mean\",\"z_p95\"]}");
    // z_mean is built in, while z_p95 is carried as a custom equation, hence exactly one entry in
    // `custom`.
    record.check(selection.has_selection && !selection.pca && selection.custom.size() == 1,
                 QStringLiteral("individual metric selection enables only requested percentile and no PCA"));
    const std::vector<std::string> names = voxel_output_metric_names(selection);
    // z_max was not selected and must be absent, which shows that the selection limits the output
    // and does not just add to it.
    const auto has = [&names](const char* name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    record.check(has("z_mean") && has("z_p95") && !has("z_max"),
                 QStringLiteral("unchecked metrics are excluded from voxel output schema"));
    QTreeWidget tree;
    buildVoxelMetricSelectionTree(&tree, selection);
    bool expanded = false;
    for (int i = 0; i < tree.topLevelItemCount(); ++i) {
        QTreeWidgetItem* group = tree.topLevelItem(i);
        // The group is found by its visible label. If that text changes, no item matches,
        // `expanded` stays false and the check fails.
        if (group->text(0) != QStringLiteral("Elevation (source Z)"))
            continue;
        // Checking the item notifies the tree's handler directly, so the expanded state can be
        // read on the next line without running the event loop.
        group->setCheckState(0, Qt::Checked);
        expanded = group->isExpanded();
    }
    // z_max was not part of the selection the tree was built from, so its name in the JSON has to
    // come from checking the group.
    record.check(expanded && voxelMetricSelectionToJson(&tree).contains(QStringLiteral("z_max")),
                 QStringLiteral("checking a metric group expands its selectable metric list"));
}

void tarvikUiRegressionVoxelPredefinedGroup(UiRegressionRecord& record)
{
    bool ok = false;
    try {
        // The three groups together expand to nine custom equations, so adding a metric to one of
        // them changes the number expected below. Parsing and validation both report a problem by
        // throwing, which ends in `ok` being false.
        const VoxelMetricSettings settings = parsed(
            "{\"groups\":[\"Elevation percentiles\",\"Intensity statistics\",\"Return statistics\"]}");
        validate_voxel_metric_names(settings);
        ok = settings.custom.size() == 9;
    } catch (...) {
        ok = false;
    }
    record.check(ok, QStringLiteral("predefined voxel metric groups expand to valid executable equations"));
}

void tarvikUiRegressionVoxelRejectionGroup(UiRegressionRecord& record)
{
    // The equation itself is valid, as the vote settings already use mean(Z) under another name,
    // so the refusal has to come from the name `count`.
    record.check(voteRunThrows({"count", "mean(Z)"}),
                 QStringLiteral("voxel custom names cannot overwrite built-in attributes"));
    // Here the name is free and the attribute is unknown, so the refusal has to come from the
    // expression.
    record.check(voteRunThrows({"bad", "mean(UnknownAttribute)"}),
                 QStringLiteral("invalid voxel equations are rejected before processing"));
}

void tarvikUiRegressionVoxelRetentionGroup(UiRegressionRecord& record)
{
    WorkflowNode node;
    node.type = T::VoxelMetrics;
    // `categorical` and a palette of 2 are set explicitly, and the equation has a name of its own,
    // so the check can trace them to this text.
    node.node_settings = "{\"xy\":1,\"z\":1,\"attribute\":\"majority_class\",\"palette\":2,\"categorical\":true,"
                         "\"custom\":[{\"name\":\"i_sd\",\"expression\":\"sd(Intensity)\"}]}";
    const VoxelMetricSettings settings = parse_voxel_metric_settings(node.node_settings);
    // The size is tested before front() is read, as front() on an empty vector is undefined.
    record.check(settings.custom.size() == 1 && settings.custom.front().name == "i_sd" && settings.categorical &&
                     settings.palette == 2,
                 QStringLiteral("TarvikFlow retains custom voxel equations and style settings"));
}

} // namespace tarvik
