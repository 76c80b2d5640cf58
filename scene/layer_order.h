#pragma once
// The orders in which the layer tree lists the scene's layers and what a
// drag in the tree does to them. The tree never moves items itself: these
// functions change the model, and the tree is rebuilt from it.

#include <QList>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "scene/layer_records.h"

namespace tarvik {

// A move of one raster or vector layer in the tree: the layer at fromIndex is
// put before (or after) the layer at toIndex, as the tree shows them.
struct LayerReorderRequest {
    std::int32_t fromIndex = 0;
    std::int32_t toIndex = 0;
    bool after = false;
};

// The tree lists the layer drawn on top (the last index) first. Both return
// false and change nothing when an index is outside the list or the move
// cannot be made.
bool tarvikReorderRasterLayers(const LayerReorderRequest& request, std::vector<RasterLayerRecord>& layers);
bool tarvikReorderVectorLayers(const LayerReorderRequest& request, std::vector<VectorLayerRecord>& layers);

// The order in which a collection's sources are listed: the sources named by
// `order` (each path once, paths no longer loaded skipped), then every other
// source in index order.
std::vector<std::size_t> tarvikCloudSourceDisplayOrder(const QList<QString>& order,
                                                       const std::vector<std::filesystem::path>& sources);

// Moves source `from` before (or after) source `to` in `order`. An order that
// does not list every source exactly once is first reset to the source order.
// False and `order` unchanged when an index is outside the source list.
bool tarvikMoveCloudSource(QList<QString>& order, const std::vector<std::filesystem::path>& sources,
                           std::int64_t from, std::int64_t to, bool after);

// `catalogOverlayOrder` completed with the overlay kinds it lacks, in their
// standard order ("catalogsourcefootprints", "catalogcore", "catalogbuffer").
QList<QString> tarvikCatalogOverlayOrder(const QList<QString>& stored);

// The text a source path is stored under in `cloudSourceOrder`.
QString tarvikSourcePathText(const std::filesystem::path& path);

} // namespace tarvik
