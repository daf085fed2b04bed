/*
 * Wraps the POSIX calls the program makes and turns each failure into an Error. error() builds the
 * Error from the call's name, its subject and the os_error text. Fd owns a descriptor and closes
 * it on reset or destruction; close() is the only way to see whether closing failed. read_file
 * chains open_regular and read_all. write_file truncates in place, while replace_file writes a
 * hidden temporary file beside the target, fsyncs it and renames it over the target. Calls that
 * can be interrupted loop on EINTR.
 */
#include "base/posix.hpp"

#include <unistd.h>
#if defined(__GLIBC__)
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/ids.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace posix {

std::string os_error(int code) {
  char buffer[256];
  // GNU strerror_r: returns the message, which may not be in `buffer`.
  const char* message = ::strerror_r(code, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

// Gives the system's text when there is an errno, and the code's own sentence for a refusal with
// code 0.
std::string Error::reason() const { return code != 0 ? os_error(code) : text; }

Error error(std::string_view call, std::string_view subject, int code) {
  std::string text(call);
  if (!subject.empty()) text += "(" + base::utf8_lossy(subject) + ")";
  return Error{code, text + ": " + os_error(code)};
}

void Fd::reset(int fd) {
  // Any failure of the old descriptor's close is dropped here; call close() to see it.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status Fd::close(std::string_view subject) {
  const int fd = std::exchange(fd_, -1);
  // Linux frees the descriptor even when close reports EINTR: never retried.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail("close", subject, errno);
  return {};
}

Result<Fd> open(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    // O_CLOEXEC is added to every open so that no descriptor leaks into a child process.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return fail("open", path, errno);
  }
}

Result<OpenedFile> open_regular(const std::string& path, std::uint64_t max_size) {
  OpenedFile file;
  file.fd = TRY(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  // Checks run on the opened descriptor, not the path, so they apply to exactly what was opened.
  file.info = TRY(fstat(file.fd.get(), path));
  if (S_ISDIR(file.info.st_mode)) return fail("read", path, EISDIR);
  if (!S_ISREG(file.info.st_mode)) {
    return std::unexpected(Error{0, "open(" + base::utf8_lossy(path) + "): not a regular file, so it is not read"});
  }
  // The size is checked now, and read_all caps the read again in case the file grows afterwards.
  if (static_cast<std::uint64_t>(file.info.st_size) > max_size) return fail("open", path, EFBIG);
  const int flags = ::fcntl(file.fd.get(), F_GETFL);
  // Clears O_NONBLOCK so that later reads block as they do on any ordinary file.
  if (flags < 0 || ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail("fcntl", path, errno);
  return file;
}

Result<struct stat> fstat(int fd, std::string_view subject) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail("fstat", subject, errno);
  return info;
}

Result<std::size_t> read(int fd, char* buffer, std::size_t size, std::string_view subject) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail("read", subject, errno);
  }
}

Result<std::string> read_all(int fd, std::size_t max, std::size_t size_hint, std::string_view subject) {
  // One byte beyond the expected size lets the end of the file show without growing.
  std::string data(std::min(std::max<std::size_t>(size_hint + 1, 4096), max + 1), '\0');
  std::size_t used = 0;
  for (;;) {
    // The buffer doubles but never past max + 1. With max 5000 it grows 4096 → 5001. Once those
    // 5001 bytes are filled, the next pass fails with EFBIG instead of reading again.
    if (used == data.size()) {
      if (used > max) return fail("read", subject, EFBIG);
      data.resize(std::min(data.size() * 2, max + 1));
    }
    const std::size_t got = TRY(read(fd, data.data() + used, data.size() - used, subject));
    if (got == 0) break;
    used += got;
  }
  if (used > max) return fail("read", subject, EFBIG);
  data.resize(used);
  return data;
}

Result<std::string> read_file(const std::string& path, std::uint64_t max_size) {
  OpenedFile file = TRY(open_regular(path, max_size));
  // The size fstat reported serves as the hint, so a file that keeps its size is read into one
  // allocation.
  return read_all(file.fd.get(), static_cast<std::size_t>(max_size), static_cast<std::size_t>(file.info.st_size),
                  path);
}

Status write_all(int fd, std::string_view data, std::string_view subject) {
  while (!data.empty()) {
    // write may accept only part of the data, so the loop drops what was written and tries again
    // with the rest. Empty data succeeds without a call.
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail("write", subject, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

Status fsync(int fd, std::string_view subject) {
  if (::fsync(fd) != 0) return fail("fsync", subject, errno);
  return {};
}

std::optional<std::uint64_t> physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  // A negative or zero answer from either query means the system does not say.
  if (pages <= 0 || page <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

Status fsync_path(const std::filesystem::path& path) {
  // O_RDONLY can open a folder as well as a file, which lets fsync_path flush a folder's entries.
  Fd fd = TRY(open(path.string(), O_RDONLY | O_CLOEXEC));
  return fsync(fd.get(), path.string());
}

Status write_file(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd = TRY(open(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  TRY(write_all(fd.get(), data, path));
  return fd.close(path);  // delayed write errors show here
}

Status replace_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  // The temporary file sits in the same folder, so the rename stays on one file system. Its name
  // is hidden and ends in 12 random hex digits, for example "/d/.a.json.partial-" followed by
  // those digits.
  const std::filesystem::path temp =
      path.parent_path() / ("." + path.filename().string() + ".partial-" + base::random_hex(6));
  {
    // O_EXCL refuses a name that already exists instead of writing into that file.
    Fd fd = TRY(open(temp.string(), O_WRONLY | O_CREAT | O_EXCL, mode));
    Status written = write_all(fd.get(), data, temp.string());
    // Each step runs only if the one before it succeeded. The fsync puts the content on disk
    // before the new name can replace the old one.
    if (written) written = fsync(fd.get(), temp.string());
    if (written) written = fd.close(temp.string());
    // Any failure removes the temporary file and returns before the rename, so the old file stays
    // untouched.
    if (!written) {
      remove_quietly(temp);
      return written;
    }
  }
  if (auto moved = posix::rename(temp, path); !moved) {
    remove_quietly(temp);
    return moved;
  }
  return {};
}

Result<std::pair<Fd, Fd>> pipe() {
  int fds[2];
  // pipe2 sets close-on-exec on both ends in the same call that creates them.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe2", {}, errno);
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

Status rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return fail("rename", from.string() + ", " + to.string(), errno);
  return {};
}

Status link(const std::filesystem::path& existing, const std::filesystem::path& name) {
  if (::link(existing.c_str(), name.c_str()) != 0) return fail("link", existing.string() + ", " + name.string(), errno);
  return {};
}

Status unlink(const std::filesystem::path& path) {
  // ENOENT counts as success, so removing a file that is already gone does not fail.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail("unlink", path.string(), errno);
  return {};
}

Status chmod(const std::filesystem::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return fail("chmod", path.string(), errno);
  return {};
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  // The error_code overload makes a failure neither throw nor get reported.
  std::filesystem::remove(path, ignored);
}

// Splits on '/' and keeps the last part that is neither empty nor ".". So "a/b/./" gives "b",
// while "/" and "a/.." give nullopt. The loop runs until pos passes the end, so the text after the
// last slash is examined too.
std::optional<std::string> last_component(std::string_view path) {
  std::string_view last;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") last = part;
    pos = slash + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return base::utf8_lossy(last);
}

}  // namespace posix
