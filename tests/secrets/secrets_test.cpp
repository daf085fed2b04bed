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
      secrets::use_keychain(secrets::system_keychain());
    } else {
      secrets::use_keychain(memory_);
    }
    clear_keychain_items();
  }
  void TearDown() override { clear_keychain_items(); }
  secrets::MemoryKeychain memory_;
};

TEST_P(SecretsContract, SetGetOverwriteDelete) {
  EXPECT_FALSE(secrets::get(secrets::kClaudeAccount).has_value());
  ASSERT_TRUE(secrets::lookup(secrets::kClaudeAccount).has_value());
  EXPECT_FALSE(secrets::lookup(secrets::kClaudeAccount)->has_value());

  ASSERT_TRUE(secrets::set(secrets::kClaudeAccount, "sk-first \u00e9"));
  EXPECT_EQ(secrets::get(secrets::kClaudeAccount), "sk-first \u00e9");
  ASSERT_TRUE(secrets::set(secrets::kClaudeAccount, "sk-second"));
  EXPECT_EQ(secrets::get(secrets::kClaudeAccount), "sk-second");
  EXPECT_FALSE(secrets::get(secrets::kOpenaiAccount).has_value());

  ASSERT_TRUE(secrets::remove(secrets::kClaudeAccount));
  EXPECT_FALSE(secrets::get(secrets::kClaudeAccount).has_value());
  EXPECT_TRUE(secrets::remove(secrets::kClaudeAccount)) << "removing a missing item succeeds";
}

TEST_P(SecretsContract, EmptyItemReadsAsAbsent) {
  ASSERT_TRUE(secrets::set(secrets::kGoogleAccount, ""));
  EXPECT_FALSE(secrets::get(secrets::kGoogleAccount).has_value());
  EXPECT_FALSE(secrets::lookup(secrets::kGoogleAccount)->has_value());
}

TEST_P(SecretsContract, MigrateMovesOldRowsIntoTheKeychain) {
  TempDir dir;
  auto conn = db::Connection::open((dir / "m.db").string());
  ASSERT_TRUE(conn && db::init_schema(*conn));
  ASSERT_TRUE(db::set_setting(*conn, "openai_api_key", "sk-old-openai"));
  ASSERT_TRUE(db::set_setting(*conn, "google_api_key", ""));
  secrets::migrate(*conn);
  EXPECT_EQ(secrets::get(secrets::kOpenaiAccount), "sk-old-openai");
  EXPECT_FALSE(db::get_setting(*conn, "openai_api_key").has_value());
  EXPECT_FALSE(db::get_setting(*conn, "google_api_key").has_value());
  EXPECT_FALSE(secrets::get(secrets::kClaudeAccount).has_value());
}

INSTANTIATE_TEST_SUITE_P(Backends, SecretsContract, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SecretService" : "Memory"; });

TEST(SecretsMemory, RefusalsAreReportedWithTheirSentences) {
  secrets::MemoryKeychain memory;
  secrets::use_keychain(memory);
  ASSERT_TRUE(secrets::set(secrets::kClaudeAccount, "sk-kept"));
  memory.set_refusing(true);
  EXPECT_FALSE(secrets::get(secrets::kClaudeAccount).has_value());
  auto looked = secrets::lookup(secrets::kClaudeAccount);
  ASSERT_FALSE(looked);
  EXPECT_EQ(looked.error(), "Keychain unavailable: access to the keychain was refused");
  EXPECT_EQ(secrets::set(secrets::kClaudeAccount, "x").error(),
            "Keychain unavailable: access to the keychain was refused");
  EXPECT_EQ(secrets::remove(secrets::kClaudeAccount).error(),
            "Keychain unavailable: access to the keychain was refused");
  memory.set_refusing(false);
  EXPECT_EQ(secrets::get(secrets::kClaudeAccount), "sk-kept");
}

TEST(SecretsMemory, MigrateKeepsRowWhenKeychainRefuses) {
  secrets::MemoryKeychain memory;
  secrets::use_keychain(memory);
  TempDir dir;
  auto conn = db::Connection::open((dir / "m.db").string());
  ASSERT_TRUE(conn && db::init_schema(*conn));
  ASSERT_TRUE(db::set_setting(*conn, "claude_api_key", "sk-ant-old"));
  memory.set_refusing(true);
  secrets::migrate(*conn);
  EXPECT_EQ(db::get_setting(*conn, "claude_api_key"), "sk-ant-old");
  memory.set_refusing(false);
  secrets::migrate(*conn);
  EXPECT_EQ(memory.peek(secrets::kClaudeAccount), "sk-ant-old");
  EXPECT_FALSE(db::get_setting(*conn, "claude_api_key").has_value());
}

TEST(SecretServiceItems, CarryExactlyServiceAndAccountAttributes) {
  ASSERT_TRUE(secret_service_available()) << kNeedSecretService;
  secrets::use_keychain(secrets::system_keychain());
  clear_keychain_items();
  ASSERT_TRUE(secrets::set(secrets::kOpenaiAccount, "sk-visible-to-secret-tool"));
  auto found = run_process({"/usr/bin/secret-tool", "lookup", "service", "Brevanto", "account", "openai_api_key"});
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_EQ(found.out, "sk-visible-to-secret-tool");

  // secret-tool prints the attribute lines on standard error.
  auto search = run_process({"/usr/bin/secret-tool", "search", "--all", "service", "Brevanto"});
  const std::string listing = search.out + search.err;
  EXPECT_NE(listing.find("attribute.account = openai_api_key\nattribute.service = Brevanto\n"), std::string::npos)
      << listing;
  EXPECT_EQ(listing.find("xdg:schema"), std::string::npos) << listing;
  clear_keychain_items();
}

}  // namespace
