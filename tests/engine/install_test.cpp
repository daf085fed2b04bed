// The install's parts on their own: the engine folder, the file digest and
// the unpacking (archives written with libarchive or the system's tar,
// including entries that try to reach outside and archives that explode).
#include "engine/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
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
  // The data folder does not exist yet, and the next check shows that asking about it creates
  // data/engine, including the missing "deep" parent, even though the answer is false.
  EXPECT_FALSE(engine::is_downloaded(data));
  EXPECT_TRUE(fs::is_directory(data / "engine"));  // created on the way

  // The binary's path is the platform's installed name under data/engine, and asking for it
  // succeeds whether or not a binary is there.
  auto binary = engine::binary_path(data);
  ASSERT_TRUE(binary) << binary.error();
  EXPECT_EQ(*binary, data / "engine" / std::string(engine::platform_files().installed_binary));

  // Only a regular file counts as downloaded: a directory at the binary's path reports false, and
  // the 0755 script written next turns the answer to true.
  fs::create_directories(*binary);  // a folder in the binary's place
  EXPECT_FALSE(engine::is_downloaded(data));
  fs::remove(*binary);
  write_text(*binary, "#!/bin/sh\n", fs::perms(0755));
  EXPECT_TRUE(engine::is_downloaded(data));
}

TEST(EnginePaths, FolderThatCannotBeMadeGivesTheSystemText) {
  TempDir dir;
  // A plain file named data makes creating data/engine fail, and the error is the system's message
  // followed by its error number, while is_downloaded turns the same failure into false rather
  // than an error.
  write_text(dir / "data", "a file where the data folder should be");
  auto engine_dir = engine::engine_dir(dir / "data");
  ASSERT_FALSE(engine_dir);
  EXPECT_EQ(engine_dir.error(), "Not a directory (os error 20)");
  EXPECT_FALSE(engine::is_downloaded(dir / "data"));

  // An empty path stands for an app data folder that could not be resolved, and it gets its own
  // message instead of a system error.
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

// ---- file digest -----------------------------------------------------------

TEST(EngineDigest, Sha256OfFilesOfEverySize) {
  TempDir dir;
  // The million-byte case spans 1,000,000 / 65,536 reads: 15 full 64 KiB blocks (983,040 bytes)
  // and a partial last block of 16,960 bytes.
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
    // Each case reuses the same file, and write_text truncates, so no bytes from a longer earlier
    // case remain.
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
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // A folder is refused with the system's own message rather than being given a digest.
  auto folder = engine::sha256_of_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}

// ---- unpacking ---------------------------------------------------------------

const std::string kInstalled(engine::platform_files().installed_binary);

// These are the three archive formats the unpacking is tested against, and suffix gives the file
// name ending for each.
enum class Kind { Tgz, TarZst, Zip };

const char* suffix(Kind kind) {
  switch (kind) {
    case Kind::Tgz: return ".tgz";
    case Kind::TarZst: return ".tar.zst";
    case Kind::Zip: return ".zip";
  }
  // Every enumerator returns inside the switch, so this is reached only by a value outside the
  // enum.
  return "";
}

// One entry of an archive written by the test: a file (its bytes, or that
// many zero bytes), a folder, a symbolic link or a hard link (to `target`).
struct Entry {
  // For Symlink and Hardlink, content holds the link target. For a File, a nonzero zeros overrides
  // content. mode carries only the permission bits, set with archive_entry_set_perm.
  enum Type { File, Folder, Symlink, Hardlink } type = File;
  std::string name;
  std::string content{};  // a file's bytes, or a link's target
  std::size_t zeros = 0;  // a file of this many zero bytes instead
  int mode = 0644;
};

// Writes the entries as given, names and link targets unchecked, with
// libarchive's writer (POSIX tar compressed by gzip or zstd, or ZIP).
void write_archive(const fs::path& path, Kind kind, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  ASSERT_NE(a, nullptr);
  if (kind == Kind::Zip) {
    ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
  } else {
    // The restricted pax format writes plain ustar headers and adds pax extension records only for
    // entries that need them.
    ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
    ASSERT_EQ(kind == Kind::Tgz ? archive_write_add_filter_gzip(a) : archive_write_add_filter_zstd(a), ARCHIVE_OK);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  // One 64 KiB zero buffer is reused, so a 3 MiB entry takes 48 writes without a 3 MiB allocation.
  const std::string zeros(64 * 1024, '\0');
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.type) {
      case Entry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the header, so it must be set before archive_write_header, and the
        // data written afterwards must match it.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.zeros > 0 ? e.zeros : e.content.size()));
        break;
      case Entry::Folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case Entry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case Entry::Hardlink:
        // A hard link is written as a regular-file entry with a link name and size zero; its bytes
        // come from the target the reader resolves.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        archive_entry_set_size(entry, 0);
        break;
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name << ": " << archive_error_string(a);
    if (e.type == Entry::File) {
      if (e.zeros > 0) {
        for (std::size_t left = e.zeros; left > 0;) {
          const std::size_t n = std::min(left, zeros.size());
          ASSERT_EQ(archive_write_data(a, zeros.data(), n), static_cast<la_ssize_t>(n));
          left -= n;
        }
      } else if (!e.content.empty()) {
        ASSERT_EQ(archive_write_data(a, e.content.data(), e.content.size()),
                  static_cast<la_ssize_t>(e.content.size()));
      }
    }
    archive_entry_free(entry);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK) << archive_error_string(a);
  archive_write_free(a);
}

// Every path below `root`, with symbolic links not followed.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> out;
  // recursive_directory_iterator does not follow directory symlinks by default. The paths are made
  // relative and then sorted, so comparisons with fixed vectors do not depend on the order in
  // which directories are read.
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(EngineExtract, UnpacksEachArchiveKindWithItsLinksAndPermissions) {
  TempDir dir;
  for (Kind kind : {Kind::Tgz, Kind::TarZst, Kind::Zip}) {
    SCOPED_TRACE(suffix(kind));
    const fs::path dest = dir / (std::string("dest") + suffix(kind));
    // The destination already holds an old binary and a stale runner, which shows that extract
    // replaces the whole folder rather than writing over it.
    write_text(dest / kInstalled, "old binary");
    write_text(dest / "lib/ollama/stale-runner.so", "from the previous install");
    std::vector<Entry> entries = {
        {Entry::Folder, "./", "", 0, 0755},  // as "tar -C dist ." writes the release
        {Entry::Folder, "lib/", "", 0, 0755},
        {Entry::File, kInstalled, "#!/bin/sh\necho new\n", 0, 0755},
        {Entry::File, "lib/ollama/libggml.so.0.1", "runner"},
        {Entry::Symlink, "lib/ollama/libggml.so.0", "libggml.so.0.1"},
        {Entry::File, "./docs//readme.txt", "read me"},
    };
    // ZIP cannot store hard links, so only the tar kinds get this entry.
    if (kind != Kind::Zip) entries.push_back({Entry::Hardlink, "lib/ollama/runner-copy", "lib/ollama/libggml.so.0.1"});
    const fs::path archive = dir / (std::string("release") + suffix(kind));
    write_archive(archive, kind, entries);

    auto r = engine::extract(archive, dest, kInstalled);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(dest / kInstalled), "#!/bin/sh\necho new\n");
    struct stat st {};
    ASSERT_EQ(::stat((dest / kInstalled).c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);
    EXPECT_EQ(fs::read_symlink(dest / "lib/ollama/libggml.so.0"), "libggml.so.0.1");
    // Reading through the symlink yields the target's bytes, which shows the relative link
    // resolves inside lib/ollama.
    EXPECT_EQ(read_file(dest / "lib/ollama/libggml.so.0"), "runner");
    EXPECT_EQ(read_file(dest / "docs/readme.txt"), "read me");
    if (kind != Kind::Zip) {
      EXPECT_EQ(read_file(dest / "lib/ollama/runner-copy"), "runner");
    }
    // The folder holds the archive's files and nothing from before.
    EXPECT_FALSE(fs::exists(dest / "lib/ollama/stale-runner.so"));
  }
  // Nothing is left beside the destinations but the archives.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name.starts_with("dest") || name.starts_with("release")) << name;
  }
}

