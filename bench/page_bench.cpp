// A cited page of a 150-page PDF drawn for the viewer: get_document_page for
// page 1 (at 96 pixels per inch, its passage highlighted) against pdftoppm
// drawing the same page of the same file to a PNG at 96 dpi. The two run
// alternately; the ratio of their medians is the figure (goal: at most 1.3).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/router.hpp"
#include "app/setup.hpp"
#include "bench_util.hpp"
#include "db/db.hpp"
#include "rag/chunk.hpp"
#include "rag/extract.hpp"
#include "rag/reader.hpp"
#include "secrets/secrets.hpp"

namespace fs = std::filesystem;
using base::Json;

int main() {
  const fs::path dir = fs::temp_directory_path() / ("brevanto-page-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  secrets::MemoryKeychain keychain;
  app::AppState state;
  if (auto r = app::setup(state, app::environment(dir / "app", keychain, BREVANTO_BINARY_PATH)); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  app::Router router(state, app::EventSink{[](std::string_view, const Json&) {}});
  const fs::path pdf = dir / "long.pdf";
  std::ofstream(pdf, std::ios::binary) << bench::make_pdf(150);

  // The document and its chunks as an import stores them; the vectors play
  // no part in drawing a page.
  const std::string matter = (*router.call("create_matter", {{"name", "bench"}}))["id"];
  std::string document;
  {
    auto text = rag::read_text(state.env().reader, pdf.string());
    if (!text) {
      std::fprintf(stderr, "%s\n", text.error().c_str());
      return 1;
    }
    const auto chunks = rag::chunk_text(text->text, text->page_starts);
    auto conn = state.db()->lock();
    document = (*db::add_document(**conn, matter, "long.pdf", pdf.string())).id;
    const std::vector<float> vector(8, 0.5f);
    std::vector<db::NewChunk> rows;
    for (const auto& c : chunks) rows.push_back({static_cast<std::int64_t>(c.ordinal), c.text, vector, c.pages});
    if (!db::add_chunks(**conn, document, matter, rows)) return 1;
  }

  const Json request = {{"documentId", document}, {"page", 1}, {"scale", 96.0 / 72.0}, {"ordinal", 1}};
  auto first = router.call("get_document_page", request);
  if (!first || (*first)["highlights"].empty()) {
    std::fprintf(stderr, "get_document_page failed: %s\n", first ? "no highlight" : first.error().c_str());
    return 1;
  }
  const std::string png_prefix = (dir / "page").string();
  const std::vector<std::string> pdftoppm{"pdftoppm", "-r", "96", "-f", "1", "-l", "1", "-png", pdf.string(), png_prefix};
  if (bench::run(pdftoppm) != 0) {
    std::fprintf(stderr, "pdftoppm failed\n");
    return 1;
  }

  constexpr int kRounds = 15;
  std::vector<double> ours, theirs;
  for (int i = 0; i < kRounds; ++i) {
    theirs.push_back(bench::median_ms(1, [&] { (void)bench::run(pdftoppm); }));
    ours.push_back(bench::median_ms(1, [&] { base::discard(router.call("get_document_page", request)); }));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double a = median(ours), b = median(theirs);
  std::printf("page 1 of a 150-page PDF at 96 dpi (median of %d, alternating)\n", kRounds);
  std::printf("  get_document_page (PNG, text, %zu highlights): %8.1f ms  (%zu KiB of PNG)\n",
              (*first)["highlights"].size(), a, (*first)["png"].get<std::string>().size() * 3 / 4 / 1024);
  std::printf("  pdftoppm -r 96 -png:                          %8.1f ms  (%zu KiB)\n", b,
              static_cast<std::size_t>(fs::file_size(png_prefix + "-001.png")) / 1024);
  std::printf("  ratio: %.2f x (goal <= 1.3)\n", a / b);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
