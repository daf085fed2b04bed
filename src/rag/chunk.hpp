#pragma once
// Cuts a document's text into overlapping word windows for embedding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.hpp"

namespace rag {

inline constexpr std::size_t kChunkWindow = 180;  // most words in one chunk
inline constexpr std::size_t kChunkStride = 150;  // first-word distance of neighbours
inline constexpr std::size_t kChunkOverlap = kChunkWindow - kChunkStride;

struct Chunk {
  std::uint64_t ordinal = 0;           // 1, 2, 3, ... without gaps
  std::string text;                    // the chunk's words joined by single spaces
  std::optional<db::PageSpan> pages = std::nullopt;  // where its first and last word stand; none without pages

  bool operator==(const Chunk&) const = default;
};

// Windows of 180 words starting every 150 words; the last window ends at the
// last word, and no window is made once one has reached it. Never fails.
std::vector<Chunk> chunk_text(std::string_view text);

// The same chunks of a text made of pages, where page i + 1 begins at byte
// page_starts[i] of `text` (ascending; the first is 0), each with the pages it
// covers. Without page starts the chunks have no pages.
std::vector<Chunk> chunk_text(std::string_view text, std::span<const std::size_t> page_starts);

}  // namespace rag