TEST(EngineExtract, ArchivesThatReachOutsideOrExplodeAreRefusedAndChangeNothing) {
  TempDir dir;
  const fs::path outside = dir / "outside";
  const fs::path victim = outside / "victim.txt";
  const std::string planted = (outside / "planted.txt").string();
  const std::string escape = "The engine archive holds an entry that reaches outside its folder: ";
  // In each attack the bad entries follow a valid binary entry, so the refusal must come even when
  // the archive begins normally. The expected message quotes the name of the offending entry.
  const struct Attack {
    const char* what;
    std::vector<Entry> entries;
    std::string error;
    bool tar_only = false;  // ZIP has no hard links
  } attacks[] = {
      {"climbs with ..", {{Entry::File, "bin/../../outside/planted.txt", "escaped!"}},
       escape + "\"bin/../../outside/planted.txt\"."},
      {"absolute name", {{Entry::File, planted, "escaped!"}}, escape + "\"" + planted + "\"."},
      {"link pointing out", {{Entry::Symlink, "lib/evil", "../../outside/victim.txt"}},
       escape + "\"lib/evil\"."},
      {"hard link to a file outside", {{Entry::Hardlink, "bin/victim", victim.string()}},
       escape + "\"bin/victim\".", true},
      {"hard link climbing out", {{Entry::Hardlink, "bin/victim", "../outside/victim.txt"}},
       escape + "\"bin/victim\".", true},
      {"linked folder, then a write through it",
       {{Entry::Symlink, "lib", outside.string()}, {Entry::File, "lib/planted.txt", "escaped!"}},
       escape + "\"lib\"."},
      {"more entries than any release",
       [] {
         std::vector<Entry> many;
         // The loop runs from 0 to 10,000 inclusive, giving 10,001 entries, one more than the
         // limit before the binary entry is even counted.
         for (int i = 0; i <= 10'000; ++i) many.push_back({Entry::File, "f/" + std::to_string(i), ""});
         return many;
       }(),
       "The engine archive holds more than 10000 entries; it was not unpacked."},
  };

  for (Kind kind : {Kind::Tgz, Kind::TarZst, Kind::Zip}) {
    for (const Attack& attack : attacks) {
      if (attack.tar_only && kind == Kind::Zip) continue;
      SCOPED_TRACE(std::string(suffix(kind)) + ": " + attack.what);
      // Each attempt starts from a fresh outside folder holding only victim.txt and a dest holding
      // a prior install, so the checks below compare against a known state.
      fs::remove_all(outside);
      write_text(victim, "untouched");
      const fs::path dest = dir / "engine";
      fs::remove_all(dest);
      write_text(dest / kInstalled, "the installed engine");
      const fs::path archive = dir / (std::string("evil") + suffix(kind));
      std::vector<Entry> entries = {{Entry::File, kInstalled, "new binary"}};
      entries.insert(entries.end(), attack.entries.begin(), attack.entries.end());
      write_archive(archive, kind, entries);

      auto r = engine::extract(archive, dest, kInstalled);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), attack.error);
      // A link count of 1 shows that no hard link to the victim was made, and the listings show
      // that nothing was planted outside and the old install is intact.
      EXPECT_EQ(listing(outside), std::vector<std::string>{"victim.txt"});
      EXPECT_EQ(read_file(victim), "untouched");
      EXPECT_EQ(fs::hard_link_count(victim), 1u);
      EXPECT_EQ(listing(dest), (std::vector<std::string>{"bin", kInstalled}));  // the old install stands
      EXPECT_EQ(read_file(dest / kInstalled), "the installed engine");
      fs::remove(archive);
      // With the archive removed, the directory holds exactly the old install and the outside
      // folder, so a refused unpack leaves no partial or staging folder behind.
      EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"engine", "engine/bin", "engine/" + kInstalled,
                                                                "outside", "outside/victim.txt"}));
    }
  }
}

