#pragma once
// UTF-8 helpers shared by every module that trims, splits or validates text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The Unicode White_Space property (the single definition used for trimming,
// word splitting and white-space normalisation).
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes one scalar value at `pos`; nullopt for an invalid or truncated
// sequence (overlong forms and surrogates included). `len` gets its length.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t pos, std::size_t& len);

bool is_valid_utf8(std::string_view s);

// Replaces each maximal invalid subpart of a UTF-8 sequence with U+FFFD, as
// lossy conversions commonly do; valid text comes back unchanged.
std::string utf8_lossy(std::string_view s);

// Length of valid UTF-8 text in UTF-16 code units (the page's string unit).
std::size_t utf16_length(std::string_view s);

// Number of Unicode scalar values in valid UTF-8 text (what a person counts
// as characters, near enough); an invalid byte counts as one.
std::size_t count_characters(std::string_view s);

// Overwrites a secret's bytes before the string lets its memory go, in a way
// the compiler may not leave out.
void wipe(std::string& secret);

// Wipes the secret when the scope ends, however it ends.
class Wiped {
 public:
  explicit Wiped(std::string& secret) : secret_(secret) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { wipe(secret_); }

 private:
  std::string& secret_;
};

// Removes leading and trailing White_Space. Invalid bytes are kept as they are.
std::string_view trim(std::string_view s);

// The bytes in standard Base64 (RFC 4648, with "=" padding).
std::string base64(std::string_view bytes);

// True when `s` holds a NUL, another C0 control character or DEL. Paths that
// come from outside are refused with one: the system would cut a path at its
// NUL ("a.key\0.txt" opens a.key), and no file the user picks has the others.
bool has_control_character(std::string_view s);

}  // namespace base
