#pragma once
// A program run as a child process under limits, its output collected whole
// and its end classified. One implementation per platform.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace rag {

struct ChildLimits {
  std::chrono::milliseconds wall_time{120'000};  // then the child is killed and reaped
  std::uint64_t address_space = 0;               // bytes of address space; 0 keeps the inherited limit
  std::size_t max_error_bytes = 64 * 1024;       // standard error beyond this is read and dropped
};

enum class ChildEnd { exited, signalled, timed_out };

struct ChildOutcome {
  ChildEnd end = ChildEnd::exited;
  int code = 0;     // exit status (exited) or signal number (signalled)
  std::string out;  // all of standard output
  std::string err;  // the first max_error_bytes of standard error
};

// Runs `program` with `args` after argv[0] (which is `program` itself): input
// from the null device, none of our other files open, its own process group,
// default signal handling, no core dump, and the address-space limit. Blocks
// the calling thread until the child has ended and been reaped; no lock is
// held and no signal handler is involved. The error is the system's text when
// the child cannot be started or waited for.
base::Result<ChildOutcome> run_child(const std::string& program, const std::vector<std::string>& args,
                                     const ChildLimits& limits);

// A path that starts this very program again (on Linux /proc/self/exe, which
// stays valid when the file is replaced by an update while we run).
std::string running_executable();

}  // namespace rag
