#pragma once
// The waits of the built-in checks: the event loop runs while a check waits
// for a window, a timer or a run, and the thread sleeps between events.

#include <functional>

namespace tarvik {

// Lets the event loop run for `ms`, sleeping while nothing happens.
void tarvikCheckPumpEvents(int ms);
// Lets the event loop run until `done` holds or `ms` have passed; the
// condition's last answer. Between events the thread sleeps (a 5 ms timer
// wakes it to ask the condition, which other threads may change without an
// event), so a wait does not keep a core busy.
bool tarvikCheckPumpUntil(const std::function<bool()>& done, int ms);
// Events for `ms` as they come, sleeping while there are none; unlike
// tarvikCheckPumpEvents no nested event loop runs (objects deleted later stay
// until the caller's loop takes them).
void tarvikCheckPumpFor(int ms);

} // namespace tarvik
