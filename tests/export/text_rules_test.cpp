// The text rules of the report: line heights, wrapping limits, greedy word
// wrapping, the plain stand-ins and the WinAnsiEncoding bytes, the date line.
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>

#include "export/layout.hpp"
#include "export/report.hpp"

namespace {
using exporting::to_win_ansi;
using exporting::wrap_text;
using Lines = std::vector<std::string>;

TEST(TextRules, LineHeightIsOnePointThirtyFiveTimesTheSizeInMillimetres) {
  EXPECT_NEAR(exporting::line_height_mm(11), 11 * 1.35 / 2.834646, 1e-4);
  EXPECT_NEAR(exporting::line_height_mm(18), 8.5725, 1e-4);
  EXPECT_NEAR(exporting::line_height_mm(9), 4.28625, 1e-4);
}

TEST(TextRules, WrapLimitIsTheUsableWidthOverHalfTheSize) {
  const struct {
    float size;
    std::size_t limit;
  } cases[] = {{8, 124}, {9, 110}, {10, 99}, {11, 90}, {18, 55}, {99, 10}, {100, 10}, {400, 10}};
  for (const auto& c : cases) EXPECT_EQ(exporting::wrap_limit(c.size), c.limit) << c.size;
}

TEST(TextRules, WrapsGreedilyAtWhiteSpace) {
  const std::string long_word(300, 'x');
  const struct {
    std::string text;
    std::size_t limit;
    Lines lines;
  } cases[] = {
      {"", 90, {""}},
      {" \t\r\n \u00a0 ", 90, {""}},
      {"one", 90, {"one"}},
      // Line breaks and runs of spaces are not kept.
      {"  a  b\n\nc\td ", 90, {"a b c d"}},
      // Every White_Space character splits; a zero-width space does not.
      {"a\u00a0b\u3000c\u2028d\u0085e\u200bf", 90, {"a b c d e\u200bf"}},
      // A line may be exactly the limit long, not one byte more.
      {"aaaa bbbbb", 10, {"aaaa bbbbb"}},
      {"aaaa bbbbbb", 10, {"aaaa", "bbbbbb"}},
      // Lengths are UTF-8 bytes: four é are eight.
      {"\u00e9\u00e9\u00e9\u00e9 a", 10, {"\u00e9\u00e9\u00e9\u00e9 a"}},
      {"\u00e9\u00e9\u00e9\u00e9 ab", 10, {"\u00e9\u00e9\u00e9\u00e9", "ab"}},
      // A word longer than the limit stands alone, unbroken.
      {"a " + long_word + " b", 90, {"a", long_word, "b"}},
      {long_word, 90, {long_word}},
      // Invalid bytes belong to their word.
      {"a\xff\xfe b", 90, {"a\xff\xfe b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_text(c.text, c.limit), c.lines) << c.text;
}

TEST(TextRules, TwoHundredShortWordsFillLinesOfAtMostNinetyBytes) {
  const char* vocabulary[] = {"the", "parties", "agree", "that", "notice", "shall", "be", "given", "in", "writing",
                              "within", "ninety", "days", "of", "termination"};
  std::vector<std::string> words;
  std::string text;
  for (int i = 0; i < 200; ++i) {
    words.emplace_back(vocabulary[(i * 7) % 15]);
    text += words.back() + (i % 37 == 36 ? "\n\n" : " ");  // paragraph breaks are not kept
  }
  const Lines lines = wrap_text(text, 90);
  ASSERT_GT(lines.size(), 5u);
  std::vector<std::string> back;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), 90u) << lines[i];
    std::istringstream in(lines[i]);
    for (std::string w; in >> w;) back.push_back(w);
    if (i + 1 < lines.size()) {
      // Greedy: the next line's first word would not have fitted.
      const std::string next_first = lines[i + 1].substr(0, lines[i + 1].find(' '));
      EXPECT_GT(lines[i].size() + 1 + next_first.size(), 90u) << lines[i];
    }
  }
  EXPECT_EQ(back, words);
}

TEST(TextRules, PlainStandInsThenWinAnsiBytes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain ASCII 123 !#$%&()*+,-./:;<=>?@[\\]^_`{|}~", "plain ASCII 123 !#$%&()*+,-./:;<=>?@[\\]^_`{|}~"},
      {"wait\u2026", "wait..."},
      {"a\u2013b\u2014c\u2022d\u00b7e", "a-b-c-d-e"},
      {"\u2018single\u2019 \u201cdouble\u201d", "'single' \"double\""},
      // Latin-1 keeps its own byte.
      {"caf\u00e9 \u00a7 12 \u00fc \u00df \u00a9 \u00ff \u00a0", "caf\xe9 \xa7 12 \xfc \xdf \xa9 \xff \xa0"},
      // The WinAnsiEncoding characters outside Latin-1.
      {"\u20ac \u2122 \u0152\u0153 \u0160\u0161 \u017d\u017e \u0178 \u2020\u2021 \u2030 \u201e \u201a \u2039\u203a",
       "\x80 \x99 \x8c\x9c \x8a\x9a \x8e\x9e \x9f \x86\x87 \x89 \x84 \x82 \x8b\x9b"},
      // Everything else is one "?" per character.
      {"\u6f22\u5b57 \U0001F600 \u0142 \u2192", "?? ? ? ?"},
      {"tab\there\nNUL", "tab?here?NUL"},
      {std::string("nul\0x", 5), "nul?x"},
      {"\xc2\x85\xc2\x9f", "??"},  // C1 controls
      {"bad\xff\xc3", "bad??"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_win_ansi(c.in), c.out) << c.in;
}

TEST(TextRules, GeneratedAtReadsLikeADateInEnglish) {
  auto at = [](int year, int month, int day, int hour, int minute) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return exporting::generated_at(t);
  };
  EXPECT_EQ(at(2026, 3, 5, 15, 7), "March 5, 2026 at 3:07 PM");
  EXPECT_EQ(at(2026, 1, 1, 0, 5), "January 1, 2026 at 12:05 AM");
  EXPECT_EQ(at(2025, 12, 31, 12, 0), "December 31, 2025 at 12:00 PM");
  EXPECT_EQ(at(2027, 10, 10, 9, 30), "October 10, 2027 at 9:30 AM");
  EXPECT_EQ(at(2024, 2, 29, 23, 59), "February 29, 2024 at 11:59 PM");
  EXPECT_EQ(at(2024, 7, 14, 11, 59), "July 14, 2024 at 11:59 AM");
}

}  // namespace
