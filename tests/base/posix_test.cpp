// The system-call wrappers: errors name the call and its subject, and files
// that are not regular files or too large are refused without blocking.
#include "base/posix.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace {

namespace fs = std::filesystem;

// Each test gets its own folder under the system temp directory, named with a random number and
// removed with its contents afterwards.
class PosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("brevanto-posix-" + std::to_string(std::random_device()()));
    fs::create_directory(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(PosixTest, ErrorsNameTheCallItsSubjectAndTheSystemsReason) {
  auto missing = posix::open(path("missing"), O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  // Messages take the form call(subject): system text (os error N), here ENOENT, which is 2.
  EXPECT_EQ(missing.error().text, "open(" + path("missing") + "): No such file or directory (os error 2)");
  // The subject is shown as text, whatever bytes the path holds.
  auto odd = posix::open(path("caf\xe9"), O_RDONLY);
  // A byte that is not valid UTF-8 on its own appears in the message as the replacement character.
  EXPECT_EQ(odd.error().text, "open(" + path("caf\xef\xbf\xbd") + "): No such file or directory (os error 2)");

  auto moved = posix::rename(path("a"), path("b"));
  ASSERT_FALSE(moved);
  // rename names both paths, source first.
  EXPECT_EQ(moved.error().text,
            "rename(" + path("a") + ", " + path("b") + "): No such file or directory (os error 2)");
  auto written = posix::write_file(path("no-folder/x"), "x");
  // With the folder missing, write_file fails at open, so the message names open.
  EXPECT_EQ(written.error().text, "open(" + path("no-folder/x") + "): No such file or directory (os error 2)");
}

TEST_F(PosixTest, ReadingAFileRefusesWhatIsNotARegularFileOrTooLarge) {
  ASSERT_TRUE(posix::write_file(path("small"), "twelve bytes"));
  EXPECT_EQ(posix::read_file(path("small"), 12).value_or("?"), "twelve bytes");
  // The limit is inclusive: 12 bytes read with a limit of 12, while a limit of 11 gives EFBIG, 27,
  // reported against open.
  EXPECT_EQ(posix::read_file(path("small"), 11).error().text,
            "open(" + path("small") + "): File too large (os error 27)");

  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // Refused before any read; /dev/zero below is refused the same way, so an endless device is
  // never read.
  EXPECT_EQ(posix::read_file(path("fifo"), 100).error().text,
            "open(" + path("fifo") + "): not a regular file, so it is not read");
  fs::create_directory(path("folder"));
  // A directory gets past open and fails at read with EISDIR.
  EXPECT_EQ(posix::read_file(path("folder"), 100).error().text,
            "read(" + path("folder") + "): Is a directory (os error 21)");
  EXPECT_EQ(posix::read_file("/dev/zero", 100).error().text, "open(/dev/zero): not a regular file, so it is not read");

  // A descriptor that yields more than asked for is cut off with EFBIG.
  auto [read_end, write_end] = *posix::pipe();
  ASSERT_TRUE(posix::write_all(write_end.get(), std::string(5000, 'x')));
  write_end.reset();
  // 5000 bytes against a limit of 4999 fail with EFBIG; the last argument is the subject shown in
  // messages.
  auto all = posix::read_all(read_end.get(), 4999, 0, "pipe");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().code, EFBIG);
}

TEST(LastComponent, IsTheLastNamedPartOfThePath) {
  const struct {
    const char* path;
    std::optional<std::string> name;
  } cases[] = {
      {"/a/b/report.pdf", "report.pdf"}, {"report.pdf", "report.pdf"}, {"/a/b/", "b"}, {"/a/b/.", "b"},
      {"/a/..", std::nullopt},           {"/", std::nullopt},           {"", std::nullopt},
      {"/a/caf\xe9", "caf\xef\xbf\xbd"},
  };
  // A path ending in .., the root and an empty path give nullopt; a trailing slash or . is skipped
  // to the name before it.
  for (const auto& c : cases) EXPECT_EQ(posix::last_component(c.path), c.name) << c.path;
}

}  // namespace
