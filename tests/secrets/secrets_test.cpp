#include "secrets/secrets.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "support/support.hpp"

namespace {
using namespace testing_support;

// The same contract against the in-memory keychain and the real Secret Service.
class SecretsContract : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      ASSERT_TRUE(secret_service_available()) << kNeedSecretService;
    }
    clear_keychain_items(keychain());
  }
  void TearDown() override { clear_keychain_items(keychain()); }
  secrets::Keychain& keychain() { return GetParam() ? secrets::system_keychain() : memory_; }
  secrets::MemoryKeychain memory_;
};

TEST_P(SecretsContract, SetGetOverwriteDelete) {
  EXPECT_FALSE(secrets::get(keychain(), secrets::kClaudeAccount).has_value());
  ASSERT_TRUE(secrets::lookup(keychain(), secrets::kClaudeAccount).has_value());
  EXPECT_FALSE(secrets::lookup(keychain(), secrets::kClaudeAccount)->has_value());

  ASSERT_TRUE(secrets::set(keychain(), secrets::kClaudeAccount, "sk-first \u00e9"));
  EXPECT_EQ(secrets::get(keychain(), secrets::kClaudeAccount), "sk-first \u00e9");
  ASSERT_TRUE(secrets::set(keychain(), secrets::kClaudeAccount, "sk-second"));
  EXPECT_EQ(secrets::get(keychain(), secrets::kClaudeAccount), "sk-second");
  EXPECT_FALSE(secrets::get(keychain(), secrets::kOpenaiAccount).has_value());

  ASSERT_TRUE(secrets::remove(keychain(), secrets::kClaudeAccount));
  EXPECT_FALSE(secrets::get(keychain(), secrets::kClaudeAccount).has_value());
  EXPECT_TRUE(secrets::remove(keychain(), secrets::kClaudeAccount)) << "removing a missing item succeeds";
}

TEST_P(SecretsContract, EmptyItemReadsAsAbsent) {
  ASSERT_TRUE(secrets::set(keychain(), secrets::kGoogleAccount, ""));
  EXPECT_FALSE(secrets::get(keychain(), secrets::kGoogleAccount).has_value());
  EXPECT_FALSE(secrets::lookup(keychain(), secrets::kGoogleAccount)->has_value());
}

TEST_P(SecretsContract, MigrateMovesOldRowsIntoTheKeychain) {
  TempDir dir;
  auto conn = db::Connection::open((dir / "m.db").string());
  ASSERT_TRUE(conn && db::init_schema(*conn));
  ASSERT_TRUE(db::set_setting(*conn, "openai_api_key", "sk-old-openai"));
  ASSERT_TRUE(db::set_setting(*conn, "google_api_key", ""));
  secrets::migrate(keychain(), *conn);
  EXPECT_EQ(secrets::get(keychain(), secrets::kOpenaiAccount), "sk-old-openai");
  EXPECT_FALSE(db::get_setting(*conn, "openai_api_key").has_value());
  EXPECT_FALSE(db::get_setting(*conn, "google_api_key").has_value());
  EXPECT_FALSE(secrets::get(keychain(), secrets::kClaudeAccount).has_value());
}

INSTANTIATE_TEST_SUITE_P(Backends, SecretsContract, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SecretService" : "Memory"; });

TEST(SecretsMemory, RefusalsAreReportedWithTheirSentences) {
  secrets::MemoryKeychain memory;
  ASSERT_TRUE(secrets::set(memory, secrets::kClaudeAccount, "sk-kept"));
  memory.set_refusing(true);
  EXPECT_FALSE(secrets::get(memory, secrets::kClaudeAccount).has_value());
  auto looked = secrets::lookup(memory, secrets::kClaudeAccount);
  ASSERT_FALSE(looked);
  EXPECT_EQ(looked.error(), "Keychain unavailable: access to the keychain was refused");
  EXPECT_EQ(secrets::set(memory, secrets::kClaudeAccount, "x").error(),
            "Keychain unavailable: access to the keychain was refused");
  EXPECT_EQ(secrets::remove(memory, secrets::kClaudeAccount).error(),
            "Keychain unavailable: access to the keychain was refused");
  memory.set_refusing(false);
  EXPECT_EQ(secrets::get(memory, secrets::kClaudeAccount), "sk-kept");
}

TEST(SecretsMemory, MigrateKeepsRowWhenKeychainRefuses) {
  secrets::MemoryKeychain memory;
  TempDir dir;
  auto conn = db::Connection::open((dir / "m.db").string());
  ASSERT_TRUE(conn && db::init_schema(*conn));
  ASSERT_TRUE(db::set_setting(*conn, "claude_api_key", "sk-ant-old"));
  memory.set_refusing(true);
  secrets::migrate(memory, *conn);
  EXPECT_EQ(db::get_setting(*conn, "claude_api_key"), "sk-ant-old");
  memory.set_refusing(false);
  secrets::migrate(memory, *conn);
  EXPECT_EQ(memory.peek(secrets::kClaudeAccount), "sk-ant-old");
  EXPECT_FALSE(db::get_setting(*conn, "claude_api_key").has_value());
}

TEST(SecretServiceItems, CarryExactlyServiceAndAccountAttributes) {
  ASSERT_TRUE(secret_service_available()) << kNeedSecretService;
  clear_keychain_items(secrets::system_keychain());
  ASSERT_TRUE(secrets::set(secrets::system_keychain(), secrets::kOpenaiAccount, "sk-visible-to-secret-tool"));
  auto found = run_process({"/usr/bin/secret-tool", "lookup", "service", "Brevanto", "account", "openai_api_key"});
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_EQ(found.out, "sk-visible-to-secret-tool");

  // secret-tool prints the attribute lines on standard error.
  auto search = run_process({"/usr/bin/secret-tool", "search", "--all", "service", "Brevanto"});
  const std::string listing = search.out + search.err;
  EXPECT_NE(listing.find("attribute.account = openai_api_key\nattribute.service = Brevanto\n"), std::string::npos)
      << listing;
  EXPECT_EQ(listing.find("xdg:schema"), std::string::npos) << listing;
  clear_keychain_items(secrets::system_keychain());
}

}  // namespace
