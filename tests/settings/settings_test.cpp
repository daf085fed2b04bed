#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/version.hpp"
#include "db/db.hpp"
#include "secrets/secrets.hpp"
#include "support/support.hpp"

namespace {
using namespace testing_support;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"OLLAMA_URL", "BREVANTO_EMBED_MODEL", "BREVANTO_GEN_MODEL"}) unsetenv(v);
    auto c = db::Connection::open((dir_ / "s.db").string());
    ASSERT_TRUE(c && db::init_schema(*c));
    conn_ = std::move(*c);
  }
  void TearDown() override {
    for (const char* v : {"OLLAMA_URL", "BREVANTO_EMBED_MODEL", "BREVANTO_GEN_MODEL"}) unsetenv(v);
  }
  settings::SaveSettingsInput input() const {
    settings::SaveSettingsInput in;
    in.ollama_url = "http://127.0.0.1:11434";
    in.gen_model = "qwen3:8b";
    in.embed_model = "nomic-embed-text";
    in.cloud_enabled = false;
    in.cloud_provider = "anthropic";
    in.claude_model = "claude-opus-4-8";
    in.openai_model = "gpt-5";
    in.google_model = "gemini-2.5-pro";
    return in;
  }
  secrets::MemoryKeychain keychain_;
  TempDir dir_;
  db::Connection conn_;
};

TEST_F(SettingsTest, FreshDatabaseReadsDefaults) {
  EXPECT_EQ(settings::to_json(settings::read_settings(conn_)).dump(),
            R"({"ollamaUrl":"http://127.0.0.1:11434","genModel":"qwen3:8b","embedModel":"nomic-embed-text",)"
            R"("cloudEnabled":false,"cloudProvider":"anthropic","claudeModel":"claude-opus-4-8","openaiModel":"gpt-5",)"
            R"("googleModel":"gemini-2.5-pro","hasClaudeKey":false,"claudeKeyHint":"","hasOpenaiKey":false,)"
            R"("openaiKeyHint":"","hasGoogleKey":false,"googleKeyHint":"","hasLogo":false,"logoFilename":null,)"
            R"("logoResetAt":null,"version":")" + std::string(base::program_version()) + R"(","ocrLanguages":["eng"]})");
}

TEST_F(SettingsTest, SaveTrimsValidatesProviderAndKeepsEmptyUrl) {
  struct Case {
    const char* provider;
    const char* stored;
  } cases[] = {{"openai", "openai"}, {"google", "google"}, {"OpenAI", "anthropic"}, {" openai", "anthropic"},
               {"", "anthropic"}};
  for (const auto& c : cases) {
    auto in = input();
    in.cloud_provider = c.provider;
    in.gen_model = "  llama3:70b \t";
    in.ollama_url = "";
    in.cloud_enabled = true;
    auto saved = settings::save_settings(conn_, keychain_, in);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->cloud_provider, c.stored) << c.provider;
    EXPECT_EQ(saved->gen_model, "llama3:70b");
    EXPECT_EQ(saved->ollama_url, "");
    EXPECT_TRUE(saved->cloud_enabled);
  }
}

TEST_F(SettingsTest, ApiKeyFieldsKeepRemoveOrStore) {
  auto in = input();
  in.claude_api_key = "  sk-ant-api03-abcdWXYZ  ";
  auto saved = settings::save_settings(conn_, keychain_, in);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->has_claude_key);
  EXPECT_EQ(saved->claude_key_hint, "\u2026WXYZ");
  EXPECT_EQ(keychain_.peek(secrets::kClaudeAccount), "sk-ant-api03-abcdWXYZ");
  EXPECT_FALSE(db::get_setting(conn_, "claude_api_key").has_value()) << "keys never go to the database";

  in.claude_api_key.reset();  // null leaves it alone
  EXPECT_TRUE(settings::save_settings(conn_, keychain_, in)->has_claude_key);

  in.claude_api_key = "abc";  // three characters: a key, but no hint
  saved = settings::save_settings(conn_, keychain_, in);
  EXPECT_TRUE(saved->has_claude_key);
  EXPECT_EQ(saved->claude_key_hint, "");

  in.claude_api_key = "   ";  // blanks only store an empty item, read as no key
  EXPECT_FALSE(settings::save_settings(conn_, keychain_, in)->has_claude_key);

  in.claude_api_key = "sk-again";
  ASSERT_TRUE(settings::save_settings(conn_, keychain_, in));
  in.claude_api_key = "";
  saved = settings::save_settings(conn_, keychain_, in);
  EXPECT_FALSE(saved->has_claude_key);
  EXPECT_FALSE(keychain_.peek(secrets::kClaudeAccount).has_value());

  in.claude_api_key.reset();
  in.google_api_key = "g-\u00e9t\u00e9\u00e9\u00e9";
  saved = settings::save_settings(conn_, keychain_, in);
  EXPECT_EQ(saved->google_key_hint, "\u2026t\u00e9\u00e9\u00e9") << "hint counts characters, not bytes";
}

