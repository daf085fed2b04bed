#include "crypto/crypto.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/ids.hpp"
#include "base/posix.hpp"
#include "secrets/secrets.hpp"

namespace crypto {
namespace fs = std::filesystem;
using base::Result;
using base::Status;

namespace {

Status os_rename(const fs::path& from, const fs::path& to) { return posix::rename(from, to); }

using posix::remove_quietly;

fs::path with_extension(const fs::path& db_path, const char* extension) {
  fs::path p = db_path;
  p.replace_extension(extension);
  return p;
}

std::string quote_literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

Result<std::int64_t> count_matters(const db::Connection& conn) {
  auto s = TRY(db::Statement::prepare(conn, "SELECT COUNT(*) FROM matters"));
  if (!TRY(s.step())) return std::int64_t{0};
  return s.integer(0);
}

Result<db::Connection> open_keyed(const fs::path& path, const std::string& key) {
  auto conn = TRY(db::Connection::open(path.string()));
  TRY_STATUS(apply_key(conn, key));
  return conn;
}

}  // namespace

const FileOps& default_file_ops() {
  static const FileOps ops{os_rename};
  return ops;
}

fs::path migration_target_path(const fs::path& db_path) { return with_extension(db_path, "db.migrating-tmp"); }
fs::path backup_path(const fs::path& db_path) { return with_extension(db_path, "db.pre-encryption-backup"); }

std::string key_text(const std::string& hex) { return "x'" + hex + "'"; }

Status apply_key(db::Connection& conn, const std::string& key) {
  TRY_STATUS(conn.exec("PRAGMA key = " + quote_literal(key) + ";"));
  // SQLCipher logs decryption failures to stderr by default, and a wrong key
  // is an expected probe here; the program keeps no diagnostic log. Keying
  // resets the level, so it is set afterwards.
  (void)conn.exec("PRAGMA cipher_log_level = NONE;");
  return {};
}

bool can_read(const db::Connection& conn) {
  auto s = db::Statement::prepare(conn, "SELECT count(*) FROM sqlite_master");
  if (!s) return false;
  auto row = s->step();
  return row && *row;
}

Result<db::Connection> open_encrypted_db(const fs::path& path, const FileOps& ops) {
  // A keychain that cannot be asked is not "no key": making a new one would
  // overwrite the real key and leave every matter unreadable.
  auto stored = TRY(secrets::lookup(secrets::kDbKeyAccount));
  std::string hex;
  if (stored) {
    hex = *stored;
  } else {
    hex = base::random_hex(32);
    TRY_STATUS(secrets::set(secrets::kDbKeyAccount, hex));
  }
  const std::string key = key_text(hex);

  {
    auto conn = TRY(open_keyed(path, key));
    if (can_read(conn)) return conn;
  }
  std::int64_t expected = 0;
  {
    auto plain = TRY(db::Connection::open(path.string()));
    if (!can_read(plain)) {
      return base::fail(path.string() + " could not be opened as an encrypted or plain database. It may be corrupted.");
    }
    expected = count_matters(plain).value_or(0);
  }
  return migrate_plaintext_to_encrypted(path, key, expected, ops);
}

Result<db::Connection> migrate_plaintext_to_encrypted(const fs::path& path, const std::string& key,
                                                      std::int64_t expected, const FileOps& ops) {
  const fs::path tmp = migration_target_path(path);
  remove_quietly(tmp);

  {
    auto plain = TRY(db::Connection::open(path.string()));
    {
      auto attach = TRY(db::Statement::prepare(plain, "ATTACH DATABASE ?1 AS encrypted KEY ?2"));
      attach.bind(1, tmp.string()).bind(2, key);
      if (auto r = attach.run(); !r) return base::fail("Could not attach migration target: " + r.error());
    }
    if (auto r = plain.exec("SELECT sqlcipher_export('encrypted')"); !r) {
      return base::fail("sqlcipher_export failed: " + r.error());
    }
    TRY_STATUS(plain.exec("DETACH DATABASE encrypted"));
  }

  {
    auto migrated = TRY(open_keyed(tmp, key));
    auto check = TRY(db::Statement::prepare(migrated, "PRAGMA integrity_check"));
    std::string answer = TRY(check.step()) ? check.text(0) : std::string();
    if (answer != "ok") {
      migrated.close();
      remove_quietly(tmp);
      return base::fail("Migrated database failed integrity check: " + answer);
    }
    // A plain database without a matters table expects none; its migrated
    // copy has none either, which is not a failure.
    auto counted = count_matters(migrated);
    if (!counted && expected > 0) return base::fail(counted.error());
    std::int64_t count = counted.value_or(0);
    if (count < expected) {
      migrated.close();
      remove_quietly(tmp);
      return base::fail("Migration verification failed: expected at least " + std::to_string(expected) +
                        " matters, found " + std::to_string(count) + ".");
    }
  }

  const fs::path backup = backup_path(path);
  remove_quietly(backup);
  if (auto r = ops.rename(path, backup); !r) return base::fail("Could not back up original database: " + r.error());
  remove_quietly(fs::path(path.string() + "-wal"));
  remove_quietly(fs::path(path.string() + "-shm"));

  // From here on the user's data sits under the backup name. Any failure puts
  // it back at the database path, so the next start finds it again instead of
  // an empty new database.
  auto restore = [&](std::string error) -> Result<db::Connection> {
    if (fs::exists(path)) {
      std::error_code ec;
      fs::rename(path, tmp, ec);  // keep the failed copy out of the way; the next attempt deletes it
    }
    if (auto r = ops.rename(backup, path); !r) {
      error += " (the original database remains at " + backup.string() + ")";
    }
    return base::fail(std::move(error));
  };

  if (auto r = ops.rename(tmp, path); !r) return restore("Could not activate encrypted database: " + r.error());
  auto conn = open_keyed(path, key);
  if (!conn) return restore(conn.error());
  if (!can_read(*conn)) {
    conn->close();
    return restore("Encrypted database failed to open after migration.");
  }
  return std::move(*conn);
}

}  // namespace crypto
