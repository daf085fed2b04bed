// Linux: the release's archive for the machine's architecture. It unpacks to
// bin/ollama beside the lib/ folder the executable loads its runners from, so
// the executable stays where it lands.
#include "engine/platform.hpp"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "base/posix.hpp"

namespace engine {
using posix::os_error;

const PlatformFiles& platform_files() {
#if defined(__x86_64__)
  static constexpr PlatformFiles kFiles{"ollama-linux-amd64.tar.zst",
                                        "d297381efc136451f6fabb9dd644a67f70fe51c16815a0c4a95ff0e327a3afb4",
                                        "bin/ollama", "bin/ollama"};
#elif defined(__aarch64__)
  static constexpr PlatformFiles kFiles{"ollama-linux-arm64.tar.zst",
                                        "47c82a67e59e060a735d1cb50a2acf020126a3a4be3f6847d5b58b7dd59620b6",
                                        "bin/ollama", "bin/ollama"};
#else
#error "the engine release has no Linux archive for this architecture"
#endif
  return kFiles;
}

base::Status enter_folder_for_this_thread(int folder_fd) {
  // The thread gets its own copy of the process's current folder first.
  if (::unshare(CLONE_FS) != 0 || ::fchdir(folder_fd) != 0) return base::fail(os_error(errno));
  return {};
}

base::Status swap_folders(const std::filesystem::path& first, const std::filesystem::path& second) {
  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return base::fail(os_error(errno));
  // A file system without the exchange: the same in two steps.
  std::filesystem::path aside = first;
  aside += ".old";
  if (::rename(second.c_str(), aside.c_str()) != 0) return base::fail(os_error(errno));
  if (::rename(first.c_str(), second.c_str()) != 0) {
    const int err = errno;
    (void)::rename(aside.c_str(), second.c_str());
    return base::fail(os_error(err));
  }
  if (::rename(aside.c_str(), first.c_str()) != 0) return base::fail(os_error(errno));
  return {};
}

}  // namespace engine
