/*
 * Builds the JSON requests for processing plug-ins, works out the folders their outputs go to, and
 * turns their JSON responses into product plans. The request builders share one layout for inputs,
 * the built folders pass through folderBelow(), and both planners run planProducts() with a
 * classification rule of their own. Nothing is kept between calls, so each result follows from the
 * arguments and, for plans, from which output paths exist at that moment.
 */
#include "plugins/plugin_requests.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <functional>

namespace tarvik {

namespace {

// Clouds come first, then rasters, then vectors, each group in the caller's order. The flag
// affects clouds only: their name is made from the path, while layers bring their own name and
// send it in every request.
QJsonArray inputArray(const PluginRequestInputs& inputs, bool namedClouds)
{
    QJsonArray array;
    for (const QString& path : inputs.pointClouds) {
        QJsonObject cloud{{QStringLiteral("type"), QStringLiteral("point_cloud")}, {QStringLiteral("path"), path}};
        // Only the last extension is dropped, so "site.v2.laz" is named "site.v2".
        if (namedClouds)
            cloud.insert(QStringLiteral("name"), QFileInfo(path).completeBaseName());
        array.append(cloud);
    }
    for (const PluginRequestInputs::Layer& raster : inputs.rasters)
        array.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("raster")},
                                 {QStringLiteral("role"), raster.role.isEmpty() ? QStringLiteral("Generic") : raster.role},
                                 {QStringLiteral("path"), raster.path},
                                 {QStringLiteral("name"), raster.name}});
    for (const PluginRequestInputs::Layer& vector : inputs.vectors)
        array.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("vector")},
                                 {QStringLiteral("path"), vector.path},
                                 {QStringLiteral("name"), vector.name}});
    return array;
}

QJsonObject storedParameterObject(const QString& text)
{
    // Text that does not parse gives a null document, and its object() is empty, as it is for a
    // JSON array. Bad stored text therefore sends empty parameters and does not stop the request.
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// The outputs of a response that name existing files, each classified by the
// caller's rule; the others are listed as missing.
PluginProductPlan planProducts(const QString& response,
                               const std::function<void(const QJsonObject&, PluginProductPlan::Product&)>& classify)
{
    PluginProductPlan plan;
    const QJsonDocument document = QJsonDocument::fromJson(response.toUtf8());
    // Unparsable text ends here as well, since a null document is not an object; the plan then has
    // neither products nor missing paths.
    if (!document.isObject())
        return plan;
    for (const QJsonValue& element : document.object().value(QStringLiteral("outputs")).toArray()) {
        const QJsonObject output = element.toObject();
        const QString path = output.value(QStringLiteral("path")).toString();
        if (path.isEmpty() || !QFileInfo::exists(path)) {
            // An output without a path, or an element that is not an object, is recorded as an
            // empty text, so the list still counts it.
            plan.missingPaths << path;
            continue;
        }
        PluginProductPlan::Product product;
        product.path = path;
        // The product arrives as Listed and not displayed, and a rule sets only what it
        // recognises. An unknown type therefore stays in the plan as a product that is not loaded.
        classify(output, product);
        plan.products.append(product);
    }
    return plan;
}

} // namespace

// The caller supplies the mode and a ready parameter object here, while the workflow and catalog
// builders fix the mode and parse stored text.
QJsonObject tarvikPluginStandaloneRequest(const QString& mode, const PluginRequestInputs& inputs,
                                          const QString& projectCrs, const QString& outputDirectory,
                                          const QJsonObject& parameters, bool displayOutputs)
{
    return QJsonObject{{QStringLiteral("abi"), 2},
                       {QStringLiteral("mode"), mode},
                       {QStringLiteral("project_crs"), projectCrs},
                       {QStringLiteral("output_directory"), outputDirectory},
                       {QStringLiteral("inputs"), inputArray(inputs, true)},
                       {QStringLiteral("parameters"), parameters},
                       {QStringLiteral("display_outputs"), displayOutputs}};
}

