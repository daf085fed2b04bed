#pragma once
// Where the program keeps its files. One implementation per platform.
#include <filesystem>

#include "base/result.hpp"

namespace app {

inline constexpr const char* kAppIdentifier = "legal.brevanto.app";

// The per-user application-data folder for kAppIdentifier (not created here).
base::Result<std::filesystem::path> app_data_dir();

}  // namespace app
