#pragma once
// The layers a Catalog run shows while its tiles complete: "DTM Tiles
// (Catalog)", "CHM Tiles (Catalog)" and "<node> Tiles (Catalog)" for each DTM
// analysis node, each the mosaic of the tile rasters written so far. Which
// layers a run shows is decided here from the workflow and the panel's
// option; the window only gathers the tiles done.

#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace tarvik {

class TarvikMainWindow;
struct CatalogTerrainPipelineOptions;
struct WorkflowGraph;

enum class CatalogProgressiveKind { Dtm, Chm, Analysis };

struct CatalogProgressiveLayer {
    QString name; // ends in " Tiles (Catalog)"
    CatalogProgressiveKind kind = CatalogProgressiveKind::Dtm;
    std::size_t analysis = 0;  // the analysis step, for kind Analysis
    std::uint32_t node_id = 0; // the node that asked for it; 0 for the panel's option
};

// The DTM layer when the run makes DTM tiles and the first enabled DTM node
// has "Display tile products as each tile completes" on, or, without an
// enabled DTM node, when the panel's "Display tile products progressively
// while processing" is ticked; the CHM layer alike with the first enabled CHM
// node; one layer per DTM analysis step whose node has the display on.
std::vector<CatalogProgressiveLayer> tarvikCatalogProgressiveLayers(const WorkflowGraph* graph,
                                                                    bool progressiveOption,
                                                                    const CatalogTerrainPipelineOptions& options);

// The layer's tile rasters of these sources that are on disk, in order.
QStringList tarvikCatalogProgressiveTilePaths(const CatalogProgressiveLayer& layer,
                                              const CatalogTerrainPipelineOptions& options,
                                              const std::vector<std::filesystem::path>& sources);

// Shows (or refreshes) every layer from the tiles of `sources`.
void tarvikShowCatalogProgressiveLayers(TarvikMainWindow& window, const std::vector<CatalogProgressiveLayer>& layers,
                                        const CatalogTerrainPipelineOptions& options,
                                        const std::vector<std::filesystem::path>& sources);

// The names of the progressive layers that give way to the final product:
// those whose node has "Display final product" and "Replace progressive tile
// display with final product" on.
QStringList tarvikCatalogProgressiveLayersReplaced(const WorkflowGraph* graph,
                                                   const std::vector<CatalogProgressiveLayer>& layers);

} // namespace tarvik
