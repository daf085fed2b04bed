#pragma once
// Runs the built stand-in engine in the background on a free loopback port
// and stops it when the object dies.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "support/support.hpp"

namespace testing_support {

class StandInEngine {
 public:
  // Starts the binary with `options` and waits (up to 10 s) for its
  // "listening on http://..." line.
  explicit StandInEngine(std::vector<std::string> options = {}) {
    base::ChildSpec spec;
    spec.argv = {STAND_IN_ENGINE_BINARY, "serve", "--host", "127.0.0.1", "--port", "0"};
    spec.argv.insert(spec.argv.end(), options.begin(), options.end());
    spec.env = base::environment_with({});
    spec.out = base::Output::pipe;
    spec.err = base::Output::inherit;
    auto child = base::Child::start(spec);
    if (!child) throw std::runtime_error("cannot start " + spec.argv[0] + ": " + child.error());
    child_.emplace(std::move(*child));

    // Closed once the line is read, as if nobody listened.
    const posix::Fd out = child_->take_stdout_pipe();
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{out.get(), POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = read(fd.fd, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    const std::string prefix = "listening on ";
    if (!line.starts_with(prefix) || line.find('\n') == std::string::npos) {
      stop();
      throw std::runtime_error("the stand-in engine did not report its address: \"" + line + "\"");
    }
    url_ = line.substr(prefix.size(), line.find('\n') - prefix.size());
  }
  StandInEngine(const StandInEngine&) = delete;
  StandInEngine& operator=(const StandInEngine&) = delete;
  ~StandInEngine() { stop(); }

  const std::string& url() const { return url_; }

 private:
  void stop() {
    if (!child_ || child_->pid() <= 0) return;
    child_->signal(SIGTERM);
    // The outcome of a stand-in that is gone either way does not matter.
    if (!child_->wait()) child_.reset();
  }

  std::optional<base::Child> child_;
  std::string url_;
};

}  // namespace testing_support
