#pragma once
// A program started in the background whose first line of standard output
// is read at start (an address it prints, for example). SIGTERM and reaping
// happen at destruction unless the test waits for the exit itself.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "support/support.hpp"

namespace testing_support {

class BackgroundProcess {
 public:
  BackgroundProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                    bool read_first_line = true) {
    base::ChildSpec spec;
    spec.argv = std::move(argv);
    spec.env = base::environment_with(env);
    spec.out = base::Output::pipe;
    spec.err = base::Output::inherit;
    spec.own_group = false;
    auto child = base::Child::start(spec);
    if (!child) throw std::runtime_error("cannot start " + spec.argv[0] + ": " + child.error());
    child_.emplace(std::move(*child));
    if (read_first_line) first_line_ = read_line(std::chrono::seconds(20));
  }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  ~BackgroundProcess() {
    if (child_ && child_->pid() > 0) stop();
  }

  const std::string& first_line() const { return first_line_; }
  pid_t pid() const { return child_->pid(); }

  // Sends a signal and waits for the exit; returns the exit code (128 + signal when killed).
  int stop(int sig = SIGTERM) {
    child_->signal(sig);
    return wait();
  }
  int wait() { return code(child_->wait().value_or(-1)); }
  // Waits up to `limit` for the exit; -1 when still running.
  int wait_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto status = child_->try_wait(); status && *status) return code(**status);
      usleep(20000);
    }
    return -1;
  }

 private:
  static int code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

  std::string read_line(std::chrono::seconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{child_->stdout_pipe(), POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      char c;
      if (read(fd.fd, &c, 1) <= 0) break;
      line.push_back(c);
    }
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

  std::optional<base::Child> child_;
  std::string first_line_;
};

}  // namespace testing_support
