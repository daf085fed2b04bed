// The document view of a 500-page PDF runs while another thread lists the
// matters over and over: the list must not wait for the extraction. Prints
// the slowest list answer during the view against the 50 ms goal, and the
// median list answer with nothing else running as the baseline.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "app/router.hpp"
#include "app/setup.hpp"
#include "bench_util.hpp"
#include "db/db.hpp"
#include "secrets/secrets.hpp"

namespace fs = std::filesystem;
using base::Json;
using Clock = std::chrono::steady_clock;

int main() {
  const fs::path dir = fs::temp_directory_path() / ("brevanto-view-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  secrets::MemoryKeychain keychain;

  app::AppState state;
  if (auto r = app::setup(state, app::environment(dir / "app", keychain, BREVANTO_BINARY_PATH)); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  app::Router router(state, app::EventSink{[](std::string_view, const Json&) {}});
  const fs::path pdf = dir / "long.pdf";
  std::ofstream(pdf, std::ios::binary) << bench::make_pdf(500);
  const std::string matter = (*router.call("create_matter", {{"name", "bench"}}))["id"];
  // Imported while the engine is down: the row is all the view needs.
  {
    auto conn = state.db()->lock();
    (void)db::set_setting(**conn, "ollama_url", "http://127.0.0.1:9");
  }
  const std::string document =
      (*router.call("import_documents", {{"matterId", matter}, {"paths", {pdf.string()}}}))[0]["id"];

  auto list_ms = [&] {
    const auto t0 = Clock::now();
    (void)router.call("list_matters", Json::object());
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  const double idle = bench::median_ms(21, [&] { (void)list_ms(); });

  std::atomic<bool> viewing{true};
  double view_ms = 0;
  std::thread viewer([&] {
    const auto t0 = Clock::now();
    auto view = router.call("get_document_view", {{"documentId", document}});
    view_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!view || (*view)["mode"] != "full") std::fprintf(stderr, "the view failed\n");
    viewing = false;
  });
  std::vector<double> during;
  while (viewing) {
    during.push_back(list_ms());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  viewer.join();
  const double slowest = during.empty() ? 0 : *std::max_element(during.begin(), during.end());

  std::printf("list_matters while the view extracts a 500-page PDF\n");
  std::printf("  the view took:                  %8.1f ms\n", view_ms);
  std::printf("  list answers during the view:   %8zu\n", during.size());
  std::printf("  slowest list answer:            %8.2f ms   (goal < 50 ms: ratio %.2f)\n", slowest, slowest / 50.0);
  std::printf("  median list answer, idle:       %8.2f ms   (slowest / idle: %.2f x)\n", idle, slowest / idle);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
