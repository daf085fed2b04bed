/*
 * Shared test helpers: throw-away folders, running a child process to completion with its output
 * captured, guarding and emptying the app's keychain items, and opening SQLite files with and
 * without a key. Each helper stands alone. SystemKeychainTest calls clear_keychain_items both
 * before and after a test, so the real keychain starts and ends each test without the app's items.
 */
#include "support/support.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "base/process.hpp"
#include "secrets/secrets.hpp"

extern char** environ;

namespace testing_support {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  // Random names are retried until create_directory makes a new folder. It returns false when the
  // name already exists, so a clash with another run's folder only costs another draw.
  for (;;) {
    path_ = fs::temp_directory_path() / ("brevanto-test-" + std::to_string(rd()));
    if (fs::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  base::ChildSpec spec;
  spec.argv = argv;
  spec.env = base::environment_with(env);
  spec.out = base::Output::capture;
  spec.err = base::Output::capture;
  // Each stream is captured up to 1 << 30 bytes (1,073,741,824).
  spec.out_capture = {std::size_t{1} << 30, true};
  spec.err_capture = {std::size_t{1} << 30, true};
  spec.own_group = false;
  ProcessResult result;
  auto outcome = base::run(spec, std::chrono::minutes(10));
  if (!outcome) {
    result.err = "spawn failed: " + outcome.error();
    return result;
  }
  result.out = std::move(outcome->out);
  result.err = std::move(outcome->err);
  // A child that did not exit normally reports 128 plus its code, as a shell does for signals. A
  // failed spawn leaves exit_code at ProcessResult's default of -1.
  result.exit_code = outcome->end == base::ChildEnd::exited ? outcome->code : 128 + outcome->code;
  return result;
}

std::string brevanto_binary() { return BREVANTO_BINARY_PATH; }

bool secret_service_available() {
  // Only the private session of scripts/with-keyring: these tests delete the
  // app's items, which in a desktop session would be the user's real keys.
  if (std::getenv("BREVANTO_IN_KEYRING_SESSION") == nullptr) return false;
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return false;
  return secrets::system_keychain().find("brevanto-test-probe").has_value();
}

void clear_keychain_items(secrets::Keychain& keychain) {
  // The identity check guards only the process-wide system keychain; any other Keychain object
  // passed in is always cleared.
  if (&keychain == &secrets::system_keychain() && std::getenv("BREVANTO_IN_KEYRING_SESSION") == nullptr) {
    return;  // a desktop session's keychain holds the user's real keys
  }
  // The (void) discards each result, so an account that holds no item does not stop the others
  // from being removed.
  for (const char* account : {secrets::kDbKeyAccount, secrets::kDbKeyRestoringAccount, secrets::kDbKeyPreRestoreAccount,
                              secrets::kClaudeAccount, secrets::kOpenaiAccount, secrets::kGoogleAccount}) {
    (void)secrets::remove(keychain, account);
  }
}

app::Environment test_environment(const fs::path& data_dir, secrets::Keychain& keychain) {
  return app::environment(data_dir, keychain, brevanto_binary());
}

void SystemKeychainTest::SetUp() {
  ASSERT_TRUE(secret_service_available()) << kNeedSecretService;
  clear_keychain_items(secrets::system_keychain());
}

void SystemKeychainTest::TearDown() { clear_keychain_items(secrets::system_keychain()); }

void make_plain_db(const fs::path& path, const std::string& sql) {
  auto conn = db::Connection::open(path.string());
  if (!conn) throw std::runtime_error(conn.error());
  if (auto r = conn->exec(sql); !r) throw std::runtime_error(r.error());
}

bool readable_with_key(const fs::path& path, const std::string& hex) {
  auto conn = db::Connection::open(path.string());
  if (!conn) return false;
  if (!conn->exec("PRAGMA key = 'x''" + hex + "''';")) return false;
  return conn->exec("SELECT count(*) FROM sqlite_master;").has_value();
}

bool readable_without_key(const fs::path& path) {
  auto conn = db::Connection::open(path.string());
  if (!conn) return false;
  return conn->exec("SELECT count(*) FROM sqlite_master;").has_value();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testing_support
