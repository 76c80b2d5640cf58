/*
 * Runs the assistant's tree chain twice on one cloud, first as a workflow and then through the
 * Catalog, and turns the trees each run leaves in the scene into pass or fail lines. A coarse grid
 * of canopy tops, built from the normalized points after the first run, serves as the reference
 * for both assessments. Counting is kept apart from judging: one function fills a TreeQuality, and
 * small predicates apply the tolerances. The order matters, because the minimum height comes from
 * the built graph and the grid from the workflow's result. A timer answers message boxes
 * meanwhile, so that the runs can go on unattended.
 */
#include "selfcheck/tree_quality_check.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "app/project_file.h"
#include "assistant/flow_from_tools.h"
#include "catalog_ui/catalog_run.h"
#include "editor/flow_editor.h"
#include "project/open_point_clouds.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_waits.h"
#include "flow_run/workflow_run.h"
#include "views/map_canvas.h"
#include "window/catalog_window.h"
#include "window/main_window.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {

namespace {

// Lies far below any real height, so the first point in a cell replaces it through std::max, and a
// neighbourhood without points compares as lower than any minimum tree height.
constexpr float kNoCanopy = -1e30f;

// Each box is noted once (marked on the box itself) and answered.
void answerMessageBoxes(CheckResultLog& log)
{
    // The timer calls this repeatedly, and a box can still be there on the next call. The property
    // limits each box to one log line and one answer.
    tarvikCheckEachMessageBox([&log](QMessageBox& box) {
        if (box.property("seenByCheck").toBool())
            return;
        box.setProperty("seenByCheck", true);
        QString text = box.text().left(200);
        text.replace(QLatin1Char('\n'), QLatin1Char(' '));
        log.info(QStringLiteral("message box: ") + text);
        // Ok is preferred, then Yes, so the run continues wherever a box allows it; a box with
        // neither is rejected rather than left waiting.
        if (QAbstractButton* ok = box.button(QMessageBox::Ok))
            ok->click();
        else if (QAbstractButton* yes = box.button(QMessageBox::Yes))
            yes->click();
        else
            box.reject();
    });
}

// Returns the highest cell value in the 3 by 3 block around a position, which tolerates a treetop
// lying near a cell edge. With originX 100 and x 105 the column is floor(2.5) = 2, so columns 1 to
// 3 are searched. Cells outside the grid are skipped, and kNoCanopy comes back when no cell in
// reach holds a point.
float neighbourhoodMaximum(const CanopyCheckGrid& grid, double x, double y)
{
    // floor keeps a position just left of the origin in column -1; a plain cast would move it to
    // column 0 and shift the searched block by one cell.
    const auto c0 = static_cast<long long>(std::floor((x - grid.originX) / 2.0));
    const auto r0 = static_cast<long long>(std::floor((y - grid.originY) / 2.0));
    float best = kNoCanopy;
    for (long long r = r0 - 1; r <= r0 + 1; ++r)
        for (long long c = c0 - 1; c <= c0 + 1; ++c)
            if (r >= 0 && c >= 0 && r < grid.rows && c < grid.cols)
                best = std::max(best, grid.values[static_cast<std::size_t>(r * grid.cols + c)]);
    return best;
}

// Assesses the trees now in the scene and writes the verdicts under the given label, so it has to
// run before the next run replaces them. With groundTest off the ground verdict is left out
// altogether: the point counts stay 0, and tarvikTreeGroundPass rejects an assessment without
// labelled points.
void assessAndRecord(CheckResultLog& log, const QtSceneModel& scene, const QString& label, double hmin,
                     const CanopyCheckGrid& canopy, bool groundTest)
{
    const TreeQuality q = tarvikAssessTreeQuality(scene.trees, hmin, canopy, scene.points, scene.pointTreeIds, groundTest);
    const QString minimum = QString::number(hmin);
    log.record(tarvikTreeTwinsPass(q),
               QStringLiteral("%1: no tree is counted twice (%2 pairs of treetops within 1 m)").arg(label).arg(q.pairs));
    // The marker %5 occurs twice in the text and both places are filled by the single minimum
    // argument, so the arguments after it continue with %6.
    log.info(QStringLiteral("%1: %2 trees, the tallest %3 m; %4 lower than %5 m, %6 taller than 120 m, %7 where the "
                            "cloud is lower than %5 m; %8 labelled points, %9 of them ground returns")
                 .arg(label)
                 .arg(q.trees)
                 .arg(QString::number(q.tallest, 'f', 1))
                 .arg(q.lower)
                 .arg(minimum)
                 .arg(q.over120)
                 .arg(q.open)
                 .arg(static_cast<qulonglong>(q.labelled))
                 .arg(static_cast<qulonglong>(q.ground)));
    log.record(tarvikTreeVegetationPass(q),
               QStringLiteral("%1: every tree stands where the normalized cloud has vegetation (%2 of %3 in the open) "
                              "and is %4 m or taller (%5 lower, %6 above 120 m)")
                   .arg(label)
                   .arg(q.open)
                   .arg(q.trees)
                   .arg(minimum)
                   .arg(q.lower)
                   .arg(q.over120));
    if (groundTest)
        log.record(tarvikTreeGroundPass(q), QStringLiteral("%1: the trees take no ground returns as their points (%2 of "
                                                           "%3 labelled points are ground or within 0.5 m of it)")
                                                .arg(label)
                                                .arg(static_cast<qulonglong>(q.ground))
                                                .arg(static_cast<qulonglong>(q.labelled)));
}

void saveMap(TarvikMainWindow& window, const QString& outputFolder, const QString& name)
{
    // The map is brought up and events are pumped before the grab, so that pending drawing can
    // finish. The picture is an aid for the reader only and does not enter the verdict.
    window.showMapView(false);
    tarvikCheckPumpEvents(1500);
    if (window.mapCanvas)
        window.mapCanvas->grab().save(QDir(outputFolder).filePath(name));
}

} // namespace

