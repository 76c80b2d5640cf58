/*
 * Turns measured tree crowns into one coloured triangle layer and swaps it into the scene.
 * Replacing starts by removing every layer with the crown name; only then is the run's display
 * choice consulted and a new layer built from the scene's trees and terrain. The builder fills
 * several per-vertex arrays that must grow in step, and adds one feature with attribute texts for
 * each tree it draws. Colour depends on the tree ID alone, so a tree keeps its colour from run to
 * run.
 */
#include "tools/alpha_shape_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "scene/scene_model.h"
#include "terrain/dtm_grid.h"
#include "workflow/workflow_node.h"

namespace tarvik {

namespace {

// The 31 metric columns, in table order.
const char* const kMetricNames[] = {
    "HMAX",  "HMEAN", "HSD",   "HVAR",  "HSKEW", "HKUR",  "H5TH", "H15TH", "H20TH", "H25TH", "H30TH",
    "H50TH", "H70TH", "H80TH", "H90TH", "H95TH", "H99TH", "CBH",  "CL",    "CRAT",  "CRAD",  "CPA",
    "crown_diameter_major",    "crown_diameter_minor",    "CV",   "CSA",   "CDEN",  "CRT",   "CFI",
    "CTI",   "CSR"};

// The 'f' format keeps very large and very small values out of exponent notation in the attribute
// table.
QString fixed(double value, int decimals) { return QString::number(value, 'f', decimals); }

// The attribute texts of one tree; the ratios and the density read better
// with two decimals, lengths and moments keep millimetres.
void fillTreeAttributes(const TarvikTreeAttribute& t, const QColor& colour, double opacityPercent,
                        QMap<QString, QString>& a)
{
    // The keys must match the names in alphaShapeCrownAttributeNames, which also sets the column
    // order; the order of insertion here has no effect.
    a.insert(QStringLiteral("tree_id"), QString::number(t.tree_id));
    a.insert(QStringLiteral("colour"), colour.name(QColor::HexRgb).toLower());
    a.insert(QStringLiteral("transparency"), fixed(opacityPercent, 0));
    a.insert(QStringLiteral("HMAX"), fixed(t.HMAX, 3));
    a.insert(QStringLiteral("HMEAN"), fixed(t.HMEAN, 3));
    a.insert(QStringLiteral("CBH"), fixed(t.CBH, 3));
    a.insert(QStringLiteral("CL"), fixed(t.CL, 3));
    a.insert(QStringLiteral("CRAD"), fixed(t.CRAD, 3));
    a.insert(QStringLiteral("CPA"), fixed(t.CPA, 3));
    a.insert(QStringLiteral("crown_diameter_major"), fixed(t.crown_diameter_major, 3));
    a.insert(QStringLiteral("crown_diameter_minor"), fixed(t.crown_diameter_minor, 3));
    a.insert(QStringLiteral("CV"), fixed(t.CV, 3));
    a.insert(QStringLiteral("CSA"), fixed(t.CSA, 3));
    // Stored as a fraction but shown as a percentage: 0.625 becomes "62.50".
    a.insert(QStringLiteral("CDEN"), fixed(static_cast<double>(t.crown_point_fraction) * 100.0, 2));
    a.insert(QStringLiteral("CRT"), fixed(t.CRT, 2));
    a.insert(QStringLiteral("HSD"), fixed(t.HSD, 3));
    a.insert(QStringLiteral("HVAR"), fixed(t.HVAR, 3));
    a.insert(QStringLiteral("HSKEW"), fixed(t.HSKEW, 3));
    a.insert(QStringLiteral("HKUR"), fixed(t.HKUR, 3));
    a.insert(QStringLiteral("CRAT"), fixed(t.CRAT, 2));
    // Paired by index with height_percentiles, so both must keep the same order, and the array may
    // not hold more entries than there are names here.
    static const char* const percentiles[] = {"H5TH",  "H15TH", "H20TH", "H25TH", "H30TH", "H50TH",
                                              "H70TH", "H80TH", "H90TH", "H95TH", "H99TH"};
    for (std::size_t i = 0; i < t.height_percentiles.size(); ++i)
        a.insert(QLatin1String(percentiles[i]), fixed(t.height_percentiles[i], 3));
    a.insert(QStringLiteral("CFI"), fixed(t.CFI, 3));
    a.insert(QStringLiteral("CTI"), fixed(t.CTI, 3));
    a.insert(QStringLiteral("CSR"), fixed(t.CSR, 3));
    a.insert(QStringLiteral("condition"), QString::fromLatin1(tree_condition_name(t.condition)));
}

bool displaysCrowns(const AlphaShapeCrownRun& run)
{
    // An interactive run follows the dialog's box alone, and the node is not consulted. Otherwise
    // the node's final-product setting decides, and a run without a node displays its crowns.
    if (run.interactive)
        return run.displayCrowns;
    return run.currentNode == nullptr || run.currentNode->show_final_product;
}

} // namespace

const QStringList& alphaShapeCrownAttributeNames()
{
    // Built on the first call and then shared, so the returned reference stays valid for the rest
    // of the program. The 31 metrics plus tree_id, condition, colour and transparency make 35
    // columns.
    static const QStringList names = [] {
        QStringList out{QStringLiteral("tree_id")};
        for (const char* metric : kMetricNames)
            out << QLatin1String(metric);
        out << QStringLiteral("condition") << QStringLiteral("colour") << QStringLiteral("transparency");
        return out;
    }();
    return names;
}

QColor alphaShapeCrownColor(std::uint32_t treeId)
{
    // Golden angle in degrees: consecutive IDs land far apart on the hue circle.
    const double turned = std::fmod(static_cast<double>(treeId) * 137.50776405003785, 360.0);
    // ID 1 gives 137.5 and so hue 138, ID 2 gives 275, and ID 3 wraps from 412.5 to 52.5 and so
    // hue 53. Rounding can turn 359.6 into 360, which the second modulo folds back to 0.
    const int hue = static_cast<int>(std::lround(turned)) % 360;
    return QColor::fromHsv(hue, 190, 235, 255);
}

VectorLayerRecord buildAlphaShapeCrownLayer(const std::vector<TarvikTreeAttribute>& trees, const DTMGrid& dtm,
                                            double opacityPercent, int* treesWithSurface)
{
    VectorLayerRecord layer;
    layer.name = QLatin1String(kAlphaShapeCrownLayerName);
    layer.visible = true;
    layer.visible2d = false;
    layer.visible3d = true;
    layer.opacity = 1.0;
    layer.fill = true;
    layer.lineWidth = 1.0;
    layer.drape = false;
    // The analysis delivers heights above ground; the view adds the ground
    // kept per vertex when it shows elevations.
    layer.surfaceShowsElevations = false;
    layer.attributeNames = alphaShapeCrownAttributeNames();
    // Every column starts as a real number and the four exceptions below overwrite their entry, so
    // this loop has to run before them.
    for (const QString& name : layer.attributeNames)
        layer.attributeTypes.insert(name, kVectorAttributeReal);
    layer.attributeTypes.insert(QStringLiteral("tree_id"), kVectorAttributeInteger);
    layer.attributeTypes.insert(QStringLiteral("transparency"), kVectorAttributeInteger);
    layer.attributeTypes.insert(QStringLiteral("colour"), 0);
    layer.attributeTypes.insert(QStringLiteral("condition"), 0);

    // 70 becomes 0.7, while 0 is raised to 0.05 so that the crowns never vanish entirely. The
    // transparency attribute still shows the percentage as given.
    const float alpha = static_cast<float>(std::clamp(opacityPercent / 100.0, 0.05, 1.0));
    int counted = 0;
    for (const TarvikTreeAttribute& tree : trees) {
        // Nine vertices are three triangles. A tree with fewer is left out of the mesh, the
        // features and the count alike.
        if (tree.crown_surface.size() < 9)
            continue;
        // Sampled once at the tree's position and repeated for each vertex, so a crown is lifted
        // as a whole and keeps its shape on a slope.
        const float ground = dtm.sample_bilinear(tree.x, tree.y);
        const QColor colour = alphaShapeCrownColor(tree.tree_id);
        const float red = static_cast<float>(colour.redF());
        const float green = static_cast<float>(colour.greenF());
        const float blue = static_cast<float>(colour.blueF());
        // Drops an incomplete last triangle: of 11 vertices, 9 are used.
        const std::size_t used = tree.crown_surface.size() - tree.crown_surface.size() % 3;
        for (std::size_t k = 0; k < used; ++k) {
            const std::array<float, 3>& v = tree.crown_surface[k];
            // Seven floats per vertex: position, colour and alpha. The three arrays below take one
            // entry per vertex, so all four must be extended together. The triangle count in
            // replaceAlphaShapeCrownLayer also relies on the seven.
            layer.surfaceTriangles.insert(layer.surfaceTriangles.end(), {v[0], v[1], v[2], red, green, blue, alpha});
            layer.meshArrayA.push_back(alpha);
            layer.surfaceGroundZ.push_back(ground);
            layer.meshArrayE.push_back(tree.tree_id);
        }
        QtVectorFeature feature;
        fillTreeAttributes(tree, colour, opacityPercent, feature.attributes);
        layer.features.push_back(std::move(feature));
        ++counted;
    }
    if (treesWithSurface)
        *treesWithSurface = counted;
    return layer;
}

bool replaceAlphaShapeCrownLayer(QtSceneModel& scene, const AlphaShapeCrownRun& run,
                                 const std::function<void(const QString&)>& log)
{
    const QString name = QLatin1String(kAlphaShapeCrownLayerName);
    const std::size_t before = scene.vectors.size();
    // Done before the display check, so a run that shows no crowns still clears those of an
    // earlier run, and repeated runs do not pile up layers.
    scene.vectors.erase(std::remove_if(scene.vectors.begin(), scene.vectors.end(),
                                       [&name](const VectorLayerRecord& layer) { return layer.name == name; }),
                        scene.vectors.end());
    bool changed = scene.vectors.size() != before;
    // Leaves without a log line; the result is true only if an old layer was removed above.
    if (!displaysCrowns(run) || scene.trees.empty())
        return changed;

    int trees = 0;
    VectorLayerRecord layer = buildAlphaShapeCrownLayer(scene.trees, scene.dtm, run.opacityPercent, &trees);
    // Counted before the layer is moved into the scene, because its array can't be relied on
    // afterwards. For example, 63 floats are 9 vertices and so 3 triangles.
    const std::size_t triangles = layer.surfaceTriangles.size() / 7 / 3;
    // If no tree has a usable surface, no empty layer is added, but the summary below is still
    // logged with zero counts.
    if (!layer.surfaceTriangles.empty()) {
        scene.vectors.push_back(std::move(layer));
        changed = true;
    }
    // Calling an empty std::function throws, so a caller may pass one to run without logging.
    if (log)
        log(QStringLiteral("AlphaShape3D crowns: %1 tree(s) with a surface, %2 triangle(s), drawn in the 3D scene at "
                           "%3 % opacity")
                .arg(trees)
                .arg(static_cast<qulonglong>(triangles))
                .arg(fixed(run.opacityPercent, 0)));
    return changed;
}

} // namespace tarvik
