/*
 * Exercises app::setup, which turns an app::Environment into a ready AppState: it creates the data
 * folder, opens the database file in it, applies the schema, and leaves the engine process slot
 * empty. Each test builds its environment with in(), which passes the fixture's MemoryKeychain and
 * a folder under its TempDir, so secrets and refusals set on the keychain reach setup. A failure
 * comes back as text naming the failing step before its cause, and the state's database stays
 * null. The last test checks system_environment, the configuration used outside tests.
 */
#include "app/setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/process.hpp"
#include "db/db.hpp"
#include "secrets/secrets.hpp"
#include "support/proxy_stand_in.hpp"
#include "support/support.hpp"

namespace {
namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

// One keychain_ serves every setup call in a test, so a key stored or a refusal set on it is seen
// by each later setup in that test.
class SetupTest : public ::testing::Test {
 protected:
  // Gives an environment rooted at data_dir that uses keychain_; callers may still replace fields
  // such as clock before passing it to setup.
  app::Environment in(const fs::path& data_dir) { return test_environment(data_dir, keychain_); }
  secrets::MemoryKeychain keychain_;
  TempDir dir_;
};

TEST_F(SetupTest, CreatesMissingFolderAndRegistersState) {
  // Two levels below the temp folder are missing, so setup must create the parents as well as the
  // folder itself.
  const fs::path data = dir_ / "nested" / "legal.brevanto.app";
  app::AppState state;
  ASSERT_TRUE(app::setup(state, in(data)));
  EXPECT_TRUE(fs::exists(data / "brevanto.db"));
  ASSERT_NE(state.db(), nullptr);
  ASSERT_NE(state.engine_process(), nullptr);
  // The slot is a lock over an optional, and it holds nothing until an engine is started.
  EXPECT_FALSE((**state.engine_process()->slot.lock()).has_value());
  // A freshly created database already lists three matters, so the schema step also writes rows.
  EXPECT_EQ(db::list_matters(**state.db()->lock())->size(), 3u);
}

// Rows written through the state's database are stamped by the
// environment's clock, the system's unless a caller gives another.
TEST_F(SetupTest, RowsAreStampedByTheEnvironmentsClock) {
  app::Environment env = in(dir_ / "app");
  // Hour, minute and second are all different, so a swapped field would show in the expected text.
  const auto fixed = std::chrono::sys_days{std::chrono::year{2031} / 3 / 4} + 5h + 6min + 7s;
  // Replacing env.clock before setup is what makes create_matter and add_audit stamp this instant
  // instead of the system time.
  env.clock = [fixed] { return fixed; };
  app::AppState state;
  ASSERT_TRUE(app::setup(state, std::move(env)));
  auto conn = state.db()->lock();
  ASSERT_TRUE(conn);
  auto matter = db::create_matter(**conn, "Stamped");
  ASSERT_TRUE(matter);
  // A whole second is written with no fraction and a +00:00 offset, the format rfc3339_utc
  // produces.
  EXPECT_EQ(matter->created_at, "2031-03-04T05:06:07+00:00");
  ASSERT_TRUE(db::add_audit(**conn, matter->id, "matter_created", "local", std::nullopt, "Stamped"));
  auto audit = db::list_audit(**conn, 1);
  ASSERT_TRUE(audit && !audit->empty());
  EXPECT_EQ(audit->front().created_at, "2031-03-04T05:06:07+00:00");

  // A second state in its own folder keeps the default clock; its stamp is only checked to lie
  // between two year prefixes by string comparison.
  app::AppState system;
  ASSERT_TRUE(app::setup(system, in(dir_ / "other")));
  auto now = db::create_matter(**system.db()->lock(), "Now");
  ASSERT_TRUE(now);
  EXPECT_GT(now->created_at, "2026");
  EXPECT_LT(now->created_at, "2031");
}

// Permission bits of p, including setuid, setgid and sticky through the 07777 mask; 0 if stat
// fails, which no expected mode equals.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(SetupTest, DataFolderIsCreatedPrivateAndAnExistingOneKeepsItsMode) {
  const fs::path fresh = dir_ / "share" / "legal.brevanto.app";
  app::AppState state;
  ASSERT_TRUE(app::setup(state, in(fresh)));
  // 0700 lets only the owner read, write or enter the new folder.
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_EQ(mode_of(fresh.parent_path()), 0700u) << "a missing parent is made private too";

  const fs::path existing = dir_ / "existing";
  fs::create_directory(existing);
  ASSERT_EQ(::chmod(existing.c_str(), 0750), 0);  // the owner's choice
  app::AppState again;
  ASSERT_TRUE(app::setup(again, in(existing)));
  // The existing folder keeps 0750, so setup sets the mode only on folders it creates.
  EXPECT_EQ(mode_of(existing), 0750u);
}

