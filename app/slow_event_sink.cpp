/*
 * Keeps one shared callback, empty until a caller assigns one through the returned reference.
 */
#include "app/slow_event_sink.h"

namespace tarvik {

std::function<void(const QString&)>& tarvikSlowEventSink()
{
    static std::function<void(const QString&)> sink;
    return sink;
}

} // namespace tarvik
