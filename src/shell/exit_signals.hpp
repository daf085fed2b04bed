#pragma once
// SIGINT and SIGTERM end the program the way closing the window does: the
// engine child we started is stopped first. A second signal ends the process
// at once, whatever the first one is still waiting for.
#include <functional>

namespace app {
class AppState;
class Router;
}  // namespace app

namespace shell {

// Catches both signals. The first one marks the program as stopping
// (base::request_stop) and runs on_signal on a thread of its own (never in
// the signal handler); with `exit_after`, the process then ends with 128 +
// the signal number, otherwise on_signal makes the program wind down by
// itself. A second signal ends the process with 128 + its number without
// waiting for anything. Call once.
void handle_exit_signals(std::function<void()> on_signal, bool exit_after = true);

// Ends a door once its loop is over: marks the program as stopping, stops
// the engine child we started (which ends every request waiting on it), and
// gives the commands still running a few seconds. If some still run then
// (a transfer that does not notice the stop), the process ends at once with
// status 0 instead of waiting for them: the database needs no closing, and a
// command cut off leaves what it already committed.
void wind_down(app::AppState& state, app::Router& router);

}  // namespace shell
