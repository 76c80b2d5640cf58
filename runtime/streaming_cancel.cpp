/*
 * Defines the single process-wide stop flag, which starts out lowered.
 */
#include "runtime/streaming_cancel.h"

namespace tarvik {

std::atomic<bool> streamingCancelRequested{false};

} // namespace tarvik
