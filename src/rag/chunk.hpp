#pragma once
// Cuts a document's text into overlapping word windows for embedding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rag {

inline constexpr std::size_t kChunkWindow = 180;  // most words in one chunk
inline constexpr std::size_t kChunkStride = 150;  // first-word distance of neighbours
inline constexpr std::size_t kChunkOverlap = kChunkWindow - kChunkStride;

struct Chunk {
  std::uint64_t ordinal = 0;  // 1, 2, 3, ... without gaps
  std::string text;           // the chunk's words joined by single spaces

  bool operator==(const Chunk&) const = default;
};

// Windows of 180 words starting every 150 words; the last window ends at the
// last word, and no window is made once one has reached it. Never fails.
std::vector<Chunk> chunk_text(std::string_view text);

}  // namespace rag
