#pragma once
// Records leave the core as JSON objects whose keys keep insertion order.
// Every JSON text from outside (the page, `invoke`'s arguments, the engine's
// and the cloud providers' replies, stored citations) is read by parse_json,
// which bounds its nesting; the library's own recursive operations (copy,
// comparison, dump) are then safe on whatever it returns.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace base {
using Json = nlohmann::ordered_json;

// The deepest nesting parse_json accepts: `{"a": [1]}` is 2 deep. The page's
// messages and the engine's replies need a handful; a bound keeps a hostile
// text from exhausting the stack of anything that walks the value.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parses one JSON text. Fails with a sentence when the text is not JSON, or
// when arrays and objects nest deeper than kMaxJsonDepth (checked before the
// value is built, in one pass over the text).
Result<Json> parse_json(std::string_view text);

// Compact JSON text, byte for byte what Json::dump() writes, except that
// text which is not valid UTF-8 comes out with U+FFFD in place of the bad
// bytes instead of throwing. Plain ASCII strings, the common case, are copied
// without going through the library's character-by-character escaper. Walks
// the value with a stack of its own, so any depth is safe.
std::string dump_lossy(const Json& j);

// The same text handed to `write` in pieces of about 16 KiB, so that a large
// answer is never held whole in memory a second time.
void dump_lossy(const Json& j, const std::function<void(std::string_view)>& write);
}  // namespace base
