#pragma once
// The run request a processing plug-in receives and the reading of its
// response, for the three callers: the Plugins menu ("standalone"), workflow
// nodes ("tarvikflow") and Catalog runs ("catalog"). Every request is complete
// in itself; the plug-in keeps nothing between two runs.

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace tarvik {

// What a request sends of the data: point clouds (paths as stored), then
// rasters, then vectors (layers with a file path, in layer order).
struct PluginRequestInputs {
    QStringList pointClouds;
    struct Layer {
        QString path;
        QString name;
        QString role; // rasters only; "Generic" when empty
    };
    QList<Layer> rasters;
    QList<Layer> vectors;
};

// The tile of a Catalog request, in source coordinates.
struct PluginCatalogTile {
    std::uint32_t id = 0;
    double minX = 0.0;
    double minY = 0.0;
    double maxX = 0.0;
    double maxY = 0.0;
    double buffer = 0.0; // metres
};

// abi, mode, project_crs, output_directory, inputs (point clouds with their
// name), parameters, display_outputs.
QJsonObject tarvikPluginStandaloneRequest(const QString& mode, const PluginRequestInputs& inputs,
                                          const QString& projectCrs, const QString& outputDirectory,
                                          const QJsonObject& parameters, bool displayOutputs);
// abi, mode "tarvikflow", output_directory, inputs, parameters (the node's
// stored text; anything but a JSON object gives {}).
QJsonObject tarvikPluginWorkflowRequest(const PluginRequestInputs& inputs, const QString& outputDirectory,
                                        const QString& storedParameters);
// abi, mode "catalog", output_directory, inputs (the run's point clouds),
// parameters and catalog_tile.
QJsonObject tarvikPluginCatalogRequest(const QStringList& pointClouds, const QString& outputDirectory,
                                       const QString& storedParameters, const PluginCatalogTile& tile);

// A planned tile's bounds from the cloud's local frame to source coordinates
// (x / scale - shift, the scale floored at 1e-15); the buffer is the larger of
// the run's tile buffer and the plug-in's own need.
PluginCatalogTile tarvikPluginCatalogTile(std::uint32_t id, double localMinX, double localMinY, double localMaxX,
                                          double localMaxY, double scale, double shiftX, double shiftY,
                                          double runBuffer, double requiredBuffer);

// Output folders: <project>/Standalone/Products/Plugins/<name>; the node's
// folder, else <project>/TarvikFlow/Products/Plugins/<node id>_<name>;
// <tile product folder>/Plugins/<node id>_<plug-in id>/tile_<tile id>.
// The plug-in's declared name or id enters as one safe folder name (never a
// separator, a drive colon, "." or "..", never empty), so a built folder is
// always below its parent; the result is empty when it would not be.
QString tarvikPluginFolderName(const QString& name);
QString tarvikPluginStandaloneOutputFolder(const QString& projectFolder, const QString& pluginName);
QString tarvikPluginWorkflowOutputFolder(const QString& nodeOutputFolder, const QString& projectFolder,
                                         std::uint32_t nodeId, const QString& pluginName);
QString tarvikPluginCatalogOutputFolder(const QString& tileProductFolder, std::uint32_t nodeId,
                                        const QString& pluginId, std::uint32_t tileId);

// How a run treats each product of a response.
struct PluginProductPlan {
    enum class Kind { Raster, Vector, PointCloud, Listed };
    struct Product {
        QString path;
        Kind kind = Kind::Listed;
        bool display = false; // to be loaded into the display
    };
    QList<Product> products;  // existing files, in response order: the registered products
    QStringList missingPaths; // outputs naming no existing file, skipped
};
// Standalone: the type trimmed, lower-cased and '-' made '_' picks raster
// ("raster", "geotiff"), vector ("vector", "geojson", "geopackage") or point
// cloud ("point_cloud", "las", "laz"); shown when the request asked for it and
// the output's "display" (true when missing) allows. A response that does not
// parse or is not an object has no products.
PluginProductPlan tarvikPlanPluginProducts(const QString& response, bool displayOutputs);
// Workflow runs: only the exact types "raster" and "vector" are loaded, and
// only when the node shows its final product.
PluginProductPlan tarvikPlanWorkflowPluginProducts(const QString& response, bool nodeDisplaysProduct);

QString tarvikNormalisedProductType(const QString& type);

} // namespace tarvik
