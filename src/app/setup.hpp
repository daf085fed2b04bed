#pragma once
// Start-up: open the database and register the shared state before any
// command is served. A failure is fatal.
#include <filesystem>
#include <string>

#include "app/state.hpp"
#include "base/result.hpp"

namespace app {

// Runs the setup steps in order. The error is the fatal text: the failing
// step's message, ": ", and the cause.
base::Status setup_hook(AppState& state);

// The same steps on a folder that is already resolved (used by tests).
base::Status setup_in(AppState& state, const std::filesystem::path& data_dir);

}  // namespace app
