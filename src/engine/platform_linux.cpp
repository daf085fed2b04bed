// Linux: the release's archive for the machine's architecture. It unpacks to
// bin/ollama beside the lib/ folder the executable loads its runners from, so
// the executable stays where it lands.
#include "engine/platform.hpp"

namespace engine {

const PlatformFiles& platform_files() {
#if defined(__x86_64__)
  static constexpr PlatformFiles kFiles{"ollama-linux-amd64.tar.zst", "bin/ollama", "bin/ollama"};
#elif defined(__aarch64__)
  static constexpr PlatformFiles kFiles{"ollama-linux-arm64.tar.zst", "bin/ollama", "bin/ollama"};
#else
#error "the engine release has no Linux archive for this architecture"
#endif
  return kFiles;
}

}  // namespace engine
