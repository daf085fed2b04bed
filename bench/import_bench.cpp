// Import of one document of 1,000 chunks against the stand-in engine answering
// every request after a fixed latency: chunks per second against the ideal of
// four embedding requests (the import's lanes) per latency period. The target
// is a ratio of at least 0.7.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "app/router.hpp"
#include "app/setup.hpp"
#include "db/db.hpp"
#include "secrets/secrets.hpp"
#include "support/stand_in_process.hpp"

namespace fs = std::filesystem;
using base::Json;

int main(int argc, char** argv) {
  const int latency_ms = argc > 1 ? std::atoi(argv[1]) : 5;
  // The process id in the name keeps concurrent runs out of each other's directories.
  const fs::path dir = fs::temp_directory_path() / ("brevanto-import-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  secrets::MemoryKeychain keychain;

  app::AppState state;
  if (auto r = app::setup(state, app::environment(dir / "app", keychain, "")); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  testing_support::StandInEngine engine({"--latency-ms", std::to_string(latency_ms)});
  {
    auto conn = state.db()->lock();
    (void)db::set_setting(**conn, "ollama_url", engine.url());
  }
  // 1,000 chunks: 180 + 999 * 150 words.
  const fs::path file = dir / "long.txt";
  {
    std::ofstream out(file);
    // Words term0 to term4999 repeat, and every thirteenth word is followed by a line break
    // instead of a space.
    for (int i = 0; i < 180 + 999 * 150; ++i) out << "term" << (i % 5000) << (i % 13 == 0 ? "\n" : " ");
  }
  // Events from the router are dropped, so only the import itself is measured.
  app::Router router(state, app::EventSink{[](std::string_view, const Json&) {}});
  const std::string matter = (*router.call("create_matter", {{"name", "bench"}}))["id"];

  // Only the import_documents call is timed, not writing the file or creating the matter.
  const auto t0 = std::chrono::steady_clock::now();
  auto docs = router.call("import_documents", {{"matterId", matter}, {"paths", {file.string()}}});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Any count other than 1,000 would make the rate below meaningless, so it fails instead.
  if (!docs || (*docs)[0]["chunkCount"] != 1000) {
    std::fprintf(stderr, "import failed: %s\n", docs ? docs->dump().c_str() : docs.error().c_str());
    return 1;
  }
  const double rate = 1000.0 / seconds;
  // At 5 ms the ideal is 4 * 1000 / 5 = 800 chunks/s; an import of 1.6 s gives 625 chunks/s, a
  // ratio of 0.78.
  const double ideal = 4 * 1000.0 / latency_ms;
  std::printf("import of 1,000 chunks, stand-in engine latency %d ms\n", latency_ms);
  std::printf("  time:                        %7.2f s\n", seconds);
  std::printf("  chunks/s:                    %7.1f\n", rate);
  std::printf("  ideal, 4 in flight (4/latency): %5.1f\n", ideal);
  std::printf("  ratio chunks/s / ideal:      %7.2f   (target >= 0.70)\n", rate / ideal);
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing after the results are printed.
  fs::remove_all(dir, ec);
  return 0;
}
