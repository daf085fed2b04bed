// XDG base directories: $XDG_DATA_HOME, else ~/.local/share.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "app/app_dirs.hpp"

namespace app {

base::Result<std::filesystem::path> app_data_dir() {
  // The XDG rules ignore a relative XDG_DATA_HOME.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / kAppIdentifier;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    const passwd* pw = getpwuid(getuid());
    home = pw != nullptr ? pw->pw_dir : nullptr;
  }
  if (home == nullptr || home[0] != '/') {
    return base::fail("neither XDG_DATA_HOME nor a home folder is set");
  }
  return std::filesystem::path(home) / ".local" / "share" / kAppIdentifier;
}

}  // namespace app
