// Chunking speed and memory on a generated 50 MB text.
// Prints MB/s (goal: at least 200), the ratio against copying the text once
// (the cheapest pass that touches every byte and writes a result of the same
// size), and the peak heap in use while chunking relative to the text size
// (goal: at most 3x, the text itself included).
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "rag/chunk.hpp"

namespace {

// Heap bytes in use and the highest value since the last reset.
std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(void* p) {
  if (!p) return;
  std::size_t now = g_in_use.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void note_free(void* p) {
  if (p) g_in_use.fetch_sub(malloc_usable_size(p));
}

std::string make_text(std::size_t bytes) {
  // Legal prose vocabulary with some non-ASCII words, separated mostly by
  // single spaces and now and then by line breaks, tabs and no-break spaces.
  const std::vector<std::string> words{
      "the",      "court",  "held",     "that",       "plaintiff", "defendant", "contract", "§",       "823",
      "BGB",      "Müller", "Straße",   "liability",  "damages",   "(a)",       "pursuant", "to",      "clause",
      "14.2,",    "notice", "termination", "agreement", "party",   "shall",     "be",       "liable",  "for",
      "breach",   "of",     "duty;",    "judgment",   "appeal",    "évidence",  "東京",     "witness", "statement"};
  const std::vector<std::string> separators{" ", " ", " ", " ", " ", " ", " ", "\n", "  ", "\t", "\u00a0", "\n\n"};
  std::mt19937 rng(42);
  std::string text;
  text.reserve(bytes + 64);
  while (text.size() < bytes) {
    text += words[rng() % words.size()];
    text += separators[rng() % separators.size()];
  }
  return text;
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

int main() {
  constexpr std::size_t kBytes = 50u << 20;
  const std::string text = make_text(kBytes);
  const double mb = static_cast<double>(text.size()) / 1e6;

  std::size_t chunk_count = 0, peak_extra = 0;
  const double chunk_ms = bench::median_ms(5, [&] {
    const std::size_t base = g_in_use.load();
    g_peak.store(base);
    auto chunks = rag::chunk_text(text);
    peak_extra = std::max(peak_extra, g_peak.load() - base);
    chunk_count = chunks.size();
  });
  const double copy_ms = bench::median_ms(5, [&] {
    std::string copy = text;
    if (copy.size() != text.size()) std::abort();
  });

  std::printf("text: %.1f MB, %zu chunks\n", mb, chunk_count);
  std::printf("chunk_text: %.1f ms, %.1f MB/s (goal >= 200)\n", chunk_ms, mb / (chunk_ms / 1e3));
  std::printf("copy baseline: %.1f MB/s; chunk_text / copy time ratio: %.2fx\n", mb / (copy_ms / 1e3),
              chunk_ms / copy_ms);
  std::printf("peak heap while chunking: %.2fx the text (text %.1f MB + %.1f MB chunks and bookkeeping; goal <= 3x)\n",
              static_cast<double>(text.size() + peak_extra) / static_cast<double>(text.size()), mb,
              static_cast<double>(peak_extra) / 1e6);
  return 0;
}
