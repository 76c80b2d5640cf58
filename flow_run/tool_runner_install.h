#pragma once
// Connects a main window to the tool runner: its menu, toolbar and console
// entries run tools through the run frame, and the tool bodies built so far
// are registered with it.

namespace tarvik {

class TarvikMainWindow;

void tarvikInstallToolRunner(TarvikMainWindow& window);

} // namespace tarvik
