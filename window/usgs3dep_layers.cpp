/*
 * Fills map layers with 3DEP data: one function builds a coverage layer from dataset outlines, the
 * other refreshes one feature of an existing tile layer in place. The refresh finds its feature by
 * position alone, so the layer's features must stay in the order of the plan's tiles. Both write
 * point counts as text in millions.
 */
#include "window/usgs3dep_layers.h"

#include <cmath>
#include <limits>

#include "download/ept_index.h"
#include "download/usgs3dep_area.h"
#include "download/usgs3dep_plan.h"

namespace tarvik {

bool usgs3depCoverageLayer(const std::vector<UsgsEptDataset>& list, const std::array<double, 4>& area,
                           const QString& crs, const Usgs3depSceneFrame& frame, VectorLayerRecord& layer,
                           int& datasets, QString* message)
{
    // Made before any output is touched, so a failure leaves layer and datasets as they were.
    const CrsTransformPtr transform = makeCrsTransform(QStringLiteral("EPSG:4326"), crs);
    if (!transform) {
        if (message)
            *message = QStringLiteral("The outlines cannot be transformed to ") + crs + QStringLiteral(".");
        return false;
    }
    layer = VectorLayerRecord{};
    layer.name = usgs3depCoverageLayerName;
    layer.crs = crs;
    layer.visible = true;
    layer.visible2d = true;
    layer.visible3d = false;
    layer.opacity = 0.85;
    layer.fill = true;
    // Each feature takes the colour of its own value, the year, on the 2D map.
    layer.colorByGapId = true;
    layer.lineWidth = 1.2;
    layer.attributeNames = {QStringLiteral("dataset"), QStringLiteral("year"), QStringLiteral("points_millions"),
                            QStringLiteral("ept_url")};
    layer.attributeTypes.insert(QStringLiteral("year"), kVectorAttributeInteger);
    layer.attributeTypes.insert(QStringLiteral("points_millions"), kVectorAttributeReal);
    datasets = 0;
    for (const UsgsEptDataset& dataset : list) {
        // Strict comparisons keep touching boxes: with an area from west -100 to east -99, a
        // dataset whose west edge is -99 still counts.
        if (area[0] > dataset.east || dataset.west > area[2] || area[1] > dataset.north || dataset.south > area[3])
            continue;
        // Counted per dataset before its rings are handled, so the number can differ from the
        // number of features: each ring becomes its own feature, and one that cannot be
        // transformed is dropped.
        ++datasets;
        for (const std::vector<QPointF>& ring : dataset.outline) {
            std::vector<QPointF> points = ring;
            if (!transformPointsInPlace(*transform, points))
                continue;
            QtVectorFeature feature;
            // For example x = 500100 with shift -500000 and scale 0.5 becomes 50.
            for (const QPointF& p : points)
                feature.vertices.emplace_back((p.x() + frame.shiftX) * frame.scale, (p.y() + frame.shiftY) * frame.scale);
            feature.attributes.insert(QStringLiteral("dataset"), dataset.name);
            feature.attributes.insert(QStringLiteral("year"),
                                      dataset.year >= 1 ? QString::number(dataset.year) : QString());
            feature.attributes.insert(QStringLiteral("points_millions"),
                                      QString::number(static_cast<double>(dataset.points) / 1e6, 'f', 1));
            feature.attributes.insert(QStringLiteral("ept_url"), dataset.url);
            // A year below 1 counts as unknown and gives NaN, matching the empty year text above.
            feature.value = dataset.year >= 1 ? static_cast<double>(dataset.year)
                                              : std::numeric_limits<double>::quiet_NaN();
            layer.features.push_back(std::move(feature));
        }
    }
    return true;
}

void usgs3depMirrorTileState(const Usgs3depPlanTile& tile, std::size_t index, VectorLayerRecord& layer)
{
    if (layer.features.size() <= index)
        return;
    QtVectorFeature& feature = layer.features[index];
    feature.color = usgs3depStatusColor(tile.status, tile.selected, 255);
    // Progress is a fraction: 0.456 shows as 46%. Any other status clears the label left by an
    // earlier update.
    feature.label = tile.status == 1 ? QStringLiteral("%1%").arg(std::lround(tile.progress * 100.0)) : QString();
    feature.attributes.insert(QStringLiteral("status"), usgs3depStatusText(tile));
    // A negative count gives way to the estimate; a count of 1,234,567 is written as 1.23.
    const double points = tile.points >= 0 ? static_cast<double>(tile.points) : tile.estimatedPoints;
    feature.attributes.insert(QStringLiteral("points_millions"), QString::number(points / 1e6, 'f', 2));
}

} // namespace tarvik
