#include "rag/chunk.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "rag/text.hpp"

namespace rag {

namespace {

// The words joined by single spaces. Neighbours already one " " apart in the
// source are copied as one stretch.
std::string join(const std::string_view* words, std::size_t count) {
  std::size_t size = count - 1;
  for (std::size_t i = 0; i < count; ++i) size += words[i].size();
  std::string out;
  out.resize_and_overwrite(size, [&](char* buf, std::size_t) {
    char* o = buf;
    const char* run_begin = words[0].data();
    const char* run_end = run_begin + words[0].size();
    for (std::size_t i = 1; i < count; ++i) {
      const char* w = words[i].data();
      if (w == run_end + 1 && *run_end == ' ') {
        run_end = w + words[i].size();
        continue;
      }
      std::memcpy(o, run_begin, static_cast<std::size_t>(run_end - run_begin));
      o += run_end - run_begin;
      *o++ = ' ';
      run_begin = w;
      run_end = w + words[i].size();
    }
    std::memcpy(o, run_begin, static_cast<std::size_t>(run_end - run_begin));
    o += run_end - run_begin;
    return static_cast<std::size_t>(o - buf);
  });
  return out;
}

}  // namespace

std::vector<Chunk> chunk_text(std::string_view text) { return chunk_text(text, {}); }

std::vector<Chunk> chunk_text(std::string_view text, std::span<const std::size_t> page_starts) {
  // Only the current window's views are held, so memory beyond the result
  // stays constant however long the text is.
  std::array<std::string_view, kChunkWindow> window;
  std::size_t filled = 0;   // words in `window`
  std::size_t carried = 0;  // of which came over from the previous chunk
  std::vector<Chunk> chunks;
  chunks.reserve(text.size() / (kChunkStride * 6) + 1);
  // The page a word stands on: the last page that begins at or before it.
  auto page_of = [&](std::string_view word) {
    const auto at = static_cast<std::size_t>(word.data() - text.data());
    const auto after = std::upper_bound(page_starts.begin(), page_starts.end(), at);
    return std::max<std::int64_t>(1, after - page_starts.begin());
  };
  auto make = [&] {
    Chunk chunk{chunks.size() + 1, join(window.data(), filled), std::nullopt};
    if (!page_starts.empty()) chunk.pages = db::PageSpan{page_of(window[0]), page_of(window[filled - 1])};
    chunks.push_back(std::move(chunk));
  };

  for_each_word(text, [&](std::string_view word) {
    if (filled == kChunkWindow) {
      // A word after a full window: that window was not the last one.
      make();
      for (std::size_t i = 0; i < kChunkOverlap; ++i) window[i] = window[kChunkStride + i];
      filled = carried = kChunkOverlap;
    }
    window[filled++] = word;
  });
  if (filled > carried) make();
  return chunks;
}

}  // namespace rag
