#pragma once
// What the 3D view derives from a tree form when it draws one tree: which form
// a tree gets, and where its branches and crown rings go. Pure functions, so
// the drawing rules can be checked without a graphics context.

#include "forest/tree_form.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvik {

// The scene's set setting clamped to the sets that exist.
int tarvikTreeFormSetIndexForView(int setting);

// Position of the form a tree gets in a set of setSize forms: the tree id
// (unsigned 32-bit) modulo the size when forms vary by tree, else the fixed
// index clamped to the set. setSize 0 gives 0; the caller then falls back to
// its plain crown drawing.
std::size_t tarvikTreeFormPosition(std::size_t setSize, std::uint32_t treeId, bool perTree,
                                   int fixedIndex);

// Jitter in [0, 1) that depends only on the tree id, the branch and the stream,
// so a tree looks the same in every frame.
float tarvikTreeFormJitter(std::uint32_t treeId, int branch, int stream);

struct TreeFormBranch {
    float t = 0.0f;             // relative height within the crown
    float baseHeight = 0.0f;    // branch base above the crown base, as a fraction of the crown length
    float length = 0.0f;        // as a fraction of the crown radius
    float azimuthTurns = 0.0f;  // around the stem, in turns
    float elevationDeg = 0.0f;  // above the horizontal
};

struct TreeFormShape {
    int branchCount = 8;  // branchCount clamped to 8..30
    int whorlCount = 1;   // whorlCount clamped to 1..20
    int runLength = 1;    // branches spread evenly around the stem per run
    std::vector<TreeFormBranch> branches;
    std::vector<float> ringT;      // heights of the crown outline rings (0, 1/8, .., 1)
    std::vector<float> ringRadius; // ring radii as fractions of the crown radius
};

// The full branch and outline layout of one tree drawn with a form.
TreeFormShape tarvikTreeFormShape(const TreeForm& form, std::uint32_t treeId);

} // namespace tarvik
