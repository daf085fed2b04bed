// The real binary, a fresh app-data folder and the real Secret Service.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/json.hpp"
#include "db/sqlite.hpp"
#include "secrets/secrets.hpp"
#include "support/support.hpp"

namespace {
namespace fs = std::filesystem;
using base::Json;
using namespace testing_support;

class InvokeDoor : public SystemKeychainTest {
 protected:
  ProcessResult invoke(const std::string& command, const std::string& args = "") {
    std::vector<std::string> argv{brevanto_binary(), "invoke", command};
    if (!args.empty()) argv.push_back(args);
    return run_process(argv, {{"XDG_DATA_HOME", data_home_.path().string()},
                              {"OLLAMA_URL", ""},
                              {"BREVANTO_GEN_MODEL", ""},
                              {"BREVANTO_EMBED_MODEL", ""}});
  }
  Json ok(const std::string& command, const std::string& args = "") {
    auto r = invoke(command, args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one line of output";
    return Json::parse(r.out);
  }
  fs::path app_dir() const { return data_home_.path() / "legal.brevanto.app"; }

  TempDir data_home_;
};

std::vector<std::string> names(const Json& matters) {
  std::vector<std::string> out;
  for (const auto& m : matters) out.push_back(m["name"]);
  return out;
}

TEST_F(InvokeDoor, FreshStartSeedsEncryptsAndKeepsKeyInSecretService) {
  Json first = ok("list_matters");
  EXPECT_EQ(names(first), (std::vector<std::string>{"Estate of R. Doyle", "Acme \u2014 Series A", "Johnson v. Meridian"}));
  EXPECT_NE(read_file(app_dir() / "brevanto.db").substr(0, 16), std::string("SQLite format 3\0", 16));

  auto key = run_process({"/usr/bin/secret-tool", "lookup", "service", "Brevanto", "account", "db_encryption_key"});
  ASSERT_EQ(key.exit_code, 0);
  ASSERT_EQ(key.out.size(), 64u);
  EXPECT_TRUE(readable_with_key(app_dir() / "brevanto.db", key.out));

  Json second = ok("list_matters");
  EXPECT_EQ(second, first) << "a second start reuses the key and does not seed again";
  EXPECT_EQ(secrets::get(secrets::kDbKeyAccount), key.out);

  for (const auto& m : second) ok("delete_matter", Json{{"matterId", m["id"]}}.dump());
  EXPECT_TRUE(ok("list_matters").size() == 3u) << "an empty matters table is seeded again at the next start";
  EXPECT_EQ(ok("list_audit_log").size(), 3u);
}

TEST_F(InvokeDoor, PlainDatabaseFromOlderVersionMigrates) {
  fs::create_directories(app_dir());
  make_plain_db(app_dir() / "brevanto.db",
                "CREATE TABLE matters (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at TEXT NOT NULL);"
                "INSERT INTO matters VALUES ('1','Old A','2023-01-01T00:00:00+00:00'),"
                "('2','Old B','2023-01-02T00:00:00+00:00'),('3','Old C','2023-01-03T00:00:00+00:00');"
                "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL);"
                "INSERT INTO settings VALUES ('claude_api_key','sk-ant-legacy-9876','2023-01-01T00:00:00+00:00');");
  Json matters = ok("list_matters");
  EXPECT_EQ(names(matters), (std::vector<std::string>{"Old C", "Old B", "Old A"}));
  EXPECT_TRUE(fs::exists(app_dir() / "brevanto.db.pre-encryption-backup"));
  EXPECT_FALSE(fs::exists(app_dir() / "brevanto.db.migrating-tmp"));
  EXPECT_FALSE(readable_without_key(app_dir() / "brevanto.db"));

  Json settings = ok("get_settings");
  EXPECT_EQ(settings["hasClaudeKey"], true);
  EXPECT_EQ(settings["claudeKeyHint"], "\u20269876");
  EXPECT_EQ(secrets::get(secrets::kClaudeAccount), "sk-ant-legacy-9876");
}

TEST_F(InvokeDoor, SettingsRoundTripKeepsKeysInKeychainOnly) {
  Json input = {{"ollamaUrl", "http://127.0.0.1:11434"}, {"genModel", " qwen3:8b "}, {"embedModel", "nomic-embed-text"},
                {"cloudEnabled", true}, {"cloudProvider", "openai"}, {"claudeModel", "claude-opus-4-8"},
                {"openaiModel", "gpt-5"}, {"googleModel", "gemini-2.5-pro"}, {"openaiApiKey", "sk-proj-abcdefQRST"}};
  Json saved = ok("save_settings", Json{{"input", input}}.dump());
  EXPECT_EQ(saved["genModel"], "qwen3:8b");
  EXPECT_EQ(saved["hasOpenaiKey"], true);
  EXPECT_EQ(saved["openaiKeyHint"], "\u2026QRST");
  EXPECT_EQ(saved.dump().find("sk-proj"), std::string::npos);
  EXPECT_EQ(ok("get_settings"), saved);
  EXPECT_EQ(secrets::get(secrets::kOpenaiAccount), "sk-proj-abcdefQRST");

  auto key = secrets::get(secrets::kDbKeyAccount);
  ASSERT_TRUE(key);
  auto conn = db::Connection::open((app_dir() / "brevanto.db").string());
  ASSERT_TRUE(conn && conn->exec("PRAGMA key = 'x''" + *key + "''';"));
  auto s = db::Statement::prepare(*conn, "SELECT COUNT(*) FROM settings WHERE value LIKE '%sk-proj%'");
  ASSERT_TRUE(s && s->step().value_or(false));
  EXPECT_EQ(s->integer(0), 0);

  input["openaiApiKey"] = "";
  EXPECT_EQ(ok("save_settings", Json{{"input", input}}.dump())["hasOpenaiKey"], false);
  EXPECT_FALSE(secrets::get(secrets::kOpenaiAccount).has_value());
}

TEST_F(InvokeDoor, FailuresEndWithOneSentenceAndExitCodes) {
  struct Case {
    std::string command, args, last_line;
    int exit_code;
  } cases[] = {
      {"nope", "", "unknown command \"nope\"", 1},
      {"delete_matter", "{}", "missing required argument \"matterId\" for command \"delete_matter\"", 1},
      {"create_matter", "{\"name\": 3}",
       "invalid argument \"name\" for command \"create_matter\": expected a string, got a number", 1},
      {"create_matter", "{not json", "the arguments of \"create_matter\" could not be read: The text is not valid JSON.", 1},
      {"create_matter", std::string(50'000, '[') + std::string(50'000, ']'),
       "the arguments of \"create_matter\" could not be read: The JSON text nests arrays and objects deeper than 64 "
       "levels.",
       1},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.command, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.command;
    EXPECT_TRUE(r.out.empty());
    ASSERT_FALSE(r.err.empty());
    std::string err = r.err.substr(0, r.err.size() - 1);
    EXPECT_EQ(err.substr(err.rfind('\n') + 1), c.last_line);
  }
}

TEST_F(InvokeDoor, CorruptDatabaseIsFatalAndLeftAlone) {
  fs::create_directories(app_dir());
  const std::string junk(10000, '\x42');
  { std::ofstream(app_dir() / "brevanto.db", std::ios::binary) << junk; }
  auto r = invoke("list_matters");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err, "failed to open/migrate encrypted database: " + (app_dir() / "brevanto.db").string() +
                       " could not be opened as an encrypted or plain database. It may be corrupted.\n");
  EXPECT_EQ(read_file(app_dir() / "brevanto.db"), junk);
}

TEST_F(InvokeDoor, AStartThatOnlyReadsTheKeyNeverLoadsLibsecret) {
  ok("list_matters");  // the first start makes and stores the key
  auto r = run_process({brevanto_binary(), "invoke", "list_matters"},
                       {{"XDG_DATA_HOME", data_home_.path().string()}, {"LD_DEBUG", "files"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(names(Json::parse(r.out)).size(), 3u);
  ASSERT_NE(r.err.find("libsqlcipher"), std::string::npos) << "the loader's report is missing";
  EXPECT_EQ(r.err.find("libsecret"), std::string::npos) << "the key was not read over the bus";
}

TEST_F(InvokeDoor, MissingSecretServiceStopsStartupWithoutTouchingTheKey) {
  ok("list_matters");
  const auto key = secrets::get(secrets::kDbKeyAccount);
  auto r = run_process({brevanto_binary(), "invoke", "list_matters"},
                       {{"XDG_DATA_HOME", data_home_.path().string()},
                        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (data_home_.path() / "no-bus").string()}});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.err.rfind("failed to open/migrate encrypted database: Keychain unavailable: ", 0), 0u) << r.err;
  EXPECT_EQ(secrets::get(secrets::kDbKeyAccount), key);
  EXPECT_EQ(names(ok("list_matters")).size(), 3u);
}

}  // namespace
