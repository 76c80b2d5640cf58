#pragma once
// The standalone run of a processing plug-in from the Plugins menu: the
// "Plugin Tool" dialog built from the plug-in's parameter schema, the request,
// the run and the handling of the products it reports. The request and the
// product plan are free functions, tested without a window.

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

class QFormLayout;
class QWidget;

namespace tarvik {

class TarvikMainWindow;

// What a standalone request sends of the scene.
struct PluginRequestScene {
    QStringList sourcePaths; // loaded source files, as stored, in scene order
    struct Layer {
        QString path;
        QString name;
        QString role; // rasters only
    };
    QList<Layer> rasters; // layers with a file path, in layer order
    QList<Layer> vectors;
    QString projectCrs;
};

// The request of a standalone run: abi, mode, project_crs, output_directory,
// inputs (point clouds, then rasters, then vectors), parameters and
// display_outputs.
QJsonObject tarvikPluginStandaloneRequest(const QString& mode, const PluginRequestScene& scene,
                                          const QString& outputDirectory, const QJsonObject& parameters,
                                          bool displayOutputs);

// How a standalone run treats each product of a response.
struct PluginProductPlan {
    enum class Kind { Raster, Vector, PointCloud, Listed };
    struct Product {
        QString path;
        Kind kind = Kind::Listed;
        bool display = false; // to be loaded into the display
    };
    QList<Product> products;  // existing files, in response order: the registered products
    QStringList missingPaths; // outputs naming no existing file, logged and skipped
};
// A response that does not parse or is not an object has no products.
PluginProductPlan tarvikPlanPluginProducts(const QString& response, bool displayOutputs);

// The type of a product as the standalone run compares it: trimmed,
// lower-cased, '-' turned into '_'.
QString tarvikNormalisedProductType(const QString& type);

// The default output folder of a standalone run.
QString tarvikPluginStandaloneOutputFolder(const QString& projectFolder, const QString& pluginName);

// One row per parameter of a schema, in schema order; the returned map names
// each parameter's widget, a later parameter of the same name replacing an
// earlier one (both rows are shown, only the later one is sent).
QMap<QString, QWidget*> tarvikBuildPluginParameterRows(QFormLayout* form, const QJsonArray& schema);
// The values of those widgets, by parameter name.
QJsonObject tarvikPluginParameterValues(const QMap<QString, QWidget*>& widgets);

// The whole run from a menu entry: dialog, request, run, products, summary.
// `outputFolder` empty means the default folder.
void tarvikRunProcessingPluginTool(TarvikMainWindow& window, const QString& pluginId, const QString& mode,
                                   const QString& outputFolder);

} // namespace tarvik
