#pragma once
// What differs between the platforms this program is built for: the engine
// release's files, and the two file-system operations the unpacking needs
// that POSIX does not offer. One implementation file per platform; only that
// one is compiled.
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace engine {

struct PlatformFiles {
  // The archive of the pinned release, as the release names it.
  std::string_view archive_name;
  // Its SHA-256, as 64 lowercase hexadecimal characters: the digest the
  // release published for it, kept in the program so that a download is
  // checked against nothing fetched along with it.
  std::string_view sha256;
  // Where the executable lies inside that archive.
  std::string_view binary_in_archive;
  // Where the executable lies inside the engine folder once installed.
  std::string_view installed_binary;
};

const PlatformFiles& platform_files();

// Makes the folder open as `folder_fd` the current folder of the calling
// thread only (other threads keep theirs). The thread must end afterwards
// rather than go back to a pool. The error is the system's text.
base::Status enter_folder_for_this_thread(int folder_fd);

// Exchanges two folders of one file system as one step where the system can;
// otherwise `second` is moved aside, `first` takes its place and what was
// `second` is left where `first` was. The error is the system's text.
base::Status swap_folders(const std::filesystem::path& first, const std::filesystem::path& second);

}  // namespace engine
