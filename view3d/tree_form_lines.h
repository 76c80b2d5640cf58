#pragma once
// The line figure of one tree drawn with a built-in tree form: stem, a spiral
// of branches up the crown with twigs at their ends and the crown outline
// rings, as plain segments in the local frame so that the drawing rules can
// be checked without a graphics context.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "forest/tree_form.h"

namespace tarvik {

class QtSceneModel;
struct TarvikTreeAttribute;

struct TreeFormSegment {
    std::array<double, 3> a{0.0, 0.0, 0.0};
    std::array<double, 3> b{0.0, 0.0, 0.0};
    TreeFormColor colour;
};

// What the figure of a tree is made of: the stem, one line per branch, the
// twigs at the branch ends and the outline ring segments.
struct TreeFormFigure {
    std::vector<TreeFormSegment> stem;
    std::vector<TreeFormSegment> branches;
    std::vector<TreeFormSegment> twigs;
    std::vector<TreeFormSegment> outline;
};

inline constexpr int kTreeFormRingSides = 16;

// The figure of `tree` standing on `ground` with `form`. While the view moves
// only the stem and four short crown strokes are made; `outline` adds the
// crown rings. Empty for a tree that is not drawn (no usable height or crown).
TreeFormFigure tarvikTreeFormFigure(const TreeForm& form, const TarvikTreeAttribute& tree, double ground,
                                    bool moving, bool outline);

// The figures the 3D view draws for the scene's tree list in the tree-form
// family: the set the scene names (clamped to the built-in sets), one form
// per tree by its id or the fixed form, each tree standing on the ground the
// scene gives at its position (which may fill the scene's ground cache).
// `draw` sees every figure that is drawn, in
// tree-list order; the count of them is returned. Nothing is drawn (0) in the
// other families, with an empty set or without trees.
std::size_t tarvikForEachSceneTreeForm(QtSceneModel& model, bool moving,
                                       const std::function<void(const TreeFormFigure&)>& draw);

} // namespace tarvik
