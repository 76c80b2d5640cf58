#pragma once
// The workflow editor minimised during a run: three seconds into a workflow
// run a watchdog thread minimises the editor through the window system and
// samples its native state and the screen where it stood, while a GUI-thread
// timer measures how long the GUI thread goes without processing events. It
// leaves "run_minimise_check.txt", "run_minimise_steps.txt" and
// "run_minimise_worst_frame.png" in the output folder.

#include <QString>

#include <cstdint>
#include <vector>

namespace tarvik {

class TarvikMainWindow;

// `input`: a LAS/LAZ file or a folder of them; `workflow`: the workflow file.
// The pass flag of the result file.
bool tarvikRunFlowRunMinimiseCheck(TarvikMainWindow& window, const QString& input, const QString& workflow,
                                   const QString& outputFolder);

// The share of nearly white pixels (red, green and blue above 235) among
// every sixth row from row 40 while below height - 10 and every sixth column
// from column 10 up to width - 11 of a frame of 0xAARRGGBB pixels; 0 when no
// pixel is sampled.
double tarvikWhiteShareOfFrame(const std::vector<std::uint32_t>& pixels, int width, int height);

} // namespace tarvik
