#pragma once
// The cooperative stop of the ground filters. A caller that may stop a
// classification hands GroundProcessor a query; for the length of one filter
// run that query is installed on the calling thread, where the filter fetches
// it once at its start and polls it between its passes and inside its long
// loops (from any of its threads: the query must be thread-safe).
//
// A filter that sees the stop unwinds with GroundFilterStopped, thrown only on
// the thread that called it and never inside a parallel region or a worker
// thread: those only note the stop, leave their remaining work and end, and
// the calling thread throws once they have joined. GroundProcessor turns the
// unwinding into a result marked stopped, so no caller ever sees the type.
//
// The DTM builders and the CHM engine take the same query and never throw on
// it: they poll it on every thread of their rasters and answer the empty
// grid once it fired (the CHM algorithms find it installed on the calling
// thread, as the filters do).

#include <functional>

namespace tarvik {

using GroundStopQuery = std::function<bool()>;

// Deliberately not a std::exception: the filters' own failure handlers (which
// turn a std::exception into a failure message) let it pass.
struct GroundFilterStopped {};

// The query installed on this thread; an empty function when none is.
const GroundStopQuery& current_ground_stop();

// True when `stop` is set and answers true. Safe on any thread.
inline bool ground_stop_requested(const GroundStopQuery& stop)
{
    return stop && stop();
}

// Throws GroundFilterStopped when the stop was requested and this is the
// thread the query was installed on, outside any parallel region; elsewhere
// it does nothing, and the next check on the calling thread ends the run.
void throw_if_ground_stopped(const GroundStopQuery& stop);

// Installs `stop` on the calling thread for the scope's lifetime (nests: the
// previous one comes back when it ends, also during unwinding).
class GroundStopScope {
public:
    explicit GroundStopScope(const GroundStopQuery& stop);
    ~GroundStopScope();
    GroundStopScope(const GroundStopScope&) = delete;
    GroundStopScope& operator=(const GroundStopScope&) = delete;

private:
    const GroundStopQuery* previous_;
    const void* previous_owner_;
};

} // namespace tarvik
