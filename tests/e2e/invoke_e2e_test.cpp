// The real binary, a fresh app-data folder and the real Secret Service.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "db/sqlite.hpp"
#include "secrets/secrets.hpp"
#include "support/background_process.hpp"
#include "support/support.hpp"

namespace {
namespace fs = std::filesystem;
using base::Json;
using namespace testing_support;

// The door's environment for a data home; `more` adds or overrides entries.
std::map<std::string, std::string> door_env(const fs::path& data_home, std::map<std::string, std::string> more = {}) {
  more.insert({{"XDG_DATA_HOME", data_home.string()},
               {"OLLAMA_URL", ""},
               {"BREVANTO_GEN_MODEL", ""},
               {"BREVANTO_EMBED_MODEL", ""}});
  return more;
}

ProcessResult invoke_in(const fs::path& data_home, const std::string& command,
                        const std::map<std::string, std::string>& more_env = {}) {
  return run_process({brevanto_binary(), "invoke", command}, door_env(data_home, more_env));
}

class InvokeDoor : public SystemKeychainTest {
 protected:
  ProcessResult invoke(const std::string& command, const std::string& args = "") {
    std::vector<std::string> argv{brevanto_binary(), "invoke", command};
    if (!args.empty()) argv.push_back(args);
    return run_process(argv, door_env(data_home_.path()));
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

  // "-" takes the arguments from standard input, keeping the key out of argv.
  input["googleApiKey"] = "AIza-from-stdin-WXYZ";
  auto piped = run_process({"/bin/sh", "-c", "printf '%s' \"$ARGS\" | \"$0\" invoke save_settings -", brevanto_binary()},
                           {{"XDG_DATA_HOME", data_home_.path().string()}, {"ARGS", Json{{"input", input}}.dump()}});
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(Json::parse(piped.out)["googleKeyHint"], "\u2026WXYZ");
  EXPECT_EQ(secrets::get(secrets::kGoogleAccount), "AIza-from-stdin-WXYZ");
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
  ok("list_matters");  // the key exists: only the file is wrong
  const std::string junk(10000, '\x42');
  { std::ofstream(app_dir() / "brevanto.db", std::ios::binary) << junk; }
  auto r = invoke("list_matters");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err, "failed to open/migrate encrypted database: " + (app_dir() / "brevanto.db").string() +
                       " could not be opened as an encrypted or plain database. It may be corrupted.\n");
  EXPECT_EQ(read_file(app_dir() / "brevanto.db"), junk);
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

// Several first starts at the same moment on a fresh folder, again and again:
// each opens the one database under the one key, and later starts too.
TEST_F(InvokeDoor, SimultaneousFirstStartsShareOneKeyAndOneDatabase) {
  constexpr int kRounds = 8;
  constexpr int kStarts = 4;
  for (int round = 0; round < kRounds; ++round) {
    clear_keychain_items();
    TempDir home;
    std::vector<ProcessResult> results(kStarts);
    std::vector<std::thread> starts;
    for (int i = 0; i < kStarts; ++i) {
      starts.emplace_back([&, i] { results[i] = invoke_in(home.path(), "list_matters"); });
    }
    for (auto& s : starts) s.join();
    auto later = invoke_in(home.path(), "list_matters");
    ASSERT_EQ(later.exit_code, 0) << "round " << round << ": " << later.err;
    const Json expected = Json::parse(later.out);
    EXPECT_EQ(expected.size(), 3u) << "round " << round << ": seeded once";
    for (const auto& r : results) {
      ASSERT_EQ(r.exit_code, 0) << "round " << round << ": " << r.err;
      EXPECT_EQ(Json::parse(r.out), expected) << "round " << round;
    }
    auto key = secrets::get(secrets::kDbKeyAccount);
    ASSERT_TRUE(key);
    EXPECT_TRUE(readable_with_key(home.path() / "legal.brevanto.app" / "brevanto.db", *key));
  }
}

TEST_F(InvokeDoor, MissingKeyForAnEncryptedDatabaseStopsWithoutMakingOne) {
  ok("list_matters");
  const fs::path db = app_dir() / "brevanto.db";
  const std::string bytes = read_file(db);
  ASSERT_TRUE(secrets::remove(secrets::kDbKeyAccount));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = invoke("list_matters");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.err, "failed to open/migrate encrypted database: The database key is missing from the system "
                     "keychain, so " + db.string() + " cannot be opened; the file was left untouched.\n");
    EXPECT_FALSE(secrets::get(secrets::kDbKeyAccount).has_value()) << "no new key was stored";
    EXPECT_EQ(read_file(db), bytes);
  }
}

