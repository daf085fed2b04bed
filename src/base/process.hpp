#pragma once
// Child processes: the one way this program starts another program. A child
// starts from a clean slate that the caller opens up explicitly: an empty
// environment, the null device on its standard streams, none of our
// descriptors but the ones handed over (at the numbers chosen for it),
// default signal handling with nothing blocked, no core dump, and its own
// process group. Captured output is bounded; a wall-clock limit kills the
// whole group. An exec that fails is reported with the system's reason.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/posix.hpp"
#include "base/result.hpp"

namespace base {

// Where one of the child's output streams goes.
enum class Output {
  null,     // the null device
  inherit,  // our own stream of that number
  capture,  // collected by finish(), bounded by its Capture
  pipe,     // a pipe the caller reads from (stdout_pipe / stderr_pipe)
};

// How much of a captured stream is kept. Past `cap` bytes the child is killed
// (kill_past_cap: it is running away) or the rest is read and dropped (a
// chatty log that only needs its start kept).
struct Capture {
  std::size_t cap = 1 << 20;
  bool kill_past_cap = true;
};

struct ChildLimits {
  std::uint64_t address_space = 0;  // bytes; 0 keeps ours
  std::uint64_t cpu_seconds = 0;    // CPU time, for a child left behind by a parent that died; 0 keeps ours
  bool core_dump = false;
};

struct ChildSpec {
  // argv[0] names the program: a path, or with search_path a name looked up
  // in our PATH (never through a shell).
  std::vector<std::string> argv;
  bool search_path = false;
  std::vector<std::string> env;             // "NAME=value": the child's whole environment
  std::vector<std::pair<int, int>> hand;    // {our descriptor, its number in the child}; 0 stays null otherwise
  Output out = Output::null;
  Output err = Output::null;
  Capture out_capture;
  Capture err_capture{64 * 1024, false};
  ChildLimits limits;
  bool own_group = true;  // signals from the terminal do not reach it; kill() reaches all it started
};

enum class ChildEnd {
  exited,     // code: the exit status
  signalled,  // code: the signal
  timed_out,  // killed at the deadline
  overflowed, // killed when a kill_past_cap stream passed its cap; code: that stream (1 or 2)
  stopped     // killed because the caller's watch asked for it (code: SIGKILL)
};

// Looks at a child's standard output while it runs (with Output::capture):
// called after each read with everything captured so far and the deadline in
// force, and at least every `every` while the child is quiet. Answers the
// deadline to keep (it may move it) or nullopt to stop the child.
struct OutputWatch {
  std::function<std::optional<std::chrono::steady_clock::time_point>(std::string_view out,
                                                                     std::chrono::steady_clock::time_point deadline)>
      check;
  std::chrono::milliseconds every{200};
};

struct ChildOutcome {
  ChildEnd end = ChildEnd::exited;
  int code = 0;
  std::string out;  // captured standard output (up to its cap)
  std::string err;  // captured standard error (up to its cap)
};

// The environment entry "NAME=value" of our own environment, if set.
std::optional<std::string> env_entry(const char* name);

// Our whole environment with `changes` applied (an empty value removes the
// variable): for the programs that stand in for a user's shell, the tests and
// benchmarks. The program itself hands its children only what they need.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes);

// A started child. Killed (its group too when it has one) and reaped when
// dropped unless it was reaped or released before.
class Child {
 public:
  // The error names the step that failed; an exec failure reads
  // "execve(PROGRAM): No such file or directory (os error 2)".
  static Result<Child> start(const ChildSpec& spec);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  int stdout_pipe() const { return out_.get(); }  // with Output::pipe
  int stderr_pipe() const { return err_.get(); }
  posix::Fd take_stdout_pipe() { return std::move(out_); }

  // Collects the captured streams until both close, then waits for the end,
  // all before `deadline`; past it the child is killed and reaped
  // (timed_out). Blocks the calling thread, holding no lock. With a watch,
  // the deadline is the watch's to move, and the watch may stop the child.
  Result<ChildOutcome> finish(std::chrono::steady_clock::time_point deadline, const OutputWatch* watch = nullptr);

  // Waits for the end and reaps; the raw wait status.
  Result<int> wait();
  // The raw wait status once it has ended (reaped then), or nullopt while it runs.
  Result<std::optional<int>> try_wait();
  // Sends `sig` to the child, and to its group when it has one.
  void signal(int sig);
  // Hands the child over: nothing is done to it when this object is dropped.
  pid_t release();

 private:
  Child() = default;
  void kill_and_reap();

  pid_t pid_ = -1;
  bool own_group_ = false;
  posix::Fd out_, err_;
  Output out_mode_ = Output::null, err_mode_ = Output::null;
  Capture out_capture_, err_capture_;
};

// start() and finish() with the deadline `wall_time` from now.
Result<ChildOutcome> run(const ChildSpec& spec, std::chrono::milliseconds wall_time,
                         const OutputWatch* watch = nullptr);

// Kills the process (and its group when `group`) and reaps it; for a child
// handed over with release(). Never fails: a process already gone is fine.
void kill_and_reap(pid_t pid, bool group);

// A path that starts this very program again (on Linux /proc/self/exe, which
// stays valid when the file is replaced by an update while we run).
std::string running_executable();

}  // namespace base
