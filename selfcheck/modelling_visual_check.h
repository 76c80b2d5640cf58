#pragma once
// The modelling window's visual check: started by the window itself when
// "TARVIK_MODELING_VISUAL_TEST" names an output folder. It fills the window
// with synthetic plots and grids, drives its pages, calls the modelling
// engine with inputs whose answers are known, checks the modelling report
// through both report renderers and writes PASS/FAIL lines into check files
// and "result.txt" in that folder. It ends by accepting the window. GUI
// thread only.

#include <QString>

namespace tarvik {

class AbaModelingWindow;
class TarvikMainWindow;

// Runs the whole check once and accepts the window at its end. `out` is used
// as given (no trailing separator); missing folders are created.
void abaRunModelingVisualCheck(AbaModelingWindow& window, const QString& out);

// Makes the check the main window's modelling visual check: the modelling
// window runs it with the folder "TARVIK_MODELING_VISUAL_TEST" names.
void tarvikInstallModelingVisualCheck(TarvikMainWindow& window);

} // namespace tarvik
