#pragma once
// The Clip nodes of a Catalog run, at the start of its final products: the
// Catalog Clip cuts a node's files from the run's height-normalised tile
// clouds (catalog/catalog_clip.h) when it can; otherwise the shared Clip tool
// clips the sources for the node without its dialog.

#include <QStringList>

#include <filesystem>
#include <string>
#include <vector>

namespace tarvik {

class TarvikMainWindow;
struct WorkflowGraph;
struct WorkflowNode;

// The Clip node's stored settings as the Catalog Clip reads them; a text that
// is not a JSON object gives the defaults.
struct CatalogClipNodeSettings {
    int geometry = 1;           // 0 bounding boxes, 1 vector polygons or point plots
    bool separate = true;       // one file per polygon, else one merged file
    bool displayOutputs = true; // add the written files as layers
};
CatalogClipNodeSettings tarvikCatalogClipNodeSettings(const std::string& json);

// What a run hands its Clip nodes.
struct CatalogClipContext {
    // The height-normalised clouds of the tiles that were done, in tile order;
    // empty when the run did not normalise its tiles.
    std::vector<std::filesystem::path> tileClouds;
    std::filesystem::path productsFolder;
    std::filesystem::path runFolder;
    int writers = 0; // 0: the hardware threads capped by the processing-cores setting
};

// True when the Catalog Clip may serve the node: the run has normalised tile
// clouds, the node names a vector file, an enabled Height Normalization node
// lies upstream of it and it clips by polygons (geometry 1). Otherwise the
// shared Clip tool produces it.
bool tarvikCatalogClipTakesNode(const WorkflowGraph& graph, const WorkflowNode& node, const CatalogClipContext& context);

// The Catalog Clip of one node: true when it wrote at least one file (listed
// in `products`, logged, displayed as the node asks, the node done); false
// when it declined and nothing of the node changed.
bool tarvikRunCatalogClip(TarvikMainWindow& window, const WorkflowGraph& graph, WorkflowNode& node,
                          const CatalogClipContext& context, QStringList& products);

// Every enabled Clip node in graph order: the Catalog Clip, else the shared
// Clip tool for the node in Catalog mode. The first node neither produces is
// marked failed and ends the step. Returns the failed final products (0 or 1).
int tarvikCatalogClipNodes(TarvikMainWindow& window, WorkflowGraph& graph, const CatalogClipContext& context,
                           QStringList& products);

} // namespace tarvik
