// XDG base directories: $XDG_DATA_HOME, else ~/.local/share.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "app/app_dirs.hpp"

namespace app {

// Takes XDG_DATA_HOME only when absolute, then HOME, then the password entry of the real user id;
// an unset or relative value falls through to the next. For example, XDG_DATA_HOME=/data gives
// /data/legal.brevanto.app, while an unset XDG_DATA_HOME with HOME=/home/u gives
// /home/u/.local/share/legal.brevanto.app.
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

// Builds the path one component at a time and calls mkdir with 0700 on each, which the umask can
// still narrow. EEXIST is accepted, so the root and any existing folder pass through unchanged.
base::Status create_private_dir(const std::filesystem::path& dir) {
  std::filesystem::path made;
  for (const auto& part : dir) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::fail(made.string() + " could not be created: " + std::strerror(errno));
    }
  }
  return {};
}

base::Result<DataFolderLock> DataFolderLock::take(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "brevanto.lock";
  // O_NOFOLLOW refuses a symbolic link at the lock path. O_CLOEXEC keeps a started program from
  // inheriting the descriptor, which would keep the flock held after this object closes its copy.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::fail(path.string() + " could not be opened: " + std::strerror(errno));
  // The descriptor is wrapped before the flock, so the failure return below closes it through the
  // destructor.
  DataFolderLock lock(fd);
  int rc;
  do {
    // LOCK_EX blocks until the other holder lets go; a signal that interrupts the wait only
    // restarts it.
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::fail(path.string() + " could not be locked: " + std::strerror(errno));
  return lock;
}

// Leaves -1 in the moved-from object, so its destructor closes nothing and the hold stays with the
// new owner.
DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor ends the hold
}

}  // namespace app
