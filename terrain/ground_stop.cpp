#include "terrain/ground_stop.h"

#include <omp.h>

namespace tarvik {

namespace {

thread_local const GroundStopQuery* t_stop = nullptr;
// The query the calling thread may throw for: a copy handed to another thread
// compares unequal, so only the installing thread ever unwinds.
thread_local const void* t_owner = nullptr;

const GroundStopQuery& no_stop()
{
    static const GroundStopQuery none;
    return none;
}

} // namespace

const GroundStopQuery& current_ground_stop()
{
    return t_stop ? *t_stop : no_stop();
}

void throw_if_ground_stopped(const GroundStopQuery& stop)
{
    if (t_owner != &stop || omp_in_parallel())
        return;
    if (ground_stop_requested(stop))
        throw GroundFilterStopped{};
}

GroundStopScope::GroundStopScope(const GroundStopQuery& stop) : previous_(t_stop), previous_owner_(t_owner)
{
    t_stop = &stop;
    t_owner = &stop;
}

GroundStopScope::~GroundStopScope()
{
    t_stop = previous_;
    t_owner = previous_owner_;
}

} // namespace tarvik
