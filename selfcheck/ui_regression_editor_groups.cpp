// The workflow editor groups of the UI regression run: palette, canvas zoom
// and connection gestures, workflow files and inherited defaults, the default
// template, typed ports, Grid Metrics guards, resume signatures, tree-method
// and CHM input rules, bypassed tools, reusable polygons, the property
// controls and the main window's toolbar at a reduced width.

#include "selfcheck/ui_regression_run.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>
#include <QPushButton>
#include <QToolBar>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "editor/flow_editor.h"
#include "editor/flow_view.h"
#include "metrics/grid_metrics.h"
#include "project/project_paths.h"
#include "window/main_window.h"
#include "workflow/parameter_text.h"
#include "workflow/parameter_text_trees.h"
#include "workflow/result_signatures.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

using T = WorkflowTaskType;

// The tree-detection settings by their keys in the parameter text form.
double treeValue(const WorkflowNode& node, const char* key)
{
    // The setting is read through its text form: the record is written out, parsed again and
    // searched for the key. A missing key gives NaN, which equals nothing, so a renamed key fails
    // the comparison instead of passing unnoticed.
    return parameter_double(parse_parameter_text(tree_params_to_text(node.tree_detection)), key,
                            std::nan(""));
}

bool treeFlag(const WorkflowNode& node, const char* key)
{
    // A missing key and a flag that is off both read as false.
    return parameter_bool(parse_parameter_text(tree_params_to_text(node.tree_detection)), key, false);
}

void setTreeValues(WorkflowNode& node, const std::string& text)
{
    // The text is a list of key=value pairs separated by semicolons, written into the node's own
    // record.
    tree_params_from_text(text, node.tree_detection);
}

std::filesystem::path fileIn(const QString& folder, const char* name)
{
    return tarvikFsPath(QDir(folder).filePath(QString::fromLatin1(name)));
}

void paletteGroup(const UiRegressionEditorParts& parts, UiRegressionRecord& record)
{
    // A missing palette is recorded as a failure, whereas a missing canvas makes the next group
    // record nothing.
    bool ok = parts.palette != nullptr;
    if (ok) {
        const QListWidget& list = *parts.palette;
        // The modelling tools and the reusable inputs are placed from their
        // own dialogs and templates, never from the palette.
        static const char* const kNotOffered[] = {"Pixel-based modeling", "Area-based modeling",
                                                  "Input Polygon/Vector", "Input Raster/DTM", "Input Field Table",
                                                  "Input Existing Product"};
        bool offeredOnlyTools = true, virtualForest = false;
        for (int i = 0; i < list.count(); ++i) {
            const QString text = list.item(i)->text();
            // This name is matched as a fragment in any letter case, so a longer label containing
            // it is caught too; the names in the table must match in full.
            virtualForest |= text.contains(QStringLiteral("Virtual forest"), Qt::CaseInsensitive);
            for (const char* name : kNotOffered)
                offeredOnlyTools &= text != QLatin1String(name);
        }
        // The count is tested before the first item is read, because item(0) is null on an empty
        // list.
        ok = list.selectionMode() == QAbstractItemView::ExtendedSelection && !virtualForest && offeredOnlyTools &&
             list.count() > 0 && list.item(0)->text() == QStringLiteral("Input LAS/LAZ");
    }
    record.check(ok, QStringLiteral("TarvikFlow palette supports multiple selection and offers neither Virtual "
                                    "Forest, the modeling tools nor the reusable inputs"));
}

