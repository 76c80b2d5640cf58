#pragma once
// The eight parameter pages of the Ground Filtering dialog, one per ground
// method in the order of its "Method" list. Every page is described by one
// table row list (label, record field, widget kind and range), so building the
// widgets, reading them back and the tests walk the same table. The pages are
// filled from one GroundParams record and, on OK, write every widget of every
// page back into it: the record leaves the dialog with all eight methods'
// values, whichever page was shown.

#include <cstdint>
#include <vector>

#include "terrain/ground_params.h"

class QComboBox;
class QStackedWidget;
class QWidget;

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

// The pages in method order (0 PTD ... 7 AMT v2).
const std::vector<GroundMethodPage>& groundMethodPages();

// The widgets of the built pages: per page, one widget per table field.
struct GroundMethodWidgets {
    std::vector<std::vector<QWidget*>> fields;
};

// Adds the eight pages to `stack` in method order and sets every widget from
// `params`.
GroundMethodWidgets buildGroundMethodPages(QStackedWidget* stack, const GroundParams& params);
// Stores every widget of every page into `params` (fractional values rounded
// to single precision, check boxes as bool, choices as their index).
void readGroundMethodPages(const GroundMethodWidgets& widgets, GroundParams& params);

} // namespace tarvik
