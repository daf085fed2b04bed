#pragma once
// SIGINT and SIGTERM end the program the way closing the window does: the
// engine child we started is stopped first.
#include <functional>

namespace shell {

// Blocks both signals in the calling thread (and so in every thread it starts
// afterwards) and starts a thread that waits for them, runs on_exit, then ends
// the process with 128 + the signal number. Call before starting other threads.
void handle_exit_signals(std::function<void()> on_exit);

}  // namespace shell
