#include "support/support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "secrets/secrets.hpp"

extern char** environ;

namespace testing_support {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    path_ = fs::temp_directory_path() / ("brevanto-test-" + std::to_string(rd()));
    if (fs::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) merged.erase(k);
    else merged[k] = v;
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProcessResult result;
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.err = "spawn failed";
    return result;
  }
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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

void clear_keychain_items() {
  if (&secrets::keychain() == &secrets::system_keychain() && std::getenv("BREVANTO_IN_KEYRING_SESSION") == nullptr) {
    return;  // a desktop session's keychain holds the user's real keys
  }
  for (const char* account : {secrets::kDbKeyAccount, secrets::kClaudeAccount, secrets::kOpenaiAccount,
                              secrets::kGoogleAccount}) {
    (void)secrets::remove(account);
  }
}

void SystemKeychainTest::SetUp() {
  ASSERT_TRUE(secret_service_available()) << kNeedSecretService;
  secrets::use_keychain(secrets::system_keychain());
  clear_keychain_items();
}

void SystemKeychainTest::TearDown() { clear_keychain_items(); }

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
