#pragma once
// Where the program keeps its files. One implementation per platform.
#include <filesystem>

#include "base/result.hpp"

namespace app {

inline constexpr const char* kAppIdentifier = "legal.brevanto.app";

// The per-user application-data folder for kAppIdentifier (not created here).
base::Result<std::filesystem::path> app_data_dir();

// Creates `dir` and each missing parent readable by the owner only (0700);
// a folder that exists keeps its mode.
base::Status create_private_dir(const std::filesystem::path& dir);

// An exclusive hold of the lock file brevanto.lock in a data folder. Taking
// it waits for whoever holds it; the hold ends with the object or with the
// process, however it ends.
class DataFolderLock {
 public:
  static base::Result<DataFolderLock> take(const std::filesystem::path& dir);
  DataFolderLock(DataFolderLock&& other) noexcept;
  DataFolderLock& operator=(DataFolderLock&&) = delete;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  ~DataFolderLock();

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace app
