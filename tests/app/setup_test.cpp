#include "app/setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "db/db.hpp"
#include "secrets/secrets.hpp"
#include "support/support.hpp"

namespace {
namespace fs = std::filesystem;
using namespace testing_support;

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override { secrets::use_keychain(keychain_); }
  secrets::MemoryKeychain keychain_;
  TempDir dir_;
};

TEST_F(SetupTest, CreatesMissingFolderAndRegistersState) {
  const fs::path data = dir_ / "nested" / "legal.brevanto.app";
  app::AppState state;
  ASSERT_TRUE(app::setup_in(state, data));
  EXPECT_TRUE(fs::exists(data / "brevanto.db"));
  ASSERT_NE(state.db(), nullptr);
  ASSERT_NE(state.engine_process(), nullptr);
  EXPECT_FALSE((**state.engine_process()->slot.lock()).has_value());
  EXPECT_EQ(db::list_matters(**state.db()->lock())->size(), 3u);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(SetupTest, DataFolderIsCreatedPrivateAndAnExistingOneKeepsItsMode) {
  const fs::path fresh = dir_ / "share" / "legal.brevanto.app";
  app::AppState state;
  ASSERT_TRUE(app::setup_in(state, fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_EQ(mode_of(fresh.parent_path()), 0700u) << "a missing parent is made private too";

  const fs::path existing = dir_ / "existing";
  fs::create_directory(existing);
  ASSERT_EQ(::chmod(existing.c_str(), 0750), 0);  // the owner's choice
  app::AppState again;
  ASSERT_TRUE(app::setup_in(again, existing));
  EXPECT_EQ(mode_of(existing), 0750u);
}

TEST_F(SetupTest, FatalErrorsNameTheStepAndCause) {
  ASSERT_TRUE(keychain_.store(secrets::kDbKeyAccount, std::string(64, 'a')));
  {
    std::ofstream out(dir_ / "brevanto.db", std::ios::binary);
    out << std::string(4096, '\x7f');
  }
  app::AppState state;
  auto r = app::setup_in(state, dir_.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to open/migrate encrypted database: " + (dir_ / "brevanto.db").string() +
                           " could not be opened as an encrypted or plain database. It may be corrupted.");
  EXPECT_EQ(state.db(), nullptr);

  keychain_.set_refusing(true);
  TempDir other;
  r = app::setup_in(state, other.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to open/migrate encrypted database: Keychain unavailable: access to the keychain was refused");

  keychain_.set_refusing(false);
  const fs::path blocked = dir_ / "a-file";
  { std::ofstream(blocked) << "x"; }
  r = app::setup_in(state, blocked / "sub");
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
  auto r = app::setup_in(state, dir_.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("failed to init schema: ", 0), 0u) << r.error();
}

TEST_F(SetupTest, OldApiKeyRowsMoveToKeychainUnlessItRefuses) {
  make_plain_db(dir_ / "brevanto.db",
                "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL);"
                "INSERT INTO settings VALUES ('openai_api_key','sk-legacy','2024-01-01T00:00:00+00:00');");
  {
    app::AppState state;
    ASSERT_TRUE(app::setup_in(state, dir_.path()));
    EXPECT_EQ(keychain_.peek(secrets::kOpenaiAccount), "sk-legacy");
    EXPECT_FALSE(db::get_setting(**state.db()->lock(), "openai_api_key").has_value());
  }
}

}  // namespace
