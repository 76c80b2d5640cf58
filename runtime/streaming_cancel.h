#pragma once
// The process-wide request to stop streamed reads. The main window raises it
// when it is destroyed; streaming readers poll it between chunks.

#include <atomic>

namespace tarvik {

extern std::atomic<bool> streamingCancelRequested;

} // namespace tarvik