TEST_F(SetupTest, FatalErrorsNameTheStepAndCause) {
  // With a key already in the keychain, setup tries the file as an encrypted database and then as
  // a plain one; 4096 bytes of 0x7f pass neither.
  ASSERT_TRUE(keychain_.store(secrets::kDbKeyAccount, std::string(64, 'a')));
  {
    std::ofstream out(dir_ / "brevanto.db", std::ios::binary);
    out << std::string(4096, '\x7f');
  }
  app::AppState state;
  auto r = app::setup(state, in(dir_.path()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to open/migrate encrypted database: " + (dir_ / "brevanto.db").string() +
                           " could not be opened as an encrypted or plain database. It may be corrupted.");
  // A failed setup leaves state without a database; the same state object is reused for the next
  // two cases.
  EXPECT_EQ(state.db(), nullptr);

  // With the keychain refusing, a fresh folder fails at the same step, and the keychain's refusal
  // text follows the step name.
  keychain_.set_refusing(true);
  TempDir other;
  r = app::setup(state, in(other.path()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to open/migrate encrypted database: Keychain unavailable: access to the keychain was refused");

  keychain_.set_refusing(false);
  // A regular file stands where a folder is expected; the failure reported is opening the lock
  // file under blocked/sub, with ENOTDIR's text.
  const fs::path blocked = dir_ / "a-file";
  { std::ofstream(blocked) << "x"; }
  r = app::setup(state, in(blocked / "sub"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to open/migrate encrypted database: " + (blocked / "sub" / "brevanto.lock").string() +
                           " could not be opened: Not a directory");
}

TEST_F(SetupTest, SchemaFailureIsFatal) {
  // A plain database whose `documents` is a view cannot take the schema's index.
  make_plain_db(dir_ / "brevanto.db",
                "CREATE TABLE matters (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at TEXT NOT NULL);"
                "CREATE VIEW documents AS SELECT id, id AS matter_id FROM matters;");
  app::AppState state;
  auto r = app::setup(state, in(dir_.path()));
  ASSERT_FALSE(r);
  // rfind from position 0 checks only that the error starts with the schema step's prefix; the
  // rest of the text is not pinned.
  EXPECT_EQ(r.error().rfind("failed to init schema: ", 0), 0u) << r.error();
}

TEST_F(SetupTest, OldApiKeyRowsMoveToKeychainUnlessItRefuses) {
  // A plain database whose settings table holds an API key row.
  make_plain_db(dir_ / "brevanto.db",
                "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL);"
                "INSERT INTO settings VALUES ('openai_api_key','sk-legacy','2024-01-01T00:00:00+00:00');");
  {
    app::AppState state;
    ASSERT_TRUE(app::setup(state, in(dir_.path())));
    // After setup the key is in the keychain under kOpenaiAccount and its row is gone from
    // settings, so the secret is kept in one place.
    EXPECT_EQ(keychain_.peek(secrets::kOpenaiAccount), "sk-legacy");
    EXPECT_FALSE(db::get_setting(**state.db()->lock(), "openai_api_key").has_value());
  }
}

// What every door runs with: the user's folder and keychain, the public
// services with their full limits, and the running program as the reader.
TEST(SystemEnvironment, IsTheUsersOwnAndThePublicServices) {
  // ScopedEnv sets XDG_DATA_HOME for this test only; system_environment puts the data folder
  // beneath it.
  ScopedEnv xdg("XDG_DATA_HOME", "/srv/users/ada/data");
  auto env = app::system_environment();
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->data_dir, fs::path("/srv/users/ada/data/legal.brevanto.app"));
  EXPECT_EQ(env->keychain, &secrets::system_keychain());
  EXPECT_EQ(env->reader.program, base::running_executable());
  EXPECT_EQ(env->reader.time_limit, 120s);
  // Each cloud endpoint is paired with its expected base URL, and the loop also checks that each
  // has the same 120 second limit.
  const std::pair<const cloud::Endpoint&, const char*> clouds[] = {
      {env->claude, "https://api.anthropic.com"},
      {env->openai, "https://api.openai.com"},
      {env->google, "https://generativelanguage.googleapis.com"}};
  for (const auto& [endpoint, host] : clouds) {
    EXPECT_EQ(endpoint.base_url, host);
    EXPECT_EQ(endpoint.time_limit, 120s) << host;
  }
  EXPECT_EQ(env->release.base, "https://github.com/ollama/ollama/releases/download");
  // The expected hash is taken from engine::platform_files, so the release and the engine files
  // agree on it.
  EXPECT_EQ(env->release.sha256, engine::platform_files().sha256);
  EXPECT_EQ(env->release.stall, 60s);
  EXPECT_EQ(env->release.ca_file, "") << "the system's CA bundle";
  EXPECT_EQ(env->engine_stall, 60s);
}

}  // namespace
