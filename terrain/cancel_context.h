#pragma once
// The per-thread channel through which long engine loops learn that the user
// asked to stop and report their progress, without every function in between
// passing callbacks down. A runner that can cancel installs its context on the
// worker thread for one task; engines fetch the current context once at their
// start. With nothing installed an engine sees a context that never cancels and
// reports nothing, so the same code runs from the command line and from tests.

#include <functional>
#include <string>

#include "runtime/cancelled.h"

namespace tarvik {

struct CancelContext {
    // True when the user has asked to stop. May be called from several threads
    // at once (workers of a parallel loop), so it must be safe for that.
    std::function<bool()> cancelled;
    // Receives (percent, message) unchanged; called only from the thread that
    // fetched the context.
    std::function<void(int, const std::string&)> progress_callback;

    // Throws forestseg::Cancelled when cancellation was asked for.
    void check() const;
    // Checks first (so a cancelled run never reports), then reports.
    void progress(int percent, const std::string& message) const;
};

// The context installed on this thread, else the process-wide default one
// (both members empty).
const CancelContext& current_cancel_context();

// Installs a context on the current thread for the lifetime of the scope and
// puts the previous one back when it ends, also during unwinding, so installs
// nest. The context must outlive the scope and every thread it is handed to.
class CancelContextScope {
public:
    explicit CancelContextScope(const CancelContext& context);
    ~CancelContextScope();
    CancelContextScope(const CancelContextScope&) = delete;
    CancelContextScope& operator=(const CancelContextScope&) = delete;

private:
    const CancelContext* previous_;
};

} // namespace tarvik
