/*
 * Works on UTF-8 byte by byte. decode_utf8 is the strict one-character decoder that validation,
 * counting and trimming step through. utf8_lossy keeps its own lead-byte ranges so that it can
 * replace whole invalid subparts. Base64, wiping and the control test are separate byte loops.
 */
#include "base/text.hpp"

#include <string.h>

namespace base {

std::optional<char32_t> decode_utf8(std::string_view s, std::size_t pos, std::size_t& len) {
  auto c = static_cast<unsigned char>(s[pos]);
  // The lead byte fixes the length: below 0x80 gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
  // 11110xxx gives 4. A continuation byte, or 0xf8 and up, gives 0. pos must lie inside s.
  len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || pos + len > s.size()) {
    len = 1;
    return std::nullopt;
  }
  // Keeps the lead's payload bits: 0x7f >> 2 is 0x1f, so C3 A9 gives 3 << 6 | 0x29 = 0xE9.
  char32_t cp = len == 1 ? c : static_cast<char32_t>(c & (0x7f >> len));
  for (std::size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[pos + k]);
    if ((cc & 0xc0) != 0x80) {
      len = 1;
      return std::nullopt;
    }
    cp = (cp << 6) | (cc & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // An overlong form decodes below its length's minimum (C0 80 gives 0). Every failure sets len to
  // 1, so callers always advance.
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    len = 1;
    return std::nullopt;
  }
  return cp;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, len = 0;
  while (i < s.size()) {
    if (!decode_utf8(s, i, len)) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    // E0 and F0 raise the floor to refuse overlong forms; ED lowers the ceiling to refuse
    // surrogates, and F4 lowers it to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    std::size_t j = i + 1;
    bool whole = len != 0;
    if (whole && (j >= n || byte(j) < lo || byte(j) > hi)) whole = false;
    if (whole) {
      ++j;
      for (; j < i + len; ++j) {
        if (j >= n || (byte(j) & 0xc0) != 0x80) {
          whole = false;
          break;
        }
      }
    }
    if (whole) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\uFFFD";
      // One U+FFFD covers the valid prefix read so far, and scanning resumes at the byte that
      // broke it: E2 82 41 gives U+FFFD then A. A byte that cannot lead is replaced on its own.
      i = len == 0 ? i + 1 : j;
    }
  }
  return out;
}

// Counts lead bytes rather than decoded characters, so F0 9F 98 80 gives 2; invalid input
// miscounts.
std::size_t utf16_length(std::string_view s) {
  std::size_t units = 0;
  for (unsigned char c : s) {
    if ((c & 0xc0) != 0x80) units += 1;  // one unit per character...
    if (c >= 0xf0) units += 1;           // ...two for those beyond the BMP
  }
  return units;
}

std::size_t count_characters(std::string_view s) {
  std::size_t count = 0, len = 0;
  for (std::size_t pos = 0; pos < s.size(); pos += len, ++count) decode_utf8(s, pos, len);
  return count;
}

void wipe(std::string& secret) {
  // Clears the whole capacity, so bytes left past the size by earlier, longer contents go too.
  explicit_bzero(secret.data(), secret.capacity());
  secret.clear();
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0, len = 0;
  while (begin < s.size()) {
    auto c = decode_utf8(s, begin, len);
    if (!c || !is_white_space(*c)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80 && end - start < 4) --start;
    auto c = decode_utf8(s, start, len);
    // A character that does not end exactly at end, such as a stray continuation byte, stops
    // trimming. For a then U+3000 (E3 80 80), start steps back to the E3 and end becomes 1.
    if (!c || start + len != end || !is_white_space(*c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.resize_and_overwrite((bytes.size() + 2) / 3 * 4, [&](char* o, std::size_t size) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, o += 4) {
      const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
      o[0] = kDigits[v >> 18];
      o[1] = kDigits[(v >> 12) & 63];
      o[2] = kDigits[(v >> 6) & 63];
      o[3] = kDigits[v & 63];
    }
    if (const std::size_t left = bytes.size() - i; left > 0) {
      // Every started group of three bytes takes four digits. One leftover byte gives two digits
      // and ==; two leftover bytes give three digits and =.
      const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (left == 2 ? std::uint32_t(in[i + 1]) << 8 : 0);
      o[0] = kDigits[v >> 18];
      o[1] = kDigits[(v >> 12) & 63];
      o[2] = left == 2 ? kDigits[(v >> 6) & 63] : '=';
      o[3] = '=';
    }
    return size;
  });
  return out;
}

bool has_control_character(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are not checked, so a C1 control encoded in UTF-8 passes.
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

}  // namespace base
