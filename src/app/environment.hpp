#pragma once
// The platform services the commands reach the outside world through, as one
// value (after LevelDB's Env): the app-data folder, the keychain, the outside
// services' endpoints and limits, and how the document reader child is
// started. Each door builds it from the real system at start-up; AppState
// holds it, and each command hands the lower modules the piece they need.
// Tests build their own in place of changing process-wide values.
//
// The engine's URL is not here: it is a setting the user changes.
#include <chrono>
#include <filesystem>
#include <string>

#include "base/ids.hpp"
#include "base/result.hpp"
#include "cloud/claude/claude.hpp"
#include "cloud/google/google.hpp"
#include "cloud/openai/openai.hpp"
#include "cloud/provider.hpp"
#include "engine/install.hpp"
#include "rag/engine_client.hpp"
#include "rag/reader.hpp"
#include "secrets/keychain.hpp"

namespace app {

struct Environment {
  // The per-user folder of the database, the engine and the logo.
  std::filesystem::path data_dir;
  // The keychain of the database key and the API keys; never null in an
  // environment a state is set up with. Not owned.
  secrets::Keychain* keychain = nullptr;
  cloud::Endpoint claude{claude::kBaseUrl};
  cloud::Endpoint openai{openai::kBaseUrl};
  cloud::Endpoint google{google::kBaseUrl};
  // Where the engine release is downloaded from, its digest, stall limit and
  // trusted certificates.
  engine::Release release;
  // The local engine's requests end once it sends nothing for this long.
  std::chrono::milliseconds engine_stall = rag::kEngineStall;
  rag::ReaderLaunch reader;
  // The time stored rows are stamped with (through the database connection).
  base::Clock clock;
};

// The public endpoints with their limits, around the given folder, keychain
// and reader program.
Environment environment(std::filesystem::path data_dir, secrets::Keychain& keychain, std::string reader_program);

// The real system's: the user's app-data folder, the system keychain, the
// public endpoints with their limits, and this program as the reader. Fails
// with the reason when the app-data folder cannot be resolved.
base::Result<Environment> system_environment();

}  // namespace app