// Keeps the highest z per cell in row-major order, with row 0 at minY. Points outside the given
// extent are dropped, not clamped to the border cells.
CanopyCheckGrid tarvikCanopyCheckGrid(const std::vector<Point>& points, double minX, double minY, double maxX,
                                      double maxY)
{
    CanopyCheckGrid grid;
    grid.originX = minX;
    grid.originY = minY;
    // The extra cell takes points lying exactly on the maximum: a width of 10 m gives 5 + 1 = 6
    // columns, and a point at maxX falls in column 5. An extent inverted by 2 m or more yields a
    // count of zero or less and so an empty grid.
    grid.cols = static_cast<int>((maxX - minX) / 2.0) + 1;
    grid.rows = static_cast<int>((maxY - minY) / 2.0) + 1;
    if (grid.cols <= 0 || grid.rows <= 0)
        return CanopyCheckGrid{};
    grid.values.assign(static_cast<std::size_t>(grid.cols) * static_cast<std::size_t>(grid.rows), kNoCanopy);
    for (const Point& p : points) {
        if (p.classification == 7 || p.classification == 18)
            continue;
        // Truncation as the cell rule has it; a point left of the origin
        // truncates towards the first cell only when it is less than a cell out.
        const double fc = (p.x - minX) / 2.0, fr = (p.y - minY) / 2.0;
        // Written as negated comparisons so that a NaN coordinate is dropped too; it would pass a
        // plain "less than zero" test and then be cast to an integer.
        if (!(fc >= 0.0) || !(fr >= 0.0))
            continue;
        const auto c = static_cast<long long>(fc), r = static_cast<long long>(fr);
        if (c >= grid.cols || r >= grid.rows)
            continue;
        float& cell = grid.values[static_cast<std::size_t>(r * grid.cols + c)];
        cell = std::max(cell, p.z);
    }
    return grid;
}

