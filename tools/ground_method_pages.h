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

#include "gui/ground_method_table.h"

class QComboBox;
class QStackedWidget;
class QWidget;

namespace tarvik {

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
