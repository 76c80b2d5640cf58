#pragma once
// The "Export figures" menu of the modelling window: the figures the pages
// hold saved as numbered PNG files (those of the current step or every one
// made so far), and an image of the whole current step. GUI thread only.

#include <QList>
#include <QString>

namespace tarvik {

class AbaFigureLabel;
class AbaModelingWindow;

// The figure labels holding a figure, at any depth, in child order; with
// `currentPageOnly` only those visible in the window now (the current page
// and the open tab of every tab set on the way).
QList<AbaFigureLabel*> abaFiguresToExport(AbaModelingWindow& window, bool currentPageOnly);
// "modeling_figure_<n>.png" with at least two digits.
QString abaFigureExportName(int number);

// Saves the figures into `folder` (made on the way), logs and tells the
// user; returns how many figures were taken.
int abaExportModelingFiguresTo(AbaModelingWindow& window, bool currentPageOnly, const QString& folder);
// Saves an image of the step rail and the current page; ".png" is appended
// unless the name ends in it. False, after a warning, when it was not written.
bool abaExportModelingPageTo(AbaModelingWindow& window, const QString& chosen);

// The menu's handlers, with their folder and file dialogs.
void abaExportModelingFigures(AbaModelingWindow& window, bool currentPageOnly);
void abaExportModelingPage(AbaModelingWindow& window);

} // namespace tarvik
