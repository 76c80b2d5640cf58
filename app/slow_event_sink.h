#pragma once
// Where the application object reports events whose delivery was slow. Empty
// by default; the main window points it at its application log.

#include <QString>

#include <functional>

namespace tarvik {

std::function<void(const QString&)>& tarvikSlowEventSink();

} // namespace tarvik