// Assertions 2 to 4 drive the canvas; without it they record nothing.
void canvasGroup(const UiRegressionEditorParts& parts, UiRegressionRecord& record)
{
    if (!parts.view || !parts.editor)
        return;
    TarvikFlowEditor& editor = *parts.editor;
    TarvikFlowView& view = *parts.view;
    WorkflowGraph& graph = editor.graph;

    graph.clear();
    const std::uint32_t input = graph.add_node(T::InputLas, 0.0f, 0.0f);
    const std::uint32_t voxel = graph.add_node(T::VoxelMetrics, 260.0f, 0.0f);
    // The nodes were added straight to the graph, so the scene has to be rebuilt before the view
    // can work with them.
    view.rebuildScene();
    // An uneven zoom and a distant centre are set so that a reset to the default view would show
    // up in the comparison.
    view.setTransform(QTransform::fromScale(1.55, 1.55));
    view.centerOn(1100.0, 700.0);
    // The centre is taken in scene coordinates, so both scrolling and zooming would move it.
    const auto centre = [&view] { return view.mapToScene(view.viewport()->rect().center()); };
    const double scaleBefore = view.transform().m11();
    const QPointF centreBefore = centre();
    view.addNodeAt(T::GridMetrics, QPointF(700.0, 300.0));
    const double scaleAfter = view.transform().m11();
    const QPointF moved = centre() - centreBefore;
    // The zoom must be unchanged, while the centre gets some room because it is mapped from whole
    // pixels. At a zoom of 1.55 a pixel covers about 0.65 scene units, so 1.5 allows a little over
    // two pixels.
    record.check(std::abs(scaleAfter - scaleBefore) < 1e-9 && std::hypot(moved.x(), moved.y()) < 1.5,
                 QStringLiteral("adding a TarvikFlow node preserves zoom and viewport center"));

    view.beginConnect(input);
    view.finishConnectToPort(voxel, std::string());
    // Work queued by the gesture is finished here, before the next gesture starts and the links
    // are counted.
    QApplication::processEvents();
    // The second gesture runs backwards from voxel to input and would close a loop, so it must be
    // refused and leave the first link as the only one.
    view.beginConnect(voxel);
    view.finishConnectToPort(input, std::string());
    QApplication::processEvents();
    record.check(editor.graph.links.size() == 1,
                 QStringLiteral("Voxel Metrics connections complete safely and a rejected cycle leaves the graph "
                                "intact"));

    editor.graph.clear();
    const std::uint32_t classification = editor.graph.add_node(T::Classification, 0.0f, 0.0f);
    const std::uint32_t normalization = editor.graph.add_node(T::HeightNormalization, 260.0f, 0.0f);
    view.rebuildScene();
    // The gesture starts at the later step and ends at the earlier one; the link must still run
    // from classification to normalization.
    view.beginConnect(normalization);
    view.finishConnectToNode(classification);
    QApplication::processEvents();
    const auto& links = editor.graph.links;
    record.check(links.size() == 1 && links.front().from_node == classification &&
                     links.front().to_node == normalization,
                 QStringLiteral("easy four-port connection accepts either click direction and follows numbered "
                                "order"));
}

