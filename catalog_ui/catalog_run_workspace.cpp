// The run's workspace: the signature that tells a run with nothing to do, and
// the output workspace's folders.
#include "catalog_ui/catalog_run.h"
#include "catalog_ui/detail/catalog_run_steps.h"

namespace tarvik {

namespace {

// The workflow as saved, with the canvas positions and run states cleared so
// that moving a node or an earlier run leaves the signature unchanged.
std::string workflowText(const WorkflowGraph& graph)
{
    WorkflowGraph copy = graph;
    for (WorkflowNode& node : copy.nodes) {
        node.x = 0.0f;
        node.y = 0.0f;
        node.run_state = 0;
        node.progress = 0.0f;
    }
    std::error_code ec;
    const fs::path folder = fs::temp_directory_path(ec) /
                            ("tarvik_catalog_signature_" + std::to_string(QCoreApplication::applicationPid()));
    fs::create_directories(folder, ec);
    if (ec)
        return {};
    const fs::path file = folder / "workflow.tfw";
    std::string error, text;
    if (copy.save(file, error)) {
        std::ifstream in(file, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::remove_all(folder, ec);
    return text;
}

} // namespace

namespace catalog_run_detail {

std::string runSignature(const TarvikMainWindow& window, const WorkflowGraph* graph,
                         const std::vector<fs::path>& inputs, const fs::path& base, const QString& runName,
                         const CatalogTerrainPipelineOptions& options)
{
    std::string text = point_cloud_signature(*window.sceneModel) + "|" + input_files_fingerprint(inputs) + "|" +
                       base.string() + "|" + runName.toStdString();
    if (graph) {
        for (const WorkflowNode& node : graph->nodes)
            text += "|" + workflow_node_signature(node);
        text += workflowText(*graph);
    }
    // The tiles: the plan's grid of its tile size, or the source files
    // themselves in the panel's own-tiles mode, each read with the buffer.
    text += "|" + QString::number(window.catalogPlan.buffer, 'g', 17).toStdString();
    const CatalogWindow* panel = window.catalogPanel;
    if (panel && panel->ownTilesCheck && panel->ownTilesCheck->isChecked())
        text += "|own-tiles";
    else
        text += "|tile=" + QString::number(window.catalogPlan.tile_size, 'g', 17).toStdString();
    // The engine's own signature holds every ground, DTM and normalisation
    // setting that changes a product.
    text += "|engine=" + std::to_string(catalog_run_signature(options));
    return signature_hash_hex(text);
}

fs::path panelOutputWorkspace(TarvikMainWindow& window)
{
    const CatalogWindow* panel = window.catalogPanel;
    return tarvikOutputWorkspaceFolder(panel && panel->workspaceEdit ? panel->workspaceEdit->text() : QString(),
                                       panel && panel->runNameEdit ? panel->runNameEdit->text() : QString(),
                                       window.projectFolderPath.isEmpty() ? QString() : window.projectFolder());
}

} // namespace catalog_run_detail

void tarvikEnsureOutputWorkspaceFolders(TarvikMainWindow& window)
{
    const WorkflowRunEditor& editor = tarvikWorkflowRunSession(window).editor;
    if (!editor.graph || !editor.runWithCatalog || !editor.runWithCatalog())
        return;
    const fs::path folder = panelOutputWorkspace(window);
    for (const char* sub : {kCatalogProductsFolder, kCatalogReportsFolder, kCatalogCacheFolder, kCatalogFlowFolder}) {
        std::error_code ignored;
        fs::create_directories(folder / sub, ignored);
    }
}

} // namespace tarvik
