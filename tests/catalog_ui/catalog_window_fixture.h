#pragma once
// A main window set up for a Catalog run through its own run command, and
// workflow chains for it.

#include <QFile>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "catalog/catalog_pipeline_options.h"
#include "catalog_ui/catalog_panel.h"
#include "scene/scene_model.h"
#include "flow_run/workflow_run.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"

namespace tarvik::test {

// The Catalog panel and the workflow run installed, the console's DTM
// defaults in the scene, and, with `log`, every log line collected there.
inline void prepareCatalogWindow(TarvikMainWindow& window, QStringList* log = nullptr)
{
    if (log)
        window.logListener = [log](const QString& line) { log->append(line); };
    tarvikInstallCatalogPanel(window);
    tarvikInstallWorkflowRun(window);
    CatalogTerrainPipelineOptions defaults;
    defaults.apply_command_line_defaults();
    window.sceneModel->dtmParams = defaults.dtm;
}

// Adds one node of each type, in order, each connected to the one before;
// their ids, empty when a connection was refused.
inline std::vector<std::uint32_t> addNodeChain(WorkflowGraph& graph, const std::vector<WorkflowTaskType>& types)
{
    std::vector<std::uint32_t> ids;
    for (const WorkflowTaskType type : types) {
        ids.push_back(graph.add_node(type, 0, 0));
        if (ids.size() > 1 && !graph.connect(ids[ids.size() - 2], ids.back()))
            return {};
    }
    return ids;
}

// The non-empty lines of a text file the run wrote (a manifest, a log);
// empty when it cannot be read.
inline QStringList fileLines(const std::filesystem::path& path)
{
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace tarvik::test
