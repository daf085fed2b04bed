#include "rag/retrieval.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace rag {

namespace {

using v8f = float __attribute__((vector_size(32)));

// Eight independent partial sums per quantity, so the compiler can keep them
// in vector registers; the AVX2 clone is chosen at load time where the CPU
// has it, the baseline clone elsewhere.
__attribute__((target_clones("avx2,fma", "default"))) float cosine_impl(const float* q, const float* c,
                                                                          std::size_t n) {
  v8f dot{}, qq{}, cc{};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    v8f a, b;
    std::memcpy(&a, q + i, sizeof a);
    std::memcpy(&b, c + i, sizeof b);
    dot += a * b;
    qq += a * a;
    cc += b * b;
  }
  float d = 0.0f, sq = 0.0f, sc = 0.0f;
  for (int k = 0; k < 8; ++k) {
    d += dot[k];
    sq += qq[k];
    sc += cc[k];
  }
  for (; i < n; ++i) {
    d += q[i] * c[i];
    sq += q[i] * q[i];
    sc += c[i] * c[i];
  }
  if (sq == 0.0f || sc == 0.0f) return 0.0f;
  return d / (std::sqrt(sq) * std::sqrt(sc));
}

}  // namespace

float cosine(std::span<const float> q, std::span<const float> c) {
  const std::size_t n = std::min(q.size(), c.size());
  if (n == 0) return 0.0f;
  return cosine_impl(q.data(), c.data(), n);
}

namespace {

// The ranking itself, over any way of reaching chunk i and its vector.
template <class RowAt, class VectorAt>
std::vector<const db::ChunkRow*> rank(std::span<const float> question, std::size_t count, RowAt row_at,
                                      VectorAt vector_at) {
  // The order is that of a stable sort by strictly greater score. A NaN score
  // compares neither greater nor smaller than anything, so (as in an
  // insertion sort) it keeps its place and nothing moves past it: the chunks
  // between two NaNs are ranked among themselves. Only the best 8 are kept,
  // so each run keeps a small sorted buffer instead of sorting everything.
  struct Scored {
    float score;
    std::size_t index;
  };
  std::vector<const db::ChunkRow*> chosen;
  chosen.reserve(kRetrievalWidth);
  std::vector<Scored> best;
  best.reserve(kRetrievalWidth + 1);
  std::size_t i = 0;
  // A vector of another length (made by another model) is never compared:
  // its chunk is passed over as if absent.
  auto skip_other_lengths = [&] {
    while (i < count && vector_at(i).size() != question.size()) ++i;
  };
  skip_other_lengths();
  while (i < count && chosen.size() < kRetrievalWidth) {
    const float first = cosine(question, vector_at(i));
    if (std::isnan(first)) {
      chosen.push_back(row_at(i++));
      skip_other_lengths();
      continue;
    }
    const std::size_t room = kRetrievalWidth - chosen.size();
    best.clear();
    for (float score = first;;) {
      if (best.size() < room || score > best.back().score) {
        // After every kept score that is at least as high: ties stay in input order.
        auto at = std::upper_bound(best.begin(), best.end(), score,
                                   [](float s, const Scored& b) { return s > b.score; });
        best.insert(at, {score, i});
        if (best.size() > room) best.pop_back();
      }
      ++i;
      skip_other_lengths();
      if (i == count) break;
      score = cosine(question, vector_at(i));
      if (std::isnan(score)) break;
    }
    for (const auto& b : best) chosen.push_back(row_at(b.index));
  }
  return chosen;
}

}  // namespace

std::vector<const db::ChunkRow*> rank_chunks(std::span<const float> question, std::span<const db::ChunkRow> chunks) {
  return rank(
      question, chunks.size(), [&](std::size_t i) { return &chunks[i]; },
      [&](std::size_t i) { return std::span<const float>(chunks[i].embedding); });
}

std::vector<const db::ChunkRow*> rank_chunks(std::span<const float> question, const MatterVectors& matter) {
  return rank(
      question, matter.rows.size(), [&](std::size_t i) { return &matter.rows[i]; },
      [&](std::size_t i) { return matter.vector(i); });
}

MatterVectors MatterVectors::from_rows(std::vector<db::ChunkRow> rows) {
  MatterVectors m;
  std::size_t total = 0;
  for (const auto& r : rows) total += r.embedding.size();
  m.data.reserve(total);
  m.offset.reserve(rows.size());
  m.length.reserve(rows.size());
  for (auto& r : rows) {
    m.offset.push_back(m.data.size());
    m.length.push_back(r.embedding.size());
    m.data.insert(m.data.end(), r.embedding.begin(), r.embedding.end());
    std::vector<float>().swap(r.embedding);
  }
  m.rows = std::move(rows);
  return m;
}

std::size_t MatterVectors::bytes() const {
  std::size_t n = data.size() * sizeof(float) + rows.size() * (sizeof(db::ChunkRow) + 2 * sizeof(std::size_t));
  for (const auto& r : rows) n += r.text.size() + r.id.size() + r.document_id.size() + r.doc_name.size();
  return n;
}

std::vector<Passage> make_passages(std::span<const db::ChunkRow* const> chosen) {
  std::vector<Passage> out;
  out.reserve(chosen.size());
  for (const auto* chunk : chosen) {
    out.push_back({chunk->doc_name + " \u00b7 excerpt " + std::to_string(chunk->ordinal), chunk->text});
  }
  return out;
}

std::string build_prompt(std::string_view question, std::span<const Passage> passages) {
  std::string prompt =
      "You are a careful legal research assistant. Answer the QUESTION using ONLY the CONTEXT passages below. If "
      "the answer is not in the context, say you could not find it in the provided documents. Be concise and "
      "precise, and do not invent facts or citations.\n\nCONTEXT:\n";
  for (std::size_t k = 0; k < passages.size(); ++k) {
    prompt += "[" + std::to_string(k + 1) + "] Source: ";
    prompt += passages[k].label;
    prompt += "\n";
    prompt += passages[k].text;
    prompt += "\n\n";
  }
  prompt += "\nQUESTION: ";
  prompt += question;
  prompt += "\n\nANSWER:";
  return prompt;
}

std::vector<db::Citation> make_citations(std::span<const db::ChunkRow* const> chosen) {
  std::vector<db::Citation> out;
  out.reserve(chosen.size());
  for (const auto* chunk : chosen) {
    out.push_back({chunk->document_id, chunk->doc_name, "excerpt " + std::to_string(chunk->ordinal),
                   clip_snippet(chunk->text), chunk->pages});
  }
  return out;
}

std::string clip_snippet(std::string_view text) {
  if (text.size() <= kClipBytes) return std::string(text);
  std::size_t k = kClipBytes;
  while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xc0) == 0x80) --k;
  return std::string(text.substr(0, k)) + "\u2026";
}

}  // namespace rag
