#include "engine/process.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "engine/spawn.hpp"
#include "net/http.hpp"
#include "rag/engine_client.hpp"

namespace engine {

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

  TRY_STATUS(check_startable(ollama_url));

  ChildLaunch launch;
  launch.program = binary.string();
  launch.args = {"serve"};
  launch.env = {{"OLLAMA_HOST", listen_address(ollama_url)}};
  launch.silence_output = true;
  auto pid = spawn(launch);
  if (!pid) return base::fail("Failed to start the local AI engine: " + pid.error());

  {
    // A poisoned slot leaves the new process running untracked.
    auto slot = TRY(engine.slot.lock());
    *slot = Child{*pid};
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
  (void)::kill(child->pid, SIGKILL);
  int status = 0;
  while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace engine
