// The install's parts on their own: the engine folder, the checksum list, the
// file digest and the unpacking (tar archives packed by the system's tar, ZIP
// archives written with libzip, including entries that try to escape).
#include "engine/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <utility>

#include "engine/platform.hpp"
#include "engine/process.hpp"
#include "engine_fixtures.hpp"

namespace {
namespace fs = std::filesystem;
using namespace engine_testing;
using testing_support::read_file;
using testing_support::TempDir;

// ---- engine folder ---------------------------------------------------------

TEST(EnginePaths, FolderIsCreatedAndTheBinaryCountsOnlyAsARegularFile) {
  TempDir dir;
  const fs::path data = dir / "deep" / "data";
  EXPECT_FALSE(engine::is_downloaded(data));
  EXPECT_TRUE(fs::is_directory(data / "engine"));  // created on the way

  auto binary = engine::binary_path(data);
  ASSERT_TRUE(binary) << binary.error();
  EXPECT_EQ(*binary, data / "engine" / std::string(engine::platform_files().installed_binary));

  fs::create_directories(*binary);  // a folder in the binary's place
  EXPECT_FALSE(engine::is_downloaded(data));
  fs::remove(*binary);
  write_text(*binary, "#!/bin/sh\n", fs::perms(0755));
  EXPECT_TRUE(engine::is_downloaded(data));
}

TEST(EnginePaths, FolderThatCannotBeMadeGivesTheSystemText) {
  TempDir dir;
  write_text(dir / "data", "a file where the data folder should be");
  auto engine_dir = engine::engine_dir(dir / "data");
  ASSERT_FALSE(engine_dir);
  EXPECT_EQ(engine_dir.error(), "Not a directory (os error 20)");
  EXPECT_FALSE(engine::is_downloaded(dir / "data"));

  auto unresolved = engine::engine_dir("");
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(), "failed to resolve app data dir");
}

TEST(EngineListenAddress, DropsLeadingSchemesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:11434", "127.0.0.1:11434"},
      {"https://engine.local:8443/", "engine.local:8443/"},
      {"http://127.0.0.1:11434/api", "127.0.0.1:11434/api"},
      {"http://http://host:1", "host:1"},
      {"http://https://host:1", "host:1"},
      {"https://http://host:1", "http://host:1"},  // http:// is dropped first, then https://
      {"127.0.0.1:11434", "127.0.0.1:11434"},
      {"HTTP://host:1", "HTTP://host:1"},
  };
  for (const auto& [url, address] : cases) EXPECT_EQ(engine::listen_address(url), address) << url;
}

// ---- checksum list ---------------------------------------------------------

TEST(EngineChecksumList, FindsTheArchiveLineInEveryUsualForm) {
  const std::string d1(64, 'a');
  const std::string d2(64, 'b');
  const struct {
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {d1 + "  ollama-darwin.tgz\n", d1},
      {d1 + " *ollama-darwin.tgz\n", d1},            // binary-mode mark
      {d1 + " **ollama-darwin.tgz\n", d1},           // any number of marks
      {d1 + "  ./ollama-darwin.tgz\n", d1},          // a directory in front
      {d1 + "  dist/v0.31.1/ollama-darwin.tgz\n", d1},
      {d1 + "  *./dist/ollama-darwin.tgz\n", d1},
      {d1 + "  ollama-darwin.tgz\r\n", d1},          // CR LF endings
      {d1 + "\tollama-darwin.tgz extra fields\n", d1},
      {d1 + "  ollama-darwin.tgz", d1},              // last line without a line feed
      {"  " + d1 + "  ollama-darwin.tgz  \n", d1},   // leading white space
      {d1 + "\u3000ollama-darwin.tgz\n", d1},        // Unicode white space separates too
      {d1 + "  other.tgz\n" + d2 + "  ollama-darwin.tgz\n", d2},
      {d1 + "  ollama-darwin.tgz\n" + d2 + "  ollama-darwin.tgz\n", d1},  // first match wins
      {"ABCDEF  ollama-darwin.tgz\n", "ABCDEF"},     // returned unchanged, not checked
      {d1 + "  ollama-darwin.tgz.sig\n", std::nullopt},
      {d1 + "  my-ollama-darwin.tgz\n", std::nullopt},
      {d1 + "  ollama-darwin.tgz/\n", std::nullopt},
      {d1 + "  OLLAMA-DARWIN.TGZ\n", std::nullopt},
      {"ollama-darwin.tgz\n", std::nullopt},        // fewer than two fields
      {d1 + "  ollama-darwin.tgz\r\r\n", d1},  // a second CR is white space after the name
      {"", std::nullopt},
      {"<html><body>404 Not Found</body></html>", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine::parse_checksum(c.text, "ollama-darwin.tgz"), c.expected) << c.text;
  }
}

