#include <signal.h>
#include <unistd.h>

#include <thread>

#include "shell/exit_signals.hpp"

namespace shell {

void handle_exit_signals(std::function<void()> on_exit) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, on_exit = std::move(on_exit)] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    on_exit();
    _exit(128 + sig);
  }).detach();
}

}  // namespace shell