TEST_F(SettingsTest, KeychainRefusalFailsSaveButKeepsRows) {
  keychain_.set_refusing(true);
  auto in = input();
  in.gen_model = "written-before-keys";
  in.openai_api_key = "sk-x";
  auto saved = settings::save_settings(conn_, keychain_, in);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Keychain unavailable: access to the keychain was refused");
  EXPECT_EQ(db::get_setting(conn_, "gen_model"), "written-before-keys");
  // Reads treat a refusing keychain as "no key".
  EXPECT_FALSE(settings::read_settings_for_page(conn_, keychain_).has_openai_key);
}

TEST_F(SettingsTest, ARowThatCannotBeWrittenLeavesEveryRowAsItWas) {
  ASSERT_TRUE(settings::save_settings(conn_, keychain_, input()));
  ASSERT_TRUE(conn_.exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON settings WHEN NEW.key = 'openai_model' "
                         "BEGIN SELECT RAISE(ABORT, 'disk refused the row'); END"));
  auto in = input();
  in.gen_model = "new-gen";
  in.cloud_enabled = true;
  in.google_model = "new-google";
  in.openai_api_key = "sk-never-stored";
  auto saved = settings::save_settings(conn_, keychain_, in);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "disk refused the row");
  const auto s = settings::read_settings_for_page(conn_, keychain_);
  EXPECT_EQ(s.gen_model, "qwen3:8b");
  EXPECT_FALSE(s.cloud_enabled);
  EXPECT_EQ(s.google_model, "gemini-2.5-pro");
  EXPECT_FALSE(s.has_openai_key) << "keys are written only after the rows";
}

TEST_F(SettingsTest, OnlyThePageReadsTheKeys) {
  keychain_.store(secrets::kClaudeAccount, "sk-ant-1234");
  const auto plain = settings::read_settings(conn_);
  EXPECT_TRUE(keychain_.reads().empty());
  EXPECT_FALSE(plain.has_claude_key);
  const auto page = settings::read_settings_for_page(conn_, keychain_);
  EXPECT_EQ(keychain_.reads(),
            (std::vector<std::string>{secrets::kClaudeAccount, secrets::kOpenaiAccount, secrets::kGoogleAccount}));
  EXPECT_TRUE(page.has_claude_key);
  EXPECT_EQ(page.claude_key_hint, "\u20261234");
}

TEST_F(SettingsTest, EnvironmentSuppliesDefaultsOnlyWithoutARow) {
  setenv("BREVANTO_GEN_MODEL", "llama3", 1);
  setenv("OLLAMA_URL", "", 1);
  setenv("BREVANTO_EMBED_MODEL", "bad-\xff", 1);
  auto s = settings::read_settings(conn_);
  EXPECT_EQ(s.gen_model, "llama3");
  EXPECT_EQ(s.ollama_url, "") << "an empty variable is used as it is";
  EXPECT_EQ(s.embed_model, "nomic-embed-text") << "invalid Unicode falls back to the default";

  auto in = input();
  in.gen_model = "qwen3:8b";
  ASSERT_TRUE(settings::save_settings(conn_, keychain_, in));
  EXPECT_EQ(settings::read_settings(conn_).gen_model, "qwen3:8b");
}

TEST_F(SettingsTest, LogoAndBooleanRowsReadExactly) {
  ASSERT_TRUE(db::set_setting(conn_, "has_logo", "TRUE"));
  ASSERT_TRUE(db::set_setting(conn_, "cloud_enabled", "true "));
  ASSERT_TRUE(db::set_setting(conn_, "logo_filename", "firm.png"));
  auto s = settings::read_settings(conn_);
  EXPECT_FALSE(s.has_logo);
  EXPECT_FALSE(s.cloud_enabled);
  EXPECT_EQ(s.logo_filename, "firm.png");
  EXPECT_FALSE(s.logo_reset_at.has_value());
}

}  // namespace
