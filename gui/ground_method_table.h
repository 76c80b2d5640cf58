#pragma once
// The parameter rows of the eight ground methods, one table row list per
// method in the order of the "Method" lists (label, record field, widget kind
// and range). The Ground Filtering dialog and the workflow editor's ground
// pages are both built from it, so the two offer the same settings with the
// same limits, and the defaults stay those of GroundParams.

#include <cstdint>
#include <vector>

#include "terrain/ground_params.h"

namespace tarvik {

enum class GroundFieldKind {
    Real,   // double spin box, 3 decimals, single-precision record field
    Whole,  // integer spin box
    Check,  // check box spanning its row; the label is the box's text
    Choice, // combo box whose index is the record value
};

struct GroundPageField {
    const char* label = "";
    const char* key = ""; // the record field's text key; also the widget's object name
    GroundFieldKind kind = GroundFieldKind::Real;
    double min = 0.0;
    double max = 0.0;
    float GroundParams::*real = nullptr;
    std::int32_t GroundParams::*whole = nullptr; // Whole and Choice
    bool GroundParams::*check = nullptr;
    std::vector<const char*> choices; // Choice only
};

struct GroundMethodPage {
    const char* help;
    std::vector<GroundPageField> fields;
};

// The entries of the "Method" lists, in method order.
const std::vector<const char*>& groundMethodTitles();

// The pages in method order (0 PTD ... 7 AMT v2).
const std::vector<GroundMethodPage>& groundMethodPages();

} // namespace tarvik
