// Backups through the router: a database with every kind of row and a logo
// goes to a passphrase-keyed file and comes back, in a fresh data folder with
// a fresh keychain, row for row; bad files and passphrases are refused with
// the live database's bytes unchanged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <vector>

#include "app/router.hpp"
#include "app/setup.hpp"
#include "crypto/backup.hpp"
#include "db/db.hpp"
#include "secrets/secrets.hpp"
#include "support/stand_in_process.hpp"
#include "support/support.hpp"

namespace {
namespace fs = std::filesystem;
using base::Json;
using namespace testing_support;

constexpr const char* kPassphrase = "correct horse battery staple";

// One data folder with its own keychain, state and router.
struct Install {
  explicit Install(const fs::path& dir) : dir(dir) {
    auto set_up = app::setup(state, test_environment(dir, keychain));
    if (!set_up) throw std::runtime_error(set_up.error());
    router = std::make_unique<app::Router>(state, app::EventSink{[this](std::string_view name, const Json& payload) {
                                             std::lock_guard<std::mutex> l(events_mutex);
                                             events.emplace_back(std::string(name), payload);
                                           }});
  }
  base::Result<Json> call(std::string_view name, Json args) { return router->call(name, std::move(args)); }

  // Every row of every table, in storage order, each value with its type:
  // what "byte-identical" means for a database.
  std::map<std::string, std::vector<std::string>> dump() {
    auto conn = state.db()->lock();
    std::vector<std::string> tables;
    auto list = *db::Statement::prepare(**conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    while (*list.step()) tables.push_back(list.text(0));
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& table : tables) {
      std::string columns;
      auto info = *db::Statement::prepare(**conn, "SELECT name FROM pragma_table_info(?1)");
      info.bind(1, table);
      while (*info.step()) columns += (columns.empty() ? "" : " || '|' || ") + ("quote(\"" + info.text(0) + "\")");
      auto rows = *db::Statement::prepare(**conn, "SELECT " + columns + " FROM \"" + table + "\" ORDER BY rowid");
      while (*rows.step()) out[table].push_back(rows.text(0));
    }
    return out;
  }