void filesAndDefaultsGroup(const UiRegressionEditorParts& parts, const QString& folder, UiRegressionRecord& record)
{
    std::string error;
    {
        // The file is loaded into a second, empty graph, so the node found there can only have
        // come from the file.
        WorkflowGraph saved;
        saved.add_node(T::PixelModeling, 0.0f, 0.0f);
        WorkflowGraph loaded;
        const bool ok = saved.save(fileIn(folder, "pixel_modeling.tfw"), error) &&
                        loaded.load(fileIn(folder, "pixel_modeling.tfw"), error);
        record.check(ok && loaded.nodes.size() == 1 && loaded.nodes.front().type == T::PixelModeling,
                     QStringLiteral("Pixel-based modeling node survives workflow save and reload"));
    }

    // Loaded here for the three template checks further down; the blocks in between use graphs of
    // their own and leave the editor's alone.
    if (parts.editor)
        parts.editor->loadDefaultTemplate();
    {
        WorkflowGraph graph;
        // Both nodes are copied, so adding the second cannot disturb what was taken from the
        // first.
        const WorkflowNode chm = *graph.find_node(graph.add_node(T::Chm, 0.0f, 0.0f));
        const WorkflowNode tree = *graph.find_node(graph.add_node(T::TreeDetection, 200.0f, 0.0f));
        // A new CHM node takes the node defaults: 0.5 m pit-free with a
        // 0.15 m subcircle.
        // The tree node carries the very record the stand-alone tree tool
        // starts from: every method's settings at their defaults.
        const bool ok = chm.resolution == 0.5 && chm.chm_method == "pitfree" && chm.subcircle_radius == 0.15 &&
                        tree_params_to_text(tree.tree_detection) == tree_params_to_text(TreeDetectionParams{}) &&
                        treeValue(tree, "silva_smoothing_window") == 1 && !treeFlag(tree, "silva_adaptive_window") &&
                        treeValue(tree, "silva_treetop_window_low_cover") == 7 &&
                        std::abs(treeValue(tree, "li_dt1") - 1.3) < 1e-6 &&
                        treeValue(tree, "dalponte_smoothing_window") == 1 &&
                        treeValue(tree, "watershed_min_prominence") == 1.0 &&
                        treeValue(tree, "ferraz_max_iterations") == 30;
        // The tree settings are compared as whole text, so a single differing default fails, and
        // then chosen keys are compared by number. The value 1.3 gets a tolerance because it has
        // no exact binary form.
        record.check(ok, QStringLiteral("TarvikFlow CHM and every tree-method page inherit standalone defaults"));
    }
    {
        WorkflowGraph graph;
        WorkflowNode& chm = *graph.find_node(graph.add_node(T::Chm, 0.0f, 0.0f));
        // The reference is used up before the next node is added, in case adding moves the stored
        // nodes. These values stand for an old file: 0.01, "p2r" and 0 must come back as 1.0,
        // "p2r-subcircle" and 0.15.
        chm.resolution = 0.01;
        chm.chm_method = "p2r";
        chm.subcircle_radius = 0.0;
        const std::uint32_t treeId = graph.add_node(T::TreeDetection, 200.0f, 0.0f);
        // The settings sit at very low values. After the reload li_dt1 must have gone from 0 to
        // 1.3 and ferraz_max_iterations from 1 to 30, while silva_smoothing_window is 1 both
        // before and after.
        setTreeValues(*graph.find_node(treeId),
                      "silva_smoothing_window=1;silva_treetop_window=1;silva_min_tree_height=0;"
                      "silva_max_crown_radius=0.1;li_dt1=0;li_dt2=0;li_search_radius=0;"
                      "dalponte_max_crown_radius=0;watershed_max_crown_radius=0;regiongrow_max_crown_radius=0;"
                      "ferraz_max_iterations=1;yang_gaussian_window=1;yang_sigma=0.001");
        WorkflowGraph loaded;
        bool ok = graph.save(fileIn(folder, "legacy_clamped_tree_defaults.tfw"), error) &&
                  loaded.load(fileIn(folder, "legacy_clamped_tree_defaults.tfw"), error);
        // Nodes are looked up by type in the loaded graph. The pointer refers to a node stored
        // there, so the graph must not change while it is in use.
        const auto found = [&loaded](T type) -> const WorkflowNode* {
            for (const WorkflowNode& node : loaded.nodes)
                if (node.type == type)
                    return &node;
            return nullptr;
        };
        const WorkflowNode* loadedChm = found(T::Chm);
        const WorkflowNode* loadedTree = found(T::TreeDetection);
        // A legacy 0.01 m CHM becomes a 1 m subcircle CHM whose empty radius
        // takes the node default of 0.15 m.
        ok = ok && loadedChm && loadedTree && loadedChm->resolution == 1.0 && loadedChm->subcircle_radius == 0.15 &&
             loadedChm->chm_method == "p2r-subcircle" &&
             // Every size of the record was zero: it is restored to the defaults.
             treeValue(*loadedTree, "silva_smoothing_window") == 1 &&
             std::abs(treeValue(*loadedTree, "li_dt1") - 1.3) < 1e-6 &&
             treeValue(*loadedTree, "ferraz_max_iterations") == 30;
        record.check(ok, QStringLiteral("legacy 0.01 m CHM and clamped tree parameters migrate to current "
                                        "standalone defaults"));
    }

    // The default template loaded above.
    {
        // A tool added to or removed from the default template changes this count and the type
        // list below.
        const bool ok = parts.editor && parts.editor->validateNodeInputs() && parts.editor->graph.nodes.size() == 9;
        record.check(ok, QStringLiteral("compact ALS template has nine connected dependency-safe terrain, canopy, "
                                        "tree, Hillshade, and Contours tools"));
    }
    std::vector<std::uint32_t> order;
    // The text is preset so that a missing editor fails the check below, which needs an empty
    // error. With an editor, topological_order has to leave the string empty on success.
    std::string orderError = "no workflow editor";
    if (parts.editor)
        order = parts.editor->graph.topological_order(orderError);
    {
        std::vector<T> types;
        // Without an editor the order is empty, so the editor pointer is not followed here.
        for (std::uint32_t id : order)
            if (const WorkflowNode* node = parts.editor->graph.find_node(id); node && node->enabled)
                types.push_back(node->type);
        // Exactly nine entries, with each of nine different types present, means that no tool
        // appears twice.
        bool ok = orderError.empty() && types.size() == 9;
        for (T type : {T::InputLas, T::GroundFiltering, T::Dtm, T::HeightNormalization, T::Chm, T::TreeDetection,
                       T::TreeMetrics, T::Hillshade, T::Contours})
            ok = ok && std::find(types.begin(), types.end(), type) != types.end();
        record.check(ok, QStringLiteral("TarvikFlow compact template contains each default tool once in a valid "
                                        "topological order"));
    }
    {
        int count = 0;
        bool ok = true;
        // Numbers count enabled nodes only, starting at 1: the third enabled node in the order
        // must carry 3, whatever disabled nodes come before it.
        for (std::uint32_t id : order)
            if (const WorkflowNode* node = parts.editor->graph.find_node(id); node && node->enabled)
                ok = ok && node->order_number == ++count;
        // Requiring a count above zero keeps an empty order from passing.
        record.check(ok && count > 0,
                     QStringLiteral("TarvikFlow nodes display the actual topological execution sequence"));
    }
}

