#pragma once
// Installing the local engine: download one pinned release archive for this
// platform, check it against the release's published SHA-256 list, unpack it
// into the engine folder and make the executable runnable.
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

namespace net {
class Client;
}

namespace engine {

// Name of the event that carries DownloadProgress to the page.
inline constexpr const char* kSetupProgressEvent = "engine-setup-progress";

inline constexpr const char* kReleaseTag = "v0.31.1";
inline constexpr const char* kChecksumListName = "sha256sum.txt";
inline constexpr const char* kEngineFolderName = "engine";
// Each request of an install, from connecting until its whole body is read.
inline constexpr std::chrono::seconds kDownloadLimit{600};
// An intermediate "downloading" report only after this much quiet.
inline constexpr std::chrono::milliseconds kProgressInterval{100};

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
// Points the install at a loopback release server; an empty text restores
// the real endpoint.
void set_release_base_for_tests(std::string base);

// `data_dir` + "engine", created with all missing parents. An empty data_dir
// (not resolved) and a folder that cannot be created fail with the reason.
base::Result<std::filesystem::path> engine_dir(const std::filesystem::path& data_dir);
// The installed executable inside engine_dir (platform_files().installed_binary).
base::Result<std::filesystem::path> binary_path(const std::filesystem::path& data_dir);
// True exactly when binary_path succeeds and names a regular file.
bool is_downloaded(const std::filesystem::path& data_dir);

// The digest listed for `file_name` in a SHA-256 list ("<digest> [*]<name>"
// per line; CR LF endings, a leading "*" and a directory before the name are
// allowed), unchanged; the first matching line wins. nullopt when none names
// it. Invalid UTF-8 is read as U+FFFD. A line longer than 64 KiB cannot be a
// listing line and is skipped.
std::optional<std::string> parse_checksum(std::string_view text, std::string_view file_name);

// 64 lowercase hexadecimal characters; the file is read in 64 KiB blocks.
base::Result<std::string> sha256_of_file(const std::filesystem::path& path);

// Unpacks `archive` into `destination` (a ".zip" with the ZIP reader, a
// ".tar.zst" or ".tzst" with the system's tar and zstd, anything else with
// the system's tar as gzip), then moves destination/binary_in_archive to
// destination/platform_files().installed_binary when they differ. A ZIP
// entry with an absolute name or a ".." is refused before anything is
// written; a link already in the destination is never written through, and
// links stored in a ZIP are not unpacked.
base::Status extract(const std::filesystem::path& archive, const std::filesystem::path& destination,
                     std::string_view binary_in_archive);

// The digest that the release's checksum list gives for this platform's
// archive, fetched with `client`. The list is read as it streams, so its size
// does not matter.
base::Result<std::string> expected_checksum(net::Client& client);

// Downloads, verifies, unpacks and marks executable, reporting the stages
// "downloading", "verifying" and "extracting". Every run starts over with a
// fresh download.
base::Status download_and_install(const std::filesystem::path& data_dir, const ProgressEmit& emit);

}  // namespace engine
