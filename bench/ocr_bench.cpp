// Recognition of a 10-page scan: rag::read_text on the image-only PDF (the
// reader child draws each page at 300 dpi and recognises it) against the
// tesseract command line on the same pages as 300-dpi PNG files, one process
// over a list of the ten (its model loaded once), with the same number of
// threads. The two run alternately, three times each; the ratio of their
// medians is the figure (goal: at most 1.2). Pages per second and the word
// accuracy of both readings against the original's words are printed too.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "rag/extract.hpp"
#include "rag/reader.hpp"
#include "support/scan.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  constexpr int kPages = 10, kRounds = 3;
  const fs::path dir = fs::temp_directory_path() / ("brevanto-ocr-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path original = dir / "original.pdf", scan = dir / "scan.pdf", list = dir / "pages.txt";
  std::string reference;
  {
    std::ofstream(original, std::ios::binary) << text_pdf(contract_pages(kPages));
    const std::vector<GreyImage> images = draw_pages(original);
    std::ofstream(scan, std::ios::binary) << image_pdf(images);
    std::ofstream names(list);
    for (int i = 0; i < kPages; ++i) {
      const fs::path png = dir / ("page-" + std::to_string(i + 1) + ".png");
      write_png(png, images[static_cast<std::size_t>(i)]);
      names << png.string() << "\n";
      reference += pdftotext_page(original, i + 1) + "\n";
    }
  }

  const rag::ReaderLaunch reader{BREVANTO_BINARY_PATH};
  const int threads = rag::recognition_threads(reader.recognition);
  const std::vector<std::string> tesseract{"tesseract", list.string(), "stdout"};
  const std::map<std::string, std::string> tesseract_env{{"OMP_THREAD_LIMIT", std::to_string(threads)}};

  std::vector<double> ours, theirs;
  std::string our_text, their_text;
  for (int round = 0; round < kRounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    auto read = rag::read_text(reader, scan.string());
    ours.push_back(elapsed_ms(start));
    if (!read) {
      std::fprintf(stderr, "read_text failed: %s\n", read.error().c_str());
      return 1;
    }
    our_text = std::move(read->text);
    start = std::chrono::steady_clock::now();
    their_text = bench::capture(tesseract, tesseract_env);
    theirs.push_back(elapsed_ms(start));
    if (their_text.empty()) {
      std::fprintf(stderr, "tesseract gave no text (is tesseract-ocr installed?)\n");
      return 1;
    }
  }
  const double a = median(ours), b = median(theirs);
  std::printf("a %d-page scan at 300 dpi, %d recognition thread(s) (median of %d, alternating)\n", kPages, threads,
              kRounds);
  std::printf("  read_text (image-only PDF):           %8.0f ms  %5.2f pages/s  word accuracy %.4f\n", a,
              kPages * 1000.0 / a, word_accuracy(reference, our_text));
  std::printf("  tesseract list-of-PNGs stdout:        %8.0f ms  %5.2f pages/s  word accuracy %.4f\n", b,
              kPages * 1000.0 / b, word_accuracy(reference, their_text));
  std::printf("  ratio: %.2f x (goal <= 1.2)\n", a / b);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
