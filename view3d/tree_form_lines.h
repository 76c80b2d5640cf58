#pragma once
// The line figure of one tree drawn with a built-in tree form: stem, a spiral
// of branches up the crown with twigs at their ends and the crown outline
// rings, as plain segments in the local frame so that the drawing rules can
// be checked without a graphics context.

#include <array>
#include <cstdint>
#include <vector>

#include "forest/tree_form.h"

namespace tarvik {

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

} // namespace tarvik
