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
// A chunk whose vector's length differs from the question's (made by another
// embedding model) is never chosen: such vectors cannot be compared.
std::vector<const db::ChunkRow*> rank_chunks(std::span<const float> question,
                                             std::span<const db::ChunkRow> chunks);

// A matter's chunks with every vector in one contiguous array: the form kept
// in memory between questions. `rows` carry no embedding of their own.
struct MatterVectors {
  std::vector<db::ChunkRow> rows;
  std::vector<float> data;
  std::vector<std::size_t> offset;  // where row i's vector starts in data
  std::vector<std::size_t> length;  // and how many floats it has

  static MatterVectors from_rows(std::vector<db::ChunkRow> rows);
  std::span<const float> vector(std::size_t i) const { return {data.data() + offset[i], length[i]}; }
  std::size_t bytes() const;
};

// rank_chunks over the contiguous form; same order, same rules.
std::vector<const db::ChunkRow*> rank_chunks(std::span<const float> question, const MatterVectors& matter);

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
