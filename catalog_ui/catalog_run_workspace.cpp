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
    // The caller's graph is const and must keep its positions and states, so the clearing is done
    // on a copy.
    WorkflowGraph copy = graph;
    for (WorkflowNode& node : copy.nodes) {
        node.x = 0.0f;
        node.y = 0.0f;
        node.run_state = 0;
        node.progress = 0.0f;
    }
    std::error_code ec;
    // The process id is part of the folder name, so two running instances do not overwrite or
    // delete each other's file while computing a signature.
    const fs::path folder = fs::temp_directory_path(ec) /
                            ("tarvik_catalog_signature_" + std::to_string(QCoreApplication::applicationPid()));
    fs::create_directories(folder, ec);
    if (ec)
        return {};
    const fs::path file = folder / "workflow.tfw";
    std::string error, text;
    // The graph goes through a file because its saved form is what gets compared. If the save
    // fails, the text stays empty and the folder is still removed below.
    if (copy.save(file, error)) {
        std::ifstream in(file, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::remove_all(folder, ec);
    return text;
}

} // namespace

namespace catalog_run_detail {

// Joins everything that decides the run's products into one string and hashes it. The result is
// compared with the signature of the last run, so a setting that changes a product but is missing
// here would let a needed run be taken for already done. Base folder and run name count too: the
// same inputs under another run name give another signature.
std::string runSignature(const TarvikMainWindow& window, const WorkflowGraph* graph,
                         const std::vector<fs::path>& inputs, const fs::path& base, const QString& runName,
                         const CatalogTerrainPipelineOptions& options)
{
    std::string text = point_cloud_signature(*window.sceneModel) + "|" + input_files_fingerprint(inputs) + "|" +
                       base.string() + "|" + runName.toStdString();
    // Without a graph the workflow part is left out, and the panel and engine settings alone tell
    // runs apart.
    if (graph) {
        for (const WorkflowNode& node : graph->nodes)
            text += "|" + workflow_node_signature(node);
        text += workflowText(*graph);
    }
    // The tiles: the plan's grid of its tile size, or the source files
    // themselves in the panel's own-tiles mode, each read with the buffer.
    text += "|" + QString::number(window.catalogPlan.buffer, 'g', 17).toStdString();
    const CatalogWindow* panel = window.catalogPanel;
    // In own-tiles mode the tile size is left out of the text, so changing it there does not force
    // a new run. Switching between the modes always changes the signature.
    if (panel && panel->ownTilesCheck && panel->ownTilesCheck->isChecked())
        text += "|own-tiles";
    else
        text += "|tile=" + QString::number(window.catalogPlan.tile_size, 'g', 17).toStdString();
    // The engine's own signature holds every ground, DTM and normalisation
    // setting that changes a product.
    text += "|engine=" + std::to_string(catalog_run_signature(options));
    return signature_hash_hex(text);
}

// A missing panel or edit field counts as empty text, and a window without a project passes an
// empty project folder, so this can be called before the panel exists.
fs::path panelOutputWorkspace(TarvikMainWindow& window)
{
    const CatalogWindow* panel = window.catalogPanel;
    return tarvikOutputWorkspaceFolder(panel && panel->workspaceEdit ? panel->workspaceEdit->text() : QString(),
                                       panel && panel->runNameEdit ? panel->runNameEdit->text() : QString(),
                                       window.projectFolderPath.isEmpty() ? QString() : window.projectFolder());
}

// Returns true when the tiles can start. False means the run ends here, either because nothing
// changed or because the manifest could not be started; in the first case the run summary has
// reachedEnd set. The signature is filled in on every path, the folders and manifest path only
// once the run goes ahead.
bool prepareCatalogWorkspace(TarvikMainWindow& window, WorkflowGraph* graph, const CatalogRunPlan& plan,
                             CatalogRunWorkspace& workspace)
{
    QtSceneModel& scene = *window.sceneModel;
    CatalogWindow* panel = window.catalogPanel;
    const std::vector<fs::path>& inputs = plan.inputs;
    const fs::path& base = plan.base;
    const QString& runName = plan.runName;
    const fs::path& runFolder = plan.runFolder;
    const CatalogTerrainPipelineOptions& options = plan.options;
    std::string& signature = workspace.signature;
    fs::path& products = workspace.products;
    fs::path& reports = workspace.reports;
    fs::path& manifestPath = workspace.manifestPath;
    signature = runSignature(window, graph, inputs, base, runName, options);
    // All four conditions must hold: a recorded fingerprint, the same signature, a non-empty
    // product list, and products whose fingerprint is still the recorded one. The last has to look
    // at the product files, so it is tested after the cheaper ones; it catches outputs changed
    // since the last run although no setting was touched.
    if (!window.catalogRunFingerprint.isEmpty() && window.catalogRunSignature == QString::fromStdString(signature) &&
        !window.catalogRunProducts.isEmpty() &&
        QString::fromStdString(input_files_fingerprint(toPaths(window.catalogRunProducts))) ==
            window.catalogRunFingerprint) {
        const QString text = QStringLiteral("Everything is already processed. No inputs or settings changed, and the "
                                            "output files are still available.");
        window.setStatus(text, 100);
        window.appendLog(text);
        // The run ends here with every product of the last run in place:
        // its record says so, for a caller that judges the run by it.
        CatalogRunSummary& summary = tarvikCatalogRunSummary(window);
        // Reset first, so that no count of an earlier run survives in a field not set below.
        summary = CatalogRunSummary{};
        summary.reachedEnd = true;
        summary.allSucceeded = true;
        summary.tilesTotal = static_cast<int>(window.catalogPlan.tiles.size());
        // With 12 tiles in the plan the summary reads 12 of 12 processed, although no tile is run
        // this time.
        summary.tilesProcessed = summary.tilesTotal;
        summary.productFiles = static_cast<int>(window.catalogRunProducts.size());
        summary.outputFolder = tarvikQtPath(runFolder / kCatalogProductsFolder);
        window.catalogProductFiles = window.catalogRunProducts;
        QMessageBox::information(&window, QStringLiteral("TarvikFlow"), text);
        return false;
    }
    // Forgotten before any work starts: with an empty fingerprint the test above cannot succeed,
    // so a run that breaks off halfway is not taken for a finished one next time.
    window.catalogRunSignature.clear();
    window.catalogRunProducts.clear();
    window.catalogRunFingerprint.clear();

    if (graph)
        for (WorkflowNode& node : graph->nodes) {
            node.current_tile = 0;
            node.tile_count = 0;
            // State 3 is complete: such a node keeps its state and is shown at 100, while every
            // other state starts over at 0.
            if (node.run_state != 3) {
                node.run_state = 0;
                node.progress = 0.0f;
            } else {
                node.progress = 100.0f;
            }
            // Nodes no tool serves end as skipped, as in a run without
            // Catalog, never as done.
            if (node.enabled && tarvikCatalogNodeKindWithoutTool(node.type)) {
                // Set after the reset above, so it also replaces a complete state. Tile starts
                // later leave state 5 alone.
                node.run_state = 5;
                node.progress = 0.0f;
                window.appendLog(tarvikCatalogNodeWithoutToolLine(node));
            }
        }
    products = runFolder / kCatalogProductsFolder;
    reports = runFolder / kCatalogReportsFolder;
    // This overload throws when a folder cannot be created, so failure leaves the function by
    // exception and not through the false return.
    for (const fs::path& folder : {runFolder, products, runFolder / kCatalogCacheFolder / kCatalogFlowFolder, reports,
                                   runFolder / kCatalogFlowFolder})
        fs::create_directories(folder);
    for (const QString& kind : tarvikCatalogKindFolders())
        fs::create_directories(products / kind.toStdString());
    // The log lies in the reports folder, which therefore has to be created first.
    window.runLogPath = tarvikQtPath(reports / kCatalogProcessingLogName);
    window.appendLog(QStringLiteral("=== Catalog run started ==="));
    {
        // The extent from the header is preferred, and the scene's own extent stands in when there
        // is none.
        const Extent6& e = scene.has_header_extent ? scene.header_extent : scene.extent;
        window.appendLog(tarvikCoordinateTransformLine(scene.transform, e[0], e[1], e[3], e[4]));
    }
    if (graph) {
        std::string ignored;
        // The saved workflow is a record beside the products; a failure to write it does not stop
        // the run.
        graph->save(runFolder / kCatalogFlowFolder / "workflow.tfw", ignored);
    }
    // Emptied for this run, whereas the unchanged case above fills it with the last run's
    // products.
    window.catalogProductFiles.clear();
    window.catalogRunFolder = tarvikQtPath(runFolder);
    window.catalogOutputFolder = tarvikQtPath(products);
    window.currentRunProductsFolder = window.catalogOutputFolder;
    if (panel && panel->productsLabel)
        panel->productsLabel->setText(QStringLiteral("Products: ") + window.catalogOutputFolder);
    // The Product Manager's "Open Products Folder" reaches this run's folder.
    if (window.openProductsFolderButton)
        window.openProductsFolderButton->setEnabled(true);
    manifestPath = reports / kCatalogRunManifestName;
    {
        // The rows follow as the tiles settle; a manifest that cannot be
        // started ends the run before any tile.
        std::ofstream manifest(manifestPath, std::ios::binary | std::ios::trunc);
        manifest << kCatalogManifestHeader << "\n";
        // Output is buffered, so a full disk may show only when the data is written out. Flushing
        // before the test makes it cover the header as well as the opening of the file.
        manifest.flush();
        if (!manifest) {
            const QString text = QStringLiteral("The run's manifest %1 could not be written, so the run would not "
                                                "record its tiles. Check that the output folder is writable and has "
                                                "free space, then run again.")
                                     .arg(tarvikQtPath(manifestPath));
            window.appendLog(QStringLiteral("Catalog failed: ") + text);
            QMessageBox::critical(&window, QStringLiteral("Catalog"), text);
            window.setStatus(QStringLiteral("Catalog failed: manifest not written"), 0);
            return false;
        }
    }
    // A stop request left from an earlier run would otherwise still be set when the tiles start.
    window.runStopRequested = false;
    // Every tile goes back to the queue before the plan is drawn, so the drawing shows no state of
    // the previous run.
    for (CatalogPlanTile& tile : window.catalogPlan.tiles) {
        tile.state = kTilePending;
        tile.progress = 0.0f;
        tile.state_text = "Queued";
    }
    tarvikDrawCatalogPlan(window);
    return true;
}

} // namespace catalog_run_detail

void tarvikEnsureOutputWorkspaceFolders(TarvikMainWindow& window)
{
    // The callback is tested before it is called, as it may be unset. Folders are made only when
    // there is a graph and the callback says that it runs with Catalog.
    const WorkflowRunEditor& editor = tarvikWorkflowRunSession(window).editor;
    if (!editor.graph || !editor.runWithCatalog || !editor.runWithCatalog())
        return;
    const fs::path folder = panelOutputWorkspace(window);
    // Each folder is tried on its own with errors ignored, so one that cannot be made does not
    // keep the others from being created.
    for (const char* sub : {kCatalogProductsFolder, kCatalogReportsFolder, kCatalogCacheFolder, kCatalogFlowFolder}) {
        std::error_code ignored;
        fs::create_directories(folder / sub, ignored);
    }
}

} // namespace tarvik
