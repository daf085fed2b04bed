/*
 * Checks the retrieval helpers: cosine scoring, ranking of chunk rows and of their packed
 * MatterVectors form, passage labels, prompt text, citations and snippet clipping. Ranking is
 * compared with a simple stable insertion sort over random data, which pins down the rules for
 * ties, NaN scores, vectors of the wrong length and the cap of eight results. The prompt tests
 * compare whole strings, so any change to the wording or spacing in build_prompt breaks them.
 */
#include "rag/retrieval.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

// Builds a row from the ordinal and file name alone. The id is "c" plus the ordinal, the document
// id is "d-" plus the name, and the text is "text " plus the ordinal. For example, ordinal 7 with
// B.docx gives text "text 7" and document id d-B.docx, values the prompt and citation tests match
// on.
db::ChunkRow chunk(std::int64_t ordinal, std::vector<float> embedding, std::string doc = "Lease.pdf") {
  return db::ChunkRow{"c" + std::to_string(ordinal), "d-" + doc, doc, ordinal, "text " + std::to_string(ordinal),
                      std::move(embedding)};
}

// Reduces a ranking to its ordinals so that a whole order can be compared in one EXPECT_EQ.
std::vector<std::int64_t> ordinals(const std::vector<const db::ChunkRow*>& chosen) {
  std::vector<std::int64_t> out;
  for (const auto* c : chosen) out.push_back(c->ordinal);
  return out;
}