  fs::path dir;
  secrets::MemoryKeychain keychain;
  app::AppState state;
  std::mutex events_mutex;
  std::vector<std::pair<std::string, Json>> events;  // guarded by events_mutex
  std::unique_ptr<app::Router> router;
};

// The live database's files, byte for byte.
std::string live_bytes(const fs::path& dir) {
  std::string all;
  for (const char* name : {"brevanto.db", "brevanto.db-wal"}) {
    if (fs::exists(dir / name)) all += read_file(dir / name) + "\n--\n";
  }
  return all;
}

void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class BackupTest : public ::testing::Test {
 protected:
  // A matter with a document, its passages and vectors, a conversation with
  // citations, audit entries and a logo.
  void fill(Install& app) {
    {
      auto conn = app.state.db()->lock();
      ASSERT_TRUE(db::set_setting(**conn, "ollama_url", engine_.url()));
    }
    matter_ = (*app.call("create_matter", {{"name", "Lease dispute"}}))["id"];
    write(files_ / "Lease.txt",
          "The tenant pays rent monthly on the first day. The landlord repairs the roof. Notice of termination is "
          "given in writing ninety days ahead.");
    auto docs = app.call("import_documents", {{"matterId", matter_}, {"paths", {(files_ / "Lease.txt").string()}}});
    ASSERT_TRUE(docs) << docs.error();
    auto answer = app.call("ask", {{"matterId", matter_}, {"question", "When is rent due?"}, {"useCloud", false}});
    ASSERT_TRUE(answer) << answer.error();
    citations_ = (*answer)["assistant"]["citations"];
    ASSERT_GE(citations_.size(), 1u);
    logo_ = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\x07') + std::string(1, '\0') + "end";
    write(app.dir / "logo.bin", logo_);
    auto conn = app.state.db()->lock();
    ASSERT_TRUE(db::set_setting(**conn, "has_logo", "true"));
    ASSERT_TRUE(db::set_setting(**conn, "logo_filename", "firm.png"));
    // A key an older version left in the settings table never goes into a backup.
    ASSERT_TRUE(db::set_setting(**conn, "openai_api_key", "sk-left-behind"));
  }

  base::Result<Json> export_to(Install& app, const fs::path& dest, const std::string& passphrase = kPassphrase) {
    return app.call("export_backup", {{"destPath", dest.string()}, {"passphrase", passphrase}});
  }
  base::Result<Json> restore_from(Install& app, const fs::path& path, const std::string& passphrase = kPassphrase) {
    return app.call("restore_backup", {{"path", path.string()}, {"passphrase", passphrase}});
  }

  TempDir home_;
  TempDir files_;
  StandInEngine engine_;
  std::string matter_;
  Json citations_;
  std::string logo_;
};

TEST_F(BackupTest, RoundTripIntoAFreshFolderAndKeychainKeepsEveryRowAndTheLogo) {
  auto source = std::make_unique<Install>(home_ / "old-laptop");
  fill(*source);
  auto before = source->dump();
  const fs::path backup = files_ / "firm.brevanto-backup";
  auto exported = export_to(*source, backup);
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ((*exported)["matterCount"], 4);  // three sample matters and ours

  struct stat info {};
  ASSERT_EQ(stat(backup.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(backup.string() + ".partial"));
  const std::string file = read_file(backup);
  EXPECT_EQ(file.find("sk-left-behind"), std::string::npos);
  EXPECT_EQ(file.find("Lease dispute"), std::string::npos) << "the backup is not encrypted";
  {
    const Json audit = *source->call("list_audit_log", {{"limit", 1}});
    EXPECT_EQ(audit[0]["action"], "backup_exported");
    EXPECT_EQ(audit[0]["detail"], "firm.brevanto-backup (4 matters)");
  }
  bool wrote = false;
  for (const auto& [name, payload] : source->events) {
    if (name == "backup-progress" && payload["stage"] == "writing") wrote = true;
  }
  EXPECT_TRUE(wrote) << "no progress while writing";
  before["settings"].erase(std::remove_if(before["settings"].begin(), before["settings"].end(),
                                          [](const std::string& row) { return row.find("sk-left-behind") != std::string::npos; }),
                           before["settings"].end());

  // A new laptop: another folder, an empty keychain, the sample matters.
  source.reset();
  Install target(home_ / "new-laptop");
  auto restored = restore_from(target, backup);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ((*restored)["matterCount"], 4);

  auto after = target.dump();
  ASSERT_FALSE(after["audit_log"].empty());
  EXPECT_NE(after["audit_log"].back().find("backup_restored"), std::string::npos);
  EXPECT_NE(after["audit_log"].back().find("firm.brevanto-backup (4 matters)"), std::string::npos);
  after["audit_log"].pop_back();
  EXPECT_EQ(after, before);
  EXPECT_EQ(read_file(target.dir / "logo.bin"), logo_);
  EXPECT_TRUE(fs::exists(target.dir / "brevanto.db.pre-restore"));
  EXPECT_TRUE(target.keychain.find(secrets::kDbKeyPreRestoreAccount).value_or(std::nullopt).has_value());
  EXPECT_FALSE(target.keychain.find(secrets::kDbKeyRestoringAccount).value_or(std::nullopt).has_value());

  // The running program answers from the restored database at once.
  auto answer = target.call("ask", {{"matterId", matter_}, {"question", "When is rent due?"}, {"useCloud", false}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["assistant"]["citations"], citations_);

  // A restore stopped between the swap and storing the new key leaves the
  // old key as the database key and the new one set aside: the next start
  // opens the restored database with the one set aside and keeps it.
  const std::string new_key = *target.keychain.find(secrets::kDbKeyAccount).value_or(std::nullopt);
  const std::string old_key = *target.keychain.find(secrets::kDbKeyPreRestoreAccount).value_or(std::nullopt);
  ASSERT_NE(new_key, old_key);
  ASSERT_TRUE(target.keychain.store(secrets::kDbKeyRestoringAccount, new_key));
  ASSERT_TRUE(target.keychain.store(secrets::kDbKeyAccount, old_key));

  // The next start opens the restored database with the stored key and
  // lets go of what the restore kept.
  {
    app::AppState again;
    ASSERT_TRUE(app::setup(again, test_environment(target.dir, target.keychain)));
    auto conn = again.db()->lock();
    EXPECT_TRUE(db::get_matter(**conn, matter_).value_or(std::nullopt).has_value());
  }
  EXPECT_EQ(target.keychain.find(secrets::kDbKeyAccount).value_or(std::nullopt), new_key);
  EXPECT_FALSE(fs::exists(target.dir / "brevanto.db.pre-restore"));
  EXPECT_FALSE(target.keychain.find(secrets::kDbKeyPreRestoreAccount).value_or(std::nullopt).has_value());
  EXPECT_FALSE(target.keychain.find(secrets::kDbKeyRestoringAccount).value_or(std::nullopt).has_value());
}

TEST_F(BackupTest, SqlcipherShellOpensTheBackupWithThePassphrase) {
  Install app(home_ / "app");
  const fs::path backup = files_ / "it's here.backup";
  const std::string passphrase = "it's a long passphrase";
  ASSERT_TRUE(export_to(app, backup, passphrase));
  std::string quoted;
  for (char c : passphrase) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  auto r = run_process({"/usr/bin/sqlcipher", "-batch", "-cmd", "PRAGMA key = '" + quoted + "';", backup.string(),
                        "SELECT count(*) FROM matters;"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("3\n")) << r.out;  // the three sample matters
  r = run_process({"/usr/bin/sqlcipher", "-batch", "-cmd", "PRAGMA key = 'not the passphrase';", backup.string(),
                   "SELECT count(*) FROM matters;"});
  EXPECT_NE(r.exit_code, 0) << r.out;
  // The salt opens the file: each backup has one of its own, so the same
  // passphrase never gives two backups the same key.
  const fs::path again = files_ / "again.backup";
  ASSERT_TRUE(export_to(app, again, passphrase));
  EXPECT_NE(read_file(backup).substr(0, 16), read_file(again).substr(0, 16));
}

TEST_F(BackupTest, BadBackupsAndPassphrasesAreRefusedWithTheLiveDatabaseUntouched) {
  Install source(home_ / "source");
  const fs::path good = files_ / "good.backup";
  ASSERT_TRUE(export_to(source, good));
  const std::string good_bytes = read_file(good);

  write(files_ / "truncated.backup", good_bytes.substr(0, good_bytes.size() / 2 + 100));
  write(files_ / "truncated-on-a-page.backup", good_bytes.substr(0, good_bytes.size() - 4096));
  write(files_ / "empty.backup", "");
  write(files_ / "noise.backup", std::string(8192, '\x5a'));
  make_plain_db(files_ / "plain.db", "CREATE TABLE matters (id TEXT); INSERT INTO matters VALUES ('a');");
  fs::copy_file(good, files_ / "future.backup");
  {
    auto conn = *db::Connection::open((files_ / "future.backup").string());
    ASSERT_TRUE(conn.exec(std::string("PRAGMA key = '") + kPassphrase + "';"));
    ASSERT_TRUE(conn.exec("UPDATE brevanto_backup SET value = 99 WHERE key = 'schema'"));
  }

  Install live(home_ / "live");
  const fs::path dir = live.dir;
  const std::string wrong = "That passphrase does not open this file";
  const std::string damaged = "The backup file is damaged or incomplete";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"good.backup", "a wrong passphrase!", wrong},
      {"truncated.backup", kPassphrase, damaged},
      {"truncated-on-a-page.backup", kPassphrase, damaged},
      {"empty.backup", kPassphrase, "That file is not a Brevanto backup."},
      {"noise.backup", kPassphrase, wrong},
      {"plain.db", kPassphrase, "That file is an unencrypted SQLite database, not a Brevanto backup."},
      {"future.backup", kPassphrase, "This backup was made by a newer version of Brevanto."},
      {"missing.backup", kPassphrase, "Could not read the backup: No such file"},
  };
  for (const auto& [name, passphrase, sentence] : cases) {
    SCOPED_TRACE(name);
    const std::string before = live_bytes(dir);
    auto r = restore_from(live, files_ / name, passphrase);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(sentence)) << r.error();
    EXPECT_TRUE(r.error().ends_with("Nothing was changed.")) << r.error();
    EXPECT_EQ(live_bytes(dir), before);
    EXPECT_FALSE(fs::exists(dir / "brevanto.db.restoring-tmp"));
    EXPECT_FALSE(fs::exists(dir / "brevanto.db.pre-restore"));
    EXPECT_FALSE(live.keychain.find(secrets::kDbKeyRestoringAccount).value_or(std::nullopt).has_value());
    EXPECT_TRUE(live.call("list_matters", Json::object()));
  }
}

TEST_F(BackupTest, ExportRefusesShortPassphrasesAndKeepsAnEarlierBackupWhenItFails) {
  Install app(home_ / "app");
  const fs::path dest = files_ / "backup";
  for (const std::string passphrase : {"", "elevenchars", "ÄÖÜäöüßéèêë"}) {  // 11 characters, 22 bytes
    auto r = export_to(app, dest, passphrase);
    ASSERT_FALSE(r) << passphrase;
    EXPECT_EQ(r.error(), "Choose a passphrase of at least 12 characters; a longer phrase of several words is stronger.");
  }
  EXPECT_FALSE(fs::exists(dest));
  ASSERT_TRUE(export_to(app, dest, "twelve chars"));
  const std::string first = read_file(dest);
  // Never over the live database or beside it.
  const std::string before = read_file(app.dir / "brevanto.db");
  for (const fs::path& inside : {app.dir / "brevanto.db", app.dir / "." / "copy.backup"}) {
    auto refused = export_to(app, inside);
    ASSERT_FALSE(refused) << inside;
    EXPECT_EQ(refused.error(), "Choose a place outside Brevanto's own data folder for the backup, such as an external disk.");
  }
  EXPECT_EQ(read_file(app.dir / "brevanto.db"), before);
  EXPECT_TRUE(app.call("list_matters", Json::object()));
  // A destination whose folder is gone fails with a sentence and leaves nothing.
  auto r = export_to(app, files_ / "no-such-folder" / "backup");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Could not write the backup: ")) << r.error();
  // A failure before the rename leaves the earlier backup at the destination whole.
  fs::create_directory(dest.string() + ".partial");
  write(fs::path(dest.string() + ".partial") / "in the way", "x");
  r = export_to(app, dest);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Could not write the backup: ")) << r.error();
  EXPECT_EQ(read_file(dest), first);
  fs::remove_all(dest.string() + ".partial");
  ASSERT_TRUE(export_to(app, dest));
  EXPECT_FALSE(fs::exists(dest.string() + ".partial"));
}

}  // namespace
