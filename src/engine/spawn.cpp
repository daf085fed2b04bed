/*
 * Starts child processes with posix_spawn and reaps them. spawn builds the null-terminated argv
 * and envp arrays, the file actions and the spawn attributes as locals that live until the call
 * returns. It then starts the program by path or by PATH lookup. The caller passes the returned
 * pid to wait_for, which blocks until that child ends.
 */
#include "engine/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <memory>

extern char** environ;

namespace engine {
namespace {

// The current environment with launch.env's names replaced or added.
std::vector<std::string> child_environment(const ChildLaunch& launch) {
  // An inherited entry is dropped when it begins with a launch name followed by '='. With env
  // {("LANG","C")}, "LANG=en_US" is dropped, "LANGUAGE=x" is kept, and "LANG=C" is appended after
  // all inherited entries.
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& [name, value] : launch.env) {
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [name, value] : launch.env) out.push_back(name + "=" + value);
  return out;
}

// The pointers point into `texts`, which must outlive the result and must not be resized; the
// trailing null ends the array as exec expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Owning the list here means every return path of spawn destroys it.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct Attributes {
  posix_spawnattr_t attr;
  Attributes() { posix_spawnattr_init(&attr); }
  ~Attributes() { posix_spawnattr_destroy(&attr); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

}  // namespace

std::string os_error(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

base::Result<pid_t> spawn(const ChildLaunch& launch) {
  std::vector<std::string> argv_texts{launch.program};
  argv_texts.insert(argv_texts.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env_texts = child_environment(launch);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  FileActions files;
  if (launch.silence_output) {
    // Descriptor 1 is reopened on the null device and 2 becomes a copy of it, so both streams go
    // there.
    posix_spawn_file_actions_addopen(&files.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&files.actions, 1, 2);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);
#endif

  Attributes attributes;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
  // The child starts with nothing blocked and these four signals at their default action, whatever
  // this process blocks or handles.
  posix_spawnattr_setsigmask(&attributes.attr, &none);
  posix_spawnattr_setsigdefault(&attributes.attr, &defaults);
  posix_spawnattr_setflags(&attributes.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = launch.search_path
                     ? posix_spawnp(&pid, argv[0], &files.actions, &attributes.attr, argv.data(), envp.data())
                     : posix_spawn(&pid, argv[0], &files.actions, &attributes.attr, argv.data(), envp.data());
  // posix_spawn returns the error number rather than setting errno.
  if (rc != 0) return base::fail(os_error(rc));
  return pid;
}

base::Result<int> wait_for(pid_t pid) {
  int status = 0;
  // A wait interrupted by a signal is retried; the raw status is returned, to be read with the
  // wait macros.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::fail(os_error(errno));
  }
  return status;
}

}  // namespace engine