// From the cases, scoring covers only the shorter vector's length. An empty side or an all-zero
// side gives 0 rather than dividing by a zero norm, and a NaN component makes the score NaN.
TEST(Cosine, ScoresTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> q, c;
    float expected;
  } cases[] = {
      {{1, 0}, {1, 0}, 1.0f},
      {{1, 0}, {0, 1}, 0.0f},
      {{1, 0}, {-1, 0}, -1.0f},
      {{1, 1}, {1, 1, 5, 5}, 1.0f},  // the longer vector's tail is ignored
      {{1, 1, 9}, {2, 2}, 1.0f},
      {{1, 0}, {}, 0.0f},
      {{}, {1}, 0.0f},
      {{0, 0}, {1, 1}, 0.0f},
      {{1, 1}, {0, 0}, 0.0f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(rag::cosine(c.q, c.c), c.expected);
  EXPECT_TRUE(std::isnan(rag::cosine(std::vector<float>{nan, 1}, std::vector<float>{1, 1})));
}

// Traced with q = {1, 0}, the scores are 0, 1, NaN, 1, 0 and 0.707. Before the NaN, chunks 1 and 2
// sort to 2, 1. Every comparison with NaN is false, so nothing crosses chunk 3. After it, chunks
// 4, 6 and 5 sort by 1, 0.707 and 0.
TEST(RankChunks, BestFirstTiesAndNanKeepOrdinalOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<db::ChunkRow> chunks{
      chunk(1, {0, 1}),     // 0
      chunk(2, {1, 0}),     // 1
      chunk(3, {nan, 1}),   // NaN
      chunk(4, {1, 0}),     // 1, tie with 2
      chunk(5, {0, 0}),     // all zeros: 0
      chunk(6, {1, 1}),     // 0.707
  };
  const std::vector<float> q{1, 0};
  // The NaN stays third; the chunks on each side of it rank among themselves.
  EXPECT_EQ(ordinals(rag::rank_chunks(q, chunks)), (std::vector<std::int64_t>{2, 1, 3, 4, 6, 5}));
}

// Rows whose vector length differs from the question's are dropped before scoring. Only chunks 1
// and 4 have length 2, so the result is 4 (0.707) then 1 (0). The row form and the packed form
// must drop the same rows.
TEST(RankChunks, VectorsOfAnotherLengthAreNeverRanked) {
  std::vector<db::ChunkRow> rows{
      chunk(1, {0, 1}),
      chunk(2, {1, 0, 0}),  // another model's vector that would score 1 over the common length
      chunk(3, {}),
      chunk(4, {1, 1}),
      chunk(5, {1}),
  };
  const std::vector<float> q{1, 0};
  EXPECT_EQ(ordinals(rag::rank_chunks(q, rows)), (std::vector<std::int64_t>{4, 1}));
  EXPECT_EQ(ordinals(rag::rank_chunks(q, rag::MatterVectors::from_rows(rows))), (std::vector<std::int64_t>{4, 1}));
}

// The reference order: a stable insertion sort by strictly greater score of
// the chunks whose vectors have the question's length.
std::vector<std::int64_t> insertion_sorted(const std::vector<float>& q, const std::vector<db::ChunkRow>& chunks) {
  // Holds score and ordinal pairs, only for vectors of the question's length.
  std::vector<std::pair<float, std::int64_t>> v;
  for (const auto& c : chunks) {
    if (c.embedding.size() == q.size()) v.push_back({rag::cosine(q, c.embedding), c.ordinal});
  }
  for (std::size_t i = 1; i < v.size(); ++i) {
    // The swap happens only on a strictly greater score, so equal scores keep input order. Since
    // any comparison with NaN is false, a NaN entry also stops every entry behind it from moving
    // past it.
    for (std::size_t j = i; j > 0 && v[j].first > v[j - 1].first; --j) std::swap(v[j], v[j - 1]);
  }
  std::vector<std::int64_t> out;
  // Keeps at most eight, the cap the all-zero-question test shows rank_chunks applying.
  for (std::size_t i = 0; i < v.size() && i < 8; ++i) out.push_back(v[i].second);
  return out;
}

// Seed 7 makes every run identical. Round sizes cycle through 1 to 40 chunks, so they cross the
// cap of eight. Every third round draws from all six shapes, which brings in NaN and the
// two-element vector that must be filtered out. Other rounds use only the first four shapes, so
// ties and zero scores are common.
TEST(RankChunks, MatchesStableInsertionSortOnRandomData) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, 5);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::vector<float>> shapes{{1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 0}, {nan, 1, 1}, {1, 0}};
  for (int round = 0; round < 300; ++round) {
    std::vector<db::ChunkRow> chunks;
    const int n = 1 + round % 40;
    for (int i = 1; i <= n; ++i) chunks.push_back(chunk(i, shapes[pick(rng) % (round % 3 == 0 ? 6 : 4)]));
    const std::vector<float> q{1, 0.5f, 0};
    ASSERT_EQ(ordinals(rag::rank_chunks(q, chunks)), insertion_sorted(q, chunks)) << "round " << round;
    // The contiguous in-memory form ranks exactly the same.
    const auto packed = rag::MatterVectors::from_rows(chunks);
    ASSERT_EQ(ordinals(rag::rank_chunks(q, packed)), insertion_sorted(q, chunks)) << "round " << round;
  }
}

