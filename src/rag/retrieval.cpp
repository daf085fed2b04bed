#include "rag/retrieval.hpp"

#include <algorithm>
#include <cmath>

namespace rag {

float cosine(std::span<const float> q, std::span<const float> c) {
  const std::size_t n = std::min(q.size(), c.size());
  if (n == 0) return 0.0f;
  float dot = 0.0f, qq = 0.0f, cc = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    dot += q[i] * c[i];
    qq += q[i] * q[i];
    cc += c[i] * c[i];
  }
  if (qq == 0.0f || cc == 0.0f) return 0.0f;
  return dot / (std::sqrt(qq) * std::sqrt(cc));
}

std::vector<const db::ChunkRow*> rank_chunks(std::span<const float> question, std::span<const db::ChunkRow> chunks) {
  struct Scored {
    float score;
    const db::ChunkRow* chunk;
  };
  std::vector<Scored> scored;
  scored.reserve(chunks.size());
  for (const auto& chunk : chunks) scored.push_back({cosine(question, chunk.embedding), &chunk});
  // `a > b` is false for NaN either way, so NaN scores stay where they were
  // relative to their neighbours under the stable sort.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<const db::ChunkRow*> chosen;
  for (std::size_t i = 0; i < scored.size() && i < kRetrievalWidth; ++i) chosen.push_back(scored[i].chunk);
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