// Works in three passes: per-tree height and canopy counts, which also sort the trees into 1 m
// buckets, then the search for close pairs, then the optional count over the labelled points. It
// only counts; the limits are in the pass functions below.
TreeQuality tarvikAssessTreeQuality(const std::vector<TarvikTreeAttribute>& trees, double minimumHeight,
                                    const CanopyCheckGrid& canopy, const std::vector<Point>& points,
                                    const std::vector<std::uint32_t>& labels, bool groundTest)
{
    TreeQuality q;
    q.trees = static_cast<int>(trees.size());
    std::map<std::pair<long long, long long>, std::vector<std::size_t>> buckets;
    for (std::size_t k = 0; k < trees.size(); ++k) {
        const TarvikTreeAttribute& tree = trees[k];
        const double h = tree.HMAX;
        q.tallest = std::max(q.tallest, h);
        // With a minimum of 2 m a tree of 1.97 m is still accepted, while one of 1.94 m counts as
        // lower.
        q.lower += h < minimumHeight - 0.05 ? 1 : 0;
        q.over120 += tree.HMAX > 120.0f ? 1 : 0;
        // A tree is in the open when even the highest neighbouring cell stays under the minimum:
        // 1.8 m against 2 m counts, exactly 2 m does not. Without a canopy grid the count remains
        // 0.
        if (!canopy.empty())
            q.open += minimumHeight > neighbourhoodMaximum(canopy, tree.x, tree.y) ? 1 : 0;
        // Trees less than 1 m apart always fall in the same or in adjoining 1 m buckets, so the
        // pair search needs just nine buckets per tree instead of the whole list.
        buckets[{static_cast<long long>(std::floor(tree.x)), static_cast<long long>(std::floor(tree.y))}].push_back(k);
    }
    for (std::size_t k = 0; k < trees.size(); ++k) {
        const long long bx = static_cast<long long>(std::floor(trees[k].x));
        const long long by = static_cast<long long>(std::floor(trees[k].y));
        bool twin = false;
        for (long long dy = -1; dy <= 1 && !twin; ++dy)
            for (long long dx = -1; dx <= 1 && !twin; ++dx) {
                const auto found = buckets.find({bx + dx, by + dy});
                if (found == buckets.end())
                    continue;
                for (const std::size_t j : found->second) {
                    // Looking only at later trees skips the tree itself and keeps a pair from
                    // being counted from both ends.
                    if (j <= k)
                        continue;
                    const float ex = trees[j].x - trees[k].x, ey = trees[j].y - trees[k].y;
                    if (std::sqrt(ex * ex + ey * ey) < 1.0f) {
                        // One close neighbour is enough, so this counts trees and not distinct
                        // pairs: three trees all within 1 m of each other add 2, for the first and
                        // the second.
                        twin = true;
                        break;
                    }
                }
            }
        q.pairs += twin ? 1 : 0;
    }
    // Labels are matched to points by index, so lists of different length are not read at all;
    // labelled then stays 0 and the ground verdict fails.
    if (groundTest && labels.size() == points.size())
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (labels[i] == 0)
                continue;
            ++q.labelled;
            q.ground += points[i].classification == 2 || points[i].z < 0.5f ? 1 : 0;
        }
    return q;
}

// Integer division sets the allowance: up to 1499 trees two pairs are tolerated, from 1500 trees
// three.
bool tarvikTreeTwinsPass(const TreeQuality& q) { return q.pairs <= std::max(2, q.trees / 500); }

bool tarvikTreeVegetationPass(const TreeQuality& q)
{
    // An empty result fails outright. For 1000 trees the limits are 2 lower trees and 3 in the
    // open, and a single tree above 120 m fails at any count.
    return q.trees > 0 && q.lower <= 0.001 * q.trees + 1 && q.over120 == 0 && q.open <= 0.002 * q.trees + 1;
}

bool tarvikTreeGroundPass(const TreeQuality& q)
{
    // One ground point per thousand is tolerated, so 10000 labelled points may include 10. No
    // labelled points at all is a failure, not a trivial pass.
    return q.labelled > 0 && static_cast<double>(q.ground) <= 0.001 * static_cast<double>(q.labelled);
}

