#pragma once
// The 3DEP layers of the project's 2D map: the outlines of the EPT datasets
// around the download area, coloured by year, and the state of plan tiles
// mirrored into a layer named "3DEP download tiles" when a project holds one.

#include <QString>

#include <array>
#include <cstddef>
#include <vector>

#include "download/usgs3dep_records.h"
#include "scene/layer_records.h"

namespace tarvik {

inline const QString usgs3depCoverageLayerName = QStringLiteral("3DEP coverage (USGS on AWS)");
inline const QString usgs3depTileLayerName = QStringLiteral("3DEP download tiles");

// Where scene coordinates come from: local = (source + shift) x scale.
struct Usgs3depSceneFrame {
    double shiftX = 0.0;
    double shiftY = 0.0;
    double scale = 1.0;
};

// The coverage layer of the datasets whose box meets `area` (W, S, E, N in
// degrees; touching boxes meet), their outlines in `crs` moved into the
// scene frame. `datasets` receives how many datasets meet the area. False
// with `message` set when the outlines cannot be transformed to `crs`.
bool usgs3depCoverageLayer(const std::vector<UsgsEptDataset>& list, const std::array<double, 4>& area,
                           const QString& crs, const Usgs3depSceneFrame& frame, VectorLayerRecord& layer,
                           int& datasets, QString* message);

// Writes the state of plan tile `index` into feature `index` of a tile layer
// (colour, progress label, "status" and "points_millions"); nothing when the
// layer has no such feature.
void usgs3depMirrorTileState(const Usgs3depPlanTile& tile, std::size_t index, VectorLayerRecord& layer);

} // namespace tarvik
