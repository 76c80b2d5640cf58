// The run of the chosen tree detection method and what its result leaves in
// the scene: per-point tree IDs, the tree list, colouring by tree and the two
// tree layers, then the saved products.

#include <QMessageBox>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

#include "canopy/segmentation_bridge.h"
#include "canopy/tree_analysis.h"
#include "canopy/tree_li2012.h"
#include "canopy/tree_silva2016.h"
#include "runtime/cancelled.h"
#include "scene/scene_model.h"
#include "terrain/dtm_grid.h"
#include "tools/modal_progress.h"
#include "tools/off_window_calls.h"
#include "tools/run_progress.h"
#include "tools/tool_dialog.h"
#include "tools/tool_dialog_behaviour.h"
#include "tools/tool_output.h"
#include "tools/tree_detection_tool.h"
#include "tools/tree_metrics_tool.h"
#include "tools/tree_plugin_manager.h"
#include "window/main_window.h"
#include "workflow/workflow_node.h"
#include "pointcloud/length_units.h"
#include "workflow/parameter_lengths.h"

namespace tarvik {

namespace {

// Shared by the failure, label-count and no-trees boxes, so the user sees one title for every way
// the run can end without a result.
const QString kBoxTitle = QStringLiteral("Tree segmentation");

} // namespace

// Takes the record by value and returns the converted copy, so the caller's values stay in metres.
// Converting a result a second time would scale its lengths twice.
TreeDetectionParams treeDetectionInResidentFrame(TreeDetectionParams p, double scale,
                                                 const std::vector<std::filesystem::path>& sources)
{
    // A NaN, infinite, zero or nearly zero scale is replaced by 1. The size is tested without the
    // sign, so -2 would pass unchanged.
    if (!std::isfinite(scale) || !(std::abs(scale) > 1e-15))
        scale = 1.0;
    // Window sizes in cells, fractions, ratios, percentages, angles and
    // counts hold in any frame; lengths and heights do not.
    tree_lengths_to_file(p, cloud_length_conversion(sources, scale));
    return p;
}

namespace {

// The method's output. The scene is left alone: a result refused by the label
// checks must not cost the user the tree list of an earlier run.
TreeDetectionOutput runMethod(ToolRunContext& run, const TreeDetectionRun& p, const std::vector<Point>& input)
{
    TarvikMainWindow& window = run.window;
    QtSceneModel& scene = *window.sceneModel;
    const bool normalized = scene.heightAboveGroundCloud;
    // Resident units per metre, used for the log. With metre = 3, a CHM cell of 1.5 is logged as
    // 0.500 m and a smoothing window of 3 px as 3 x 1.5 / 3 = 1.50 m.
    const double metre = tarvikSceneLoadScale(scene);
    // Holds only a pointer to the input, which the caller keeps alive for the whole run.
    const ChmTreeWork work{&input};
    TreeDetectionOutput out;
    // The codes 0 to 7 match the page order of the dialog; any other code reaches the plug-in.
    switch (p.method) {
    case 0:
        window.appendLog(
            QStringLiteral("Tree detection input | Silva 2016 | standalone | CHM resolution=%1 m | "
                           "smoothing window=%2 px (%3 m) | DTM resolution=%4 m | normalized=%5 | "
                           "points=%6")
                .arg(QString::number(scene.chm.cell_size / metre, 'f', 3))
                .arg(p.params.silva2016.silva_smoothing_window)
                .arg(QString::number(p.params.silva2016.silva_smoothing_window * scene.chm.cell_size / metre, 'f', 2))
                .arg(QString::number(scene.dtm.cell_size / metre, 'f', 3))
                .arg(normalized ? QStringLiteral("yes") : QStringLiteral("no"))
                .arg(static_cast<qulonglong>(input.size())));
        out = runSilva2016OffWindow(run, p.params.silva2016, work);
        break;
    case 1: {
        const std::vector<LiPoint> points = li2012_points(input, scene.dtm, normalized);
        // One class per input point in input order, so that an index means the same point as in
        // the cloud.
        std::vector<std::uint8_t> classes(input.size());
        std::transform(input.begin(), input.end(), classes.begin(), [](const Point& pt) { return pt.classification; });
        const std::vector<std::uint32_t> labels =
            segment_trees_li2012(tree_seg_params_from(p.params.li2012), points, &classes, countedToolProgress(run));
        // The unsigned labels become signed here. A value of 4294967295 turns into -1, which the
        // caller later resets to 0, meaning no tree.
        out.labels.assign(labels.begin(), labels.end());
        // This method yields labels only. The empty tree list makes the caller measure the trees
        // from the labels.
        return out;
    }
    case 2: out = runDalponteOffWindow(run, p.params.dalponte2016, work); break;
    case 3: out = runWatershedOffWindow(run, p.params.watershed, work); break;
    case 4: out = runRegionGrowingOffWindow(run, p.params.regiongrow, work); break;
    case 5:
    case 6: {
        // Stays empty when the background run delivers nothing, which is treated below as a
        // cancellation and not as an error.
        std::optional<TreeDetectionOutput> result;
        if (p.method == 5)
            tarvikFalkowskiTreeBackground(&window, QStringLiteral("Falkowski tree segmentation"), scene, input,
                                          p.params.falkowski2006, result, treeBackgroundStatus(run),
                                          treeBackgroundStop(run));
        else
            tarvikFerrazTreeBackground(&window, QStringLiteral("Ferraz tree segmentation"), scene, input,
                                       p.params.ferraz2016, result, treeBackgroundStatus(run), treeBackgroundStop(run));
        if (!result)
            throw forestseg::Cancelled{};
        out = std::move(*result);
        break;
    }
    case 7: {
        const std::int32_t method = forestseg_method_for(7);
        const std::string name = forestseg_method_name(method);
        toolRunProgress(run, 5, "Running " + name);
        std::string error;
        out = run_forestseg(method, input, scene.chm, scene.dtm, normalized, p.params.forestseg, error, {});
        // The error text becomes an exception so that the caller handles it like any other method
        // failure. It has to be checked before completion is reported.
        if (!error.empty())
            throw std::runtime_error(error);
        toolRunProgress(run, 100, name + " complete");
        break;
    }
    default: {
        // The plug-in receives the Ferraz parameters, as method 6 does, and reports failure
        // through its return value and a text.
        QString error;
        if (!TreePluginManager::instance().run(QString::fromLatin1(kAms3dV2PluginId), input, scene.dtm, normalized,
                                               &p.params.ferraz2016, out, error))
            throw std::runtime_error(error.toStdString());
        toolRunProgress(run, 100, "AMS3D_v2 plugin complete");
        break;
    }
    }
    return out;
}

// The run is marked as finished before the modal box opens, because the box blocks until the user
// closes it.
void methodFailed(TarvikMainWindow& window, const QString& text)
{
    window.finishToolRun(QStringLiteral("Tree segmentation failed"), false);
    QMessageBox::critical(&window, kBoxTitle, text);
}

} // namespace

// Returns crowns indexed by tree ID, or an empty list when the outlines are to be made from the
// points or as circles. Methods 1, 3 and 4 take the empty way. The crowns of method 6 come in tree
// order and are sorted into place; those of the others are passed through as already indexed.
std::vector<CrownPolygon> tarvikCrownsByTreeId(const TreeDetectionOutput& output, int method)
{
    if (method == 3 || method == 4 || method == 1)
        return {};
    if (method != 6)
        return output.crowns;
    std::vector<CrownPolygon> byId;
    // Crown t belongs to tree t, and the shorter list limits the pairs. Trees with IDs 2 and 5
    // give a list of six entries, with crown 0 at index 2, crown 1 at index 5 and the others
    // empty. If an ID occurs twice, the later crown wins.
    const std::size_t n = std::min(output.crowns.size(), output.trees.size());
    for (std::size_t t = 0; t < n; ++t) {
        const std::uint32_t id = output.trees[t].tree_id;
        if (id >= byId.size())
            byId.resize(static_cast<std::size_t>(id) + 1);
        byId[id] = output.crowns[t];
    }
    return byId;
}

// Makes one point and one closed outline per tree, in the order of the tree list. The outline
// comes from the first source that yields at least three corners: the method's own crown, the hull
// of the tree's points, or a circle around its position.
std::pair<VectorLayerRecord, VectorLayerRecord>
tarvikBuildTreeLayers(const std::vector<TarvikTreeAttribute>& trees, const std::vector<Point>& points,
                      const std::vector<std::int32_t>& labels, const std::vector<CrownPolygon>& crownsById,
                      const DTMGrid& dtm, bool heightsNormalized, bool crownBoundaries, double metre)
{
    VectorLayerRecord tops;
    tops.name = QStringLiteral("Tree Tops");
    tops.visible2d = true;
    tops.visible3d = true;
    tops.lineColor = QColor(255, 80, 80, 255);
    tops.fill = false;
    tops.lineWidth = 3.0;
    tops.drape = false;
    tops.terrainOffset = 0.12;

    VectorLayerRecord crowns;
    crowns.name = QStringLiteral("Crown Boundaries");
    crowns.visible2d = true;
    crowns.visible3d = false;
    crowns.lineColor = QColor(255, 215, 60, 255);
    // An alpha of 20 out of 255 is about 8 percent, so the layers below stay visible through the
    // crowns.
    crowns.fillColor = QColor(255, 215, 60, 20);
    crowns.fill = true;
    crowns.lineWidth = 2.0;
    crowns.drape = false;
    crowns.terrainOffset = 0.12;

    // Points of each tree, only when outlines are made from them.
    std::vector<std::vector<QPointF>> pointsOf;
    if (crownBoundaries) {
        // The table is indexed by tree ID and sized by the largest one: IDs 3 and 8 need nine
        // lists, of which most stay empty.
        std::uint32_t largest = 0;
        for (const TarvikTreeAttribute& tree : trees)
            largest = std::max(largest, tree.tree_id);
        pointsOf.resize(static_cast<std::size_t>(largest) + 1);
        const std::size_t n = std::min(points.size(), labels.size());
        for (std::size_t i = 0; i < n; ++i) {
            const auto id = static_cast<std::uint32_t>(labels[i]);
            // Skips unassigned points and points whose label lies above the largest listed ID, as
            // happens when a tree was dropped as unmeasurable.
            if (labels[i] > 0 && id < pointsOf.size())
                pointsOf[id].emplace_back(points[i].x, points[i].y);
        }
    }

    tops.features.reserve(trees.size());
    crowns.features.reserve(trees.size());
    for (const TarvikTreeAttribute& tree : trees) {
        const float ground = dtm.sample_bilinear(tree.x, tree.y);
        // In a normalised cloud z already counts from the ground, so adding the terrain height
        // would raise the tree twice.
        const double base = heightsNormalized ? 0.0 : ground;
        const double height = std::max(0.0f, tree.HMAX);
        // The crown outline lies 55 percent of the way from crown base to top. With base 100, HMAX
        // 20 and CBH 8 the top is 120 and the outline is at 100 + 8 + 0.55 x 12 = 114.6.
        const double top = base + height;
        // A crown base above the top (or a negative height) must not invert the clamp's bounds.
        const double crownLevel =
            base + std::clamp(tree.CBH + 0.55 * std::max(0.0f, tree.HMAX - tree.CBH), 0.0, height);

        QtVectorFeature point;
        point.vertices = {QPointF(tree.x, tree.y)};
        point.zValues = {top};
        tops.features.push_back(std::move(point));

        std::vector<QPointF> ring;
        if (tree.tree_id < crownsById.size() && crownsById[tree.tree_id].size() >= 3) {
            for (const auto& [x, y] : crownsById[tree.tree_id])
                ring.emplace_back(x, y);
        } else if (tree.tree_id < pointsOf.size() && !pointsOf[tree.tree_id].empty()) {
            ring = crownHullFromPoints(pointsOf[tree.tree_id]);
        }
        // Reached without a usable crown or points, or when the hull has fewer than three corners,
        // as points on one line may give.
        if (ring.size() < 3) {
            ring.clear();
            // A missing or tiny crown radius is raised to a quarter of a metre in resident units:
            // with metre = 3.28 that is 0.82.
            const double r = std::max(static_cast<double>(tree.CRAD), 0.25 * metre);
            // Corners every 10 degrees from 0 to 350. The first is not repeated, since the feature
            // is marked as closed.
            for (int k = 0; k < 36; ++k) {
                const double a = 2.0 * std::numbers::pi * k / 36.0;
                ring.emplace_back(tree.x + r * std::cos(a), tree.y + r * std::sin(a));
            }
        }
        QtVectorFeature outline;
        outline.closed = true;
        // Must come before the move below, which would leave the ring without its size.
        outline.zValues.assign(ring.size(), crownLevel);
        outline.vertices = std::move(ring);
        crowns.features.push_back(std::move(outline));
    }
    return {std::move(tops), std::move(crowns)};
}

// Returns true once trees were found, put into the scene and any requested product was saved. A
// cancellation leaves as ProcessingCancelled, other failures are shown and return false. The tree
// IDs and tree list of an earlier run are replaced only after the label checks have passed.
bool tarvikRunTreeDetectionMethod(ToolRunContext& run, const TreeDetectionRun& p)
{
    TarvikMainWindow& window = run.window;
    QtSceneModel& scene = *window.sceneModel;
    const bool normalized = scene.heightAboveGroundCloud;

    // 1. Input: hidden points of a normalised cloud sink below every threshold.
    std::vector<Point> scratch;
    // The reference may point into scratch, so scratch has to live as long as input, which is
    // still read when the layers are built.
    const std::vector<Point>& input = tarvikMaskPointsWithoutHag(normalized, scene, scratch);
    std::vector<std::int32_t> labels;
    std::vector<CrownPolygon> crownsById;
    std::vector<TarvikTreeAttribute> trees;

    // 2. Method run under the tree-segmentation failure handling.
    try {
        // The run's record keeps the metres typed; the methods work on
        // resident coordinates and heights.
        TreeDetectionRun resident = p;
        resident.params = treeDetectionInResidentFrame(p.params, tarvikSceneLoadScale(scene), scene.source_paths);
        TreeDetectionOutput out = runMethod(run, resident, input);
        // Must run before out.trees is moved away, because for method 6 the crowns are matched
        // through the tree IDs in it.
        crownsById = tarvikCrownsByTreeId(out, p.method);
        labels = std::move(out.labels);
        trees = std::move(out.trees);
    } catch (const forestseg::Cancelled&) {
        // The segmenters have their own cancellation type. It is turned into the one the caller
        // knows, with the stop flag set to match.
        window.stopRequested.store(true);
        throw ProcessingCancelled{};
    } catch (const std::exception& e) {
        methodFailed(window, QStringLiteral("Method failed safely: %1").arg(QString::fromUtf8(e.what())));
        return false;
    } catch (const ProcessingCancelled&) {
        // Without this clause the catch-all below would report a cancellation as a failed method.
        throw;
    } catch (...) {
        methodFailed(window,
                     QStringLiteral("Method failed safely because the algorithm returned an unexpected error."));
        return false;
    }

    // 3. Label checks.
    if (labels.size() != input.size()) {
        window.finishToolRun(QStringLiteral("Tree segmentation failed"), false);
        QMessageBox::warning(&window, kBoxTitle,
                             QStringLiteral("The method returned %1 labels for %2 input points. No result was applied.")
                                 .arg(static_cast<qulonglong>(labels.size()))
                                 .arg(static_cast<qulonglong>(input.size())));
        return false;
    }
    // Segmenters commonly mark unassigned points with -1; read as a tree-ID
    // word that would be a tree of ID 4294967295 holding every such point.
    std::replace_if(labels.begin(), labels.end(), [](std::int32_t label) { return label < 0; }, 0);
    // Runs after negative labels became 0 and before the count, so trees made up only of hidden
    // points do not count as found.
    tarvikClearLabelsWithoutHag(labels, normalized, scene);
    if (tarvikCountLabelled(labels) == 0) {
        window.finishToolRun(QStringLiteral("Tree segmentation returned no trees"), false);
        QMessageBox::information(&window, kBoxTitle,
                                 QStringLiteral("The method completed without a crash but did not identify any trees "
                                                "with the selected parameters. Adjust the method-specific parameters "
                                                "and try again."));
        return false;
    }

    // 4. Labels and, where the method gave none, the tree attributes.
    scene.pointTreeIds.assign(labels.begin(), labels.end());
    scene.trees = std::move(trees);
    // The trees stand on the sources the detection read.
    scene.treeIdArea = TreeIdArea{};
    scene.treeIdArea.sources = scene.source_paths;
    // True for methods that return labels only, such as method 1. The attributes are then measured
    // from the labelled points.
    if (scene.trees.empty()) {
        TreeAnalysisParams analysis;
        analysis.min_points = 3;
        analysis.mode = 0;
        analysis.compute_alpha_volume = false;
        analysis.generate_alpha_surface = false;
        scene.trees = analyze_segmented_trees(input, scene.pointTreeIds, scene.dtm, normalized,
                                              treeAnalysisInResidentFrame(analysis, tarvikSceneLoadScale(scene),
                                                                                          scene.source_paths));
    }
    // A segment too small to measure keeps its labels but gets no tree: its
    // record has neither height nor position and would stand at the origin.
    std::erase_if(scene.trees, [](const TarvikTreeAttribute& tree) { return !tree_was_measured(tree); });

    // 5. Tree IDs and colouring.
    const WorkflowNode* node = tarvikPendingTreeRequest().node;
    // A standalone run has no node and is always coloured. In a workflow the node decides; when it
    // declines, the points still get their tree IDs, but colouring and new layers are left out.
    const bool colour = node == nullptr || node->show_final_product;
    std::uint32_t largest = 0;
    for (std::size_t i = 0; i < scene.points.size(); ++i) {
        // Points beyond the end of the labels get 0, so no tree ID of an earlier run remains on
        // them.
        const std::uint32_t id = i < labels.size() ? static_cast<std::uint32_t>(labels[i]) : 0u;
        scene.points[i].tree_id = id;
        // The highest ID and not the number of trees: the IDs 1, 2 and 7 give 7, which is the
        // figure shown in the status and the log.
        largest = std::max(largest, id);
    }
    if (colour) {
        scene.updateColorStyle(-1, [](QtSceneModel::SourceColorStyle& style) { style.mode = 4; });
        scene.pointCloudVisible = true;
    }

    // 6. Layers: earlier tree layers always go.
    tarvikRemoveVectorLayersNamed(scene.vectors, QStringLiteral("Tree Tops"));
    tarvikRemoveVectorLayersNamed(scene.vectors, QStringLiteral("Crown Boundaries"));
    // The old layers are removed in any case, so without colouring the scene ends up with no tree
    // layers instead of outdated ones.
    if (!scene.trees.empty() && colour) {
        auto [tops, crowns] = tarvikBuildTreeLayers(scene.trees, input, labels, crownsById, scene.dtm, normalized,
                                                    p.crownBoundaries, tarvikSceneLoadScale(scene));
        scene.vectors.push_back(std::move(tops));
        scene.vectors.push_back(std::move(crowns));
    }

    // 7. End.
    window.refreshLayerTree();
    window.refreshViews(2);
    window.setStatus(QStringLiteral("Tree segmentation complete: %1 tree IDs").arg(largest), 100);
    ToolRunContext* r = &run;
    // Comes after the scene is filled, since the product is made from the scene. If saving fails
    // the method returns false, but the trees stay in the scene.
    if (!saveToolOutput(toolOutputBinding(run, toolOutputFileFilter(run), [r] { return toolDefaultOutputPath(*r); })))
        return false;
    window.finishToolRun(QStringLiteral("Tree segmentation complete"), true);
    window.appendLog(QStringLiteral("Tree segmentation complete: %1 IDs").arg(largest));
    return true;
}

} // namespace tarvik