QJsonObject tarvikPluginWorkflowRequest(const PluginRequestInputs& inputs, const QString& outputDirectory,
                                        const QString& storedParameters)
{
    return QJsonObject{{QStringLiteral("abi"), 2},
                       {QStringLiteral("mode"), QStringLiteral("tarvikflow")},
                       {QStringLiteral("output_directory"), outputDirectory},
                       {QStringLiteral("inputs"), inputArray(inputs, false)},
                       {QStringLiteral("parameters"), storedParameterObject(storedParameters)}};
}

QJsonObject tarvikPluginCatalogRequest(const QStringList& pointClouds, const QString& outputDirectory,
                                       const QString& storedParameters, const PluginCatalogTile& tile)
{
    // Only the clouds are filled in, so a catalog request carries no rasters or vectors.
    PluginRequestInputs inputs;
    inputs.pointClouds = pointClouds;
    return QJsonObject{{QStringLiteral("abi"), 2},
                       {QStringLiteral("mode"), QStringLiteral("catalog")},
                       {QStringLiteral("output_directory"), outputDirectory},
                       {QStringLiteral("inputs"), inputArray(inputs, false)},
                       {QStringLiteral("parameters"), storedParameterObject(storedParameters)},
                       {QStringLiteral("catalog_tile"), QJsonObject{{QStringLiteral("id"), static_cast<qint64>(tile.id)},
                                                                    {QStringLiteral("min_x"), tile.minX},
                                                                    {QStringLiteral("min_y"), tile.minY},
                                                                    {QStringLiteral("max_x"), tile.maxX},
                                                                    {QStringLiteral("max_y"), tile.maxY},
                                                                    {QStringLiteral("buffer"), tile.buffer}}}};
}

PluginCatalogTile tarvikPluginCatalogTile(std::uint32_t id, double localMinX, double localMinY, double localMaxX,
                                          double localMaxY, double scale, double shiftX, double shiftY,
                                          double runBuffer, double requiredBuffer)
{
    // The floor keeps a zero scale from dividing by zero; a negative scale is raised to it too.
    const double s = std::max(scale, 1e-15);
    PluginCatalogTile tile;
    tile.id = id;
    // Undoes local = (source + shift) * scale. With scale 0.5 and shift -1000, a local 50 gives 50
    // / 0.5 + 1000 = 1100, and (1100 - 1000) * 0.5 leads back to 50.
    tile.minX = localMinX / s - shiftX;
    tile.minY = localMinY / s - shiftY;
    tile.maxX = localMaxX / s - shiftX;
    tile.maxY = localMaxY / s - shiftY;
    // The buffer is not divided by the scale as the bounds are: a run buffer of 10 and a need of
    // 25 give 25.
    tile.buffer = std::max(runBuffer, requiredBuffer);
    return tile;
}

QString tarvikPluginFolderName(const QString& name)
{
    // The project-name rule: characters a file system gives a meaning
    // (separators, drive colons, wildcards) become "_" and trailing dots
    // go, so "." and ".." end up empty and take the fallback.
    QString clean = name.trimmed();
    static const QString forbidden = QStringLiteral("\\/:*?\"<>|");
    // Each character is swapped one for one, control characters included, so "Cut/Fill: v2"
    // becomes "Cut_Fill_ v2". Different names can end up equal: "a/b" and "a:b" both give "a_b".
    for (QChar& c : clean) {
        if (forbidden.contains(c) || c.category() == QChar::Other_Control)
            c = QLatin1Char('_');
    }
    while (clean.endsWith(QLatin1Char('.')))
        clean.chop(1);
    clean = clean.trimmed();
    return clean.isEmpty() ? QStringLiteral("Plugin") : clean;
}

namespace {

// <parent>/<relative>, or empty when the cleaned result is not below parent.
QString folderBelow(const QString& parent, const QString& relative)
{
    // Both paths are made absolute and cleaned before the comparison, so that it can work on plain
    // text with no ".." left to mislead it.
    const QString root = QDir::cleanPath(QDir(parent).absolutePath());
    const QString folder = QDir::cleanPath(QDir(root).filePath(relative));
    // The closing separator keeps a sibling from matching: "/data/job2" starts with "/data/job"
    // but not with "/data/job/". A root of "/" already ends in one, and a second would match
    // nothing.
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return folder.startsWith(prefix) && folder.size() > prefix.size() ? folder : QString();
}

} // namespace

