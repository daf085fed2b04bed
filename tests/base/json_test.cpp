/*
 * Checks base::dump_lossy against the JSON library's own dump, both as one string and when handed
 * out in pieces through a callback, and checks base::parse_json's nesting bound and its two error
 * texts. library() is the reference output: compact, non-ASCII kept, invalid UTF-8 replaced. Fixed
 * cases, random documents, a large array and a million-deep nesting cover the writer; a table of
 * cases covers the parser.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace {
using base::Json;

// No indentation, non-ASCII written as is, and invalid UTF-8 replaced instead of throwing;
// dump_lossy must match this byte for byte.
std::string library(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Joins the pieces dump_lossy hands to the callback, counting them into *pieces when given; every
// piece must be non-empty.
std::string in_pieces(const Json& j, int* pieces = nullptr) {
  std::string all;
  int n = 0;
  base::dump_lossy(j, [&](std::string_view piece) {
    EXPECT_FALSE(piece.empty());
    all += piece;
    ++n;
  });
  if (pieces != nullptr) *pieces = n;
  return all;
}

TEST(DumpLossy, WritesWhatTheLibraryWrites) {
  // Covers each value kind and the edges of output: extreme integers, NaN, negative zero, control
  // bytes, invalid UTF-8, an embedded NUL, binary, and object keys that get sorted or hold bad
  // bytes.
  const std::vector<Json> cases = {
      nullptr, true, false, 0, -1, std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(), 0.1, -0.0, 1e300, std::numeric_limits<double>::quiet_NaN(),
      "", "plain", "quote \" backslash \\ slash /", "tab\tline\ncarriage\r\x01\x1f\x7f",
      "caf\u00e9 \u2014 \U0001F511", std::string("bad \xff\xfe utf-8 \xe2\x82", 15), std::string("nul\0inside", 10),
      Json::array(), Json::object(), Json::binary({1, 2, 3}),
      Json{{"z", 1}, {"a", {1, 2.5, "x"}}, {"caf\u00e9", nullptr}, {std::string("k\xff", 2), Json::object()}},
  };
  for (const Json& j : cases) {
    EXPECT_EQ(base::dump_lossy(j), library(j)) << library(j);
    EXPECT_EQ(in_pieces(j), library(j));
  }
}

// Random documents mixing every kind of value and text, nested a few deep.
Json random_json(std::mt19937& r, int depth) {
  auto text = [&r] {
    std::string s;
    const int n = static_cast<int>(r() % 12);
    for (int i = 0; i < n; ++i) {
      const unsigned pick = r() % 10;
      // 6 in 10 characters are lowercase letters, 2 in 10 are control bytes below 0x20, and the
      // rest are any byte, which often makes invalid UTF-8.
      s.push_back(static_cast<char>(pick < 6 ? 'a' + r() % 26 : pick < 8 ? r() % 0x20 : r() % 256));
    }
    return s;
  };
  // Past depth 3 only cases 0 to 4, all scalars, are drawn, so containers stop at depth 3 and
  // leaves reach at most depth 4.
  switch (depth > 3 ? r() % 5 : r() % 7) {
    case 0: return nullptr;
    case 1: return static_cast<std::int64_t>(r()) - (1LL << 31);
    case 2: return static_cast<double>(r()) / 7.0;
    case 3: return r() % 2 == 0;
    case 4: return text();
    case 5: {
      Json a = Json::array();
      for (unsigned i = r() % 5; i > 0; --i) a.push_back(random_json(r, depth + 1));
      return a;
    }
    default: {
      Json o = Json::object();
      for (unsigned i = r() % 5; i > 0; --i) o[text()] = random_json(r, depth + 1);
      return o;
    }
  }
}

TEST(DumpLossy, AgreesWithTheLibraryOnRandomDocuments) {
  // A fixed seed makes a failing document number reproducible.
  std::mt19937 r(1215);
  for (int i = 0; i < 2000; ++i) {
    const Json j = random_json(r, 0);
    ASSERT_EQ(base::dump_lossy(j), library(j)) << "document " << i;
    ASSERT_EQ(in_pieces(j), library(j)) << "document " << i;
  }
}

TEST(DumpLossy, HandsALargeDocumentOverInPieces) {
  Json list = Json::array();
  for (int i = 0; i < 2000; ++i) list.push_back({{"id", i}, {"name", "Matter " + std::to_string(i)}});
  int pieces = 0;
  EXPECT_EQ(in_pieces(list, &pieces), library(list));
  // More than two callbacks for 2000 objects shows the text is handed over before it is complete.
  EXPECT_GT(pieces, 2);
}

// An array nested `depth` deep around `inner`, built without recursion.
Json nested_arrays(std::size_t depth, Json inner = 1) {
  Json j = std::move(inner);
  // Each pass wraps the value in a new one-element array, so 1,000,000 passes give 1,000,000
  // brackets on each side around the 1.
  for (std::size_t i = 0; i < depth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(j));
    j = std::move(outer);
  }
  return j;
}

TEST(DumpLossy, WritesAnyDepthWithoutRecursing) {
  // Far deeper than a thread's stack allows for a recursive writer.
  const std::size_t depth = 1'000'000;
  const std::string text = base::dump_lossy(nested_arrays(depth));
  EXPECT_EQ(text, std::string(depth, '[') + "1" + std::string(depth, ']'));
  // Only the size of the piecewise output is compared.
  EXPECT_EQ(in_pieces(nested_arrays(depth)).size(), text.size());
}

TEST(ParseJson, RefusesNestingDeeperThanTheBound) {
  const std::string deep = "The JSON text nests arrays and objects deeper than 64 levels.";
  const std::string invalid = "The text is not valid JSON.";
  auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto objects = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "{\"a\":";
    return s + "1" + std::string(n, '}');
  };
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"scalar", "7", nullptr},
      {"64 arrays", arrays(64), nullptr},
      {"65 arrays", arrays(65), deep.c_str()},
      {"64 objects", objects(64), nullptr},
      {"65 objects", objects(65), deep.c_str()},
      {"siblings do not add up", "[" + arrays(63) + "," + arrays(63) + "]", nullptr},
      {"brackets inside strings do not count", "[\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"]",
       nullptr},
      {"100,000 deep (the crash)", "{\"kind\":\"invoke\",\"args\":" + arrays(100'000) + "}", deep.c_str()},
      {"deep and unclosed", std::string(100'000, '['), deep.c_str()},
      {"not JSON", "{\"a\":", invalid.c_str()},
      {"empty", "", invalid.c_str()},
      {"bad UTF-8 in a string", "\"\xff\"", invalid.c_str()},
      // The library stops reading at a NUL byte and would take what came before.
      {"a NUL after a value", std::string("{}\0{\"kind\":\"invoke\"}", 20), invalid.c_str()},
      {"a NUL before deep nesting (found by fuzzing)", std::string("[]\0", 3) + std::string(100, '['),
       invalid.c_str()},
  };
  // The bound counts open arrays and objects together: 64 levels pass and 65 fail, siblings do not
  // add, and brackets inside strings do not count. Accepted texts must parse to what the library
  // gives; refused ones must give exactly the expected message.
  for (const auto& c : cases) {
    auto parsed = base::parse_json(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed) << c.what << ": " << parsed.error();
      EXPECT_EQ(*parsed, Json::parse(c.text)) << c.what;
    } else {
      ASSERT_FALSE(parsed) << c.what;
      EXPECT_EQ(parsed.error(), c.error) << c.what;
    }
  }
}

}  // namespace
