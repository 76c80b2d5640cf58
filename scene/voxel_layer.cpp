/*
 * Turns the accumulated voxels of a metric run into a coloured box layer and places it in the
 * scene. makeVoxelLayer() picks the colouring, fillVoxelLayerBoxes() appends geometry and metric
 * values, and addOrReplaceVoxelLayer() settles the colour attribute, has recolorVoxelLayer() paint
 * the boxes and swaps the layer in. The steps meet in the layer record, where value k of an
 * attribute array colours box k, so boxes and values have to be appended together and in the same
 * order.
 */
#include "scene/voxel_layer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "metrics/voxel_metric_values.h"
#include "scene/display_colors.h"
#include "scene/scene_model.h"

namespace tarvik {

namespace {

// A box is nine floats: lower corner, upper corner and, from offset 6, red, green and blue.
constexpr std::size_t kBoxFloats = 9;
// A triangle vertex is six floats: the position, then its colour from offset 3.
constexpr std::size_t kVertexFloats = 6;
constexpr std::size_t kVerticesPerBox = 36;

std::vector<double>& arrayNamed(VectorLayerRecord& layer, const std::string& name)
{
    // Indexing creates an empty array for a name not seen before, so a metric needs no
    // registration.
    return layer.attributeArrays[QString::fromStdString(name)];
}

} // namespace

QColor voxelClassColor(double value)
{
    if (value == 2.0)
        return QColor(140, 92, 50);
    if (value == 3.0)
        return QColor(170, 220, 70);
    if (value == 4.0)
        return QColor(60, 180, 65);
    if (value == 5.0)
        return QColor(20, 110, 35);
    if (value == 6.0)
        return QColor(220, 80, 60);
    if (value == 9.0)
        return QColor(50, 140, 230);
    if (value == 0.0 || value == 1.0)
        return QColor(150, 150, 150);
    // The fractional part of the product spreads neighbouring values around the colour circle: 7
    // gives 4.326 and so hue 0.326, 8 gives 4.944 and so hue 0.944. Through the absolute value, -7
    // shares the hue of 7.
    const double scaled = std::fabs(value) * 0.61803398875;
    double hue = scaled - std::floor(scaled);
    // An infinite or NaN value ends up as NaN here, which is no usable hue.
    if (!std::isfinite(hue))
        hue = 0.0;
    return QColor::fromHsvF(static_cast<float>(hue), 0.65f, 0.9f, 1.0f);
}

bool isCategoricalVoxelAttribute(const QString& name)
{
    static const char* const names[] = {"majority_class", "voxel_class", "voxel_type", "class_tie",
                                        "type_tie",       "mixed_class", "pca_valid"};
    for (const char* n : names)
        if (name == QLatin1String(n))
            return true;
    return false;
}

VectorLayerRecord makeVoxelLayer(const VoxelMetricSettings& settings, const QString& name)
{
    VectorLayerRecord layer;
    layer.name = name;
    // Boxes have no 2D footprint of their own and are never filled polygons.
    layer.visible2d = false;
    layer.fill = false;
    // An attribute given by name wins over a numbered metric.
    if (!settings.attribute.empty()) {
        layer.colorAttribute = QString::fromStdString(settings.attribute);
    } else if (settings.metric != 0) {
        const std::vector<std::string>& base = voxel_base_metric_names();
        const int last = static_cast<int>(base.size()) - 1;
        // An index outside the list is pulled to its nearer end: with 20 names, 25 selects index
        // 19 and -1 selects index 0.
        layer.colorAttribute = QString::fromStdString(base[static_cast<std::size_t>(std::clamp(settings.metric, 0, last))]);
    } else {
        layer.colorAttribute = QStringLiteral("voxel_class");
    }
    layer.palette = settings.palette;
    layer.reversePalette = settings.reverse;
    // The setting can only add category colouring; a listed name stays categorical even when it is
    // off.
    layer.categorical = settings.categorical || isCategoricalVoxelAttribute(layer.colorAttribute);
    return layer;
}

std::uint64_t fillVoxelLayerBoxes(VectorLayerRecord& layer, const VoxelAccumulatorMap& voxels,
                                  const VoxelMetricSettings& settings, const PointCloudLoadTransform& transform)
{
    // A negative minimum becomes 0 before the cast, which would otherwise turn it into a huge
    // number no voxel reaches.
    const std::uint64_t minimum = static_cast<std::uint64_t>(std::max(settings.points, 0));
    std::vector<const VoxelAccumulatorMap::value_type*> kept;
    kept.reserve(voxels.size());
    for (const auto& entry : voxels)
        if (entry.second.count >= minimum)
            kept.push_back(&entry);
    // Orders the boxes by voxel key instead of the map's iteration order. The entries point into
    // the map, so it must not change until the loop below is done.
    std::sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) { return voxel_key_less(a->first, b->first); });
    if (kept.empty())
        return 0;

    const std::vector<std::string> names = voxel_output_metric_names(settings);
    const VoxelMetricCodePlan plan = resolve_voxel_metric_codes(settings, names);
    // Looked up once here rather than per voxel. The pointers are held while more arrays are
    // added, so the attribute map must keep its elements in place.
    std::vector<std::vector<double>*> planArrays;
    if (plan.usable)
        for (const std::string& name : names)
            planArrays.push_back(&arrayNamed(layer, name));
    std::vector<double>& sizeXYArray = arrayNamed(layer, "size_xy");
    std::vector<double>& sizeZArray = arrayNamed(layer, "size_z");
    layer.voxelBoxes.reserve(layer.voxelBoxes.size() + kept.size() * kBoxFloats);

    const double scale = transform.scale;
    for (const auto* entry : kept) {
        const VoxelKey& key = entry->first;
        const VoxelAccumulator& voxel = entry->second;
        if (plan.usable) {
            const VoxelMetricCodeValues coded = evaluate_voxel_metric_codes(voxel, settings, plan);
            for (std::size_t k = 0; k < planArrays.size() && k < coded.values.size(); ++k)
                planArrays[k]->push_back(coded.values[k]);
        } else {
            for (const auto& [name, value] : evaluate_voxel_expressions(voxel, settings))
                arrayNamed(layer, name).push_back(value);
        }
        // The voxel's own edge length counts first; zero or less falls back to the settings.
        const double sizeXY = voxel.size_xy > 0.0 ? voxel.size_xy : settings.xy;
        const double sizeZ = voxel.size_z > 0.0 ? voxel.size_z : settings.z;
        sizeXYArray.push_back(sizeXY);
        sizeZArray.push_back(sizeZ);
        const double ix = static_cast<double>(key.ix);
        const double iy = static_cast<double>(key.iy);
        const double iz = static_cast<double>(key.iz);
        // Index times edge, plus shift, times scale: index 3 with edge 2, shift -1 and scale 1
        // spans 5 to 7. Cells of equal size share their faces exactly, because index + 1 gives the
        // same product as the next cell's index. Narrowing to float comes last, so large
        // coordinates are shifted in double precision. The colour stays black until the layer is
        // recoloured.
        const float box[kBoxFloats] = {
            static_cast<float>((ix * sizeXY + transform.shift_x) * scale),
            static_cast<float>((iy * sizeXY + transform.shift_y) * scale),
            static_cast<float>((iz * sizeZ + transform.shift_z) * scale),
            static_cast<float>(((ix + 1.0) * sizeXY + transform.shift_x) * scale),
            static_cast<float>(((iy + 1.0) * sizeXY + transform.shift_y) * scale),
            static_cast<float>(((iz + 1.0) * sizeZ + transform.shift_z) * scale),
            0.0f,
            0.0f,
            0.0f};
        layer.voxelBoxes.insert(layer.voxelBoxes.end(), box, box + kBoxFloats);
    }
    return kept.size();
}

