#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "shell/exit_signals.hpp"

namespace shell {
namespace {

int g_signal_pipe[2] = {-1, -1};

// Async-signal-safe: only hands the signal number to the waiting thread.
extern "C" void on_exit_signal(int sig) {
  const int saved = errno;
  const unsigned char n = static_cast<unsigned char>(sig);
  (void)!write(g_signal_pipe[1], &n, 1);
  errno = saved;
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
  std::thread([on_signal = std::move(on_signal), exit_after] {
    unsigned char sig = 0;
    for (;;) {
      ssize_t n = read(g_signal_pipe[0], &sig, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    on_signal();
    if (exit_after) _exit(128 + sig);
  }).detach();
}

}  // namespace shell
