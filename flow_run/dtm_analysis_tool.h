#pragma once
// The DTM analysis tools: terrain rasters derived from the scene's DTM alone
// (slope, aspect, hillshade and the Terrain Ruggedness Index; the other names
// of the list are accepted and answered by the engine), shown as a raster
// layer draped on the DTM and saved as GeoTIFF on request. Also the DTM
// prerequisite that every tool of the list, Contours included, passes first,
// and the registration of this area's tool bodies.

#include <QString>

#include <cstdint>
#include <vector>

#include "scene/layer_records.h"
#include "terrain/dtm_analysis.h"
#include "terrain/terrain_derivatives.h"

namespace tarvik {

struct ToolRunContext;
struct WorkflowNode;

// Working values of one run, with their defaults.
struct DtmAnalysisSettings {
    DtmSmoothingOptions smoothing;
    double azimuth = 315.0;
    double elevation = 45.0;
    double contrastGamma = 0.9;
    double zFactor = 1.0;
    double ambient = 0.15;
    bool multidirectional = false;
    bool display = true;
    HillshadeParams analysis; // only the radius is read
};
// The terrain-analysis fields of a workflow node; the radius is at least 1.
DtmAnalysisSettings tarvikDtmAnalysisSettingsFromNode(const WorkflowNode& node);

// The product layer of a DTM analysis tool: named after the tool, drawn grey
// for "Hillshade" and with the colour ramp otherwise between `low` and
// `high`, draped on the DTM 0.02 m above it.
RasterLayerRecord tarvikMakeDtmAnalysisLayer(const QString& tool, std::int32_t cols, std::int32_t rows, float originX,
                                             float originY, float cellSize, const std::vector<float>& values,
                                             const std::vector<std::uint8_t>& valid, double low, double high);

// Makes sure a DTM is there for a tool of the DTM analysis list: asks for one
// (interactive) or runs the "DTM" tool (not interactive) when none is loaded
// and the run is not on the checked inputs. False when the run ends here.
bool tarvikEnsureAnalysisDtm(ToolRunContext& run);

// The body of "Slope", "Aspect", "Hillshade", "Terrain Ruggedness Index (TRI)"
// and the names without a product.
bool tarvikRunDtmAnalysisTool(ToolRunContext& run);

// Registers the bodies of Grid Metrics, Cloud Metrics, the DTM analysis tools
// and Contours with the run frame.
void tarvikRegisterAnalysisToolBodies();

} // namespace tarvik
