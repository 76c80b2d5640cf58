// The checks of a Catalog run before anything is written: the tile plan, the
// workflow's nodes, the selected sources, the run's folder and the engine's
// options in the sources' units.
#include "catalog_ui/catalog_run.h"
#include "catalog_ui/detail/catalog_run_steps.h"

namespace tarvik {

namespace catalog_run_detail {

bool checkCatalogRun(TarvikMainWindow& window, WorkflowRunSession& session, WorkflowGraph* graph,
                     CatalogRunPlan& plan)
{
    QtSceneModel& scene = *window.sceneModel;
    CatalogWindow* panel = window.catalogPanel;
    std::vector<fs::path>& inputs = plan.inputs;
    fs::path& base = plan.base;
    QString& runName = plan.runName;
    fs::path& runFolder = plan.runFolder;
    CatalogTerrainPipelineOptions& options = plan.options;

    // 2. Tile-size note.
    QString note;
    if (catalogSmallTilesWarning(window, &note) > 0.0)
        window.appendLog(QStringLiteral("Catalog note: ") + note);

    const auto refuse = [&window](const QString& text, const QString& status) {
        QString line = text;
        window.appendLog(QStringLiteral("Catalog refused: ") + line.replace(QLatin1Char('\n'), QLatin1Char(' ')));
        QMessageBox::warning(&window, QStringLiteral("Catalog"), text);
        window.setStatus(status, 0);
    };
    if (scene.source_paths.empty()) {
        refuse(QStringLiteral("No LAS/LAZ files are loaded, so the Catalog has nothing to process. Import or open the "
                              "point clouds first (Import/Export > Import Folder...), then run again."),
               QStringLiteral("Catalog refused: no input files"));
        return false;
    }
    // 3. Tile plan.
    if (window.catalogPlan.active_tile_count() == 0 || window.catalogPlanStale)
        tarvikBuildCatalogPlan(window);
    if (window.catalogPlan.active_tile_count() == 0) {
        refuse(QStringLiteral("No Catalog tile holds points of the selected files, so there is nothing to process. "
                              "Check the selected input files and the tile size in the Catalog panel, then run "
                              "again."),
               QStringLiteral("Catalog refused: no tile with points"));
        return false;
    }

    // 4. Preflight.
    if (graph) {
        std::string message;
        const bool valid = session.editor.validateNodeInputs ? session.editor.validateNodeInputs(message)
                                                             : graph->validate(message);
        if (!valid) {
            QMessageBox::warning(&window, QStringLiteral("Catalog"),
                                 QStringLiteral("TarvikFlow is not valid: %1").arg(QString::fromStdString(message)));
            if (session.editor.validateWorkflow)
                session.editor.validateWorkflow();
            return false;
        }
        // A node the run would pass over would still be shown done at the
        // end: such a run is refused.
        const std::vector<CatalogNodeNotRun> notRun =
            tarvikCatalogNodesNotRun(*graph, tarvikCatalogRunOptions(graph, scene.dtmParams));
        if (!notRun.empty()) {
            const QString text = tarvikCatalogNodesNotRunText(notRun);
            QString line = text;
            window.appendLog(QStringLiteral("Catalog preflight refused: ") +
                             line.replace(QLatin1Char('\n'), QLatin1Char(' ')).simplified());
            QMessageBox::warning(&window, QStringLiteral("Catalog"), text);
            window.setStatus(QStringLiteral("Catalog refused: check the workflow nodes"), 0);
            return false;
        }
    }
    inputs = tarvikSelectedSourcePaths(window);
    if (inputs.empty()) {
        refuse(QStringLiteral("No input files are selected. Use \"Select Input Files...\" to include at least one "
                              "registered LAS/LAZ file."),
               QStringLiteral("Catalog refused: no input files"));
        return false;
    }
    double minZ = std::numeric_limits<double>::infinity();
    double maxZ = -std::numeric_limits<double>::infinity();
    for (const fs::path& input : inputs) {
        LasHeaderInfo header;
        std::string ignored;
        if (read_las_header_cached(input, header, ignored)) {
            minZ = std::min(minZ, header.min_z);
            maxZ = std::max(maxZ, header.max_z);
        }
    }
    if (graph) {
        const CatalogGridPreflight grid = tarvikCatalogGridPreflight(*graph, minZ, maxZ);
        for (const std::uint32_t id : grid.changedNodes)
            if (session.editor.markDownstreamStale)
                session.editor.markDownstreamStale(id);
        for (const QString& line : grid.logLines)
            window.appendLog(line);
        if (grid.blocked) {
            QMessageBox::warning(&window, QStringLiteral("Check Grid Metrics parameters"), grid.blockText);
            return false;
        }
        if (!grid.elevationNodes.isEmpty()) {
            window.appendLog(QStringLiteral("TARVIKFLOW CATALOG GRID PREFLIGHT WARNING | non-normalized input; "
                                            "confirmation required"));
            if (QMessageBox::question(&window, QStringLiteral("Check Grid Metrics parameters"),
                                      tarvikCatalogGridQuestion(grid.elevationNodes),
                                      QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
                return false;
        }
    }

    // The run's folder follows the first source as selected, before sorting.
    base = tarvikCatalogRunBase(panel && panel->workspaceEdit ? panel->workspaceEdit->text() : QString(),
                                {inputs.front()});
    runName = tarvikCatalogRunName(panel && panel->runNameEdit ? panel->runNameEdit->text() : QString(), inputs);
    // "." and ".." name the workspace itself or the folder above it: the run
    // would write into (and its resume would read) folders not its own.
    if (!tarvikCatalogRunNameUsable(runName)) {
        refuse(QStringLiteral("The run name \"%1\" names no folder of its own. Enter another run name in the Catalog "
                              "panel, then run again.")
                   .arg(runName),
               QStringLiteral("Catalog refused: check the run name"));
        return false;
    }
    // The engine numbers its tiles by sorted path; the plan follows it.
    std::sort(inputs.begin(), inputs.end());
    runFolder = base / runName.toStdString();
    QString refusal;
    if (!tarvikCheckCatalogSources(inputs, runFolder, &refusal)) {
        window.appendLog(QStringLiteral("Catalog preflight refused: ") + refusal);
        QMessageBox::critical(&window, QStringLiteral("Catalog"), refusal);
        window.setStatus(QStringLiteral("Catalog refused: check the sources"), 0);
        return false;
    }

    options = tarvikCatalogRunOptions(graph, scene.dtmParams);
    // The nodes hold metres; the tiles are read in the sources' units. The
    // plan's buffer is laid in those units already.
    {
        const LengthConversion lengths = las_length_conversion(inputs.front(), LengthUnits::Metres);
        catalog_lengths_to_file(options, lengths);
        window.appendLog(QStringLiteral("Catalog length units: ") + QString::fromStdString(lengths.describe()));
    }
    options.buffer = window.catalogPlan.buffer;
    // A tile classifies its core as the whole cloud does only when its buffer
    // covers the ground filter's reach: the buffer is kept and the run says
    // what it costs.
    {
        // The need is more than the filter's reach (which the engine's own
        // warning names): the terrain along the core's edge stands on ground
        // points of the buffer too.
        const double needed = catalog_ground_buffer(options);
        if (options.buffer < needed) {
            window.appendLog(QStringLiteral("WARNING: the analysis buffer of %1 m is smaller than the %2 m this run "
                                            "needs: the ground filter reaches %3 m, and the terrain along the tile "
                                            "borders stands on ground points of the buffer. Near the tile borders "
                                            "the ground may differ from the whole cloud's.")
                                 .arg(QString::fromStdString(format_fixed(options.buffer, 1)),
                                      QString::fromStdString(format_fixed(needed, 1)),
                                      QString::fromStdString(format_fixed(catalog_ground_reach(options), 1))));
        }
    }
    return true;
}

} // namespace catalog_run_detail

} // namespace tarvik
