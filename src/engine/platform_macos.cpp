// macOS: one universal archive with the executable at its top level.
#include "engine/platform.hpp"

#include <pthread.h>
#include <stdio.h>

#include <cerrno>

#include "base/posix.hpp"

// Present in the system's pthread library since macOS 10.12; not every SDK
// declares it.
extern "C" int pthread_fchdir_np(int fd);

namespace engine {
using posix::os_error;

const PlatformFiles& platform_files() {
  static constexpr PlatformFiles kFiles{"ollama-darwin.tgz",
                                        "0c4f92389fcc1f651c17282e2eaffd68c8d3d06e1f7b307604102ad0e09a10c9",
                                        "ollama", "ollama"};
  return kFiles;
}

base::Status enter_folder_for_this_thread(int folder_fd) {
  if (::pthread_fchdir_np(folder_fd) != 0) return base::fail(os_error(errno));
  return {};
}

base::Status swap_folders(const std::filesystem::path& first, const std::filesystem::path& second) {
  if (::renamex_np(first.c_str(), second.c_str(), RENAME_SWAP) != 0) return base::fail(os_error(errno));
  return {};
}

}  // namespace engine