TEST(EngineChecksumList, GarbageAndOverlongLinesAreNotListingLines) {
  const std::string d(64, 'c');
  // Invalid UTF-8 on other lines, and inside the digest field itself.
  std::string garbage = "\xff\xfe\x00\x01 \x80\n" + std::string("\xc3\x28  x\n");
  EXPECT_EQ(engine::parse_checksum(garbage + d + "  ollama-darwin.tgz\n", "ollama-darwin.tgz"), d);
  EXPECT_EQ(engine::parse_checksum("ab\xff  ollama-darwin.tgz\n", "ollama-darwin.tgz"), "ab\uFFFD");

  // A line beyond 64 KiB is skipped whole; the next line is read normally.
  const std::string overlong = std::string(70 * 1024, 'x') + "  ollama-darwin.tgz\n";
  EXPECT_EQ(engine::parse_checksum(overlong, "ollama-darwin.tgz"), std::nullopt);
  EXPECT_EQ(engine::parse_checksum(overlong + d + "  ollama-darwin.tgz\n", "ollama-darwin.tgz"), d);
}

// ---- file digest -----------------------------------------------------------

TEST(EngineDigest, Sha256OfFilesOfEverySize) {
  TempDir dir;
  const struct {
    std::string content;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Many 64 KiB blocks and a partial last one.
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    write_text(dir / "f", c.content);
    auto digest = engine::sha256_of_file(dir / "f");
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, c.digest);
  }
}

TEST(EngineDigest, UnreadableFilesGiveTheSystemText) {
  TempDir dir;
  auto missing = engine::sha256_of_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open(" + (dir / "missing").string() + "): No such file or directory (os error 2)");
  auto folder = engine::sha256_of_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "read(" + dir.path().string() + "): Is a directory (os error 21)");
}

// ---- unpacking: tar ----------------------------------------------------------

const std::string kInstalled(engine::platform_files().installed_binary);

TEST(EngineExtract, UnpacksGzipAndZstdTarArchives) {
  TempDir dir;
  for (const std::string name : {"release.tgz", "release.tar.gz", "release.tar.zst"}) {
    SCOPED_TRACE(name);
    const fs::path dest = dir / ("dest-" + name);
    fs::create_directories(dest);
    write_text(dest / kInstalled, "old binary");  // overwritten by the unpacking
    pack(dir.path(), name, {{kInstalled, {"#!/bin/sh\necho new\n"}}, {"lib/ollama/runner.txt", {"runner"}}});
    auto r = engine::extract(dir / name, dest, kInstalled);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(dest / kInstalled), "#!/bin/sh\necho new\n");
    EXPECT_EQ(read_file(dest / "lib/ollama/runner.txt"), "runner");
  }
}

TEST(EngineExtract, MovesTheBinaryIntoPlaceWhenTheArchiveKeepsItElsewhere) {
  TempDir dir;
  const fs::path dest = dir / "dest";
  fs::create_directories(dest);
  pack(dir.path(), "moved.tgz", {{"dist/ollama-cli", {"the binary"}}});
  auto r = engine::extract(dir / "moved.tgz", dest, "dist/ollama-cli");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(dest / kInstalled), "the binary");
  EXPECT_FALSE(fs::exists(dest / "dist/ollama-cli"));

  auto missing = engine::extract(dir / "moved.tgz", dest, "dist/not-there");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not place extracted binary: rename(" + (dest / "dist/not-there").string() + ", " +
                                 (dest / kInstalled).string() + "): No such file or directory (os error 2)");
}

TEST(EngineExtract, TarFailuresHaveTheirSentences) {
  TempDir dir;
  const fs::path dest = dir / "dest";
  fs::create_directories(dest);
  write_text(dir / "junk.tgz", "this is not a gzip stream");
  write_text(dir / "junk.tar.zst", "nor is this zstd");
  for (const char* name : {"junk.tgz", "junk.tar.zst", "absent.tgz"}) {
    auto r = engine::extract(dir / name, dest, kInstalled);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "tar extraction failed") << name;
  }

  // No tar to run at all.
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir / "empty-bin").c_str(), 1);
  auto r = engine::extract(dir / "junk.tgz", dest, kInstalled);
  ::setenv("PATH", saved_path.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to run tar: execve(tar): No such file or directory (os error 2)");
}

// ---- unpacking: zip ----------------------------------------------------------

struct ZipEntrySpec {
  std::string name;
  std::string content;
  int mode = 0100644;  // Unix mode in the external attributes; 0: none
  bool folder = false;
};

