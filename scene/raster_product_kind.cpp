/*
 * Guesses a raster's kind from words in its file name and sets the display fields of a layer
 * record to suit a kind. The kind string is the link between the two functions, so a spelling
 * changed in one has to be changed in the other.
 */
#include "scene/raster_product_kind.h"

#include <QFileInfo>

#include <initializer_list>

namespace tarvik {

namespace {

bool containsAny(const QString& name, std::initializer_list<const char*> words)
{
    for (const char* word : words)
        if (name.contains(QLatin1String(word)))
            return true;
    return false;
}

} // namespace

QString tarvikProductKindFromFileName(const QString& path)
{
    const QString name = QFileInfo(path).completeBaseName().toLower();
    if (name.isEmpty())
        return {};
    // Order decides names that hold several words: "dtm_slope.tif" is a Slope and
    // "terrain_ruggedness.tif" a Metric, because the terrain words are tested last.
    if (containsAny(name, {"hillshade", "hill_shade", "shade"}))
        return QStringLiteral("Hillshade");
    if (name.contains(QLatin1String("slope")))
        return QStringLiteral("Slope");
    if (name.contains(QLatin1String("aspect")))
        return QStringLiteral("Aspect");
    if (containsAny(name, {"curvature", "ruggedness", "landform", "relief", "tpi", "tri", "metric", "density"}))
        return QStringLiteral("Metric");
    if (containsAny(name, {"canopy", "chm"}))
        return QStringLiteral("CHM");
    if (containsAny(name, {"elevation", "dtm", "terrain"}))
        return QStringLiteral("Terrain");
    return {};
}

void tarvikApplyRasterKind(RasterLayerRecord& record, const QString& kind, const QString& title)
{
    if (kind.isEmpty())
        return;
    // The role takes any non-empty kind, while the display fields change just for the six kinds
    // compared below.
    record.role = kind;
    if (kind == QLatin1String("Slope") || kind == QLatin1String("Aspect") || kind == QLatin1String("Hillshade") ||
        kind == QLatin1String("Metric")) {
        record.terrain = false;
        record.drape = true;
        record.visible3d = true;
        record.visible = true;
        if (kind == QLatin1String("Hillshade"))
            record.palette = 2;
        // An existing description wins, then the title, then the kind itself.
        if (record.bandDescription.isEmpty())
            record.bandDescription = title.isEmpty() ? kind : title;
    } else if (kind == QLatin1String("Terrain")) {
        record.terrain = true;
        record.drape = false;
        record.visible3d = true;
    } else if (kind == QLatin1String("CHM")) {
        record.isChm = true;
        record.chmBase = true;
        record.drape = true;
        record.visible3d = true;
    }
}

} // namespace tarvik
