/*
 * Turns the enabled Clip nodes of a workflow graph into files. tarvikCatalogClipNodes walks the
 * graph and first offers each such node to tarvikRunCatalogClip, which cuts the run's
 * height-normalised tile clouds; the shared Clip tool is called only when that returns false. A
 * decline must therefore leave the node and the product list as they were, because the same node
 * then goes to the tool. Both ways append their files to the one product list.
 */
#include "catalog_ui/catalog_clip_step.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include "catalog/catalog_clip.h"
#include "catalog_ui/catalog_run_rules.h"
#include "metrics/plot_polygons.h"
#include "pointcloud/vector_import.h"
#include "project/project_paths.h"
#include "scene/scene_model.h"
#include "flow_run/clip_dialog.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"

namespace tarvik {

namespace fs = std::filesystem;

// No parse error is reported: broken text gives an empty object, and a key that is missing or of
// the wrong type takes the fallback given beside it. These fallbacks repeat the defaults of the
// struct, so the two must change together. A text that holds only separate = false gives geometry
// 1, separate false and displayOutputs true.
CatalogClipNodeSettings tarvikCatalogClipNodeSettings(const std::string& json)
{
    CatalogClipNodeSettings settings;
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
    settings.geometry = o.value(QStringLiteral("geometry")).toInt(1);
    settings.separate = o.value(QStringLiteral("separate")).toBool(true);
    settings.displayOutputs = o.value(QStringLiteral("display_outputs")).toBool(true);
    return settings;
}

// The stored JSON is parsed last, after the other tests have passed. With two tile clouds, a
// polygon file and an upstream normalization, a stored geometry of 0 still gives false and leaves
// the node to the shared tool.
bool tarvikCatalogClipTakesNode(const WorkflowGraph& graph, const WorkflowNode& node, const CatalogClipContext& context)
{
    return !context.tileClouds.empty() && !node.polygon_file.empty() &&
           tarvikGridMetricsInputIsNormalized(graph, node.id) &&
           tarvikCatalogClipNodeSettings(node.tool_state_json).geometry == 1;
}

bool tarvikRunCatalogClip(TarvikMainWindow& window, const WorkflowGraph& graph, WorkflowNode& node,
                          const CatalogClipContext& context, QStringList& products)
{
    if (!tarvikCatalogClipTakesNode(graph, node, context))
        return false;
    const CatalogClipNodeSettings settings = tarvikCatalogClipNodeSettings(node.tool_state_json);
    // The coordinates as stored: the polygons must lie in the clouds' CRS,
    // as they must for the shared Clip tool.
    VectorImport import;
    std::string error;
    // A vector file that does not load is a decline, not a failed product: the shared tool still
    // gets its turn at the node.
    if (!load_vector_features(node.polygon_file, std::string(), import, error))
        return false;
    CatalogClipRequest request;
    request.polygons = build_plot_polygons(import);
    if (request.polygons.empty())
        return false;
    apply_catalog_clip_name_field(request.polygons, node.polygon_name_attribute);
    request.tile_clouds = context.tileClouds;
    request.folder = catalog_clip_output_folder(node.output_directory, context.runFolder, context.productsFolder);
    request.separate = settings.separate;
    request.writers = context.writers;
    const CatalogClipResult result = run_catalog_clip_files(request);
    if (!result.error.empty()) {
        window.appendLog(QStringLiteral("Catalog Clip: the normalized tile clouds could not be clipped (%1); the "
                                        "Clip tool clips the sources instead.")
                             .arg(QString::fromStdString(result.error)));
        return false;
    }
    // One failed file does not undo the others: of three files with one write error, two are
    // listed and the node counts as done. Only when none was written is the node declined.
    QStringList written;
    for (const CatalogClipFile& file : result.files) {
        if (!file.written) {
            window.appendLog(QStringLiteral("Catalog Clip: %1 could not be written (%2)")
                                 .arg(tarvikQtPath(file.path), QString::fromStdString(file.error)));
            continue;
        }
        written << tarvikQtPath(file.path);
    }
    if (written.isEmpty())
        return false;
    products << written;
    window.appendLog(QStringLiteral("Catalog Clip: %1 file(s) written from the normalized points of the tiles "
                                    "(heights above ground, as TarvikFlow's clip of the normalized cloud), without "
                                    "reading the source files again: %2")
                         .arg(written.size())
                         .arg(QDir::toNativeSeparators(tarvikQtPath(request.folder))));
    // The hook is optional, so it is tested before use. Every path is marked before the hook is
    // called, and in the same absolute form that the hook receives.
    if (settings.displayOutputs && window.addPointCloudPathsHook) {
        QStringList absolute;
        for (const QString& path : written)
            absolute << QFileInfo(path).absoluteFilePath();
        // The files hold heights above ground: they are left out of the
        // elevation colour range of the layers they join.
        for (const QString& path : absolute)
            window.sceneModel->excludeFromElevationRange(path);
        window.addPointCloudPathsHook(absolute, QStringLiteral("Clip"), true);
    }
    node.run_state = 3;
    node.progress = 100.0f;
    return true;
}

int tarvikCatalogClipNodes(TarvikMainWindow& window, WorkflowGraph& graph, const CatalogClipContext& context,
                           QStringList& products)
{
    for (WorkflowNode& node : graph.nodes) {
        if (!node.enabled || node.type != WorkflowTaskType::Clip)
            continue;
        node.current_tile = 0;
        node.tile_count = 0;
        if (tarvikRunCatalogClip(window, graph, node, context, products))
            continue;
        // The shared Clip tool for the node, without its dialog, in the run folder.
        ClipToolCall call;
        call.node = &node;
        call.graph = &graph;
        call.autoRun = true;
        call.runFolder = context.runFolder;
        // A fresh list for each node, handed over by pointer; it has to outlive the tool's call,
        // and its paths are appended only when the tool reports success.
        std::vector<fs::path> written;
        call.written = &written;
        if (tarvikShowClipTool(window, call)) {
            for (const fs::path& path : written)
                products << tarvikQtPath(path);
            continue;
        }
        node.run_state = 4;
        window.appendLog(QStringLiteral("Catalog Clip failed: %1 produced no file, neither from the normalized tiles "
                                        "nor with the Clip tool from the sources.")
                             .arg(QString::fromStdString(node.name.empty() ? std::string("Clip") : node.name)));
        // The products of the nodes already served stay listed, and the Clip nodes after this one
        // are not touched.
        return 1;
    }
    return 0;
}

} // namespace tarvik
