#pragma once
// Word-level views of text. White space is base::is_white_space (the Unicode
// White_Space property); bytes that are not valid UTF-8 count as word bytes.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace rag {

// Every run of white space becomes one " "; no space at either end.
std::string normalize_ws(std::string_view text);

// The maximal runs of non-white-space characters, as views into `text`.
std::vector<std::string_view> split_words(std::string_view text);

namespace detail {

// Bit i set: byte `block + i` is part of a multi-byte white-space character.
// `leads` marks the block's lead bytes of multi-byte sequences (0b11xxxxxx);
// `carry` holds the bytes of such a character that run past the block's end
// and is updated for the next block.
std::uint64_t multibyte_space_bits(std::string_view text, std::size_t block, std::size_t len, std::uint64_t leads,
                                   std::size_t& carry);

// One byte per flag: 0x80 in each byte lane where the condition holds.
inline std::uint64_t lanes_ascii_space(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const std::uint64_t low = x & ~kHigh;
  const std::uint64_t t = low ^ (0x20 * kOnes);
  const std::uint64_t is_space = ~(((t & ~kHigh) + ~kHigh) | t) & kHigh;  // exactly 0x20
  const std::uint64_t at_least_9 = ((low | kHigh) - 0x09 * kOnes) & kHigh;
  const std::uint64_t below_14 = ~((low | kHigh) - 0x0e * kOnes) & kHigh;  // 0x09..0x0d: tab to carriage return
  return (is_space | (at_least_9 & below_14)) & ~x;                      // ASCII lanes only
}

// The 0x80 flags of the eight lanes gathered into bits 0..7 (lane 0 -> bit 0).
inline std::uint64_t lanes_to_bits(std::uint64_t lanes) { return ((lanes >> 7) * 0x0102040810204080ull) >> 56; }

inline std::uint64_t load_lanes(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  return x;
}

}  // namespace detail

// Calls `on_word(std::string_view)` for each word of `text` in order without
// collecting them; the views point into `text`. The text is classified 64
// bytes at a time into a white-space bit mask, and the word edges are read off
// the mask, so the cost per byte does not depend on the word lengths.
template <class F>
void for_each_word(std::string_view text, F&& on_word) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t carry = 0;  // bytes of a multi-byte space that began in an earlier block
  std::uint64_t prev_word = 0;  // 1 when the byte before the block is a word byte
  bool in_word = false;
  std::size_t start = 0;
  for (std::size_t block = 0; block < n; block += 64) {
    const std::size_t len = n - block < 64 ? n - block : 64;
    std::uint64_t space = 0, leads = 0;
    if (len == 64) {
      for (std::size_t k = 0; k < 8; ++k) {
        const std::uint64_t x = detail::load_lanes(p + block + 8 * k);
        space |= detail::lanes_to_bits(detail::lanes_ascii_space(x)) << (8 * k);
        leads |= detail::lanes_to_bits(x & (x << 1) & 0x8080808080808080ull) << (8 * k);
      }
    } else {
      char tail[64] = {};
      std::memcpy(tail, p + block, len);
      for (std::size_t k = 0; k < 8; ++k) {
        const std::uint64_t x = detail::load_lanes(tail + 8 * k);
        space |= detail::lanes_to_bits(detail::lanes_ascii_space(x)) << (8 * k);
        leads |= detail::lanes_to_bits(x & (x << 1) & 0x8080808080808080ull) << (8 * k);
      }
    }
    if (leads != 0 || carry != 0) space |= detail::multibyte_space_bits(text, block, len, leads, carry);
    const std::uint64_t valid = len == 64 ? ~0ull : (1ull << len) - 1;
    const std::uint64_t word = ~space & valid;
    const std::uint64_t before = (word << 1) | prev_word;  // bit i: byte i-1 is a word byte
    // Starts and ends alternate, so the state flips at each event.
    std::uint64_t events = (word & ~before) | (~word & valid & before);
    while (events != 0) {
      const std::size_t at = block + static_cast<std::size_t>(std::countr_zero(events));
      events &= events - 1;
      if (in_word) {
        on_word(std::string_view(p + start, at - start));
      } else {
        start = at;
      }
      in_word = !in_word;
    }
    prev_word = (word >> 63) & 1;
  }
  if (in_word) on_word(std::string_view(p + start, n - start));
}

}  // namespace rag