TEST_F(InvokeDoor, AWriterInAnotherProcessIsWaitedFor) {
  ok("list_matters");
  auto key = secrets::get(secrets::kDbKeyAccount);
  ASSERT_TRUE(key);
  auto writer = db::Connection::open((app_dir() / "brevanto.db").string());
  ASSERT_TRUE(writer && writer->exec("PRAGMA key = \"x'" + *key + "'\";"));
  ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE"));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    (void)writer->exec("COMMIT");
  });
  auto r = invoke("create_matter", Json{{"name", "Waited for"}}.dump());
  release.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(names(ok("list_matters")).front(), "Waited for");
}

TEST_F(InvokeDoor, DataFolderIsPrivate) {
  ok("list_matters");
  struct stat st {};
  ASSERT_EQ(::stat(app_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The real binary killed at random moments while it migrates a plain
// database of an older version: after every kill the path holds one whole
// database, plain or encrypted, with every row, and a later start opens it.
TEST_F(InvokeDoor, KilledDuringTheMigrationLeavesAWholeDatabase) {
  constexpr int kKills = 30;
  constexpr int kMatters = 300;
  TempDir originals;
  const fs::path plain = originals / "plain.db";
  std::string sql =
      "CREATE TABLE matters (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at TEXT NOT NULL);"
      "CREATE TABLE filler (x BLOB);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kMatters) + ") "
      "INSERT INTO matters SELECT 'm' || i, 'Matter ' || i, '2023-01-01T00:00:00+00:00' FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
      "INSERT INTO filler SELECT randomblob(200) FROM n;";
  make_plain_db(plain, sql);
  const fs::path db = app_dir() / "brevanto.db";
  auto fresh_copy = [&] {
    fs::remove_all(app_dir());
    fs::create_directories(app_dir());
    fs::copy_file(plain, db);
  };
  auto matters_in = [&](const std::optional<std::string>& key) -> std::int64_t {
    auto conn = db::Connection::open(db.string());
    if (!conn || (key && !conn->exec("PRAGMA key = \"x'" + *key + "'\";"))) return -1;
    auto s = db::Statement::prepare(*conn, "SELECT COUNT(*) FROM matters");
    return s && s->step().value_or(false) ? s->integer(0) : -1;
  };

  // How long one whole start takes, migration included: the kills fall in it.
  fresh_copy();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(ok("list_matters").size(), std::size_t{kMatters});
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  const auto key = secrets::get(secrets::kDbKeyAccount);
  ASSERT_TRUE(key);

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<std::int64_t> pick(0, span.count());
  for (int kill = 0; kill < kKills; ++kill) {
    fresh_copy();
    {
      BackgroundProcess start({brevanto_binary(), "invoke", "list_matters"}, door_env(data_home_.path()),
                              /*read_first_line=*/false);
      std::this_thread::sleep_for(std::chrono::microseconds(pick(random)));
      start.stop(SIGKILL);
    }
    ASSERT_TRUE(fs::exists(db)) << "kill " << kill << ": no database at the path";
    const std::int64_t found = readable_without_key(db) ? matters_in(std::nullopt) : matters_in(key);
    EXPECT_EQ(found, kMatters) << "kill " << kill;
    auto next = invoke("list_matters");
    ASSERT_EQ(next.exit_code, 0) << "kill " << kill << ": " << next.err;
    EXPECT_EQ(Json::parse(next.out).size(), std::size_t{kMatters}) << "kill " << kill;
  }
}

// A Secret Service of the test's own, on a private bus whose services start
// without a display: an unlock prompt can never be answered there, so every
// unlock ends dismissed, and its login collection may be locked for good.
class PrivateKeyring {
 public:
  PrivateKeyring()
      : bus_({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"},
             {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"GDK_BACKEND", "x11"}}) {
    address_ = bus_.first_line();
    { std::ofstream(dir_ / "password") << "a-password-nobody-types"; }
    keyring_.emplace(std::vector<std::string>{"/bin/sh", "-c",
                                              "exec gnome-keyring-daemon --foreground --unlock --components=secrets "
                                              "--control-directory=\"$1\" <\"$2\"",
                                              "sh", (dir_ / "control").string(), (dir_ / "password").string()},
                     std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", address_},
                                                        {"XDG_DATA_HOME", (dir_ / "keyrings").string()}},
                     /*read_first_line=*/false);
    // A call made before the daemon owns its name would have the bus start a
    // second, locked one.
    for (int i = 0; i < 200 && !owned(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  const std::string& address() const { return address_; }
  bool owned() const {
    auto r = run_process({"/usr/bin/dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                          "string:org.freedesktop.secrets"});
    return r.out.find("boolean true") != std::string::npos;
  }
  // Calls a method of the Secret Service; its reply as dbus-send prints it.
  ProcessResult call(const std::string& method, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/dbus-send", "--bus=" + address_, "--print-reply",
                                  "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                                  "org.freedesktop.Secret.Service." + method};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
  }
  struct Items {
    std::vector<std::string> unlocked, locked;
  };
  // The items holding the database key.
  Items key_items() const {
    auto r = call("SearchItems", {"dict:string:string:service,Brevanto,account,db_encryption_key"});
    Items items;
    std::vector<std::string>* into = nullptr;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("array [") != std::string::npos) into = into == nullptr ? &items.unlocked : &items.locked;
      const auto at = line.find("object path \"");
      if (at != std::string::npos && into != nullptr) into->push_back(line.substr(at + 13, line.size() - at - 14));
    }
    return items;
  }

 private:
  TempDir dir_;
  BackgroundProcess bus_;
  std::string address_;
  std::optional<BackgroundProcess> keyring_;
};

TEST(LockedKeychain, IsAnErrorNeverAMissingKey) {
  PrivateKeyring keyring;
  ASSERT_TRUE(keyring.owned()) << "gnome-keyring-daemon did not start";
  TempDir home;
  const std::map<std::string, std::string> bus{{"DBUS_SESSION_BUS_ADDRESS", keyring.address()}};
  auto first = invoke_in(home.path(), "list_matters", bus);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const auto stored = keyring.key_items();
  ASSERT_EQ(stored.unlocked.size(), 1u);
  const fs::path db = home.path() / "legal.brevanto.app" / "brevanto.db";
  const std::string bytes = read_file(db);

  auto locked = keyring.call("Lock", {"array:objpath:/org/freedesktop/secrets/collection/login"});
  ASSERT_EQ(locked.exit_code, 0) << locked.err;
  // With the login collection the default, a new key could not be stored
  // anyway; with an unlocked default, it could, and would replace the key.
  for (const char* default_collection : {"login", "session"}) {
    auto alias = keyring.call("SetAlias", {"string:default", std::string("objpath:/org/freedesktop/secrets/collection/") +
                                                                  default_collection});
    ASSERT_EQ(alias.exit_code, 0) << alias.err;
    auto r = invoke_in(home.path(), "list_matters", bus);
    EXPECT_NE(r.exit_code, 0) << default_collection;
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err, "failed to open/migrate encrypted database: Keychain unavailable: the keychain holding this item "
                     "is locked, and the request to unlock it was dismissed or refused\n")
        << default_collection;
    const auto after = keyring.key_items();
    EXPECT_TRUE(after.unlocked.empty()) << default_collection << ": a new key was stored at " << after.unlocked.front();
    EXPECT_EQ(after.locked, stored.unlocked) << default_collection;
    EXPECT_EQ(read_file(db), bytes) << default_collection;
  }
}

}  // namespace
