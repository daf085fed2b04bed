/*
 * Tests rag::normalize_ws and rag::split_words. Only the Unicode White_Space characters separate
 * words; everything else is a word byte, including invalid UTF-8, zero-width marks and look-alike
 * characters. split_words is compared against reference_words, a character-by-character splitter
 * built on base::decode_utf8 and base::is_white_space, at block-edge offsets, for every byte value
 * and on random mixtures. normalize_ws must equal the same words joined by single spaces.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "rag/text.hpp"

namespace {

// The name identifies the failing case in the test output.
struct WsCase {
  const char* name;
  std::string in;
  std::string out;
};

// Any run of separators, whatever its length or mix, becomes one ASCII space, and leading and
// trailing runs disappear. Bytes that do not decode, such as a stray 0xff or a lone continuation
// byte, are word bytes. So a bare 0xa0 byte is not taken for the two-byte no-break space.
TEST(NormalizeWs, CollapsesEveryWhiteSpaceRunAndTrims) {
  const std::vector<WsCase> cases{
      {"empty", "", ""},
      {"only spaces and line feeds", "  \n \n\n  ", ""},
      {"ascii mix", "  a\n\n\tb  c ", "a b c"},
      {"already normal", "a b c", "a b c"},
      {"carriage returns, vertical tab, form feed", "a\r\nb\vc\fd", "a b c d"},
      {"next line U+0085", "a\u0085b", "a b"},
      {"no-break space U+00A0", "\u00a0a\u00a0\u00a0b\u00a0", "a b"},
      {"ogham space U+1680", "a\u1680b", "a b"},
      {"en quad to hair space", "a\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200ab", "a b"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a b c"},
      {"narrow nbsp, math space, ideographic", "a\u202fb\u205fc\u3000d", "a b c d"},
      {"zero-width space is not white space", "a\u200bb c", "a\u200bb c"},
      {"byte-order mark is not white space", "\ufeffa b", "\ufeffa b"},
      {"word joiner and mongolian vowel separator are not", "a\u2060b\u180ec", "a\u2060b\u180ec"},
      {"non-breaking hyphen stays inside a word", "x\u2011y", "x\u2011y"},
      {"accented and CJK words", " Müller\u3000東京  Straße ", "Müller 東京 Straße"},
      {"invalid bytes are word bytes", "a \xff\xfe b", "a \xff\xfe b"},
      {"lone continuation byte next to a space", "\x80 \xa0", "\x80 \xa0"},
  };
  for (const auto& c : cases) EXPECT_EQ(rag::normalize_ws(c.in), c.out) << c.name;
}

// The views point into the given string, so they must not outlive it, and the checks confirm that
// each lies within its bytes.
TEST(SplitWords, ViewsPointIntoTheInput) {
  const std::string text = "\u3000 alpha\tbeta\u00a0\u00a0gamma\n";
  auto words = rag::split_words(text);
  ASSERT_EQ(words, (std::vector<std::string_view>{"alpha", "beta", "gamma"}));
  for (auto w : words) {
    EXPECT_GE(w.data(), text.data());
    EXPECT_LE(w.data() + w.size(), text.data() + text.size());
  }
  EXPECT_TRUE(rag::split_words("").empty());
  EXPECT_TRUE(rag::split_words(" \u2028\u00a0\n").empty());
}

// Character-by-character splitter: the plain reading of the definition,
// against which the block-wise scanner is checked.
std::vector<std::string_view> reference_words(std::string_view text) {
  std::vector<std::string_view> words;
  // len receives the byte length decoded at i. A failed decode leaves c empty, and that byte then
  // counts as part of a word.
  std::size_t i = 0, start = 0, len = 0;
  bool in_word = false;
  while (i < text.size()) {
    auto c = base::decode_utf8(text, i, len);
    bool space = c && base::is_white_space(*c);
    // A word ends at the first separator after word bytes and starts at the first word byte after
    // separators, so a run of separators never produces an empty word.
    if (space && in_word) words.push_back(text.substr(start, i - start));
    if (!space && !in_word) start = i;
    in_word = !space;
    i += len;
  }
  // A word that runs to the end of the text has no separator after it, so it is flushed here.
  if (in_word) words.push_back(text.substr(start));
  return words;
}

// Every White_Space character, then characters and bytes that are not white
// space but look or encode alike.
const std::vector<std::string> kSpaces{"\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00a0", "\u1680", "\u2000",
                                       "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007",
                                       "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
                                       "\u3000"};
const std::vector<std::string> kLookalikes{
    "\u200b", "\ufeff", "\u180e", "\u00a1", "\u0084", "\u2030", "\u200c", "\u3001", "\u1681", "\U0001f600",
    "\x1f", "\x7f", "\x08", "\x0e", "\x21", "\xa0", "\xc2", "\xe2\x80", "\xe3\x80", "\xc2\x20", "\xe2\x80\x20",
    "\xe0\x80\xa0", "\xc1\xa0", "\xff", "\xed\xa0\x80"};

TEST(SplitWords, AgreesWithTheCharacterByCharacterDefinition) {
  // Every separator and look-alike at every offset around the 64-byte blocks
  // the scanner works in, including characters cut by a block edge.
  for (std::size_t offset = 0; offset < 140; ++offset) {
    for (const auto* set : {&kSpaces, &kLookalikes}) {
      for (const auto& token : *set) {
        std::string text(offset, 'x');
        text += token + "word" + token;
        text += std::string(offset % 7, 'y');
        ASSERT_EQ(rag::split_words(text), reference_words(text)) << "offset " << offset << " token " << token;
      }
    }
  }
  // Every byte value in every lane of an 8-byte group.
  for (int byte = 0; byte < 256; ++byte) {
    // Each of the 256 byte values sits at positions 0 to 15 of a 71-byte text. That covers every
    // lane of two consecutive 8-byte groups, and the text runs past the first 64-byte block.
    for (std::size_t lane = 0; lane < 16; ++lane) {
      std::string text = std::string(lane, 'a') + static_cast<char>(byte) + std::string(70 - lane, 'b');
      ASSERT_EQ(rag::split_words(text), reference_words(text)) << "byte " << byte << " lane " << lane;
    }
  }
  // Random mixtures of words, separators and look-alikes, long and short.
  std::mt19937 rng(20240611);
  const std::vector<std::string> words{"a", "Müller", "§", "東京", "ab\u200bcd", "\xff", "x", "Straße", "word"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Texts range from 0 to 59 tokens, so empty texts are included.
    const int tokens = static_cast<int>(rng() % 60);
    for (int t = 0; t < tokens; ++t) {
      switch (rng() % 3) {
        case 0: text += words[rng() % words.size()]; break;
        case 1: text += kSpaces[rng() % kSpaces.size()]; break;
        default: text += kLookalikes[rng() % kLookalikes.size()]; break;
      }
    }
    ASSERT_EQ(rag::split_words(text), reference_words(text)) << "round " << round;
    // normalize_ws is the words joined by single spaces.
    std::string joined;
    for (auto w : reference_words(text)) joined += (joined.empty() ? "" : " ") + std::string(w);
    ASSERT_EQ(rag::normalize_ws(text), joined) << "round " << round;
  }
}

}  // namespace
