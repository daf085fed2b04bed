#pragma once
// The local engine's child process, when this program started it.
#include <sys/types.h>

#include <optional>

#include "base/poison_lock.hpp"

namespace engine {

struct Child {
  pid_t pid = -1;
};

// The slot's lock is held only to put a handle in or take it out, never
// together with the Db lock.
struct EngineProcess {
  base::PoisonLock<std::optional<Child>> slot;
};

// Kills and reaps the child that we started, if any; never fails. An engine
// that was already running when we looked is not in the slot and is left alone.
void stop(EngineProcess& process);

}  // namespace engine
