// PDF text extraction against pdftotext (poppler-utils) on the same generated
// 150-page PDF. Ours runs as it does in the program: a reader child started
// from the built brevanto, so both sides pay for starting a process. Prints
// both times and the ratio ours / pdftotext (goal: at most 1.2x), and whether
// both produced the same words. The processor time of both sides (this
// process and its children) is printed too: on a busy machine it varies far
// less than the wall time.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "rag/extract.hpp"
#include "rag/reader.hpp"
#include "rag/text.hpp"

namespace {

namespace fs = std::filesystem;

// Processor time used so far by this process and its reaped children, in ms.
double cpu_ms() {
  auto ms = [](const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  };
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return ms(self) + ms(children);
}

}  // namespace

int main() {
  constexpr int kPages = 150;
  const rag::ReaderLaunch reader{.program = BREVANTO_BINARY_PATH};
  const fs::path dir = fs::temp_directory_path() / ("bench_pdf_extract_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string pdf = (dir / "long.pdf").string(), txt = (dir / "long.txt").string();
  {
    std::ofstream(pdf, std::ios::binary) << bench::make_pdf(kPages);
  }

  // pdftotext writes its text file; its process start is part of its time.
  std::string ours;
  bool failed = false;
  const double ours_cpu_start = cpu_ms();
  const double ours_ms = bench::median_ms(7, [&] {
    auto r = rag::extract_text(reader, pdf);
    if (!r) {
      std::fprintf(stderr, "extract_text failed: %s\n", r.error().c_str());
      failed = true;
      return;
    }
    ours = std::move(*r);
  });
  const double ours_cpu = (cpu_ms() - ours_cpu_start) / 7;
  const double tool_cpu_start = cpu_ms();
  const double tool_ms = bench::median_ms(7, [&] {
    if (bench::run({"pdftotext", "-enc", "UTF-8", pdf, txt}) != 0) failed = true;
  });
  const double tool_cpu = (cpu_ms() - tool_cpu_start) / 7;
  if (failed) {
    std::fprintf(stderr, "extraction failed (is pdftotext from poppler-utils installed?)\n");
    return 1;
  }
  std::ifstream in(txt, std::ios::binary);
  std::string theirs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const bool same = rag::normalize_ws(ours) == rag::normalize_ws(theirs);
  fs::remove_all(dir);

  std::printf("PDF: %d pages, %zu bytes of text\n", kPages, ours.size());
  std::printf("extract_text: %.1f ms, pdftotext: %.1f ms (medians of 7), ratio %.2fx (goal <= 1.2x)\n", ours_ms,
              tool_ms, ours_ms / tool_ms);
  std::printf("processor time per run: extract_text %.1f ms, pdftotext %.1f ms (means of 7), ratio %.2fx\n", ours_cpu,
              tool_cpu, ours_cpu / tool_cpu);
  std::printf("same words as pdftotext: %s\n", same ? "yes" : "no");
  return same ? 0 : 1;
}
