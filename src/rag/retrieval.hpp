#pragma once
// Choosing the passages a question is answered from, the one prompt that
// carries them, and the citations stored with the answer. Pure functions.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.hpp"

namespace rag {

inline constexpr std::size_t kRetrievalWidth = 8;
inline constexpr std::size_t kClipBytes = 240;

// Cosine similarity in 32-bit floats over the common length; 0 when that
// length is 0 or either vector is all zeros.
float cosine(std::span<const float> q, std::span<const float> c);

// Up to 8 chunks, best first. Ties (and NaN scores) keep the input order.
std::vector<const db::ChunkRow*> rank_chunks(std::span<const float> question,
                                             std::span<const db::ChunkRow> chunks);

struct Passage {
  std::string label;  // "<doc name> · excerpt <ordinal>"
  std::string text;
};

std::vector<Passage> make_passages(std::span<const db::ChunkRow* const> chosen);

std::string build_prompt(std::string_view question, std::span<const Passage> passages);

std::vector<db::Citation> make_citations(std::span<const db::ChunkRow* const> chosen);

// At most 240 bytes, cut at a character boundary, then "…" when cut.
std::string clip_snippet(std::string_view text);

}  // namespace rag