TEST(EngineExtract, UnpackedBytesHaveABudget) {
  TempDir dir;
  for (Kind kind : {Kind::Tgz, Kind::TarZst, Kind::Zip}) {
    SCOPED_TRACE(suffix(kind));
    const fs::path archive = dir / (std::string("bomb") + suffix(kind));
    // The entry is 3 << 20 = 3,145,728 zero bytes, which is over the first budget of 2,097,152 and
    // under the second of 4,194,304. The limit counts unpacked bytes, so the small compressed
    // archive is still refused.
    write_archive(archive, kind, {{Entry::File, kInstalled, "binary"}, {Entry::File, "lib/zeros", "", 3 << 20}});
    const fs::path dest = dir / "engine";
    auto r = engine::extract(archive, dest, kInstalled, {.bytes = 2 << 20, .entries = 100});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The engine archive unpacks to more than 2097152 bytes; it was not unpacked.");
    // On refusal, not even the destination folder is created.
    EXPECT_FALSE(fs::exists(dest));
    r = engine::extract(archive, dest, kInstalled, {.bytes = 4 << 20, .entries = 100});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(fs::file_size(dest / "lib/zeros"), 3u << 20);
    fs::remove_all(dest);
  }
}

TEST(EngineExtract, MovesTheBinaryIntoPlaceWhenTheArchiveKeepsItElsewhere) {
  TempDir dir;
  const fs::path dest = dir / "dest";
  // The archive keeps its binary at dist/ollama-cli. Extract is told that path, moves the file to
  // the installed name, and leaves no copy at the old place.
  pack(dir.path(), "moved.tgz", {{"dist/ollama-cli", {"the binary"}}});
  auto r = engine::extract(dir / "moved.tgz", dest, "dist/ollama-cli");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(dest / kInstalled), "the binary");
  EXPECT_FALSE(fs::exists(dest / "dist/ollama-cli"));

  // Asking for a binary the archive lacks fails at the placing step with the system text, and the
  // binary already installed stays as it was.
  write_text(dest / kInstalled, "kept");
  auto missing = engine::extract(dir / "moved.tgz", dest, "dist/not-there");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not place extracted binary: No such file or directory (os error 2)");
  EXPECT_EQ(read_file(dest / kInstalled), "kept");
}

