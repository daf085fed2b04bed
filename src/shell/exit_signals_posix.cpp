#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <thread>

#include "app/router.hpp"
#include "base/stop.hpp"
#include "engine/process.hpp"
#include "shell/exit_signals.hpp"

namespace shell {
namespace {

constexpr std::chrono::seconds kGrace{3};

int g_signal_pipe[2] = {-1, -1};

// Async-signal-safe: only hands the signal number to the waiting thread.
extern "C" void on_exit_signal(int sig) {
  const int saved = errno;
  const unsigned char n = static_cast<unsigned char>(sig);
  (void)!write(g_signal_pipe[1], &n, 1);
  errno = saved;
}

// The next signal number from the pipe; 0 when the pipe fails.
unsigned char next_signal() {
  unsigned char sig = 0;
  for (;;) {
    const ssize_t n = read(g_signal_pipe[0], &sig, 1);
    if (n == 1) return sig;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

}  // namespace

void handle_exit_signals(std::function<void()> on_signal, bool exit_after) {
  if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Two threads: on_signal may wait (for the engine to stop), and a second
  // signal must not wait for it.
  std::thread([on_signal = std::move(on_signal), exit_after] {
    const unsigned char first = next_signal();
    if (first == 0) return;
    base::request_stop();
    std::thread([] {
      if (const unsigned char second = next_signal(); second != 0) _exit(128 + second);
    }).detach();
    on_signal();
    if (exit_after) _exit(128 + first);
  }).detach();
}

void wind_down(app::AppState& state, app::Router& router) {
  base::request_stop();
  if (auto* engine = state.engine_process()) engine::stop(*engine);
  if (router.wait_idle(kGrace)) return;
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace shell
