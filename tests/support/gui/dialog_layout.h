#pragma once

#include <string>
#include <vector>

class QDialog;
class QWidget;

namespace tarvik::test {

// A widget that takes part in what the dialog shows: visible, and not inside
// a page of a stack other than the current one.
bool shownInDialog(const QWidget* w, const QWidget& dialog);

// What a user cannot read in the open dialog, one line per fault: a label
// cut short, a control squeezed below its minimum height, form rows lying
// over each other, a scroll area hiding rows while the dialog could grow, or
// content that needs scrolling sideways. `opened`: the dialog as it opens,
// sized for its content and nothing squeezed; after a choice that shows
// other rows the content may scroll, but no text is cut and nothing needs
// scrolling sideways.
std::vector<std::string> layoutFaults(QDialog& dialog, bool opened);

} // namespace tarvik::test
