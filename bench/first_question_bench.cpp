// The first question on a matter of 100,000 passages, answered by the stand-in
// engine with no latency: cold (the vectors are read from the encrypted
// database when the question comes) against after opening the matter (its
// conversation listed, the vectors read in the background while the lawyer
// types). Medians of a few fresh program states on the same database.
#include <chrono>
#include <cstdio>
#include <filesystem>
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

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("brevanto-first-question-bench-" + std::to_string(getpid()));
  secrets::MemoryKeychain keychain;
  const app::Environment env = app::environment(dir, keychain, "");
  testing_support::StandInEngine engine;
  // The probe's vector length sets the stored vectors' size, so they match what the engine returns
  // for the question.
  const auto dims = rag::embed(engine.url(), "nomic-embed-text", "probe");
  if (!dims) {
    std::fprintf(stderr, "the stand-in engine did not embed: %s\n", dims.error().c_str());
    return 1;
  }

  std::string matter;
  {
    // This state only builds the database and is dropped before the measured runs, which each set
    // up afresh on the same environment.
    app::AppState state;
    if (auto r = app::setup(state, env); !r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
    {
      auto conn = state.db()->lock();
      base::discard(db::set_setting(**conn, "ollama_url", engine.url()));  // checked by the first ask
      matter = db::create_matter(**conn, "bench")->id;
    }
    // The lock is held only for the duration of this call, which loads every passage in one
    // transaction.
    if (!bench::fill_passages(**state.db()->lock(), matter, kPassages, dims->size())) {
      return std::fprintf(stderr, "could not store the passages\n"), 1;
    }
  }
  const Json question = {{"matterId", matter}, {"question", "passage 77 w?"}, {"useCloud", false}};

  std::vector<double> cold, opened, preload;
  for (int run = 0; run < kRuns; ++run) {
    // Each run measures cold first, then opened, so both see the machine in the same period.
    for (const bool open_first : {false, true}) {
      app::AppState state;
      // A fresh state starts with no vectors cached from an earlier run.
      if (!app::setup(state, env)) return 1;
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
      // An answer without citations counts as a failure, so a question that found no passages
      // cannot pass as fast.
      if (!answer || (*answer)["assistant"]["citations"].empty()) {
        std::fprintf(stderr, "ask failed: %s\n", answer ? answer->dump().c_str() : answer.error().c_str());
        return 1;
      }
      (open_first ? opened : cold).push_back(ms);
    }
  }
  // With 5 runs the median is index 2, the middle value.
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
  // The error_code form lets a failed removal pass without ending the program.
  fs::remove_all(dir, ec);
  return 0;
}
