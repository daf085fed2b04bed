// The SHA-256 list reader. Input: the list's text, or the file name looked
// for, a NUL byte, and the list's text; without a NUL the name is this
// platform's archive, as the installer asks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.hpp"
#include "check.hpp"
#include "engine/install.hpp"
#include "engine/platform.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view name = engine::platform_files().archive_name;
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    name = text.substr(0, nul);
    text.remove_prefix(nul + 1);
  }
  const auto digest = engine::parse_checksum(text, name);
  if (!digest) return 0;
  // The digest is the line's first field: valid UTF-8 holding no white space.
  FUZZ_CHECK(!digest->empty());
  FUZZ_CHECK(base::is_valid_utf8(*digest));
  for (std::size_t i = 0, len = 0; i < digest->size(); i += len) {
    const auto c = base::decode_utf8(*digest, i, len);
    FUZZ_CHECK(c && !base::is_white_space(*c));
  }
  return 0;
}
