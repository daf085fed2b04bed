#pragma once
// Child processes of the engine module: the system's tar and the engine.
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace engine {

struct ChildLaunch {
  std::string program;            // a path, or a name looked up in PATH (search_path)
  std::vector<std::string> args;  // after argv[0], which is `program`
  bool search_path = false;
  std::vector<std::pair<std::string, std::string>> env;  // set in the child, the rest inherited
  bool silence_output = false;  // standard output and error to the null device
};

// Starts the child with default signal handling and an empty signal mask (the
// exit-signal thread blocks SIGINT and SIGTERM in every thread of ours), and
// without our open files other than the standard streams. The error is the
// system's text.
base::Result<pid_t> spawn(const ChildLaunch& launch);

// Waits for the child to end and reaps it; the wait status, or the system's text.
base::Result<int> wait_for(pid_t pid);

// The system's description of an errno value: "No such file or directory (os error 2)".
std::string os_error(int err);

}  // namespace engine
