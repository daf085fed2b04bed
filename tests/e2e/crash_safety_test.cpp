// The real binary killed with SIGKILL at random moments while it imports a
// document of 500 chunks, saves the settings, deletes a matter or a document
// and re-indexes a document: every reopen finds an intact encrypted database
// whose rows are whole, and each of those changes happened entirely or not
// at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/json.hpp"
#include "db/sqlite.hpp"
#include "secrets/secrets.hpp"
#include "support/background_process.hpp"
#include "support/stand_in_process.hpp"
#include "support/support.hpp"

namespace {
namespace fs = std::filesystem;
using base::Json;
using namespace testing_support;

constexpr int kKills = 30;

struct ChunkRow {
  std::string document_id;
  std::int64_t ordinal = 0;
  std::string text;
  std::size_t embedding_bytes = 0;
};

class CrashSafety : public SystemKeychainTest {
 protected:
  void SetUp() override {
    SystemKeychainTest::SetUp();
    if (HasFatalFailure()) return;
    const std::random_device::result_type seed = std::random_device{}();
    rng_.seed(seed);
    RecordProperty("seed", std::to_string(seed));
    std::printf("kill schedule seed: %u\n", seed);
  }

  std::map<std::string, std::string> env() const {
    return {{"XDG_DATA_HOME", home_.path().string()}, {"OLLAMA_URL", engine_.url()}};
  }
  std::vector<std::string> invoke_argv(const std::string& command, const Json& args) const {
    return {brevanto_binary(), "invoke", command, args.dump()};
  }
  Json ok(const std::string& command, const Json& args = Json::object()) {
    auto r = run_process(invoke_argv(command, args), env());
    EXPECT_EQ(r.exit_code, 0) << command << ": " << r.err;
    return r.exit_code == 0 ? Json::parse(r.out) : Json();
  }

  // Starts the command and kills it after a random part of `span`.
  void kill_during(const std::string& command, const Json& args, std::chrono::microseconds span) {
    std::uniform_int_distribution<std::int64_t> pick(0, span.count());
    BackgroundProcess process(invoke_argv(command, args), env(), /*read_first_line=*/false);
    std::this_thread::sleep_for(std::chrono::microseconds(pick(rng_)));
    process.stop(SIGKILL);
  }

  fs::path app_dir() const { return home_.path() / "legal.brevanto.app"; }