void make_zip(const fs::path& path, const std::vector<ZipEntrySpec>& entries) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  for (const auto& e : entries) {
    zip_int64_t index = -1;
    if (e.folder) {
      index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      ASSERT_NE(src, nullptr);
      index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(src);
    }
    ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(z);
    if (e.mode != 0) {
      ASSERT_EQ(zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                                 static_cast<zip_uint32_t>(e.mode) << 16),
                0);
    }
  }
  ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

TEST(EngineExtract, UnpacksZipEntriesWithTheirPermissions) {
  TempDir dir;
  const fs::path dest = dir / "dest";
  fs::create_directories(dest);
  write_text(dest / "lib/old.txt", "kept");
  make_zip(dir / "release.zip", {
                                    {"lib/", "", 040755, true},
                                    {kInstalled, "#!/bin/sh\n", 0100755},
                                    {"lib/runner.txt", "runner", 0100644},
                                    {"./docs//readme.txt", "read me", 0},
                                });
  auto r = engine::extract(dir / "release.zip", dest, kInstalled);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(dest / kInstalled), "#!/bin/sh\n");
  EXPECT_EQ(read_file(dest / "lib/runner.txt"), "runner");
  EXPECT_EQ(read_file(dest / "docs/readme.txt"), "read me");
  EXPECT_EQ(read_file(dest / "lib/old.txt"), "kept");
  struct stat st {};
  ASSERT_EQ(::stat((dest / kInstalled).c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
}

TEST(EngineExtract, ZipEntriesThatEscapeAreRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  const struct {
    std::string bad_name;
  } cases[] = {
      {"../escaped.txt"},
      {"bin/../../escaped.txt"},
      {"./../escaped.txt"},
      {(outside / "escaped.txt").string()},  // an absolute name
      {".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bad_name);
    const fs::path dest = dir / "dest";
    fs::remove_all(dest);
    fs::create_directories(dest);
    make_zip(dir / "evil.zip", {{"harmless.txt", "first entry"}, {c.bad_name, "escaped!"}});
    auto r = engine::extract(dir / "evil.zip", dest, kInstalled);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Zip extraction failed: the entry \"" + c.bad_name +
                             "\" would be written outside the destination folder");
    EXPECT_FALSE(fs::exists(dest / "harmless.txt"));  // nothing was written, not even the good entry
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
  }
}

TEST(EngineExtract, ZipNeverWritesThroughLinksInTheDestination) {
  TempDir dir;
  const fs::path outside = dir / "outside";
  const fs::path dest = dir / "dest";
  fs::create_directories(outside);
  fs::create_directories(dest / "bin");
  write_text(outside / "victim.txt", "untouched");
  fs::create_directory_symlink(outside, dest / "lib");
  fs::create_symlink(outside / "victim.txt", dest / "bin/victim.txt");

  // A folder link on the way: refused, nothing lands outside.
  make_zip(dir / "through-folder.zip", {{"lib/planted.txt", "escaped!"}});
  auto r = engine::extract(dir / "through-folder.zip", dest, kInstalled);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Zip extraction failed: the entry \"lib/planted.txt\" would be written outside the "
                       "destination folder");
  EXPECT_FALSE(fs::exists(outside / "planted.txt"));

  // A link where the file goes: replaced by the file, its target untouched.
  make_zip(dir / "over-link.zip", {{"bin/victim.txt", "new content"}, {kInstalled, "binary"}});
  r = engine::extract(dir / "over-link.zip", dest, kInstalled);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::is_symlink(dest / "bin/victim.txt"));
  EXPECT_EQ(read_file(dest / "bin/victim.txt"), "new content");
  EXPECT_EQ(read_file(outside / "victim.txt"), "untouched");

  // A link stored in the archive is not unpacked.
  make_zip(dir / "link-entry.zip", {{"bin/link", "/etc/passwd", 0120777}});
  r = engine::extract(dir / "link-entry.zip", dest, kInstalled);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Zip extraction failed: the entry \"bin/link\" is a symbolic link, which is not unpacked");
  EXPECT_FALSE(fs::exists(dest / "bin/link"));
}

TEST(EngineExtract, ZipThatCannotBeOpenedOrReadGivesTheReason) {
  TempDir dir;
  const fs::path dest = dir / "dest";
  fs::create_directories(dest);
  write_text(dir / "junk.zip", "PK but not really a zip archive");
  auto junk = engine::extract(dir / "junk.zip", dest, kInstalled);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error(), "Not a zip archive");
  auto missing = engine::extract(dir / "missing.zip", dest, kInstalled);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open(" + (dir / "missing.zip").string() + "): No such file or directory (os error 2)");
}

}  // namespace