void portsAndGridMetricsGroup(UiRegressionRecord& record)
{
    WorkflowGraph graph;
    std::string error;
    const std::uint32_t input = graph.add_node(T::InputLas, 0.0f, 0.0f);
    const std::uint32_t polygon = graph.add_node(T::InputVector, 0.0f, 120.0f);
    const std::uint32_t clip = graph.add_node(T::Clip, 250.0f, 0.0f);
    const std::uint32_t grid = graph.add_node(T::GridMetrics, 500.0f, 0.0f);
    bool ok = graph.connect(input, clip, "cloud", &error);
    // The call stands before "&& ok" so that this link is attempted even when an earlier one
    // failed.
    ok = graph.connect(polygon, clip, "vector", &error) && ok;
    ok = graph.connect(clip, grid, "cloud", &error) && ok;
    record.check(ok && graph.links.size() == 3,
                 QStringLiteral("typed multi-input Clip accepts Point Cloud plus Polygon and its cloud output feeds "
                                "Grid Metrics"));

    const std::uint32_t dtm = graph.add_node(T::Dtm, 0.0f, 240.0f);
    const std::uint32_t modeling = graph.add_node(T::PixelModeling, 500.0f, 240.0f);
    // Cleared so that text left by an earlier connection cannot satisfy the search below.
    error.clear();
    const bool rasterAccepted = graph.connect(dtm, modeling, "grid_metrics", &error);
    // The refusal must also say why; the searched word is part of the contract, so rewording that
    // message breaks this check.
    record.check(!rasterAccepted && error.find("Incompatible") != std::string::npos,
                 QStringLiteral("typed ports reject terrain rasters as modeling metrics"));

    const GridMetricsParams defaults;
    record.check(defaults.grid_size == 20.0f && defaults.canopy_threshold == 2.0f && defaults.minimum_height == 0.0 &&
                     defaults.maximum_height == 80.0,
                 QStringLiteral("Grid Metrics uses safe forestry defaults (20 m, 0-80 m, 2 m canopy threshold)"));

    // Only the position is set; everything else keeps the defaults of a new point.
    const auto point = [](float x, float y, float z) {
        Point p;
        p.x = x;
        p.y = y;
        p.z = z;
        return p;
    };
    {
        GridMetricsParams params;
        // Two points 1000 apart on each axis with cells of 0.1 ask for about 10,000 by 10,000
        // cells, or 100 million, although the cloud itself is tiny.
        params.grid_size = 0.1f;
        params.align_grid = false;
        std::vector<std::string> messages;
        const GridMetricsResult result =
            compute_grid_metrics({point(0, 0, 0), point(1000, 1000, 0)}, params, nullptr, {}, messages);
        record.check(result.cells.empty() && !messages.empty() &&
                         messages.front().find("safe in-memory limit") != std::string::npos,
                     QStringLiteral("Grid Metrics rejects unsafe cell counts before allocating memory"));
    }
    {
        GridMetricsParams params;
        // Heights are declared as plain elevations here. All three points lie at 350, far above
        // the default maximum of 80, so none falls in range and the message has to name that
        // mismatch.
        params.use_height_above_ground = false;
        params.align_grid = false;
        std::vector<std::string> messages;
        const GridMetricsResult result = compute_grid_metrics(
            {point(0, 0, 350), point(1, 0, 350), point(2, 0, 350)}, params, nullptr, {}, messages);
        record.check(result.cells.empty() && !messages.empty() &&
                         messages.front().find("absolute-elevation") != std::string::npos &&
                         messages.front().find("height above ground") != std::string::npos,
                     QStringLiteral("Grid Metrics explains an elevation/HAG range mismatch instead of returning a "
                                    "generic failure"));
    }
    {
        WorkflowGraph chain;
        const std::uint32_t in = chain.add_node(T::InputLas, 0.0f, 0.0f);
        const std::uint32_t ground = chain.add_node(T::GroundFiltering, 200.0f, 0.0f);
        const std::uint32_t terrain = chain.add_node(T::Dtm, 400.0f, 0.0f);
        const std::uint32_t metrics = chain.add_node(T::GridMetrics, 600.0f, 0.0f);
        chain.connect(in, ground, "cloud");
        chain.connect(ground, terrain, "cloud");
        chain.connect(terrain, metrics, "cloud");
        // Both runs pass the same source text, so a difference can come only from the node setting
        // changed in between.
        auto before = workflow_stage_signatures(chain, "same-source");
        // The size goes from the default 20 to 10 on the last node of the chain, which has nothing
        // downstream.
        chain.find_node(metrics)->grid_metrics.grid_size = 10.0f;
        auto after = workflow_stage_signatures(chain, "same-source");
        const auto same = [&](std::uint32_t id) {
            const auto key = std::int32_t(id);
            // Presence is tested first, because two missing entries would otherwise look equal.
            return before.count(key) && after.count(key) && before[key] == after[key];
        };
        const auto key = std::int32_t(metrics);
        // The three earlier stages must keep their signatures, so their results can be reused,
        // while the changed stage must get a new one.
        record.check(same(in) && same(ground) && same(terrain) && before.count(key) && after.count(key) &&
                         before[key] != after[key],
                     QStringLiteral("changing a failed Grid Metrics node preserves unchanged upstream resume "
                                    "signatures"));
    }
}

