#include "rag/chunk.hpp"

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

std::vector<Chunk> chunk_text(std::string_view text) {
  // Only the current window's views are held, so memory beyond the result
  // stays constant however long the text is.
  std::array<std::string_view, kChunkWindow> window;
  std::size_t filled = 0;   // words in `window`
  std::size_t carried = 0;  // of which came over from the previous chunk
  std::vector<Chunk> chunks;
  chunks.reserve(text.size() / (kChunkStride * 6) + 1);

  for_each_word(text, [&](std::string_view word) {
    if (filled == kChunkWindow) {
      // A word after a full window: that window was not the last one.
      chunks.push_back({chunks.size() + 1, join(window.data(), filled)});
      for (std::size_t i = 0; i < kChunkOverlap; ++i) window[i] = window[kChunkStride + i];
      filled = carried = kChunkOverlap;
    }
    window[filled++] = word;
  });
  if (filled > carried) chunks.push_back({chunks.size() + 1, join(window.data(), filled)});
  return chunks;
}

}  // namespace rag
