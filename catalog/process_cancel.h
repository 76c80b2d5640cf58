#pragma once
// The process-wide cancel flag: raised once when the main window goes, so that
// background catalog workers stop between sources instead of outliving it.

namespace tarvik {

bool process_cancel_requested();
void set_process_cancel_requested(bool raised);

} // namespace tarvik