bool tarvikRunTreeQualityCheck(TarvikMainWindow& window, const QString& cloud, const QString& outputFolder)
{
    CheckResultLog log(outputFolder, QStringLiteral("tree_quality_check.txt"));
    QtSceneModel& scene = *window.sceneModel;
    QTimer boxes;
    boxes.setInterval(300);
    // A modal box runs its own event loop, in which this timer still fires while the code that
    // opened the box waits. The timer is declared after the log and therefore destroyed before it,
    // so the captured reference stays valid.
    QObject::connect(&boxes, &QTimer::timeout, &window, [&log] { answerMessageBoxes(log); });
    boxes.start();
    window.resize(1500, 950);
    window.show();
    tarvikCheckPumpEvents(200);

    QString projectFile, projectFolder, error;
    if (!tarvikCreateProject(outputFolder, QStringLiteral("Trees"), projectFile, projectFolder, error)) {
        log.record(false, QStringLiteral("the project is created: ") + error);
        // The log is written even on an early exit, while the "&& false" makes the result a
        // failure whether or not the writing succeeds.
        return log.write() && false;
    }
    {
        // The cloud is entered in the project's state before the project is opened, and sync puts
        // it on disk by then. If opening still leaves the scene without points, the cloud is
        // opened directly below.
        QSettings state(QDir(projectFolder).filePath(QStringLiteral("project_state.ini")), QSettings::IniFormat);
        state.setValue(QStringLiteral("layers/pointcloud"), QStringList{cloud});
        state.sync();
    }
    window.resetToNewProject();
    window.openProject(projectFolder, projectFile, QStringLiteral("Trees"));
    tarvikCheckPumpEvents(500);
    if (scene.points.empty()) {
        if (!tarvikOpenPointCloudPaths(window, {cloud}, QFileInfo(cloud).fileName(), true)) {
            log.record(false, QStringLiteral("the point cloud opens"));
            return log.write() && false;
        }
        tarvikCheckPumpEvents(1500);
    }

    // The assistant's tree chain, read back from the editor's graph.
    QString message;
    const bool built = tarvikBuildFlowFromTools(window, QJsonObject{{QStringLiteral("tools"), QStringLiteral("tree detection")}},
                                                message);
    QStringList names;
    std::uint32_t chmId = 0, treesId = 0, normalizeId = 0;
    // Used for judging only when the graph holds no tree detection node; otherwise the node's own
    // minimum replaces it, so that the trees are measured against the setting they were detected
    // with.
    double hmin = 2.0;
    if (TarvikFlowEditor* editor = window.workflowEditor) {
        for (const WorkflowNode& node : editor->graph.nodes) {
            names << QString::fromUtf8(workflow_task_display_name(node.type));
            if (node.type == WorkflowTaskType::Chm)
                chmId = node.id;
            else if (node.type == WorkflowTaskType::TreeDetection) {
                treesId = node.id;
                hmin = node.tree_detection.silva2016.silva_min_tree_height;
            } else if (node.type == WorkflowTaskType::HeightNormalization)
                normalizeId = node.id;
        }
        // The links are read in a second loop because the node ids must all be known first. Both
        // the CHM and the tree detection have to be fed by the normalization node; an id still 0
        // means the node was not found and fails the record.
        bool toChm = false, toTrees = false;
        for (const WorkflowLink& link : editor->graph.links) {
            toChm = toChm || (link.from_node == normalizeId && link.to_node == chmId);
            toTrees = toTrees || (link.from_node == normalizeId && link.to_node == treesId);
        }
        log.record(built && chmId != 0 && treesId != 0 && normalizeId != 0 && toChm && toTrees,
                   QStringLiteral("TarvikAI's tree chain takes the CHM and the tree points from Height Normalization: ") +
                       names.join(QStringLiteral(" > ")));
    } else {
        log.record(false, QStringLiteral("TarvikAI's tree chain takes the CHM and the tree points from Height "
                                         "Normalization: "));
    }

    tarvikRunTarvikFlow(window);
    tarvikCheckPumpEvents(500);
    log.info(QStringLiteral("after the TarvikFlow run the cloud is %1 (%2 points), %3 trees")
                 .arg(scene.heightAboveGroundCloud ? QStringLiteral("normalized") : QStringLiteral("not normalized"))
                 .arg(scene.points.size())
                 .arg(scene.trees.size()));
    // Stays empty unless the workflow left heights above ground, since the minimum tree height
    // cannot be compared with absolute elevations.
    CanopyCheckGrid canopy;
    if (scene.heightAboveGroundCloud) {
        const Extent6& e = scene.has_header_extent ? scene.header_extent : scene.extent;
        canopy = tarvikCanopyCheckGrid(scene.points, e[0], e[1], e[3], e[4]);
    }
    assessAndRecord(log, scene, QStringLiteral("TarvikFlow"), hmin, canopy, true);
    saveMap(window, outputFolder, QStringLiteral("trees_tarvikflow_2d.png"));

    // Nothing may be taken over from the workflow run.
    if (window.catalogPanel && window.catalogPanel->resumeCheck)
        window.catalogPanel->resumeCheck->setChecked(false);
    tarvikRunCatalogWithRescue(window);
    tarvikCheckPumpEvents(1000);
    log.info(QStringLiteral("after the Catalog run: %1 trees").arg(scene.trees.size()));
    // The grid from the workflow run is used again, so both sets of trees are judged against the
    // same canopy.
    assessAndRecord(log, scene, QStringLiteral("TarvikFlow + Catalog"), hmin, canopy, false);
    saveMap(window, outputFolder, QStringLiteral("trees_catalog_2d.png"));
    boxes.stop();
    // A verdict that cannot be written fails the check.
    return log.write() && log.passed();
}

} // namespace tarvik
