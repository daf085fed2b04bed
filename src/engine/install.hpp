#pragma once
// Installing the local engine: download one pinned release archive for this
// platform, check it against the SHA-256 kept in the program, unpack it into
// the engine folder and make the executable runnable.
//
// Nothing here takes a lock; the caller must hold none (a download may take
// minutes). Two installs into one folder at once are not guarded against.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace engine {

// Name of the event that carries DownloadProgress to the page.
inline constexpr const char* kSetupProgressEvent = "engine-setup-progress";

inline constexpr const char* kReleaseTag = "v0.31.1";
inline constexpr const char* kEngineFolderName = "engine";
// The download ends when no byte arrives for this long; a slow but steady
// download may take as long as it takes.
inline constexpr std::chrono::seconds kDownloadStall{60};
// An intermediate "downloading" report only after this much quiet.
inline constexpr std::chrono::milliseconds kProgressInterval{100};

// How much an archive may unpack to before it counts as a bomb: far above
// what an engine release holds (a few gigabytes in a few hundred files).
struct UnpackBudget {
  std::uint64_t bytes = std::uint64_t{16} << 30;
  std::uint64_t entries = 10'000;
};

// One report of the setup's progress. Stages: "downloading" (byte counts;
// total 0 when the server announced no length), then "verifying",
// "extracting" and "starting", each with downloaded 0 and total 1.
struct DownloadProgress {
  std::string stage;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
};

// {"stage", "downloaded", "total"}, in that order.
base::Json to_json(const DownloadProgress& progress);

// Receives the setup's reports on the installing thread. Whatever it throws
// is ignored: a report that cannot be delivered does not stop the setup.
using ProgressEmit = std::function<void(const DownloadProgress&)>;

// The release-download endpoint: an https URL whose path ends in
// /ollama/ollama/releases/download. Archive URL: base/tag/archive name.
std::string release_base();
// Points the install at a loopback release server whose archive has the
// given SHA-256; empty texts restore the real endpoint and the pinned digest.
void set_release_for_tests(std::string base, std::string sha256);
// Shortens kDownloadStall for tests; zero restores it.
void set_download_stall_for_tests(std::chrono::milliseconds limit);

// `data_dir` + "engine", created with all missing parents. An empty data_dir
// (not resolved) and a folder that cannot be created fail with the reason.
base::Result<std::filesystem::path> engine_dir(const std::filesystem::path& data_dir);
// The installed executable inside engine_dir (platform_files().installed_binary).
base::Result<std::filesystem::path> binary_path(const std::filesystem::path& data_dir);
// True exactly when binary_path succeeds and names a regular file.
bool is_downloaded(const std::filesystem::path& data_dir);

// 64 lowercase hexadecimal characters; the file is read in 64 KiB blocks.
base::Result<std::string> sha256_of_file(const std::filesystem::path& path);

// Unpacks `archive` (a tar compressed with gzip or zstd, or a ZIP, told apart
// by content) into a new folder beside `destination`, moves its
// binary_in_archive to platform_files().installed_binary when they differ,
// and only then puts that folder in the place of `destination`, whose earlier
// content is removed. On any failure `destination` is left as it was.
//
// Refused, with a sentence, before anything is put in place: an entry whose
// name is absolute or climbs with "..", a link whose target does, a write
// through a link, a device, pipe or socket, and an archive beyond `budget`.
// Links whose targets stay below their own folder are unpacked as links.
base::Status extract(const std::filesystem::path& archive, const std::filesystem::path& destination,
                     std::string_view binary_in_archive, const UnpackBudget& budget = {});

// Downloads, verifies, unpacks and marks executable, reporting the stages
// "downloading", "verifying" and "extracting". Every run starts over with a
// fresh download.
base::Status download_and_install(const std::filesystem::path& data_dir, const ProgressEmit& emit);

}  // namespace engine
