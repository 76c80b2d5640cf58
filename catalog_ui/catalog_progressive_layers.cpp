/*
 * Decides which tile mosaics a run shows while it works, finds their rasters on disk and hands
 * them to the mosaic display. The layer list is made once, before the tiles start, from the
 * workflow and the pipeline options. As tiles end, the run passes that list back with the sources
 * completed so far, and each layer's kind selects the path rule for its rasters. A layer remembers
 * its node's id, by which the last function looks up whether the final product replaces it.
 */
#include "catalog_ui/catalog_progressive_layers.h"

#include <initializer_list>
#include <string>
#include <system_error>

#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_pipeline_options.h"
#include "catalog/tile_point_steps.h"
#include "catalog_ui/catalog_mosaic_layer.h"
#include "workflow/workflow_graph.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {

namespace fs = std::filesystem;

namespace {

// The first match in the graph's node order wins; the order of `types` has no influence. The
// pointer refers into the graph's node list, so it is valid only while that list is unchanged.
const WorkflowNode* firstEnabled(const WorkflowGraph* graph, std::initializer_list<WorkflowTaskType> types)
{
    if (!graph)
        return nullptr;
    for (const WorkflowNode& node : graph->nodes)
        for (const WorkflowTaskType type : types)
            if (node.enabled && node.type == type)
                return &node;
    return nullptr;
}

QString tilesName(const std::string& name)
{
    return QString::fromStdString(name) + QStringLiteral(" Tiles (Catalog)");
}

} // namespace

// Reads `options.keep_dtm_tiles` and the analysis steps, so the options must be complete by now;
// the run sets them before it calls this. Layers come out as DTM, CHM, then the analyses in step
// order.
std::vector<CatalogProgressiveLayer> tarvikCatalogProgressiveLayers(const WorkflowGraph* graph,
                                                                    bool progressiveOption,
                                                                    const CatalogTerrainPipelineOptions& options)
{
    std::vector<CatalogProgressiveLayer> layers;
    // An enabled node's own setting overrides the panel's option: with the option ticked but the
    // DTM node's display off, there is no DTM layer. The option counts only when no such node
    // exists.
    const auto wanted = [&](const WorkflowNode* node) { return node ? node->show_tile_products : progressiveOption; };
    const WorkflowNode* dtm = firstEnabled(graph, {WorkflowTaskType::Dtm, WorkflowTaskType::DtmAlias});
    // Both the kept tiles and the product choice are needed, since otherwise there would be no DTM
    // tile rasters to show. Id 0 marks a layer without a node.
    if (options.keep_dtm_tiles && (options.products == "dtm" || options.products == "terrain") && wanted(dtm))
        layers.push_back({tilesName("DTM"), CatalogProgressiveKind::Dtm, 0, dtm ? dtm->id : 0});
    const WorkflowNode* chm = firstEnabled(graph, {WorkflowTaskType::Chm, WorkflowTaskType::ChmTerrain});
    if (options.chm && wanted(chm))
        layers.push_back({tilesName("CHM"), CatalogProgressiveKind::Chm, 0, chm ? chm->id : 0});
    // Without a graph there is no node to ask, so no analysis layer is made; the panel's option
    // does not apply to them. The step's index `k` is stored in the layer, so later calls need
    // options with the same analysis list.
    for (std::size_t k = 0; graph && k < options.steps.analysis.size(); ++k) {
        const WorkflowNode* node = graph->find_node(options.steps.analysis[k].node_id);
        if (!node || !node->enabled || !node->show_tile_products)
            continue;
        const std::string name = node->name.empty() ? workflow_task_display_name(node->type) : node->name;
        layers.push_back({tilesName(name), CatalogProgressiveKind::Analysis, k, node->id});
    }
    return layers;
}

// The result may be shorter than `sources`, so a path's position does not tell which source it
// belongs to.
QStringList tarvikCatalogProgressiveTilePaths(const CatalogProgressiveLayer& layer,
                                              const CatalogTerrainPipelineOptions& options,
                                              const std::vector<fs::path>& sources)
{
    QStringList paths;
    for (const fs::path& source : sources) {
        fs::path raster;
        switch (layer.kind) {
        case CatalogProgressiveKind::Dtm:
            raster = catalog_dtm_tile_path(options, source);
            break;
        case CatalogProgressiveKind::Chm:
            raster = catalog_chm_tile_path(options, source);
            break;
        case CatalogProgressiveKind::Analysis:
            // An index beyond the step list leaves `raster` empty, and the check below then skips
            // it.
            if (layer.analysis < options.steps.analysis.size())
                raster = catalog_dtm_analysis_tile_path(options, options.steps.analysis[layer.analysis], source);
            break;
        }
        // Tile rasters are written in the background and appear whole under
        // their name: one not there yet joins at the next refresh.
        std::error_code ec;
        if (!raster.empty() && fs::is_regular_file(raster, ec))
            paths << QString::fromStdString(raster.string());
    }
    return paths;
}

// Every call looks up all rasters again: 3 layers and 200 finished tiles mean 600 file checks. A
// layer with no raster yet is still passed on, with an empty list.
void tarvikShowCatalogProgressiveLayers(TarvikMainWindow& window, const std::vector<CatalogProgressiveLayer>& layers,
                                        const CatalogTerrainPipelineOptions& options,
                                        const std::vector<fs::path>& sources)
{
    for (const CatalogProgressiveLayer& layer : layers)
        tarvikShowCatalogMosaicLayer(window, layer.name, tarvikCatalogProgressiveTilePaths(layer, options, sources),
                                     true);
}

QStringList tarvikCatalogProgressiveLayersReplaced(const WorkflowGraph* graph,
                                                   const std::vector<CatalogProgressiveLayer>& layers)
{
    QStringList names;
    for (const CatalogProgressiveLayer& layer : layers) {
        // A layer from the panel's option has id 0 and so no node to ask; it is never named as
        // replaced. The same holds when the node is no longer in the graph.
        const WorkflowNode* node = graph && layer.node_id != 0 ? graph->find_node(layer.node_id) : nullptr;
        if (node && node->show_final_product && node->replace_tile_display)
            names << layer.name;
    }
    return names;
}

} // namespace tarvik
