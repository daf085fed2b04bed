#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "rag/chunk.hpp"
#include "rag/reader.hpp"
#include "rag/text.hpp"

namespace {

// "w1 w2 ... wn" with the given separator between words.
std::string numbered_words(std::size_t n, const std::vector<std::string>& separators = {" "}) {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i > 1) out += separators[(i - 2) % separators.size()];
    out += "w" + std::to_string(i);
  }
  return out;
}

// Words first..last (1-based, inclusive), single-spaced.
std::string range_text(std::size_t first, std::size_t last) {
  std::string out;
  for (std::size_t i = first; i <= last; ++i) {
    if (i > first) out += ' ';
    out += "w" + std::to_string(i);
  }
  return out;
}

std::vector<rag::Chunk> expected(const std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
  std::vector<rag::Chunk> out;
  for (const auto& [first, last] : ranges) out.push_back({out.size() + 1, range_text(first, last)});
  return out;
}

TEST(ChunkText, WindowBoundaries) {
  struct Case {
    std::size_t words;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
  };
  const std::vector<Case> cases{
      {0, {}},
      {1, {{1, 1}}},
      {179, {{1, 179}}},
      {180, {{1, 180}}},
      {181, {{1, 180}, {151, 181}}},
      {210, {{1, 180}, {151, 210}}},
      {330, {{1, 180}, {151, 330}}},
      {331, {{1, 180}, {151, 330}, {301, 331}}},
      {480, {{1, 180}, {151, 330}, {301, 480}}},
      {481, {{1, 180}, {151, 330}, {301, 480}, {451, 481}}},
  };
  for (const auto& c : cases) EXPECT_EQ(rag::chunk_text(numbered_words(c.words)), expected(c.ranges)) << c.words;
}

TEST(ChunkText, WhiteSpaceOnlyGivesNoChunks) {
  EXPECT_TRUE(rag::chunk_text("").empty());
  EXPECT_TRUE(rag::chunk_text(" \n\t\u00a0\u3000\u2029 ").empty());
}

TEST(ChunkText, EverySeparatorBecomesOneSpace) {
  const std::vector<std::string> separators{"\n", "\t", "\u00a0", "\u3000", "  ", "\r\n", "\u2028", "\u0085",
                                            " \u2003\t", "\u202f", "\f"};
  for (std::size_t n : {1u, 180u, 181u, 331u}) {
    std::string text = "\u3000\n " + numbered_words(n, separators) + " \u00a0\n";
    auto chunks = rag::chunk_text(text);
    auto plain = rag::chunk_text(numbered_words(n));
    EXPECT_EQ(chunks, plain) << n;
  }
}

TEST(ChunkText, NonSeparatorsStayInsideWords) {
  auto chunks = rag::chunk_text("\ufeffPreamble a\u200bb §\u00a0823 «x»");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].text, "\ufeffPreamble a\u200bb § 823 «x»");
}

TEST(ChunkText, NeighboursShareThirtyWordsAndCountsFollowTheFormula) {
  for (std::size_t n = 0; n <= 800; n += 7) {
    auto chunks = rag::chunk_text(numbered_words(n));
    std::size_t want = n == 0 ? 0 : n <= 180 ? 1 : 1 + (n - 180 + 149) / 150;
    ASSERT_EQ(chunks.size(), want) << n;
    std::size_t covered = 0;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      auto words = rag::split_words(chunks[k].text);
      EXPECT_EQ(chunks[k].ordinal, k + 1);
      if (k + 1 < chunks.size()) {
        ASSERT_EQ(words.size(), 180u) << n;
        auto next = rag::split_words(chunks[k + 1].text);
        EXPECT_TRUE(std::equal(words.end() - 30, words.end(), next.begin())) << n << " chunk " << k + 1;
      } else if (n > 180) {
        EXPECT_GE(words.size(), 31u) << n;
      }
      covered = 150 * k + words.size();
    }
    EXPECT_EQ(covered, n);
  }
}

// Pages holding the given numbers of words, numbered on from w1 across the
// pages; a page of 0 words is empty, and some pages end in a line feed.
std::vector<std::string> pages_of(const std::vector<std::size_t>& counts) {
  std::vector<std::string> pages;
  std::size_t next = 1;
  for (std::size_t count : counts) {
    std::string page;
    for (std::size_t i = 0; i < count; ++i, ++next) page += (i ? (i % 9 == 0 ? "\n" : " ") : "") + ("w" + std::to_string(next));
    if (count > 0 && pages.size() % 2 == 1) page += "\n";
    pages.push_back(page);
  }
  return pages;
}

TEST(ChunkText, ChunksOfPagesKnowTheirFirstAndLastPage) {
  using Span = db::PageSpan;
  struct Case {
    std::vector<std::size_t> words_per_page;
    std::vector<Span> spans;  // one per chunk
  } cases[] = {
      {{10}, {{1, 1}}},
      {{100, 100, 100}, {{1, 2}, {2, 3}}},     // each chunk starts on one page and ends on the next
      {{180, 1}, {{1, 1}, {1, 2}}},            // the first chunk ends on the page's last word
      {{150, 150}, {{1, 2}, {2, 2}}},          // the second chunk starts on the page's first word
      {{170, 0, 20}, {{1, 3}, {1, 3}}},        // an empty page inside a chunk
      {{0, 0, 5, 0}, {{3, 3}}},                // empty pages before and after the text
      {{40, 40, 40, 40, 20}, {{1, 5}}},        // one chunk over five pages
      {{400}, {{1, 1}, {1, 1}, {1, 1}}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> starts;
    const std::string text = rag::join_pages(pages_of(c.words_per_page), &starts);
    ASSERT_EQ(starts.size(), c.words_per_page.size());
    const auto chunks = rag::chunk_text(text, starts);
    const auto plain = rag::chunk_text(text);
    ASSERT_EQ(chunks.size(), c.spans.size()) << testing::PrintToString(c.words_per_page);
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      // The same chunk as without pages, now with its span.
      EXPECT_EQ(chunks[k].ordinal, plain[k].ordinal);
      EXPECT_EQ(chunks[k].text, plain[k].text);
      EXPECT_FALSE(plain[k].pages.has_value());
      EXPECT_EQ(chunks[k].pages, c.spans[k]) << testing::PrintToString(c.words_per_page) << " chunk " << k + 1;
    }
  }
}

}  // namespace
