#pragma once
// Shared test fixtures: throw-away folders, child processes, the real keychain.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/environment.hpp"
#include "db/sqlite.hpp"
#include "secrets/keychain.hpp"

namespace testing_support {

// A fresh folder under the system temp dir, removed when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs argv[0] with the given arguments in our environment with `env`
// applied (an empty value removes the variable; base::environment_with) and
// waits for it; a child that has not ended after 10 minutes is killed.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {});

// The built brevanto executable.
std::string brevanto_binary();

// True inside the private keyring session of scripts/with-keyring when its
// Secret Service answers. Tests that need it fail with this explanation
// otherwise; they never touch the keychain of a desktop session.
bool secret_service_available();
inline constexpr const char* kNeedSecretService =
    "no private Secret Service: run the tests through scripts/test (or scripts/with-keyring), which starts one";

// Removes the app's items from `keychain`.
void clear_keychain_items(secrets::Keychain& keychain);

// The environment a test's state is set up with: `data_dir`, `keychain`, the
// real endpoints and limits, and the built brevanto as the reader. Tests
// change what they point elsewhere.
app::Environment test_environment(const std::filesystem::path& data_dir, secrets::Keychain& keychain);

// A test on the real Secret Service of the private keyring session, which
// starts and ends with none of the app's items in it.
class SystemKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// A plain (unencrypted) SQLite file at `path` with the given SQL applied.
void make_plain_db(const std::filesystem::path& path, const std::string& sql);

// Opens the encrypted file with the raw key text x'<hex>' and runs the check.
bool readable_with_key(const std::filesystem::path& path, const std::string& hex);
bool readable_without_key(const std::filesystem::path& path);

std::string read_file(const std::filesystem::path& path);

}  // namespace testing_support
