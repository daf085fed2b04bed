#include "crypto/backup.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "base/ids.hpp"
#include "base/posix.hpp"
#include "base/text.hpp"
#include "crypto/crypto.hpp"
#include "crypto/table_copy.hpp"
#include "db/db.hpp"
#include "secrets/secrets.hpp"

namespace crypto {
namespace fs = std::filesystem;
using base::Result;
using base::Status;

namespace {

constexpr const char* kWrongPassphrase =
    "That passphrase does not open this file. Check the passphrase (capital letters count), or choose the backup "
    "file itself. Nothing was changed.";
constexpr const char* kNotABackup = "That file is not a Brevanto backup. Nothing was changed.";
constexpr const char* kPlainDatabase =
    "That file is an unencrypted SQLite database, not a Brevanto backup. Nothing was changed.";
constexpr const char* kDamaged =
    "The backup file is damaged or incomplete (it may have been cut short while it was copied), so it cannot be "
    "restored. Nothing was changed.";
constexpr const char* kNewer =
    "This backup was made by a newer version of Brevanto. Update Brevanto, then restore it. Nothing was changed.";

// The settings rows in which older versions kept API keys: never copied out.
constexpr std::array kSecretSettings = {secrets::kClaudeAccount, secrets::kOpenaiAccount, secrets::kGoogleAccount};

constexpr std::uint64_t kMaxLogo = 64ull << 20;  // as the logo command accepts

using RowCounts = std::map<std::string, std::int64_t>;

fs::path with_suffix(const fs::path& p, const char* suffix) { return fs::path(p.string() + suffix); }

// A file name as an SQLite URI, so that ATTACH can open it read-only.
std::string file_uri(const fs::path& path, const char* query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out + "?" + query;
}

// The key SQLCipher's version-4 defaults derive from a passphrase
// (PBKDF2-HMAC-SHA512, 256,000 iterations, a new random 16-byte salt), as
// raw key text x'<64 hex key><32 hex salt>'. A file keyed with it keeps the
// salt in its header and so opens with the passphrase alone, as one keyed
// with the passphrase does; deriving once here spares each later ATTACH of
// the file a derivation of its own. The caller wipes the text.
Result<std::string> passphrase_key_text(const std::string& passphrase) {
  constexpr int kKeyBytes = 32, kSaltBytes = 16, kIterations = 256'000;
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<unsigned char, kKeyBytes + kSaltBytes> key_and_salt{};
  unsigned char* const salt = key_and_salt.data() + kKeyBytes;
  const bool derived =
      RAND_bytes(salt, kSaltBytes) == 1 &&
      PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt, kSaltBytes, kIterations,
                        EVP_sha512(), kKeyBytes, key_and_salt.data()) == 1;
  std::string text;
  if (derived) {
    text.reserve(3 + 2 * key_and_salt.size());  // no reallocation leaves a copy behind
    text += "x'";
    for (unsigned char c : key_and_salt) text += {kHex[c >> 4], kHex[c & 15]};
    text += "'";
  }
  OPENSSL_cleanse(key_and_salt.data(), key_and_salt.size());
  if (!derived) return base::fail("the key could not be derived from the passphrase");
  return text;
}

// The key is bound, never written into the statement's text.
Status attach(const db::Connection& conn, const std::string& file, const char* schema, const std::string& key) {
  auto s = TRY(db::Statement::prepare(conn, std::string("ATTACH DATABASE ?1 AS ") + schema + " KEY ?2"));
  s.bind(1, file).bind(2, key);
  return s.run();
}

Result<std::int64_t> single_integer(const db::Connection& conn, const std::string& sql) {
  auto s = TRY(db::Statement::prepare(conn, sql));
  if (!TRY(s.step())) return base::fail("no answer to " + sql);
  return s.integer(0);
}

// Every table's row count in `schema` (the API-key settings rows and the
// backup's own table left out).
Result<RowCounts> count_rows(const db::Connection& conn, const std::string& schema) {
  std::vector<std::string> tables;
  {
    auto s = TRY(db::Statement::prepare(conn, "SELECT name FROM " + schema +
                                                  ".sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                                  "AND name <> 'brevanto_backup'"));
    while (TRY(s.step())) tables.push_back(s.text(0));
  }
  RowCounts counts;
  for (const std::string& table : tables) {
    std::string sql = "SELECT COUNT(*) FROM " + schema + "." + quote_identifier(table);
    if (table == "settings") sql += " WHERE key NOT IN (?1, ?2, ?3)";
    auto s = TRY(db::Statement::prepare(conn, sql));
    if (table == "settings") s.bind(1, kSecretSettings[0]).bind(2, kSecretSettings[1]).bind(3, kSecretSettings[2]);
    counts[table] = TRY(s.step()) ? s.integer(0) : 0;
  }
  return counts;
}

// Every page of `schema` authenticates under its key
// (cipher_integrity_check names each one that does not).
Status check_pages(const db::Connection& conn, const std::string& schema) {
  auto s = TRY(db::Statement::prepare(conn, "PRAGMA " + schema + ".cipher_integrity_check"));
  if (TRY(s.step())) return base::fail("cipher_integrity_check: " + s.text(0));
  return {};
}

// integrity_check of `schema`, then its row counts against `expected`: an
// error names what differs.
Status check_structure(const db::Connection& conn, const std::string& schema, const RowCounts& expected) {
  {
    auto s = TRY(db::Statement::prepare(conn, "PRAGMA " + schema + ".integrity_check"));
    const std::string answer = TRY(s.step()) ? s.text(0) : std::string();
    if (answer != "ok") return base::fail("integrity_check: " + answer);
  }
  const RowCounts found = TRY(count_rows(conn, schema));
  for (const auto& [table, rows] : expected) {
    auto it = found.find(table);
    const std::int64_t got = it == found.end() ? -1 : it->second;
    if (got != rows) {
      return base::fail("table " + table + " has " + std::to_string(got) + " rows, expected " + std::to_string(rows));
    }
  }
  return {};
}

Status check_copy(const db::Connection& conn, const std::string& schema, const RowCounts& expected) {
  TRY(check_pages(conn, schema));
  return check_structure(conn, schema, expected);
}

// Pages kept decrypted in memory per connection (64 MiB): a copy or a check
// then finds the index pages it revisits without decrypting them again.
constexpr const char* kCacheKiB = "-65536";

// Ends a transaction that a failure left open.
void roll_back(const db::Connection& conn) {
  if (sqlite3_get_autocommit(conn.handle()) == 0) base::discard(conn.exec("ROLLBACK"));
}

// Reports the size of the file being written while a long statement runs,
// from SQLite's progress callback, at most ten times a second.
class CopyWatch {
 public:
  CopyWatch(const db::Connection& conn, const ProgressFn& progress, std::string_view stage, int fd,
            std::uint64_t total)
      : conn_(conn), progress_(progress), stage_(stage), fd_(fd), total_(total) {
    if (!progress_) return;
    report(0);
    last_ = std::chrono::steady_clock::now();
    sqlite3_progress_handler(conn_.handle(), 10000, &CopyWatch::tick, this);
  }
  ~CopyWatch() {
    if (!progress_) return;
    sqlite3_progress_handler(conn_.handle(), 0, nullptr, nullptr);
    report(total_);
  }
  CopyWatch(const CopyWatch&) = delete;
  CopyWatch& operator=(const CopyWatch&) = delete;

 private:
  static int tick(void* self) {
    auto* w = static_cast<CopyWatch*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (now - w->last_ < std::chrono::milliseconds(100)) return 0;
    w->last_ = now;
    if (auto info = posix::fstat(w->fd_)) w->report(static_cast<std::uint64_t>(info->st_size));
    return 0;  // never interrupts the statement
  }
  void report(std::uint64_t done) const { progress_({stage_, std::min(done, total_), total_}); }
  const db::Connection& conn_;
  const ProgressFn& progress_;
  std::string_view stage_;
  int fd_;
  std::uint64_t total_;
  std::chrono::steady_clock::time_point last_{};
};

void report(const ProgressFn& progress, std::string_view stage) {
  if (progress) progress({stage, 0, 0});
}

// A new file only the owner may read, with no file of that name before it.
Result<posix::Fd> create_private(const fs::path& path) {
  posix::remove_quietly(path);
  for (const char* companion : {"-journal", "-wal", "-shm"}) posix::remove_quietly(with_suffix(path, companion));
  auto fd = posix::open(path.string(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!fd) return base::fail(fd.error().reason());
  return std::move(*fd);
}

// A new, empty database at `path` keyed with `key` (through the C interface,
// never in SQL text), set up for one bulk write into a file that is thrown
// away on any failure: no journal, one sync by the caller at the end.
Result<db::Connection> open_copy(const fs::path& path, const std::string& key) {
  auto conn = TRY(db::Connection::open(path.string()));
  if (sqlite3_key_v2(conn.handle(), "main", key.data(), static_cast<int>(key.size())) != SQLITE_OK) {
    return base::fail("the new file could not be keyed: " + conn.last_error());
  }
  TRY(conn.exec(std::string("PRAGMA cipher_log_level = NONE; PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; "
                            "PRAGMA cache_size = ") +
                kCacheKiB + ";"));
  return conn;
}

// Copies the database into the new file at `partial` keyed with the
// passphrase, from one read transaction of the database, and checks the
// copy. The checks run side by side: every page's authentication, read from
// the file by a connection that opens it afresh; the structure and row
// counts on the connection that wrote it; and the sync, which waits on the
// disk.
Result<BackupSummary> fill_backup(const fs::path& db_path, const std::string& db_key_text, const fs::path& logo_file,
                                  const fs::path& partial, int fd, const std::string& passphrase,
                                  const ProgressFn& progress) {
  auto source = TRY(open_keyed(db_path, db_key_text));
  if (!can_read(source)) return base::fail("the database could not be read with its key");
  std::string key = TRY(passphrase_key_text(passphrase));
  base::Wiped wipe_key(key);
  auto copy = TRY(open_copy(partial, key));

  BackupSummary summary;
  RowCounts live;
  auto write = [&]() -> Status {
    // One snapshot of the database from the first read on: the counts, the
    // rows and the logo flag belong to the same moment, and writers of the
    // database (write-ahead log) carry on meanwhile.
    TRY(source.exec("BEGIN"));
    live = TRY(count_rows(source, "main"));
    const std::int64_t pages = TRY(single_integer(source, "PRAGMA main.page_count"));
    const std::int64_t page_size = TRY(single_integer(source, "PRAGMA main.page_size"));
    summary.matters = live.contains("matters") ? live["matters"] : 0;
    const bool has_logo = live.contains("settings") && db::get_setting(source, "has_logo") == "true";
    TRY(copy.exec("BEGIN"));
    {
      CopyWatch watch(copy, progress, "writing", fd, static_cast<std::uint64_t>(pages * page_size));
      TableCopy plan;
      plan.rows_left_out.push_back({"settings", "key", {kSecretSettings.begin(), kSecretSettings.end()}});
      TRY(copy_tables(source, copy, plan));
    }
    TRY(source.exec("COMMIT"));
    if (has_logo) {
      // An unreadable logo leaves the backup without one, as a report goes without it.
      if (auto bytes = posix::read_file(logo_file.string(), kMaxLogo)) summary.logo = std::move(*bytes);
    }
    TRY(copy.exec("CREATE TABLE brevanto_backup (key TEXT PRIMARY KEY, value)"));
    auto put_row = [&](const std::string& name, auto value) -> Status {
      auto put = TRY(db::Statement::prepare(copy, "INSERT INTO brevanto_backup (key, value) VALUES (?1, ?2)"));
      return put.bind(1, name).bind(2, value).run();
    };
    TRY(put_row("format", kBackupFormat));
    TRY(put_row("schema", db::kSchemaVersion));
    TRY(put_row("created_at", base::now_rfc3339()));
    for (const auto& [table, rows] : live) TRY(put_row("rows." + table, rows));
    if (summary.logo) {
      auto s = TRY(db::Statement::prepare(copy, "INSERT INTO brevanto_backup (key, value) VALUES ('logo', ?1)"));
      s.bind_blob(1, std::span(reinterpret_cast<const unsigned char*>(summary.logo->data()), summary.logo->size()));
      TRY(s.run());
    }
    return copy.exec("COMMIT");
  };
  if (auto written = write(); !written) {
    roll_back(source);
    return base::fail(written.error());
  }
  source.close();

  report(progress, "checking");
  Status authenticated;
  std::thread beside([&] {
    authenticated = [&]() -> Status {
      auto check = TRY(db::Connection::open(":memory:"));
      TRY(attach(check, file_uri(partial, "mode=ro"), "backup", key));
      return check_pages(check, "backup");
    }();
  });
  Status synced;
  std::thread syncer([&] {
    if (auto r = posix::fsync(fd, partial.string()); !r) synced = base::fail(r.error().text);
  });
  const Status structured = check_structure(copy, "main", live);
  syncer.join();
  beside.join();
  TRY(synced);
  TRY(authenticated);
  TRY(structured);
  return summary;
}

}  // namespace

Status check_passphrase(std::string_view passphrase) {
  if (passphrase.size() > kMaxPassphraseBytes) return base::fail("That passphrase is too long.");
  if (base::count_characters(passphrase) < kMinPassphraseCharacters) {
    return base::fail("Choose a passphrase of at least " + std::to_string(kMinPassphraseCharacters) +
                      " characters; a longer phrase of several words is stronger.");
  }
  return {};
}

Result<BackupSummary> write_backup(const fs::path& db_path, const std::string& db_key_text, const fs::path& logo_file,
                                   const fs::path& dest, const std::string& passphrase, const ProgressFn& progress) {
  TRY(check_passphrase(passphrase));
  const fs::path partial = with_suffix(dest, ".partial");
  auto file = create_private(partial);
  if (!file) return base::fail("Could not write the backup: " + file.error());
  auto fail = [&](const std::string& why) -> Result<BackupSummary> {
    file->reset();
    posix::remove_quietly(partial);
    return base::fail("Could not write the backup: " + why);
  };
  auto summary = fill_backup(db_path, db_key_text, logo_file, partial, file->get(), passphrase, progress);
  if (!summary) return fail(summary.error());
  if (auto closed = file->close(partial.string()); !closed) return fail(closed.error().reason());
  if (auto moved = posix::rename(partial, dest); !moved) return fail(moved.error().reason());
  // The new name lasts through a power loss; a failure here leaves a whole backup.
  base::discard(posix::fsync_path(dest.has_parent_path() ? dest.parent_path() : fs::path(".")));
  return summary;
}

Result<BackupSummary> read_backup(const fs::path& backup, const std::string& passphrase, const fs::path& target,
                                  const std::string& key_text,
                                  const std::function<Status(const db::Connection&)>& finish,
                                  const ProgressFn& progress) {
  // What the file is decides the sentence: an empty or plain file is told
  // apart before any passphrase is tried.
  std::uint64_t size = 0;
  {
    auto opened = posix::open_regular(backup.string(), UINT64_MAX);
    if (!opened) return base::fail("Could not read the backup: " + opened.error().reason() + " Nothing was changed.");
    size = static_cast<std::uint64_t>(opened->info.st_size);
    char header[16] = {};
    auto got = posix::read(opened->fd.get(), header, sizeof header, backup.string());
    if (!got) return base::fail("Could not read the backup: " + got.error().reason() + " Nothing was changed.");
    if (*got < sizeof header) return base::fail(kNotABackup);
    if (std::string_view(header, sizeof header) == std::string_view("SQLite format 3\0", 16)) {
      return base::fail(kPlainDatabase);
    }
  }

  auto conn = TRY(db::Connection::open(":memory:"));
  base::discard(conn.exec("PRAGMA cipher_log_level = NONE;"));
  // A wrong key reads as "not a database"; a file whose first page decrypts
  // but that is shorter than its header says reads as malformed.
  auto readable = [&] {
    if (!attach(conn, file_uri(backup, "mode=ro"), "backup", passphrase)) return sqlite3_errcode(conn.handle());
    auto s = db::Statement::prepare(conn, "SELECT count(*) FROM backup.sqlite_master");
    if (!s) return sqlite3_errcode(conn.handle());
    return s->step().value_or(false) ? SQLITE_OK : sqlite3_errcode(conn.handle());
  };
  if (const int code = readable(); code != SQLITE_OK) {
    return base::fail(code == SQLITE_CORRUPT ? kDamaged : kWrongPassphrase);
  }

  RowCounts stored;
  std::int64_t format = 0;
  std::int64_t schema = 0;
  {
    auto s = db::Statement::prepare(conn, "SELECT key, value FROM backup.brevanto_backup WHERE key <> 'logo'");
    if (!s) return base::fail(kNotABackup);
    for (;;) {
      auto row = s->step();
      if (!row) return base::fail(kDamaged);
      if (!*row) break;
      const std::string key = s->text(0);
      if (key == "format") format = s->integer(1);
      if (key == "schema") schema = s->integer(1);
      if (key.starts_with("rows.")) stored[key.substr(5)] = s->integer(1);
    }
  }
  if (format < 1) return base::fail(kNotABackup);
  if (format > kBackupFormat || schema > db::kSchemaVersion) return base::fail(kNewer);
  const std::int64_t page_size = single_integer(conn, "PRAGMA backup.page_size").value_or(0);
  if (page_size <= 0 || size % static_cast<std::uint64_t>(page_size) != 0) return base::fail(kDamaged);
  report(progress, "checking");
  base::discard(conn.exec(std::string("PRAGMA backup.cache_size = ") + kCacheKiB + ";"));
  if (!check_copy(conn, "backup", stored)) return base::fail(kDamaged);

  BackupSummary summary;
  summary.matters = stored.contains("matters") ? stored["matters"] : 0;
  {
    auto s = TRY(db::Statement::prepare(conn, "SELECT value FROM backup.brevanto_backup WHERE key = 'logo'"));
    if (TRY(s.step()) && !s.is_null(0)) {
      const auto bytes = s.blob(0);
      summary.logo = std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
  }

  auto file = create_private(target);
  if (!file) return base::fail("Could not create the restored database: " + file.error());
  auto copy = [&]() -> Status {
    {
      auto restored = TRY(open_copy(target, key_text));
      TRY(restored.exec("BEGIN"));
      {
        CopyWatch watch(restored, progress, "restoring", file->get(), size);
        TableCopy plan;
        plan.from_schema = "backup";
        plan.left_out = {"brevanto_backup"};
        TRY(copy_tables(conn, restored, plan));
      }
      TRY(restored.exec("COMMIT"));
    }
    conn.close();

    // The copy as the program will open it: its schema brought up to date,
    // checked against the backup's counts, and the caller's last write.
    auto restored = TRY(open_keyed(target, key_text));
    TRY(db::init_schema(restored));
    TRY(restored.exec(std::string("PRAGMA cache_size = ") + kCacheKiB + ";"));
    TRY(check_copy(restored, "main", stored));
    TRY(finish(restored));
    restored.close();  // folds the write-ahead log into the file
    TRY(posix::fsync(file->get(), target.string()));
    return {};
  };
  if (auto copied = copy(); !copied) {
    conn.close();
    file->reset();
    posix::remove_quietly(target);
    return base::fail("Could not restore the backup: " + copied.error() + ". Nothing was changed.");
  }
  return summary;
}

fs::path restore_target_path(const fs::path& db_path) { return with_suffix(db_path, ".restoring-tmp"); }
fs::path pre_restore_path(const fs::path& db_path) { return with_suffix(db_path, ".pre-restore"); }

Status swap_in_restored(const fs::path& db_path, const fs::path& restored) {
  const fs::path kept = pre_restore_path(db_path);
  if (auto r = posix::unlink(kept); !r) {
    return base::fail("Could not keep the current database aside: " + r.error().reason());
  }
  // The live file gets its second name first, then the restored file takes
  // the path in one rename: the path always names one whole database.
  if (auto r = posix::link(db_path, kept); !r) {
    return base::fail("Could not keep the current database aside: " + r.error().reason());
  }
  base::discard(posix::unlink(with_suffix(db_path, "-wal")));
  base::discard(posix::unlink(with_suffix(db_path, "-shm")));
  if (auto r = posix::rename(restored, db_path); !r) {
    return base::fail("Could not put the restored database in place: " + r.error().reason());
  }
  base::discard(posix::fsync_path(db_path.parent_path()));
  return {};
}

void forget_restore_leftovers(secrets::Keychain& keychain, const fs::path& db_path) {
  const fs::path kept = pre_restore_path(db_path);
  const fs::path target = restore_target_path(db_path);
  std::error_code ec;
  if (!fs::exists(kept, ec) && !fs::exists(target, ec)) return;  // the usual start: no keychain calls
  posix::remove_quietly(kept);
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) posix::remove_quietly(with_suffix(target, suffix));
  base::discard(secrets::remove(keychain, secrets::kDbKeyPreRestoreAccount));
  base::discard(secrets::remove(keychain, secrets::kDbKeyRestoringAccount));
}

}  // namespace crypto
