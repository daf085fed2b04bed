#pragma once
// One wrapper per POSIX system call the program makes. Each retries on EINTR
// where the call may be retried, and its error names the call and what it was
// called on, then the system's text: "open(/x/y): No such file or directory
// (os error 2)". The number stays available for callers that act on it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace posix {

struct Error {
  int code = 0;      // errno; 0 for a refusal of our own (a file that is not a regular file)
  std::string text;  // the sentence, naming the call
  // The system's text alone ("No such file or directory (os error 2)"), for
  // sentences the user reads where the call and path would only be noise.
  std::string reason() const;
  // Lets TRY and base::fail take an Error where a sentence is expected.
  operator std::string() const& { return text; }
  operator std::string() && { return std::move(text); }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The system's text for an errno value: "No such file or directory (os error 2)".
std::string os_error(int code);

// The error of `call` made on `subject` ("" for none) that failed with `code`.
Error error(std::string_view call, std::string_view subject, int code);
inline std::unexpected<Error> fail(std::string_view call, std::string_view subject, int code) {
  return std::unexpected(error(call, subject, code));
}

// An owned descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes now and says whether the system reported a failure at close (a
  // write it had deferred, say); `subject` names the file in the error.
  Status close(std::string_view subject = {});

 private:
  int fd_ = -1;
};

Result<Fd> open(const std::string& path, int flags, mode_t mode = 0);

// Opens a file for reading without blocking on what is not a file (a FIFO
// named x.txt would otherwise hang the open and the read): refuses a
// directory with EISDIR, any other kind that is not a regular file with a
// sentence of its own, and a file larger than `max_size` bytes. O_CLOEXEC is
// always set; the returned descriptor is blocking again.
struct OpenedFile {
  Fd fd;
  struct stat info {};
};
Result<OpenedFile> open_regular(const std::string& path, std::uint64_t max_size);

Result<struct stat> fstat(int fd, std::string_view subject = {});

// Reads at most `size` bytes; 0 at the end of the file.
Result<std::size_t> read(int fd, char* buffer, std::size_t size, std::string_view subject = {});

// The rest of the descriptor's content, up to `max` bytes (more fails with
// EFBIG); `size_hint` is the size expected, for one allocation.
Result<std::string> read_all(int fd, std::size_t max, std::size_t size_hint = 0, std::string_view subject = {});

// A regular file's whole content (open_regular, then read_all).
Result<std::string> read_file(const std::string& path, std::uint64_t max_size);

Status write_all(int fd, std::string_view data, std::string_view subject = {});

// Forces the file's content (or a folder's entries) to the disk.
Status fsync(int fd, std::string_view subject = {});
// The machine's physical memory in bytes; nullopt when the system does not say.
std::optional<std::uint64_t> physical_memory();

// Opens `path` (a file or a folder) and fsyncs it: after a rename, the
// folder's fsync makes the new name last through a power loss.
Status fsync_path(const std::filesystem::path& path);

// Creates the file or replaces its content, with `mode` for a new file.
Status write_file(const std::string& path, std::string_view data, mode_t mode = 0644);

// Writes `data` to a new file beside `path` and renames it over `path`, so a
// reader finds the old content or the whole new one, and a failed or
// interrupted write leaves the old file as it was. The new file has `mode`
// (umask aside) whether or not `path` existed.
Status replace_file(const std::filesystem::path& path, std::string_view data, mode_t mode);

// A pipe whose two ends are closed on exec: {read end, write end}.
Result<std::pair<Fd, Fd>> pipe();

Status rename(const std::filesystem::path& from, const std::filesystem::path& to);
Status link(const std::filesystem::path& existing, const std::filesystem::path& name);
// Removes a file; one that is not there is no failure.
Status unlink(const std::filesystem::path& path);
Status chmod(const std::filesystem::path& path, mode_t mode);

// Removes a file when it is there. Used where a leftover file does no harm
// (a temporary copy, an unreadable logo): the outcome is dropped on purpose.
void remove_quietly(const std::filesystem::path& path);

// The last component of a path ("." components skipped) as text with invalid
// UTF-8 replaced; nullopt when the path has none or it is "..".
std::optional<std::string> last_component(std::string_view path);

}  // namespace posix