// An all-zero question scores every chunk 0, so the stable order keeps ordinals 1 to 8. The result
// is capped at eight out of twenty rows, holds only three when three are given, and is empty for
// an empty span.
TEST(RankChunks, AllZeroQuestionKeepsFirstEightInOrder) {
  std::vector<db::ChunkRow> chunks;
  for (int i = 1; i <= 20; ++i) chunks.push_back(chunk(i, {float(i), 1}));
  EXPECT_EQ(ordinals(rag::rank_chunks(std::vector<float>{0, 0}, chunks)),
            (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(rag::rank_chunks(std::vector<float>{1, 0}, chunks).size(), 8u);
  EXPECT_EQ(rag::rank_chunks(std::vector<float>{1, 0}, std::span(chunks).first(3)).size(), 3u);
  EXPECT_TRUE(rag::rank_chunks(std::vector<float>{1, 0}, std::span<const db::ChunkRow>{}).empty());
}

// The label is the document name, a middle dot, then "excerpt" and the ordinal. Each passage is
// written as its number, label and text, followed by a blank line. One more line feed then
// precedes QUESTION, which is why three line feeds appear before it.
TEST(Prompt, ExactTextForOnePassage) {
  auto c = chunk(3, {1});
  c.text = "Rent is due monthly.";
  std::vector<const db::ChunkRow*> chosen{&c};
  auto passages = rag::make_passages(chosen);
  ASSERT_EQ(passages.size(), 1u);
  EXPECT_EQ(passages[0].label, "Lease.pdf \u00b7 excerpt 3");
  EXPECT_EQ(rag::build_prompt("When is rent due?", passages),
            "You are a careful legal research assistant. Answer the QUESTION using ONLY the CONTEXT passages "
            "below. If the answer is not in the context, say you could not find it in the provided documents. Be "
            "concise and precise, and do not invent facts or citations.\n\nCONTEXT:\n"
            "[1] Source: Lease.pdf \u00b7 excerpt 3\nRent is due monthly.\n\n\n"
            "QUESTION: When is rent due?\n\nANSWER:");
}

// Passages are numbered from 1 in the order given, not by ordinal. The question is inserted
// exactly as passed: an empty one leaves "QUESTION: ", and a padded one keeps its spaces and line
// feed. With no passages, CONTEXT: is followed only by the extra line feed.
TEST(Prompt, NumbersPassagesAndKeepsQuestionVerbatim) {
  std::vector<db::ChunkRow> chunks{chunk(1, {1}, "A.pdf"), chunk(7, {1}, "B.docx"), chunk(2, {1}, "A.pdf")};
  std::vector<const db::ChunkRow*> chosen{&chunks[0], &chunks[1], &chunks[2]};
  const std::string prompt = rag::build_prompt("", rag::make_passages(chosen));
  EXPECT_NE(prompt.find("[1] Source: A.pdf \u00b7 excerpt 1\ntext 1\n\n[2] Source: B.docx \u00b7 excerpt 7\ntext 7\n\n"
                        "[3] Source: A.pdf \u00b7 excerpt 2\ntext 2\n\n\nQUESTION: \n\nANSWER:"),
            std::string::npos);
  EXPECT_TRUE(rag::build_prompt("  spaced \n", {}).ends_with("CONTEXT:\n\nQUESTION:   spaced \n\n\nANSWER:"));
}

// Citations follow the chosen order, not the input order, and the locator is "excerpt" plus the
// ordinal. The 300-byte text is clipped to 240 bytes plus an ellipsis character.
TEST(Citations, LocatorAndClippedSnippetInRankOrder) {
  std::vector<db::ChunkRow> chunks{chunk(4, {1}, "MSA.pdf"), chunk(1, {1}, "Exhibits.docx")};
  chunks[0].text = std::string(300, 'a');
  std::vector<const db::ChunkRow*> chosen{&chunks[1], &chunks[0]};
  auto cites = rag::make_citations(chosen);
  ASSERT_EQ(cites.size(), 2u);
  EXPECT_EQ(cites[0].doc_id, "d-Exhibits.docx");
  EXPECT_EQ(cites[0].locator, "excerpt 1");
  EXPECT_EQ(cites[1].doc_name, "MSA.pdf");
  EXPECT_EQ(cites[1].snippet, std::string(240, 'a') + "\u2026");
}

// Text of up to 240 bytes is kept whole. Longer text is cut at byte 240, the cut moves back to the
// start of any UTF-8 character it would split, and an ellipsis is appended.
TEST(ClipSnippet, CutsAtCharacterBoundary) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {std::string(240, 'x'), std::string(240, 'x')},
      {std::string(241, 'x'), std::string(240, 'x') + "\u2026"},
      // "é" is two bytes at 239-240: byte 240 is its continuation, so the cut
      // moves back to 239.
      {std::string(239, 'x') + "\u00e9yy", std::string(239, 'x') + "\u2026"},
      // "€" (three bytes) at 238-240.
      {std::string(238, 'x') + "\u20ac" + "z", std::string(238, 'x') + "\u2026"},
      // A character that ends exactly at byte 240 is kept.
      {std::string(238, 'x') + "\u00e9" + "z", std::string(238, 'x') + "\u00e9\u2026"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rag::clip_snippet(c.in), c.out);
}

}  // namespace