QString tarvikPluginStandaloneOutputFolder(const QString& projectFolder, const QString& pluginName)
{
    return folderBelow(projectFolder,
                       QStringLiteral("Standalone/Products/Plugins/") + tarvikPluginFolderName(pluginName));
}

QString tarvikPluginWorkflowOutputFolder(const QString& nodeOutputFolder, const QString& projectFolder,
                                         std::uint32_t nodeId, const QString& pluginName)
{
    // A folder set on the node wins and is returned as given; only the built one goes through
    // folderBelow().
    if (!nodeOutputFolder.isEmpty())
        return nodeOutputFolder;
    // The node id keeps two nodes with the same plug-in apart: nodes 7 and 9 running "Slope" write
    // to "7_Slope" and "9_Slope".
    return folderBelow(projectFolder, QStringLiteral("TarvikFlow/Products/Plugins/%1_%2")
                                          .arg(nodeId)
                                          .arg(tarvikPluginFolderName(pluginName)));
}

QString tarvikPluginCatalogOutputFolder(const QString& tileProductFolder, std::uint32_t nodeId,
                                        const QString& pluginId, std::uint32_t tileId)
{
    // Each tile gets a folder of its own, so tiles of one node do not share output names: node 7,
    // plug-in "dem" and tile 12 give "Plugins/7_dem/tile_12".
    return folderBelow(tileProductFolder, QStringLiteral("Plugins/%1_%2/tile_%3")
                                              .arg(nodeId)
                                              .arg(tarvikPluginFolderName(pluginId))
                                              .arg(tileId));
}

QString tarvikNormalisedProductType(const QString& type)
{
    // " Point-Cloud " becomes "point_cloud", so spelling variants meet the same comparison in the
    // standalone planner.
    QString normalised = type.trimmed().toLower();
    normalised.replace(QLatin1Char('-'), QLatin1Char('_'));
    return normalised;
}

PluginProductPlan tarvikPlanPluginProducts(const QString& response, bool displayOutputs)
{
    return planProducts(response, [displayOutputs](const QJsonObject& output, PluginProductPlan::Product& product) {
        const QString type = tarvikNormalisedProductType(output.value(QStringLiteral("type")).toString());
        if (type == QLatin1String("raster") || type == QLatin1String("geotiff"))
            product.kind = PluginProductPlan::Kind::Raster;
        else if (type == QLatin1String("vector") || type == QLatin1String("geojson") ||
                 type == QLatin1String("geopackage"))
            product.kind = PluginProductPlan::Kind::Vector;
        else if (type == QLatin1String("point_cloud") || type == QLatin1String("las") || type == QLatin1String("laz"))
            product.kind = PluginProductPlan::Kind::PointCloud;
        // A "display" value that is missing or not a boolean counts as true. A type such as "csv"
        // stays Listed and is not displayed whatever the output asks for.
        product.display = displayOutputs && output.value(QStringLiteral("display")).toBool(true) &&
                          product.kind != PluginProductPlan::Kind::Listed;
    });
}

PluginProductPlan tarvikPlanWorkflowPluginProducts(const QString& response, bool nodeDisplaysProduct)
{
    return planProducts(response, [nodeDisplaysProduct](const QJsonObject& output, PluginProductPlan::Product& product) {
        // The type is compared as written, without normalising: "Raster" or "geotiff" stays Listed
        // here, though the standalone planner would take both as rasters.
        const QString type = output.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("raster"))
            product.kind = PluginProductPlan::Kind::Raster;
        else if (type == QLatin1String("vector"))
            product.kind = PluginProductPlan::Kind::Vector;
        // The node's setting alone decides for both loaded kinds; an output's own "display" value
        // is not read in workflow runs.
        product.display = nodeDisplaysProduct && product.kind != PluginProductPlan::Kind::Listed;
    });
}

} // namespace tarvik