void recolorVoxelLayer(VectorLayerRecord& layer)
{
    const auto found = layer.attributeArrays.find(layer.colorAttribute);
    if (found == layer.attributeArrays.end() || found->second.empty())
        return;
    const std::vector<double>& values = found->second;
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    for (const double v : values) {
        // One infinity in the range would make the ramp useless for the other values.
        if (!std::isfinite(v))
            continue;
        low = std::min(low, v);
        high = std::max(high, v);
    }
    const std::size_t boxes = layer.voxelBoxes.size() / kBoxFloats;
    const std::size_t vertices = layer.voxelColors.size() / kVertexFloats;
    for (std::size_t k = 0; k < values.size(); ++k) {
        const double v = values[k];
        // Stays grey for a value that is not finite.
        QColor colour(128, 128, 128);
        if (std::isfinite(v)) {
            if (layer.categorical) {
                const auto user = layer.categoryColors.find(v);
                colour = user != layer.categoryColors.end() ? user->second : voxelClassColor(v);
            } else {
                // Values from 2 to 10 put 4 at (4 - 2) / (10 - 2) = 0.25. When all values are
                // equal the middle of the ramp avoids a division by zero.
                const double t = low < high ? (v - low) / (high - low) : 0.5;
                colour = tarvikRampColor(t, layer.palette, layer.reversePalette);
            }
        }
        const float rgb[3] = {static_cast<float>(colour.redF()), static_cast<float>(colour.greenF()),
                              static_cast<float>(colour.blueF())};
        if (k < boxes)
            std::copy(rgb, rgb + 3, layer.voxelBoxes.begin() + static_cast<std::ptrdiff_t>(k * kBoxFloats + 6));
        // Box k owns vertices 36k to 36k + 35, so box 2 covers 72 to 107. A layer without
        // triangles skips this loop.
        for (std::size_t j = k * kVerticesPerBox; j < (k + 1) * kVerticesPerBox && j < vertices; ++j)
            std::copy(rgb, rgb + 3, layer.voxelColors.begin() + static_cast<std::ptrdiff_t>(j * kVertexFloats + 3));
    }
}

void addOrReplaceVoxelLayer(QtSceneModel& scene, VectorLayerRecord&& layer, const QString& baseName,
                            std::uint64_t cubes)
{
    // Has to precede the recolouring, which does nothing when the attribute is missing.
    if (layer.attributeArrays.find(layer.colorAttribute) == layer.attributeArrays.end()) {
        layer.colorAttribute = QStringLiteral("voxel_class");
        layer.categorical = true;
    }
    layer.name += QStringLiteral(" (%1 cubes)").arg(cubes);
    recolorVoxelLayer(layer);
    // The bracket belongs to the prefix so that "Voxels" does not also match "Voxels 2 (10
    // cubes)".
    const QString prefix = baseName + QStringLiteral(" (");
    auto& vectors = scene.vectors;
    // Old layers go before the new one is appended, since its name can carry the same prefix.
    vectors.erase(std::remove_if(vectors.begin(), vectors.end(),
                                 [&prefix](const VectorLayerRecord& v) { return v.name.startsWith(prefix); }),
                  vectors.end());
    vectors.push_back(std::move(layer));
}

} // namespace tarvik
