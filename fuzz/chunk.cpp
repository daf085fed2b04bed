// White-space normalisation and chunking against a plain reference: the word
// splitter classifies 64 bytes at a time, the reference one character at a
// time with base::decode_utf8 and base::is_white_space (bytes of an invalid
// sequence are word bytes, one at a time).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "check.hpp"
#include "rag/chunk.hpp"
#include "rag/text.hpp"

namespace {

std::vector<std::string_view> reference_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const auto c = base::decode_utf8(text, i, len);
    if (!c) len = 1;
    const bool space = c && base::is_white_space(*c);
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::string join(const std::vector<std::string_view>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = base::is_valid_utf8(text);
  const std::vector<std::string_view> words = reference_words(text);

  const std::vector<std::string_view> split = rag::split_words(text);
  FUZZ_CHECK(split == words);

  const std::string normal = rag::normalize_ws(text);
  FUZZ_CHECK(normal == join(words, 0, words.size()));
  if (valid) FUZZ_CHECK(base::is_valid_utf8(normal));

  const std::vector<rag::Chunk> chunks = rag::chunk_text(text);
  // Windows of kChunkWindow words every kChunkStride words, up to the last word.
  std::size_t expected = 0;
  if (!words.empty()) {
    expected = 1;
    if (words.size() > rag::kChunkWindow) {
      expected += (words.size() - rag::kChunkWindow + rag::kChunkStride - 1) / rag::kChunkStride;
    }
  }
  FUZZ_CHECK(chunks.size() == expected);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    FUZZ_CHECK(chunks[i].ordinal == i + 1);
    FUZZ_CHECK(!chunks[i].text.empty());
    if (valid) FUZZ_CHECK(base::is_valid_utf8(chunks[i].text));
    const std::size_t from = i * rag::kChunkStride;
    const std::size_t to = std::min(from + rag::kChunkWindow, words.size());
    FUZZ_CHECK(chunks[i].text == join(words, from, to));
  }
  return 0;
}
