/*
 * Supplies the out-of-line part of the word scanner. multibyte_space_bits marks which bytes of a
 * 64-byte block belong to multi-byte white-space characters, decoding only sequences whose lead
 * byte a lazily built table flags, and passes on through carry the bytes of a character that
 * straddles two blocks. normalize_ws and split_words are thin consumers of for_each_word.
 */
#include "rag/text.hpp"

#include <array>

#include "base/text.hpp"

namespace rag {

namespace detail {

namespace {

// Lead bytes that can begin a multi-byte white-space character; every other
// byte >= 0x80 is a word byte without decoding.
const std::array<bool, 256>& space_leads() {
  // Built once from every white-space code point above 0x7f; a hit only means decoding is worth
  // trying.
  static const std::array<bool, 256> leads = [] {
    std::array<bool, 256> t{};
    for (char32_t c = 0x80; c <= 0x10ffff; ++c) {
      if (!base::is_white_space(c)) continue;
      auto lead = c < 0x800 ? 0xc0 | (c >> 6) : c < 0x10000 ? 0xe0 | (c >> 12) : 0xf0 | (c >> 18);
      t[lead] = true;
    }
    return t;
  }();
  return leads;
}

// A shift by 64 is undefined, so a full block is spelled out.
std::uint64_t low_bits(std::size_t count) { return count >= 64 ? ~0ull : (1ull << count) - 1; }

}  // namespace

std::uint64_t multibyte_space_bits(std::string_view text, std::size_t block, std::size_t len, std::uint64_t leads,
                                   std::size_t& carry) {
  const auto& space_lead = space_leads();
  std::uint64_t bits = 0;
  if (carry != 0) {
    const std::size_t here = carry < len ? carry : len;
    bits = low_bits(here);
    carry -= here;
  }
  while (leads != 0) {
    const auto i = static_cast<std::size_t>(std::countr_zero(leads));
    leads &= leads - 1;
    if (!space_lead[static_cast<unsigned char>(text[block + i])]) continue;
    std::size_t char_len = 0;
    auto c = base::decode_utf8(text, block + i, char_len);
    if (!c || !base::is_white_space(*c)) continue;
    // A 3-byte space whose lead is at i = 62 sets bits 62 and 63 and leaves carry 1, which sets
    // bit 0 of the next block.
    const std::size_t here = char_len < len - i ? char_len : len - i;
    bits |= low_bits(here) << i;
    carry = char_len - here;
  }
  return bits;
}

}  // namespace detail

std::string normalize_ws(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_word(text, [&](std::string_view word) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  });
  return out;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  for_each_word(text, [&](std::string_view word) { words.push_back(word); });
  return words;
}

}  // namespace rag
