// The first question on a matter of 100,000 passages, answered by the stand-in
// engine with no latency: cold (the vectors are read from the encrypted
// database when the question comes) against after opening the matter (its
// conversation listed, the vectors read in the background while the lawyer
// types). Medians of a few fresh program states on the same database.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>
#include <unistd.h>

#include "app/router.hpp"
#include "app/setup.hpp"
#include "bench_util.hpp"
#include "db/db.hpp"
#include "rag/engine_client.hpp"
#include "secrets/secrets.hpp"
#include "support/stand_in_process.hpp"

namespace fs = std::filesystem;
using base::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPassages = 100'000;
constexpr int kRuns = 5;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Fills a matter with passages whose vectors have the stand-in's length.
bool fill(app::AppState& state, const std::string& matter, std::size_t dims) {
  auto conn = state.db()->lock();
  auto doc = db::add_document(**conn, matter, "bundle.pdf", std::nullopt);
  if (!doc) return false;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(0, 1);
  std::vector<float> v(dims);
  base::discard((*conn)->exec("BEGIN"));  // a failure shows in the inserts below
  for (int i = 0; i < kPassages; ++i) {
    for (auto& x : v) x = dist(rng);
    if (!db::add_chunk(**conn, doc->id, matter, i + 1, "passage " + std::to_string(i) + std::string(900, 'w'), v)) {
      return false;
    }
  }
  return bool((*conn)->exec("COMMIT"));
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("brevanto-first-question-bench-" + std::to_string(getpid()));
  secrets::MemoryKeychain keychain;
  secrets::use_keychain(keychain);
  testing_support::StandInEngine engine;
  const auto dims = rag::embed(engine.url(), "nomic-embed-text", "probe");
  if (!dims) {
    std::fprintf(stderr, "the stand-in engine did not embed: %s\n", dims.error().c_str());
    return 1;
  }

  std::string matter;
  {
    app::AppState state;
    if (auto r = app::setup_in(state, dir); !r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
    {
      auto conn = state.db()->lock();
      base::discard(db::set_setting(**conn, "ollama_url", engine.url()));  // checked by the first ask
      matter = db::create_matter(**conn, "bench")->id;
    }
    if (!fill(state, matter, dims->size())) return std::fprintf(stderr, "could not store the passages\n"), 1;
  }
  const Json question = {{"matterId", matter}, {"question", "passage 77 w?"}, {"useCloud", false}};

  std::vector<double> cold, opened, preload;
  for (int run = 0; run < kRuns; ++run) {
    for (const bool open_first : {false, true}) {
      app::AppState state;
      if (!app::setup_in(state, dir)) return 1;
      state.set_preloading(true);
      app::Router router(state, app::EventSink{[](std::string_view, const Json&) {}});
      if (open_first) {
        const auto t0 = Clock::now();
        if (!router.call("list_messages", {{"matterId", matter}})) return 1;
        while (state.vectors().get(matter) == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        preload.push_back(ms_since(t0));
      }
      const auto t0 = Clock::now();
      auto answer = router.call("ask", question);
      const double ms = ms_since(t0);
      if (!answer || (*answer)["assistant"]["citations"].empty()) {
        std::fprintf(stderr, "ask failed: %s\n", answer ? answer->dump().c_str() : answer.error().c_str());
        return 1;
      }
      (open_first ? opened : cold).push_back(ms);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("first question on a matter of %d passages (stand-in engine, no latency), median of %d\n", kPassages,
              kRuns);
  std::printf("  cold (vectors read when the question comes): %8.1f ms\n", median(cold));
  std::printf("  after opening the matter:                    %8.1f ms\n", median(opened));
  std::printf("  background read after opening took:          %8.1f ms\n", median(preload));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
