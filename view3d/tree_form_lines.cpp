/*
 * Turns trees into coloured line segments without making any graphics calls itself.
 * tarvikForEachSceneTreeForm walks the scene's tree list, finds the ground height and the form for
 * a tree, and lets tarvikTreeFormFigure build the segments, which it hands to the callback. The
 * builder works from its arguments alone and reports a tree it cannot draw by an empty stem, which
 * the walk relies on to skip it.
 */
#include "view3d/tree_form_lines.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "canopy/tree_attributes.h"
#include "forest/tree_form_drawing.h"
#include "scene/scene_model.h"
#include "view3d/scene_layers.h"
#include "view3d/scene_layers_gl.h"

namespace tarvik {

TreeFormFigure tarvikTreeFormFigure(const TreeForm& form, const TarvikTreeAttribute& tree, double G, bool moving,
                                    bool outline)
{
    TreeFormFigure figure;
    SimpleTreeMeasures tm;
    // Returning before the stem is added is what marks the tree as not drawn.
    if (!simpleTreeMeasures(tree, tm) || !std::isfinite(G))
        return figure;
    const TreeFormColor stem = tarvikTreeFormColor(form.stemColor);
    const TreeFormColor branch = tarvikTreeFormColor(form.branchColor);
    const TreeFormColor foliage = tarvikTreeFormColor(form.foliageColor);
    const double x = tree.x, y = tree.y;
    const double H = tm.height, R = tm.radius, B = tm.crownBase, L = tm.crownLength;
    const double top = G + H;
    constexpr double kTurn = 2.0 * std::numbers::pi;
    figure.stem.push_back({{x, y, G}, {x, y, top}, stem});
    if (moving) {
        // The reduced tree of a moving view: four short strokes at mid crown.
        const double z = G + B + 0.5 * L;
        // Four strokes a quarter turn apart reach half the crown radius and rise by a tenth of the
        // crown length.
        for (int k = 0; k < 4; ++k) {
            const double a = kTurn * k / 4.0;
            figure.branches.push_back(
                {{x, y, z}, {x + 0.5 * R * std::cos(a), y + 0.5 * R * std::sin(a), z + 0.1 * L}, foliage});
        }
        return figure;
    }
    const TreeFormShape shape = tarvikTreeFormShape(form, tree.tree_id);
    for (const TreeFormBranch& b : shape.branches) {
        // baseHeight is a fraction of the crown length: ground 100, crown base 4, length 10 and
        // baseHeight 0.5 give 109.
        const double z0 = G + B + b.baseHeight * L;
        const double length = R * b.length;
        const double a = kTurn * b.azimuthTurns;
        // The rise is taken over 0.3 of the length, so a branch of 2 at 45 degrees climbs 0.6. Its
        // end is capped at the tree top.
        const double rise = 0.3 * length * std::tan(b.elevationDeg * std::numbers::pi / 180.0);
        const std::array<double, 3> end{x + length * std::cos(a), y + length * std::sin(a),
                                        std::min(z0 + rise, top)};
        figure.branches.push_back({{x, y, z0}, end, branch});
        // Twigs: a small fan of three strokes around the branch's direction.
        const double twig = 0.3 * length;
        // The strokes are 0.6 radians apart, and only the middle one rises, since 1 - abs(k) is 0
        // for the outer two.
        for (int k = -1; k <= 1; ++k) {
            const double ta = a + 0.6 * k;
            figure.twigs.push_back({end,
                                    {end[0] + twig * std::cos(ta), end[1] + twig * std::sin(ta),
                                     std::min(end[2] + 0.15 * twig * (1 - std::abs(k)), top)},
                                    foliage});
        }
    }
    if (outline) {
        for (std::size_t i = 0; i < shape.ringT.size(); ++i) {
            const double z = G + B + L * shape.ringT[i];
            const double r = R * shape.ringRadius[i];
            for (int j = 0; j < kTreeFormRingSides; ++j) {
                // The last side ends at a full turn, which closes the ring.
                const double a0 = kTurn * j / kTreeFormRingSides, a1 = kTurn * (j + 1) / kTreeFormRingSides;
                figure.outline.push_back({{x + r * std::cos(a0), y + r * std::sin(a0), z},
                                          {x + r * std::cos(a1), y + r * std::sin(a1), z},
                                          foliage});
            }
        }
    }
    return figure;
}

std::size_t tarvikForEachSceneTreeForm(QtSceneModel& model, bool moving,
                                       const std::function<void(const TreeFormFigure&)>& draw)
{
    // The set is asked for on every frame, whatever the family, so the
    // default set is ready before the first tree-form frame.
    const std::vector<TreeForm>& set = tarvikTreeFormSet(tarvikTreeFormSetIndexForView(model.treeFormSetIndex));
    if (model.forestRenderingFamily != 1 || set.empty() || model.trees.empty())
        return 0;
    std::size_t drawn = 0;
    for (const TarvikTreeAttribute& tree : model.trees) {
        double G = kTreeBaseFallback;
        // On failure G is set again, whatever the call left in it.
        if (kPlaceTreesOnTerrain && !model.groundElevationAt(tree.x, tree.y, G))
            G = kTreeBaseFallback;
        const TreeForm& form =
            set[tarvikTreeFormPosition(set.size(), tree.tree_id, model.treeFormPerTree, model.treeFormIndex)];
        const TreeFormFigure figure = tarvikTreeFormFigure(form, tree, G, moving, model.treeFormOutline);
        if (figure.stem.empty())
            continue;
        // With an empty callback the figures are still built and counted.
        if (draw)
            draw(figure);
        ++drawn;
    }
    return drawn;
}

} // namespace tarvik
