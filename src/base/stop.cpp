/*
 * Holds the stop flag in one process-wide atomic that is set once, never cleared, and read without
 * a lock.
 */
#include "base/stop.hpp"

#include <atomic>

namespace base {
namespace {
std::atomic<bool> g_stopping{false};
}  // namespace

void request_stop() { g_stopping.store(true, std::memory_order_relaxed); }

bool stop_requested() { return g_stopping.load(std::memory_order_relaxed); }

}  // namespace base
