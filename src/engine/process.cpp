#include "engine/process.hpp"

#include <sys/stat.h>

#include <cstring>
#include <thread>

#include "base/process.hpp"
#include "net/http.hpp"
#include "rag/engine_client.hpp"

extern char** environ;

namespace engine {
namespace {

// The engine's environment: where to find programs and its home (for its
// model store), its own OLLAMA_* settings, the GPU selection and runtime
// variables its runners read, and the address to listen on. Nothing else of
// ours (the session bus, proxies, API keys) reaches it.
std::vector<std::string> engine_environment(const std::string& listen) {
  static constexpr const char* kPassed[] = {"PATH", "HOME", "TMPDIR", "LANG", "LD_LIBRARY_PATH",
                                            "CUDA_VISIBLE_DEVICES", "HIP_VISIBLE_DEVICES",
                                            "ROCR_VISIBLE_DEVICES", "GPU_DEVICE_ORDINAL"};
  std::vector<std::string> env;
  for (const char* name : kPassed) {
    if (auto entry = base::env_entry(name)) env.push_back(std::move(*entry));
  }
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "OLLAMA_", 7) == 0 && std::strncmp(*e, "OLLAMA_HOST=", 12) != 0) env.emplace_back(*e);
  }
  env.push_back("OLLAMA_HOST=" + listen);
  return env;
}

}  // namespace

std::string listen_address(std::string_view url) {
  while (url.starts_with("http://")) url.remove_prefix(7);
  while (url.starts_with("https://")) url.remove_prefix(8);
  return std::string(url);
}

base::Status check_startable(const std::string& ollama_url) {
  // The engine serves whoever reaches its address, with no password: it is
  // started only where no other machine can reach it.
  if (net::is_loopback_url(ollama_url)) return {};
  const std::string host = net::url_host(ollama_url).value_or(ollama_url);
  return base::fail("The local AI engine is only started on this computer's loopback address, and the engine URL "
                    "names " + host + ". Start the engine there yourself, or set the engine URL to "
                    "http://127.0.0.1:11434.");
}

base::Status spawn_and_wait_ready(const std::filesystem::path& data_dir, EngineProcess& engine,
                                  const std::string& ollama_url, const ProgressEmit& emit) {
  const std::filesystem::path binary = TRY(binary_path(data_dir));
  struct stat st {};
  if (::stat(binary.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::fail("Engine binary not found \u2014 run setup first.");
  }

  TRY(check_startable(ollama_url));

  base::ChildSpec spec;
  spec.argv = {binary.string(), "serve"};
  spec.env = engine_environment(listen_address(ollama_url));
  auto child = base::Child::start(spec);
  if (!child) return base::fail("Failed to start the local AI engine: " + child.error());
  // The slot takes over: the engine runs until stop() or our exit.
  const pid_t pid = child->release();

  {
    // A poisoned slot leaves the new process running untracked.
    auto slot = TRY(engine.slot.lock());
    *slot = Child{pid};
  }

  if (emit) {
    try {
      emit(DownloadProgress{"starting", 0, 1});
    } catch (...) {
      // A page that cannot be told does not stop the start.
    }
  }

  for (int attempt = 0; attempt < kReadinessProbes; ++attempt) {
    if (rag::health(ollama_url, rag::kStartupProbeWait)) return {};
    std::this_thread::sleep_for(kReadinessPause);
  }
  return base::fail("The local AI engine did not become ready in time.");
}

void stop(EngineProcess& process) {
  std::optional<Child> child;
  {
    auto slot = process.slot.lock();
    if (!slot) return;
    child = std::exchange(**slot, std::nullopt);
  }
  if (!child || child->pid <= 0) return;
  // Its own process group: the runners it started go with it.
  base::kill_and_reap(child->pid, true);
}

}  // namespace engine
