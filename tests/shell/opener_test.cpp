// The opener's helpers (gdbus, xdg-open) run as real programs: stand-ins of
// those names first in PATH record what they were given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shell/platform.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;

TEST(Opener, HelpersGetNoneOfOurDescriptorsAndOnlyTheDesktopsEnvironment) {
  TempDir dir;
  const fs::path bin = dir / "bin";
  fs::create_directory(bin);
  for (const char* helper : {"gdbus", "xdg-open"}) {
    std::ofstream(bin / helper) << "#!/bin/sh\n"
                                << "ls /proc/self/fd | tr '\\n' ' ' > \"" << (dir / helper).string() << ".fds\"\n"
                                << "env | sort > \"" << (dir / helper).string() << ".env\"\n"
                                << (std::string(helper) == "gdbus" ? "exit 1\n" : "exit 0\n");
    fs::permissions(bin / helper, fs::perms(0755));
  }
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  ::setenv("BREVANTO_SECRET_PROBE", "must not pass", 1);
  // A connected socket like a browser door's client, without close-on-exec.
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  const std::string shown = (dir / "report.pdf").string();
  std::ofstream(shown) << "%PDF";

  auto r = shell::reveal_in_file_manager(shown);
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("BREVANTO_SECRET_PROBE");
  ::close(sockets[0]);
  ::close(sockets[1]);
  ASSERT_TRUE(r) << r.error();  // gdbus failed, xdg-open showed the folder
  for (const char* helper : {"gdbus", "xdg-open"}) {
    SCOPED_TRACE(helper);
    EXPECT_EQ(read_file(dir / (std::string(helper) + ".fds")), "0 1 2 3 ");  // 3: the folder ls reads
    const std::string env = read_file(dir / (std::string(helper) + ".env"));
    EXPECT_NE(env.find("PATH=" + bin.string()), std::string::npos) << env;
    EXPECT_EQ(env.find("BREVANTO_SECRET_PROBE"), std::string::npos) << env;
  }
}

}  // namespace
