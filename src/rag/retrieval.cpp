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

std::vector<const db::ChunkRow*> rank_chunks(std::span<const float> question, std::span<const db::ChunkRow> chunks) {
  // The order is that of a stable sort by strictly greater score. A NaN score
  // compares neither greater nor smaller than anything, so (as in an
  // insertion sort) it keeps its place and nothing moves past it: the chunks
  // between two NaNs are ranked among themselves. Only the best 8 are kept,
  // so each run keeps a small sorted buffer instead of sorting everything.
  struct Scored {
    float score;
    const db::ChunkRow* chunk;
  };
  std::vector<const db::ChunkRow*> chosen;
  chosen.reserve(kRetrievalWidth);
  std::vector<Scored> best;
  best.reserve(kRetrievalWidth + 1);
  std::size_t i = 0;
  while (i < chunks.size() && chosen.size() < kRetrievalWidth) {
    const float first = cosine(question, chunks[i].embedding);
    if (std::isnan(first)) {
      chosen.push_back(&chunks[i++]);
      continue;
    }
    const std::size_t room = kRetrievalWidth - chosen.size();
    best.clear();
    for (float score = first;;) {
      if (best.size() < room || score > best.back().score) {
        // After every kept score that is at least as high: ties stay in input order.
        auto at = std::upper_bound(best.begin(), best.end(), score,
                                   [](float s, const Scored& b) { return s > b.score; });
        best.insert(at, {score, &chunks[i]});
        if (best.size() > room) best.pop_back();
      }
      if (++i == chunks.size()) break;
      score = cosine(question, chunks[i].embedding);
      if (std::isnan(score)) break;
    }
    for (const auto& b : best) chosen.push_back(b.chunk);
  }
  return chosen;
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
                   clip_snippet(chunk->text)});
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
