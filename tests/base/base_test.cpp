/*
 * Checks the shape and uniqueness of new_uuid, the text of rfc3339_utc including that string order
 * follows time order, PoisonLock under threads and exceptions, and trim and is_valid_utf8 on edge
 * inputs. PoisonLock::lock returns either a guard or an error text, and **guard reaches the
 * protected value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/ids.hpp"
#include "base/poison_lock.hpp"
#include "base/text.hpp"

namespace {
using namespace std::chrono;

TEST(Uuid, CanonicalVersion4AndUnique) {
  // Lowercase hex, a 4 as the version digit, and 8, 9, a or b as the variant digit.
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = base::new_uuid();
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // 1000 distinct entries in the set means no generated id repeated.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Rfc3339, FractionOnlyAsLongAsNeeded) {
  const auto base_time = sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7};
  // Each case adds less than a second; the fraction takes 3, 6 or 9 digits, the fewest that hold
  // it exactly: 500 ms gives .500, 123450 us gives .123450, 1 ns gives nine digits.
  struct Case {
    nanoseconds extra;
    const char* expected;
  } cases[] = {
      {nanoseconds{0}, "2026-03-04T05:06:07+00:00"},
      {milliseconds{500}, "2026-03-04T05:06:07.500+00:00"},
      {microseconds{1}, "2026-03-04T05:06:07.000001+00:00"},
      {microseconds{123450}, "2026-03-04T05:06:07.123450+00:00"},
      {nanoseconds{1}, "2026-03-04T05:06:07.000000001+00:00"},
      {nanoseconds{999999999}, "2026-03-04T05:06:07.999999999+00:00"},
  };
  for (const auto& c : cases) {
    // The cast to system_clock::duration must keep nanoseconds for the nine-digit cases to hold.
    EXPECT_EQ(base::rfc3339_utc(time_point_cast<system_clock::duration>(base_time + c.extra)), c.expected);
  }
}

TEST(Rfc3339, TextOrderIsTimeOrder) {
  const auto t0 = sys_days{year{2026} / 1 / 1};
  // Whole second, then fractions of growing length: "+" sorts before "." and
  // a shorter fraction before a longer one that extends it.
  const nanoseconds steps[] = {nanoseconds{0}, nanoseconds{1}, microseconds{1}, milliseconds{1},
                               milliseconds{1} + nanoseconds{1}, milliseconds{500}, seconds{1}};
  std::vector<std::string> stamps;
  for (auto s : steps) stamps.push_back(base::rfc3339_utc(time_point_cast<system_clock::duration>(t0 + s)));
  EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
}

// A guard still held while an exception leaves its scope marks the lock poisoned, and later lock()
// calls from any thread return an error instead of the value.
TEST(PoisonLock, FailedHolderPoisonsForOtherThreads) {
  base::PoisonLock<int> lock(0);
  std::thread failing([&] {
    try {
      auto guard = lock.lock();
      ASSERT_TRUE(guard.has_value());
      **guard = 1;
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
  });
  failing.join();

  std::string error;
  std::thread later([&] {
    auto guard = lock.lock();
    // error stays empty if the lock was granted, so the check below also fails on a lock that was
    // not poisoned.
    if (!guard) error = guard.error();
  });
  later.join();
  EXPECT_EQ(error, "poisoned lock: another task failed inside");
  EXPECT_TRUE(lock.poisoned());
}

TEST(PoisonLock, SerialisesHoldersAndStaysHealthyWithoutFailures) {
  base::PoisonLock<long> lock(0);
  std::atomic<bool> overlap{false};
  std::atomic<int> inside{0};
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      auto guard = lock.lock();
      ASSERT_TRUE(guard.has_value());
      // inside counts current holders; any value other than 0 before the increment means two
      // threads held the guard together.
      if (inside.fetch_add(1) != 0) overlap = true;
      **guard += 1;
      inside.fetch_sub(1);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_FALSE(lock.poisoned());
  // 40000 is two threads times 20000 increments, none lost.
  EXPECT_EQ(**lock.lock(), 40000);
}

TEST(PoisonLock, ExceptionAlreadyInFlightBeforeTakingDoesNotPoison) {
  // A guard taken during unwinding (a destructor that logs to the database,
  // say) and released normally must not poison the lock.
  base::PoisonLock<int> lock(0);
  struct TakesLockInDestructor {
    base::PoisonLock<int>& l;
    ~TakesLockInDestructor() {
      auto g = l.lock();
      if (g) **g = 7;
    }
  };
  try {
    // t is destroyed while the throw below unwinds, so its guard is taken and released with an
    // exception already in flight.
    TakesLockInDestructor t{lock};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.poisoned());
  EXPECT_EQ(**lock.lock(), 7);
}

TEST(Text, TrimAndWhiteSpaceTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\rx\r\n", "x"},
      {"\u00a0\u3000model\u2009\u202f", "model"},
      {"\u200bkeep", "\u200bkeep"},  // zero-width space is not White_Space
      {"\x1c" "x", "\x1c" "x"},      // nor are the information separators
      {"\xff a \xfe", "\xff a \xfe"},
  };
  // trim drops Unicode White_Space at both ends, multi-byte spaces included, and leaves other
  // control bytes and invalid bytes in place.
  for (const auto& c : cases) EXPECT_EQ(base::trim(c.in), c.out) << c.in;
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(base::is_valid_utf8("plain \u00e9 \u2014 \U0001F600"));
  // Each of these byte strings is malformed UTF-8 that the check must reject.
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    EXPECT_FALSE(base::is_valid_utf8(bad)) << bad;
  }
}

}  // namespace