void treeInputsGroup(UiRegressionRecord& record)
{
    std::string error;
    WorkflowGraph graph;
    const std::uint32_t input = graph.add_node(T::InputLas, 0.0f, 0.0f);
    const std::uint32_t chm = graph.add_node(T::Chm, 0.0f, 120.0f);
    // The CHM node stays disabled and unlinked until the later steps need it.
    graph.find_node(chm)->enabled = false;
    const std::uint32_t tree = graph.add_node(T::TreeDetection, 260.0f, 0.0f);
    // The method is held both in the node and in its tree record, so the two are always set
    // together here: 1 for Li 2012, 0 for a method that works on a CHM.
    graph.find_node(tree)->method = 1;
    graph.find_node(tree)->tree_detection.method = 1;
    bool ok = graph.connect(input, tree, "cloud", &error);
    ok = graph.validate(error) && ok;
    record.check(ok, QStringLiteral("Li 2012 Tree Detection accepts Point Cloud without CHM"));

    graph.find_node(tree)->method = 0;
    graph.find_node(tree)->tree_detection.method = 0;
    error.clear();
    // Validation is expected to fail, and its message must name the missing input.
    ok = !graph.validate(error) && error.find("requires a CHM input") != std::string::npos;
    record.check(ok, QStringLiteral("CHM-based Tree Detection reports its missing CHM before execution"));

    graph.find_node(chm)->enabled = true;
    graph.find_node(chm)->resolution = 1.0;
    graph.connect(input, chm, "cloud", &error);
    const bool chmLinked = graph.connect(chm, tree, "chm", &error);
    error.clear();
    // The link itself is accepted; it is validation that judges the height domain and refuses the
    // plain elevation input.
    ok = chmLinked && !graph.validate(error) && error.find("normalized height-above-ground") != std::string::npos;
    record.check(ok, QStringLiteral("CHM rejects an elevation-domain point cloud"));

    // Nothing else changes between the two validations, so this declaration alone must lift the
    // refusal.
    graph.find_node(input)->vertical_domain = 1;
    record.check(graph.validate(error),
                 QStringLiteral("CHM accepts an input explicitly declared as height above ground"));

    {
        WorkflowGraph bypass;
        const std::uint32_t in = bypass.add_node(T::InputLas, 0.0f, 0.0f);
        const std::uint32_t thin = bypass.add_node(T::HomogenizeDensity, 200.0f, 0.0f);
        const std::uint32_t voxel = bypass.add_node(T::VoxelMetrics, 400.0f, 0.0f);
        bypass.connect(in, thin, "cloud");
        bypass.connect(thin, voxel, "cloud");
        // The tool is switched off after being wired and its links stay in place, so validation
        // has to follow them through it back to the input.
        bypass.find_node(thin)->enabled = false;
        record.check(bypass.validate(error), QStringLiteral("disabled point-cloud tools are validated as bypass "
                                                            "connections for downstream tools"));
    }
    {
        WorkflowGraph bypass;
        const std::uint32_t in = bypass.add_node(T::InputLas, 0.0f, 0.0f);
        const std::uint32_t noise = bypass.add_node(T::NoiseRemoval, 200.0f, 0.0f);
        const std::uint32_t ground = bypass.add_node(T::GroundFiltering, 400.0f, 0.0f);
        const std::uint32_t terrain = bypass.add_node(T::Dtm, 600.0f, 0.0f);
        bypass.connect(in, noise, "cloud");
        bypass.connect(noise, ground, "cloud");
        bypass.connect(ground, terrain, "cloud");
        // Here the disabled step sits further up: Ground Filtering must find its cloud behind it,
        // and the Dtm node still takes its own from Ground Filtering.
        bypass.find_node(noise)->enabled = false;
        record.check(bypass.validate(error), QStringLiteral("Ground Filtering retains its required Point Cloud "
                                                            "through a disabled Noise Removal bypass"));
    }
}

