#pragma once
// The engine release's files for the platform this program is built for.
// One implementation file per platform; only that one is compiled.
#include <string_view>

namespace engine {

struct PlatformFiles {
  // The archive of the pinned release, as named in its checksum list.
  std::string_view archive_name;
  // Where the executable lies inside that archive.
  std::string_view binary_in_archive;
  // Where the executable lies inside the engine folder once installed.
  std::string_view installed_binary;
};

const PlatformFiles& platform_files();

}  // namespace engine
