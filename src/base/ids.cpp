/*
 * Makes random identifiers and hex text from OpenSSL's random generator, and writes times as UTC
 * RFC 3339 text. fill_random is the one source of bytes for new_uuid and random_hex, and it throws
 * instead of handing back weak bytes. to_hex and the UUID loop share one lowercase digit table.
 * rfc3339_utc splits a time into whole seconds and nanoseconds, formats the seconds with gmtime_r
 * and strftime, then appends the shortest exact fraction.
 */
#include "base/ids.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace base {
namespace {

void fill_random(unsigned char* out, std::size_t n) {
  // RAND_bytes only fails when the OS entropy source is unusable; carrying on
  // with predictable ids or keys would be worse than stopping the command.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    throw std::runtime_error("the system's random source is unavailable");
  }
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string new_uuid() {
  std::array<unsigned char, 16> b{};
  fill_random(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // A dash before bytes 4, 6, 8 and 10 splits the 32 hex digits into the 8-4-4-4-12 groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0x0f]);
  }
  return s;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  fill_random(b.data(), b.size());
  return to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::string to_hex(std::string_view bytes) {
  std::string s;
  s.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 0x0f]);
  }
  return s;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so a time before the epoch needs the fix below. For example,
  // -1.5 s is -1,500,000,000 ns, which gives secs -1 and nanos -500,000,000. The fix turns that
  // into secs -2 and nanos 500,000,000, so the seconds round down and the fraction is never
  // negative.
  long long secs = ns_total / 1'000'000'000;
  long long nanos = ns_total % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (nanos != 0) {
    char frac[16];
    // 120,000,000 ns gives ".120". 120,500,000 ns is not whole milliseconds but is whole
    // microseconds, so it gives ".120500". 1 ns gives ".000000001".
    if (nanos % 1'000'000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03lld", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06lld", nanos / 1'000);
    } else {
      std::snprintf(frac, sizeof frac, ".%09lld", nanos);
    }
    out += frac;
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace base
