#pragma once
// Row identifiers and stored times.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace base {

// A random version-4 UUID in canonical lowercase 8-4-4-4-12 form, drawn from
// OpenSSL's CSPRNG.
std::string new_uuid();

// UTC RFC 3339 with "+00:00" and a fraction only as long as needed (none, 3, 6
// or 9 digits), so that comparing two stamps as text compares the times.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::string now_rfc3339();

// Where stored times come from: the system's clock, or a test's. An empty
// Clock reads the system's.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Cryptographically secure random bytes as lowercase hex (two chars per byte).
std::string random_hex(std::size_t bytes);

// `bytes` as lowercase hex, two characters per byte.
std::string to_hex(std::string_view bytes);

}  // namespace base
