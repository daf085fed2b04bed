#pragma once
// Start-up: open the database and register the shared state before any
// command is served. A failure is fatal.
#include <filesystem>
#include <string>

#include "app/environment.hpp"
#include "app/state.hpp"
#include "base/result.hpp"

namespace app {

// Runs the setup steps in order in system_environment(). The error is the
// fatal text: the failing step's message, ": ", and the cause.
base::Status setup_hook(AppState& state);

// The same steps in an environment already built (tests build their own).
base::Status setup(AppState& state, Environment env);

}  // namespace app
