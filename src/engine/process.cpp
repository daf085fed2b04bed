#include "engine/process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace engine {

void stop(EngineProcess& process) {
  std::optional<Child> child;
  {
    auto slot = process.slot.lock();
    if (!slot) return;
    child = std::exchange(**slot, std::nullopt);
  }
  if (!child || child->pid <= 0) return;
  (void)::kill(child->pid, SIGKILL);
  int status = 0;
  while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace engine
