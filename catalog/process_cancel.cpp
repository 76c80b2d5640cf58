/*
 * Holds one atomic flag, read and written with relaxed ordering, so it orders no other memory
 * between threads.
 */
#include "catalog/process_cancel.h"

#include <atomic>

namespace tarvik {

namespace {
std::atomic<bool> g_process_cancel{false};
}

bool process_cancel_requested() { return g_process_cancel.load(std::memory_order_relaxed); }

void set_process_cancel_requested(bool raised) { g_process_cancel.store(raised, std::memory_order_relaxed); }

} // namespace tarvik
