// The child-process launcher with real programs: what a child gets (only the
// descriptors and environment handed to it), how its output is bounded, and
// how it is stopped.
#include "base/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;

base::ChildOutcome run_ok(base::ChildSpec spec, std::chrono::milliseconds limit = 20s) {
  spec.out = base::Output::capture;
  spec.err = base::Output::capture;
  auto outcome = base::run(spec, limit);
  EXPECT_TRUE(outcome) << outcome.error();
  return outcome.value_or(base::ChildOutcome{});
}

TEST(ChildProcess, GetsOnlyTheDescriptorsAndEnvironmentHandedToIt) {
  auto [read_end, write_end] = *posix::pipe();
  const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec: still not inherited
  ASSERT_GE(leaked, 0);
  base::ChildSpec spec;
  spec.argv = {"/bin/ls", "/proc/self/fd"};
  spec.hand = {{read_end.get(), 5}};
  auto listing = run_ok(spec);
  EXPECT_EQ(listing.out, "0\n1\n2\n3\n5\n");  // 3 is the folder ls reads

  spec.argv = {"/usr/bin/env"};
  spec.hand = {};
  EXPECT_EQ(run_ok(spec).out, "");  // cleared unless given
  spec.env = {"A=1", "B=two words"};
  EXPECT_EQ(run_ok(spec).out, "A=1\nB=two words\n");
  ::close(leaked);
}

TEST(ChildProcess, InputHandedAtZeroAndOutputCappedPerStream) {
  auto [read_end, write_end] = *posix::pipe();
  ASSERT_TRUE(posix::write_all(write_end.get(), "typed in"));
  write_end.reset();
  base::ChildSpec spec;
  spec.argv = {"/bin/cat"};
  spec.hand = {{read_end.get(), 0}};
  EXPECT_EQ(run_ok(spec).out, "typed in");

  // Standard error past its cap is dropped; the child runs to its end.
  spec = {};
  spec.argv = {"/bin/sh", "-c", "head -c 100000 /dev/zero >&2; echo done"};
  spec.err_capture = {1000, false};
  auto chatty = run_ok(spec);
  EXPECT_EQ(chatty.end, base::ChildEnd::exited);
  EXPECT_EQ(chatty.err.size(), 1000u);
  EXPECT_EQ(chatty.out, "done\n");

  // Standard output past a killing cap stops the child, and says which stream.
  spec = {};
  spec.argv = {"/bin/sh", "-c", "while :; do head -c 65536 /dev/zero; done"};
  spec.out_capture = {100000, true};
  auto flood = run_ok(spec);
  EXPECT_EQ(flood.end, base::ChildEnd::overflowed);
  EXPECT_EQ(flood.code, 1);
  EXPECT_LE(flood.out.size(), 100000u);
}

TEST(ChildProcess, TheDeadlineKillsTheWholeGroup) {
  base::ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", "sleep 100 & echo $!; wait"};
  const auto started = std::chrono::steady_clock::now();
  auto outcome = run_ok(spec, 500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(outcome.end, base::ChildEnd::timed_out);
  ASSERT_FALSE(outcome.out.empty());
  const pid_t grandchild = std::stoi(outcome.out);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the sleep it started, " << grandchild << ", is still there";
}

// A watch sees the output as it comes: it may give the child more time for
// each line (a child outliving its first deadline then finishes), or stop it.
TEST(ChildProcess, AWatchMovesTheDeadlineOrStopsTheChild) {
  base::ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", "for i in 1 2 3 4 5; do echo $i; sleep 0.2; done; echo end"};
  spec.out = base::Output::capture;
  struct Case {
    const char* name;
    std::function<std::optional<std::chrono::steady_clock::time_point>(std::string_view, std::chrono::steady_clock::time_point)> check;
    base::ChildEnd end;
    std::string out;
    std::chrono::milliseconds limit = 300ms;
  } cases[] = {
      {"more time for each line",
       [lines = std::size_t{0}](std::string_view out, auto deadline) mutable {
         const auto now = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
         if (now > lines) deadline = std::chrono::steady_clock::now() + 3s;
         lines = now;
         return std::optional(deadline);
       },
       base::ChildEnd::exited, "1\n2\n3\n4\n5\nend\n"},
      {"no more time", [](std::string_view, auto deadline) { return std::optional(deadline); },
       base::ChildEnd::timed_out, ""},
      {"stopped at the third line",
       [](std::string_view out, auto deadline) {
         return std::count(out.begin(), out.end(), '\n') >= 3 ? std::nullopt : std::optional(deadline);
       },
       base::ChildEnd::stopped, "1\n2\n3\n", 20s},
  };
  for (const Case& c : cases) {
    const base::OutputWatch watch{c.check, 50ms};
    auto outcome = base::run(spec, c.limit, &watch);
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
    EXPECT_EQ(outcome->end, c.end) << c.name;
    // Lines may come together when the machine is busy: what was read before
    // the end is at least the expected lines, and nothing of a stopped child's end.
    EXPECT_TRUE(outcome->out.starts_with(c.out)) << c.name << ": " << outcome->out;
    if (c.end != base::ChildEnd::exited) {
      EXPECT_EQ(outcome->out.find("end"), std::string::npos) << c.name;
    }
  }
}

TEST(ChildProcess, AProgramThatCannotStartIsNamedWithTheReason) {
  const struct {
    std::vector<std::string> argv;
    bool search_path;
    std::string error;
  } cases[] = {
      {{"/nonexistent/program"}, false, "execve(/nonexistent/program): No such file or directory (os error 2)"},
      {{"/dev/null"}, false, "execve(/dev/null): Permission denied (os error 13)"},
      {{"no-such-program-anywhere"}, true, "execve(no-such-program-anywhere): No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    base::ChildSpec spec;
    spec.argv = c.argv;
    spec.search_path = c.search_path;
    auto child = base::Child::start(spec);
    ASSERT_FALSE(child) << c.argv[0];
    EXPECT_EQ(child.error(), c.error);
  }
  base::ChildSpec found;
  found.argv = {"true"};
  found.search_path = true;
  found.env = {*base::env_entry("PATH")};
  auto outcome = run_ok(found);
  EXPECT_EQ(outcome.end, base::ChildEnd::exited);
  EXPECT_EQ(outcome.code, 0);
}

TEST(ChildProcess, ADroppedChildIsKilledAndReapedAndAReleasedOneIsLeftAlone) {
  base::ChildSpec spec;
  spec.argv = {"/bin/sleep", "100"};
  pid_t dropped = -1;
  {
    auto child = base::Child::start(spec);
    ASSERT_TRUE(child) << child.error();
    dropped = child->pid();
  }
  EXPECT_TRUE(::kill(dropped, 0) != 0 && errno == ESRCH) << "not reaped";

  auto child = base::Child::start(spec);
  ASSERT_TRUE(child) << child.error();
  const pid_t released = child->release();
  spec.argv = {"/bin/true"};
  child = base::Child::start(spec);
  ASSERT_TRUE(child);
  EXPECT_EQ(::kill(released, 0), 0);
  base::kill_and_reap(released, true);
  EXPECT_TRUE(::kill(released, 0) != 0 && errno == ESRCH);
}

}  // namespace
