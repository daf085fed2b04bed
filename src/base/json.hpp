#pragma once
// Records leave the core as JSON objects whose keys keep insertion order.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base {
using Json = nlohmann::ordered_json;

// Compact JSON text, byte for byte what Json::dump() writes, except that
// text which is not valid UTF-8 comes out with U+FFFD in place of the bad
// bytes instead of throwing. Plain ASCII strings, the common case, are copied
// without going through the library's character-by-character escaper.
std::string dump_lossy(const Json& j);

// The same text handed to `write` in pieces of about 16 KiB, so that a large
// answer is never held whole in memory a second time.
void dump_lossy(const Json& j, const std::function<void(std::string_view)>& write);
}  // namespace base
