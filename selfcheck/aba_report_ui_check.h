#pragma once
// The "--aba-report-ui-check" self-check: the area-based modelling window's
// controls around its report (the step list, the advance buttons, the export
// button, the figure background choice and its colour button, the default
// output folder and the message after a report was saved), inspected from a
// timer while the window's own event loop runs.

#include <QString>

class QWidget;

namespace tarvik {

class TarvikMainWindow;

// True when the first push button below `dialog` (at any depth) that reads
// exactly `text` is visible relative to the dialog.
bool tarvikDialogHasVisibleButton(QWidget* dialog, const QString& text);

// Runs the check with `outputFolder` (created) as the project folder and
// writes "aba_report_ui_check.txt" and two pictures of the window there.
// True when at least one step was recorded, every step passed and the result
// file was written.
bool tarvikRunAbaReportUiCheck(TarvikMainWindow& window, const QString& outputFolder);

} // namespace tarvik
