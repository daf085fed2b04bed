// macOS: one universal archive with the executable at its top level.
#include "engine/platform.hpp"

namespace engine {

const PlatformFiles& platform_files() {
  static constexpr PlatformFiles kFiles{"ollama-darwin.tgz", "ollama", "ollama"};
  return kFiles;
}

}  // namespace engine