TEST(EngineExtract, ArchivesThatCannotBeReadGiveTheReason) {
  TempDir dir;
  const fs::path dest = dir / "dest";
  write_text(dest / kInstalled, "kept");
  write_text(dir / "junk.tgz", "this is not a gzip stream");
  write_text(dir / "junk.zip", "PK but not really a zip archive");
  // A device is no file of an engine release.
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_open_filename(a, (dir / "device.tgz").c_str());
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "bin/null");
  archive_entry_set_filetype(entry, AE_IFCHR);
  archive_entry_set_rdev(entry, makedev(1, 3));
  archive_write_header(a, entry);
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);

  // Junk bytes under either suffix fail libarchive's format detection, which gives a fixed prefix
  // with libarchive's text. A missing archive gives the bare system text, and the device entry is
  // refused by its type.
  const std::pair<const char*, std::string> cases[] = {
      {"junk.tgz", "Could not unpack the engine archive: Unrecognized archive format"},
      {"junk.zip", "Could not unpack the engine archive: Unrecognized archive format"},
      {"absent.tgz", "No such file or directory (os error 2)"},
      {"device.tgz", "The engine archive holds \"bin/null\", which is neither a file, a folder nor a link; it "
                     "was not unpacked."},
  };
  for (const auto& [name, error] : cases) {
    auto r = engine::extract(dir / name, dest, kInstalled);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), error) << name;
    // Each failure, whatever its cause, leaves the installed binary untouched.
    EXPECT_EQ(read_file(dest / kInstalled), "kept");
  }
}

}  // namespace
