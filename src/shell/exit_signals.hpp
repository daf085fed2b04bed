#pragma once
// SIGINT and SIGTERM end the program the way closing the window does: the
// engine child we started is stopped first.
#include <functional>

namespace shell {

// Catches both signals and runs on_signal on a thread of its own (never in
// the signal handler). With `exit_after`, the process then ends with 128 +
// the signal number; otherwise on_signal makes the program wind down by
// itself. Call once.
void handle_exit_signals(std::function<void()> on_signal, bool exit_after = true);

}  // namespace shell