void reusableInputsAndControlsGroup(const UiRegressionEditorParts& parts, const QString& folder,
                                    UiRegressionRecord& record)
{
    // Stays false without an editor, so the check fails instead of being skipped.
    bool ok = false;
    if (TarvikFlowEditor* editor = parts.editor) {
        WorkflowGraph& graph = editor->graph;
        // This replaces the default template in the editor; it is loaded again below before the
        // example is saved.
        graph.clear();
        const std::uint32_t input = graph.add_node(T::InputLas, 0.0f, 0.0f);
        const std::uint32_t polygon = graph.add_node(T::InputVector, 0.0f, 120.0f);
        // The path is only compared as text in this check.
        graph.find_node(polygon)->input_file = "C:/data/plots.gpkg";
        graph.find_node(polygon)->polygon_name_attribute = "plot_id";
        const std::uint32_t clip = graph.add_node(T::Clip, 250.0f, 0.0f);
        graph.connect(input, clip, "cloud");
        graph.connect(polygon, clip, "vector");
        // The call must report a change as well as make one.
        const bool changed = editor->applyReusableInputs();
        const WorkflowNode& clipNode = *graph.find_node(clip);
        // Text that is not valid JSON gives an empty object, so the geometry value is then
        // undefined and fails the number test without a crash.
        const QJsonObject settings = QJsonDocument::fromJson(QByteArray::fromStdString(clipNode.tool_state_json)).object();
        const QJsonValue geometry = settings.value(QStringLiteral("geometry"));
        ok = changed && clipNode.polygon_file == graph.find_node(polygon)->input_file &&
             clipNode.polygon_name_attribute == "plot_id" && geometry.isDouble() && geometry.toDouble() == 1.0;
    }
    record.check(ok, QStringLiteral("connecting a reusable polygon immediately updates Clip geometry and its polygon "
                                    "fields"));

    ok = false;
    if (parts.editor) {
        // Reloaded because the small Clip graph above took the template's place; the saved example
        // must be the full one.
        parts.editor->loadDefaultTemplate();
        ok = parts.editor->saveToFile(QDir(folder).filePath(QStringLiteral("CapitolForest_full_workflow.tfw")));
    }
    record.check(ok, QStringLiteral("complete Capitol Forest TarvikFlow example saves successfully"));

    // The tool properties are a window of their own: its frame carries the
    // minimise and maximise controls, and nothing caps its width.
    const QWidget* properties =
        parts.editor ? parts.editor->findChild<QWidget*>(QStringLiteral("TarvikFlowToolProperties")) : nullptr;
    // 16777215 is the maximum width Qt gives a widget that has no limit set. The window is found
    // as a child of the editor by object name, and isWindow confirms that it still has a frame of
    // its own.
    record.check(properties && properties->isWindow() &&
                     properties->windowFlags().testFlag(Qt::WindowMinimizeButtonHint) &&
                     properties->windowFlags().testFlag(Qt::WindowMaximizeButtonHint) &&
                     properties->maximumWidth() == 16777215,
                 QStringLiteral("TarvikFlow tool properties expose minimize and expand controls"));
}

