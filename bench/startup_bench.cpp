// Time from process start to the first command answered: in the window under
// Xvfb (the bridge-check page stamps the first answer with the wall clock),
// in the browser door (a list_matters call as soon as the address is
// printed), against `invoke list_matters` on the same data. Needs the private
// keyring session of scripts/bench.
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "base/json.hpp"
#include "bench_util.hpp"
#include "support/background_process.hpp"
#include "support/stand_in_process.hpp"

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono;
using testing_support::BackgroundProcess;

double since_epoch_ms() { return duration<double, std::milli>(system_clock::now().time_since_epoch()).count(); }

using bench::capture;

int main() {
  if (std::getenv("BREVANTO_IN_KEYRING_SESSION") == nullptr) {
    std::fprintf(stderr, "run through scripts/bench, which starts a private keyring session\n");
    return 1;
  }
  const fs::path home = fs::temp_directory_path() / ("brevanto-startup-" + std::to_string(std::random_device{}()));
  fs::create_directories(home);
  testing_support::StandInEngine engine;
  const std::map<std::string, std::string> env{{"XDG_DATA_HOME", home.string()}, {"OLLAMA_URL", engine.url()}};
  if (bench::run({BREVANTO_BINARY_PATH, "invoke", "list_matters"}, "", env) != 0) return 1;

  constexpr int kRuns = 7;
  const double invoke_ms =
      bench::median_ms(kRuns, [&] { bench::run({BREVANTO_BINARY_PATH, "invoke", "list_matters"}, "", env); });

  // Browser door: start, read the address, ask for the matters.
  std::vector<double> door;
  for (int i = 0; i < kRuns; ++i) {
    const double t0 = since_epoch_ms();
    BackgroundProcess p({BREVANTO_BINARY_PATH, "serve", "--port", "0"}, env);
    const std::string& line = p.first_line();
    const std::string port = line.substr(line.find(":", 20) + 1, line.find('/', 25) - line.find(":", 20) - 1);
    const std::string token = line.substr(line.find("token=") + 6);
    const std::string reply = capture({"curl", "-s", "-H", "X-Brevanto-Token: " + token, "-d",
                                       R"({"id":1,"kind":"invoke","name":"list_matters","args":{}})",
                                       "http://127.0.0.1:" + port + "/__brevanto/call"},
                                      {});
    if (reply.find("\"ok\":true") == std::string::npos) return 1;
    door.push_back(since_epoch_ms() - t0);
  }
  std::sort(door.begin(), door.end());

  // Window: a private X server, the bridge-check page stamps its first answer.
  BackgroundProcess x({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {});
  std::map<std::string, std::string> window_env = env;
  window_env["DISPLAY"] = ":" + x.first_line();
  window_env["GDK_BACKEND"] = "x11";
  std::vector<double> window;
  for (int i = 0; i < kRuns; ++i) {
    const fs::path run_home = home / ("w" + std::to_string(i));
    fs::create_directories(run_home);
    window_env["XDG_DATA_HOME"] = run_home.string();
    bench::run({BREVANTO_BINARY_PATH, "invoke", "list_matters"}, "", window_env);  // the same data, made beforehand
    const double t0 = since_epoch_ms();
    BackgroundProcess app({WINDOW_TEST_APP}, window_env, /*read_first_line=*/false);
    double first = -1;
    for (int tries = 0; tries < 300 && first < 0; ++tries) {
      std::this_thread::sleep_for(100ms);
      const std::string out = capture({BREVANTO_BINARY_PATH, "invoke", "list_matters"}, {{"XDG_DATA_HOME", run_home.string()}});
      const Json matters = Json::parse(out, nullptr, false);
      if (!matters.is_array()) continue;
      for (const auto& m : matters) {
        const std::string name = m.value("name", "");
        if (name.starts_with("bridge-report:")) first = Json::parse(name.substr(14)).value("firstAnswerAt", -1.0);
      }
    }
    if (first < 0) return 1;
    window.push_back(first - t0);
  }
  std::sort(window.begin(), window.end());

  std::printf("start to first command answered (median of %d runs)\n", kRuns);
  std::printf("  invoke list_matters:          %7.1f ms\n", invoke_ms);
  std::printf("  browser door (list_matters):  %7.1f ms  ratio %.2f\n", door[kRuns / 2], door[kRuns / 2] / invoke_ms);
  std::printf("  window under Xvfb:            %7.1f ms  ratio %.2f\n", window[kRuns / 2], window[kRuns / 2] / invoke_ms);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