  // Opens the database as the app does after a crash (with the key from the
  // keychain) and checks both integrity pragmas.
  db::Connection reopen() {
    auto key = secrets::get(secrets::system_keychain(), secrets::kDbKeyAccount);
    EXPECT_TRUE(key);
    auto conn = db::Connection::open((app_dir() / "brevanto.db").string());
    EXPECT_TRUE(conn);
    if (!key || !conn) return {};
    EXPECT_TRUE(conn->exec("PRAGMA key = \"x'" + *key + "'\";"));
    EXPECT_EQ(single_column(*conn, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    // Lists the pages whose authentication fails; nothing when all is well.
    EXPECT_EQ(single_column(*conn, "PRAGMA cipher_integrity_check"), std::vector<std::string>{});
    return std::move(*conn);
  }

  // reopen(), then every chunk row.
  std::vector<ChunkRow> reopen_and_check() {
    db::Connection conn = reopen();
    std::vector<ChunkRow> rows;
    if (!conn) return rows;
    auto s = db::Statement::prepare(conn, "SELECT document_id, ordinal, text, length(embedding) FROM chunks");
    EXPECT_TRUE(s);
    if (!s) return rows;
    while (s->step().value_or(false)) {
      rows.push_back({s->text(0), s->integer(1), s->text(2), static_cast<std::size_t>(s->integer(3))});
    }
    return rows;
  }

  // Copies the database files aside, and back before each trial, so every
  // trial starts from the same rows under the same key.
  void snapshot() { copy_files(app_dir(), snapshot_.path()); }
  void restore() { copy_files(snapshot_.path(), app_dir()); }
  static void copy_files(const fs::path& from, const fs::path& to) {
    for (const char* name : {"brevanto.db", "brevanto.db-wal", "brevanto.db-shm"}) {
      fs::remove(to / name);
      if (fs::exists(from / name)) fs::copy_file(from / name, to / name);
    }
  }

  // How long a whole run of the command takes, on a fresh copy of the snapshot.
  std::chrono::microseconds time_of(const std::string& command, const Json& args) {
    restore();
    const auto t0 = std::chrono::steady_clock::now();
    ok(command, args);
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  }

  // A 500-chunk text file of numbered words starting at `first`.
  fs::path long_file(const std::string& name, int first = 0) {
    const fs::path file = files_.path() / name;
    std::ofstream out(file);
    for (int i = first; i < first + 180 + 499 * 150; ++i) out << "clause" << i << (i % 11 == 0 ? "\n" : " ");
    return file;
  }

  static std::vector<std::string> single_column(const db::Connection& conn, const std::string& sql) {
    std::vector<std::string> out;
    auto s = db::Statement::prepare(conn, sql);
    if (!s) return {"cannot prepare: " + s.error()};
    for (;;) {
      auto row = s->step();
      if (!row) return {"failed: " + row.error()};
      if (!*row) return out;
      out.push_back(s->text(0));
    }
  }

  TempDir home_;
  TempDir files_;
  TempDir snapshot_;
  StandInEngine engine_{{"--latency-ms", "1"}};
  std::mt19937 rng_;
};

TEST_F(CrashSafety, KilledImportsLeaveWholeChunkRows) {
  // 500 chunks: 180 words, then 150 new words per chunk.
  const fs::path file = long_file("brief.txt");
  const std::string matter = ok("create_matter", {{"name", "Crash"}})["id"];
  const Json import_args = {{"matterId", matter}, {"paths", {file.string()}}};

  // One import that runs to the end gives every chunk's expected text and
  // size, and how long an import takes.
  const auto t0 = std::chrono::steady_clock::now();
  const Json reference = ok("import_documents", import_args);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_EQ(reference[0]["chunkCount"], 500);
  std::map<std::int64_t, ChunkRow> expected;
  for (const ChunkRow& row : reopen_and_check()) expected[row.ordinal] = row;
  ASSERT_EQ(expected.size(), 500u);
  const std::size_t embedding_bytes = expected.begin()->second.embedding_bytes;
  ASSERT_GT(embedding_bytes, 0u);

  std::set<std::string> cut_short;  // documents a kill left part-way
  for (int i = 0; i < kKills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    kill_during("import_documents", import_args, span);
    std::map<std::string, std::set<std::int64_t>> ordinals_by_document;
    for (const ChunkRow& row : reopen_and_check()) {
      auto want = expected.find(row.ordinal);
      ASSERT_NE(want, expected.end()) << "ordinal " << row.ordinal;
      EXPECT_EQ(row.text, want->second.text) << "ordinal " << row.ordinal;
      EXPECT_EQ(row.embedding_bytes, embedding_bytes) << "ordinal " << row.ordinal;
      EXPECT_TRUE(ordinals_by_document[row.document_id].insert(row.ordinal).second)
          << "ordinal " << row.ordinal << " stored twice";
    }
    for (const auto& [document, ordinals] : ordinals_by_document) {
      if (ordinals.size() < 500) cut_short.insert(document);
    }
    if (HasFailure()) return;
  }
  EXPECT_GE(cut_short.size(), 1u) << "no kill landed while chunks were being stored";
  // The app still starts and lists the imports that got as far as a row.
  const Json documents = ok("list_documents", {{"matterId", matter}});
  EXPECT_GE(documents.size(), 1u);
}

TEST_F(CrashSafety, KilledSettingsSavesLeaveEachRowOldOrNew) {
  auto input = [](int n) {
    const std::string v = std::to_string(n);
    return Json{{"ollamaUrl", "http://127.0.0.1:" + std::to_string(20000 + n)},
                {"genModel", "gen-" + v},
                {"embedModel", "embed-" + v},
                {"cloudEnabled", n % 2 == 0},
                {"cloudProvider", n % 2 == 0 ? "openai" : "google"},
                {"claudeModel", "claude-" + v},
                {"openaiModel", "openai-" + v},
                {"googleModel", "google-" + v},
                {"openaiApiKey", "sk-crash-" + v}};
  };
  const auto t0 = std::chrono::steady_clock::now();
  ok("save_settings", {{"input", input(0)}});
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);

  // The rows are saved together: after any kill every row comes from the
  // same save (the one before the kill, or the killed one).
  const char* keys[] = {"ollamaUrl", "genModel", "embedModel", "cloudEnabled", "cloudProvider",
                        "claudeModel", "openaiModel", "googleModel"};
  int current = 0;
  for (int i = 1; i <= kKills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    kill_during("save_settings", {{"input", input(i)}}, span);
    reopen_and_check();
    const Json settings = ok("get_settings");
    const int saved = settings["genModel"] == input(i)["genModel"] ? i : current;
    for (const char* key : keys) EXPECT_EQ(settings[key], input(saved)[key]) << key << " after save " << saved;
    current = saved;
    if (HasFailure()) return;
  }
}

// Row counts of one matter's tables, in the order chunks, messages,
// documents, matters.
std::vector<std::int64_t> matter_rows(const db::Connection& conn, const std::string& matter) {
  std::vector<std::int64_t> out;
  for (const char* sql : {"SELECT COUNT(*) FROM chunks WHERE matter_id = ?1",
                          "SELECT COUNT(*) FROM messages WHERE matter_id = ?1",
                          "SELECT COUNT(*) FROM documents WHERE matter_id = ?1",
                          "SELECT COUNT(*) FROM matters WHERE id = ?1"}) {
    auto s = db::Statement::prepare(conn, sql);
    if (!s) return {};
    s->bind(1, matter);
    out.push_back(s->step().value_or(false) ? s->integer(0) : -1);
  }
  return out;
}

TEST_F(CrashSafety, KilledDeletionsRemoveAllOrNothing) {
  const std::string kept = ok("create_matter", {{"name", "Bystander"}})["id"];
  const std::string matter = ok("create_matter", {{"name", "Doomed"}})["id"];
  const Json docs = ok("import_documents", {{"matterId", matter}, {"paths", {long_file("a.txt"), long_file("b.txt", 7)}}});
  ASSERT_EQ(docs.size(), 2u);
  ok("ask", {{"matterId", matter}, {"question", "clause42?"}, {"useCloud", false}});
  ok("import_documents", {{"matterId", kept}, {"paths", {long_file("c.txt", 3)}}});
  std::vector<std::int64_t> full, bystander;
  {
    db::Connection conn = reopen();
    full = matter_rows(conn, matter);
    bystander = matter_rows(conn, kept);
  }
  ASSERT_EQ(full, (std::vector<std::int64_t>{1000, 2, 2, 1}));
  snapshot();

  struct Case {
    const char* command;
    Json args;
    std::vector<std::int64_t> after;  // the matter's rows when the command ran to its end
  } cases[] = {
      {"delete_matter", {{"matterId", matter}}, {0, 0, 0, 0}},
      {"delete_document", {{"documentId", docs[0]["id"]}}, {500, 2, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const auto span = time_of(c.command, c.args);
    for (int i = 0; i < kKills; ++i) {
      SCOPED_TRACE("kill " + std::to_string(i));
      restore();
      kill_during(c.command, c.args, span);
      db::Connection conn = reopen();
      const auto rows = matter_rows(conn, matter);
      EXPECT_TRUE(rows == full || rows == c.after) << ::testing::PrintToString(rows);
      EXPECT_EQ(matter_rows(conn, kept), bystander);
      if (HasFailure()) return;
    }
  }
}

TEST_F(CrashSafety, KilledReindexKeepsTheOldPassagesOrTheNewOnes) {
  const std::string matter = ok("create_matter", {{"name", "Reindex"}})["id"];
  const fs::path file = long_file("brief.txt");
  const std::string doc = ok("import_documents", {{"matterId", matter}, {"paths", {file.string()}}})[0]["id"];
  auto passages = [&] {
    std::map<std::int64_t, std::string> out;
    for (const ChunkRow& row : reopen_and_check()) {
      EXPECT_TRUE(out.emplace(row.ordinal, row.text).second) << "ordinal " << row.ordinal << " stored twice";
    }
    return out;
  };
  const auto before = passages();
  ASSERT_EQ(before.size(), 500u);
  long_file("brief.txt", 100000);  // the file changes: its new passages differ from every old one
  snapshot();
  const Json args = {{"documentId", doc}};
  const auto span = time_of("reindex_document", args);
  const auto after = passages();
  ASSERT_EQ(after.size(), 500u);
  ASSERT_NE(after, before);

  int old_kept = 0;
  for (int i = 0; i < kKills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    restore();
    kill_during("reindex_document", args, span);
    const auto now = passages();
    EXPECT_TRUE(now == before || now == after) << now.size() << " passages, a mix of old and new";
    old_kept += now == before;
    if (HasFailure()) return;
  }
  EXPECT_GE(old_kept, 1) << "no kill landed before the re-index was stored";
}

}  // namespace

// Backups and restores killed at random moments, 20 times each: the live
// database opens afterwards with every row (the old ones or, for a restore,
// the backup's), and the destination holds a whole backup or nothing.
class BackupCrashSafety : public CrashSafety {
 protected:
  static constexpr int kBackupKills = 20;
  static constexpr const char* kPassphrase = "kill nine passphrase";

  // The matters' names, sorted, read as the app reads them after a start.
  std::vector<std::string> matter_names() {
    std::vector<std::string> names;
    for (const Json& m : ok("list_matters")) names.push_back(m["name"]);
    std::sort(names.begin(), names.end());
    return names;
  }
  // Nothing, or a backup that opens with the passphrase and passes both checks.
  void expect_whole_backup_or_none(const fs::path& dest, std::int64_t matters) {
    if (!fs::exists(dest)) return;
    auto conn = db::Connection::open(dest.string());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(std::string("PRAGMA key = '") + kPassphrase + "';"));
    EXPECT_EQ(single_column(*conn, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(single_column(*conn, "PRAGMA cipher_integrity_check"), std::vector<std::string>{});
    EXPECT_EQ(single_column(*conn, "SELECT COUNT(*) FROM matters"), std::vector<std::string>{std::to_string(matters)});
  }
};

TEST_F(BackupCrashSafety, KilledBackupsLeaveTheDatabaseWholeAndNoPartialBackup) {
  const std::string matter = ok("create_matter", {{"name", "Kept"}})["id"];
  ok("import_documents", {{"matterId", matter}, {"paths", {long_file("a.txt"), long_file("b.txt", 7)}}});
  const fs::path dest = files_.path() / "firm.brevanto-backup";
  const Json args = {{"destPath", dest.string()}, {"passphrase", kPassphrase}};
  const auto t0 = std::chrono::steady_clock::now();
  ok("export_backup", args);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  expect_whole_backup_or_none(dest, 4);

  int finished = 0;
  for (int i = 0; i < kBackupKills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    fs::remove(dest);
    kill_during("export_backup", args, span);
    EXPECT_EQ(reopen_and_check().size(), 1000u);
    expect_whole_backup_or_none(dest, 4);
    finished += fs::exists(dest) ? 1 : 0;
    if (HasFailure()) return;
  }
  std::printf("%d of %d killed backups had finished\n", finished, kBackupKills);
  EXPECT_LT(finished, kBackupKills) << "no kill landed while the backup was written";
  // The next backup replaces the leftover of a killed one.
  ok("export_backup", args);
  EXPECT_FALSE(fs::exists(dest.string() + ".partial"));
}

TEST_F(BackupCrashSafety, KilledRestoresLeaveTheOldDatabaseOrTheWholeBackup) {
  const std::string matter = ok("create_matter", {{"name", "In the backup"}})["id"];
  ok("import_documents", {{"matterId", matter}, {"paths", {long_file("a.txt"), long_file("b.txt", 7)}}});
  const fs::path backup = files_.path() / "firm.brevanto-backup";
  const Json args = {{"path", backup.string()}, {"passphrase", kPassphrase}};
  ok("export_backup", {{"destPath", backup.string()}, {"passphrase", kPassphrase}});
  ok("create_matter", {{"name", "Only in the live database"}});
  const auto live_names = matter_names();
  auto backup_names = live_names;
  backup_names.erase(std::find(backup_names.begin(), backup_names.end(), "Only in the live database"));
  snapshot();
  const auto key = secrets::get(secrets::system_keychain(), secrets::kDbKeyAccount);
  ASSERT_TRUE(key);
  // Each trial starts from the live database under its key, as after the snapshot.
  auto back_to_snapshot = [&] {
    restore();
    for (const char* leftover : {"brevanto.db.pre-restore", "brevanto.db.restoring-tmp", "logo.bin.pre-restore"}) {
      fs::remove(app_dir() / leftover);
    }
    ASSERT_TRUE(secrets::set(secrets::system_keychain(), secrets::kDbKeyAccount, *key));
    base::discard(secrets::remove(secrets::system_keychain(), secrets::kDbKeyRestoringAccount));
    base::discard(secrets::remove(secrets::system_keychain(), secrets::kDbKeyPreRestoreAccount));
  };
  back_to_snapshot();
  const auto t0 = std::chrono::steady_clock::now();
  ok("restore_backup", args);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_EQ(matter_names(), backup_names);

  int restored = 0;
  for (int i = 0; i < kBackupKills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    back_to_snapshot();
    // A little past the measured run, so that some kills land after the swap.
    kill_during("restore_backup", args, span + span / 5);
    // A start first, as the lawyer's next one: it settles the key of a swap
    // that was cut short and lets go of the leftovers.
    const auto names = matter_names();
    EXPECT_TRUE(names == live_names || names == backup_names) << ::testing::PrintToString(names);
    restored += names == backup_names ? 1 : 0;
    EXPECT_EQ(reopen_and_check().size(), 1000u);
    EXPECT_FALSE(fs::exists(app_dir() / "brevanto.db.restoring-tmp"));
    EXPECT_FALSE(fs::exists(app_dir() / "brevanto.db.pre-restore"));
    if (HasFailure()) return;
  }
  std::printf("%d of %d killed restores had put the backup in place\n", restored, kBackupKills);
  EXPECT_LT(restored, kBackupKills) << "no kill landed before the swap";
}