void reducedToolbarGroup(TarvikMainWindow& window, UiRegressionRecord& record)
{
    // The size is kept so that it can be put back at the end of the group.
    const QSize kept = window.size();
    // The width is forced to 1120 and the height raised to at least 720, so the result does not
    // depend on how large the window was.
    window.resize(1120, std::max(720, kept.height()));
    // Called directly so that the layout does not depend on a resize event having been delivered.
    window.layoutResponsiveToolbar();
    QApplication::processEvents();
    bool flowVisible = false, catalogVisible = false, utilityHidden = false;
    // Without a toolbar all three flags stay false and the check fails.
    if (QToolBar* toolbar = window.quickAccessToolbar) {
        for (QAction* action : toolbar->actions()) {
            // The last action of each name decides.
            if (action->text() == QStringLiteral("TarvikFlow"))
                flowVisible = action->isVisible();
            if (action->text() == QStringLiteral("Catalog"))
                catalogVisible = action->isVisible();
            // The utilities are recognised by the text of their buttons. Actions whose widget is
            // not a button give null and are passed over, and one hidden utility is enough.
            const auto* button = qobject_cast<const QAbstractButton*>(toolbar->widgetForAction(action));
            if (button && !action->isVisible() &&
                (button->text() == QStringLiteral("Zoom") || button->text() == QStringLiteral("Measure") ||
                 button->text() == QStringLiteral("Quick Clip")))
                utilityHidden = true;
        }
    }
    record.check(flowVisible && catalogVisible && utilityHidden,
                 QStringLiteral("reduced-width toolbar keeps TarvikFlow and Catalog visible and collapses right-side "
                                "utilities first"));
    // The old size and layout are restored, so later steps see the window as it was.
    window.resize(kept);
    window.layoutResponsiveToolbar();
}

} // namespace

void tarvikUiRegressionEditorGroups(TarvikMainWindow& window, const UiRegressionEditorParts& parts,
                                    const QString& folder, UiRegressionRecord& record)
{
    // The order matters for the editor's graph, which several groups share. The canvas group
    // leaves its own small graph behind, the files group loads the default template over it, and
    // the reusable inputs group clears that and loads it again. The two groups between them build
    // graphs of their own. The palette check must also be recorded before the canvas checks, which
    // are numbered 2 to 4.
    paletteGroup(parts, record);
    canvasGroup(parts, record);
    filesAndDefaultsGroup(parts, folder, record);
    portsAndGridMetricsGroup(record);
    treeInputsGroup(record);
    reusableInputsAndControlsGroup(parts, folder, record);
    reducedToolbarGroup(window, record);
}

} // namespace tarvik
