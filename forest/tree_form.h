#pragma once
// Built-in tree forms: the recipes the 3D view follows when it draws the trees
// of a scene as procedural line trees (stem, spiral of branches, twigs, crown
// outline), held in five fixed regional sets.
//
// A set is constant data, built on the first call of its accessor and kept
// until exit. The view picks a form by its position in the set only; codes and
// class keys are labels that nothing looks up.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tarvik {

struct TreeFormColor {
    float red = 0.0f;
    float green = 0.0f;
    float blue = 0.0f;
};

struct TreeForm {
    const char* code = "";       // species code or named form; a label only
    std::int32_t variantKey = 99;    // tells the rows of one code apart (90..99)
    std::int32_t variantSubKey = 99; // 99, or 21..25 in a few R6SNAG rows
    std::int32_t formClass = 0;      // 0..3 plant forms, 15 object forms
    std::int32_t branchCount = 0;    // drawn clamped to 8..30
    std::int32_t whorlCount = 0;     // drawn clamped to 1..20
    float auxFloat1 = 0.0f;
    std::int32_t auxInt = 0;
    // Crown silhouette: radius fractions at two heights within the crown
    // (0 at the crown base, 1 at the top).
    float profileRadius1 = 1.0f;
    float profileHeight1 = 0.1f;
    float profileRadius2 = 1.0f;
    float profileHeight2 = 1.0f;
    float branchAngleBase = 0.0f; // degrees above horizontal at the crown base
    float branchAngleTop = 0.0f;  // degrees above horizontal at the top
    std::int32_t stemColor = 0;    // indices into the 20-colour table
    std::int32_t branchColor = 0;
    std::int32_t foliageColor = 0;
    std::int32_t fourthColor = 0;  // carried, not drawn
    float auxFloat2 = 0.0f;        // carried values, not drawn
    float auxFloat3 = 0.0f;
    float auxFloat4 = 0.0f;
    float auxFloat5 = 0.0f;

    // Crown radius at relative crown height t as a fraction of the tree's
    // crown radius: 0 at the base, rising to profileRadius1, running to
    // profileRadius2, falling to 0 at the top (kept flat when
    // profileHeight2 is 1). t is clamped to 0..1; NaN gives 0.
    float crownProfileAt(float t) const;
};

// Colour of table entry clamp(index, 0, 19), each component n/255.
TreeFormColor tarvikTreeFormColor(int index);

// The five sets; each accessor returns the same vector on every call.
const std::vector<TreeForm>& tarvikTreeFormsDefault(); // set 0, 77 forms
const std::vector<TreeForm>& tarvikTreeFormsEast();    // set 1, 1077 forms
const std::vector<TreeForm>& tarvikTreeFormsWest();    // set 2, 1240 forms
const std::vector<TreeForm>& tarvikTreeFormsOn();      // set 3, 530 forms
const std::vector<TreeForm>& tarvikTreeFormsBc();      // set 4, 128 forms

// Set clamp(index, 0, 4).
const std::vector<TreeForm>& tarvikTreeFormSet(int index);

// "default", "east", "west", "on", "bc" in set-index order.
const std::array<std::string_view, 5>& tarvikTreeFormSetNames();

} // namespace tarvik
