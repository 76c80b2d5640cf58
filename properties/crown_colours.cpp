/*
 * Recolours a tree-crown mesh in place and sets its alpha. Colouring first gathers each tree's
 * stored colour and chosen attribute value from the features, then walks the vertices and looks
 * each one up by its tree ID in meshArrayE. Colour is written to offsets 3 to 5 of the seven-float
 * vertex and alpha to offset 6, so the two operations can run in either order.
 */
#include "properties/crown_colours.h"

#include <algorithm>
#include <limits>

#include <QColor>
#include <QHash>

#include "scene/display_colors.h"
#include "scene/layer_records.h"

namespace tarvik {

bool tarvikIsCrownLayer(const VectorLayerRecord& layer)
{
    // all_of is true for an empty list, so a layer with triangles and no features at all also
    // passes.
    return !layer.surfaceTriangles.empty() &&
           std::all_of(layer.features.begin(), layer.features.end(),
                       [](const QtVectorFeature& feature) { return feature.vertices.empty(); });
}

QStringList tarvikCrownColourAttributes(const VectorLayerRecord& layer)
{
    QStringList names;
    for (const QString& name : layer.attributeNames) {
        if (name == QLatin1String("tree_id") || name == QLatin1String("colour") ||
            name == QLatin1String("transparency"))
            continue;
        // A name without a declared type counts as a number.
        const int type = layer.attributeTypes.value(name, kVectorAttributeReal);
        if (type == kVectorAttributeInteger || type == kVectorAttributeReal)
            names << name;
    }
    return names;
}

void tarvikRecolorTreeCrowns(VectorLayerRecord& layer, int colorBy, int palette)
{
    const int mode = std::max(colorBy, 0);
    const QStringList candidates = tarvikCrownColourAttributes(layer);
    // Stays empty when colorBy points past the candidates; no value is then gathered and the
    // vertices fall back to their tree's own colour, though the mode is still stored.
    QString attribute;
    if (mode == 1)
        attribute = QStringLiteral("tree_id");
    else if (mode >= 2 && mode - 2 < candidates.size())
        attribute = candidates[mode - 2];

    QHash<std::uint32_t, QColor> treeColour;
    QHash<std::uint32_t, double> value;
    for (const QtVectorFeature& feature : layer.features) {
        bool ok = false;
        const std::uint32_t id = feature.attributes.value(QStringLiteral("tree_id")).toUInt(&ok);
        if (!ok)
            continue;
        // A later feature with the same tree ID replaces the earlier one.
        treeColour.insert(id, QColor(feature.attributes.value(QStringLiteral("colour"))));
        if (mode > 0 && !attribute.isEmpty()) {
            bool number = false;
            const double v = feature.attributes.value(attribute).toDouble(&number);
            // Text that is not a number counts as 0.0 and so takes part in the range below.
            value.insert(id, number ? v : 0.0);
        }
    }
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (const double v : value) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // The shorter array sets the limit: 21 floats (3 vertices) with 2 IDs colours 2 vertices.
    const std::size_t vertices = std::min(layer.surfaceTriangles.size() / 7, layer.meshArrayE.size());
    for (std::size_t i = 0; i < vertices; ++i) {
        const std::uint32_t id = layer.meshArrayE[i];
        QColor colour;
        const auto found = value.constFind(id);
        if (mode == 0 || found == value.constEnd()) {
            const auto own = treeColour.constFind(id);
            colour = own == treeColour.constEnd() ? QColor(220, 220, 220) : *own;
            // An absent or unreadable colour text is drawn black.
            if (!colour.isValid())
                colour = Qt::black;
        } else {
            // With lo 2 and hi 10, a value of 4 lands at 0.25 of the ramp. Equal bounds would
            // divide by zero, hence the fixed middle.
            colour = lo < hi ? tarvikRampColor(std::clamp((*found - lo) / (hi - lo), 0.0, 1.0), palette, false)
                             : tarvikRampColor(0.5, palette, false);
        }
        float* v = &layer.surfaceTriangles[i * 7];
        v[3] = static_cast<float>(colour.redF());
        v[4] = static_cast<float>(colour.greenF());
        v[5] = static_cast<float>(colour.blueF());
    }
    layer.crownColorBy = mode;
    layer.crownPalette = palette;
}

void tarvikSetCrownOpacity(VectorLayerRecord& layer, float opacity)
{
    layer.crownOpacity = opacity;
    const std::size_t vertices = std::min(layer.surfaceTriangles.size() / 7, layer.meshArrayA.size());
    // Computed from the weight, not the current alpha, so repeated calls do not compound: weight
    // 0.8 at opacity 0.5 gives 0.4.
    for (std::size_t i = 0; i < vertices; ++i)
        layer.surfaceTriangles[i * 7 + 6] = std::clamp(layer.meshArrayA[i] * opacity, 0.0f, 1.0f);
}

} // namespace tarvik
