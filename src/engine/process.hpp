#pragma once
// The local engine's child process, when this program started it: starting
// the installed engine, waiting until it answers, and stopping it at exit.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/poison_lock.hpp"
#include "base/result.hpp"
#include "engine/install.hpp"

namespace engine {

struct Child {
  pid_t pid = -1;
};

// The slot's lock is held only to put a handle in or take it out, never
// together with the Db lock.
struct EngineProcess {
  base::PoisonLock<std::optional<Child>> slot;
};

// Readiness window after a start: this many health probes, each bounded by
// rag::kStartupProbeWait, with a pause after each failed one.
inline constexpr int kReadinessProbes = 50;
inline constexpr std::chrono::milliseconds kReadinessPause{200};

// The address the engine listens on, as OLLAMA_HOST: the engine URL without
// its leading "http://" (all of them), then without its leading "https://"
// (all of them); host, port and any path stay.
std::string listen_address(std::string_view ollama_url);

// Fails with a sentence unless `ollama_url` names this machine's loopback
// address, the only place this program starts an engine.
base::Status check_startable(const std::string& ollama_url);

// Starts the installed engine ("serve", OLLAMA_HOST = listen_address, output
// to the null device, in its own process group, with only PATH, HOME, TMPDIR,
// LANG, the GPU selection variables and our OLLAMA_* settings of our
// environment and none of our descriptors), puts its handle in the slot (a handle already there is
// dropped, its process left running), reports "starting", then probes
// `ollama_url` until it answers or the readiness window has passed. A process
// that never answers stays in the slot and is stopped at exit like any other.
// Nothing is started unless check_startable passes (0.0.0.0, which would
// listen on every network, does not).
base::Status spawn_and_wait_ready(const std::filesystem::path& data_dir, EngineProcess& engine,
                                  const std::string& ollama_url, const ProgressEmit& emit);

// Kills and reaps the child that we started, if any; never fails. An engine
// that was already running when we looked is not in the slot and is left alone.
void stop(EngineProcess& process);

}  // namespace engine
