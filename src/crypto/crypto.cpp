#include "crypto/crypto.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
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
Status os_link(const fs::path& existing, const fs::path& name) { return posix::link(existing, name); }
Status os_remove(const fs::path& path) { return posix::unlink(path); }


fs::path with_extension(const fs::path& db_path, const char* extension) {
  fs::path p = db_path;
  p.replace_extension(extension);
  return p;
}

fs::path with_suffix(const fs::path& db_path, const char* suffix) { return fs::path(db_path.string() + suffix); }

std::string quote_literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// What sits at the database path, as far as the choice of key goes.
enum class FileState {
  Fresh,  // nothing, or an empty file without a write-ahead log: no data yet
  Plain,  // a plain SQLite database of an older version
  Other,  // an encrypted database, or bytes that may be one
};

Result<FileState> inspect(const fs::path& path) {
  auto nonempty = [](const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    return !ec && size > 0;
  };
  if (!nonempty(path)) return nonempty(with_suffix(path, "-wal")) ? FileState::Other : FileState::Fresh;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return base::fail(path.string() + " could not be read.");
  char header[16] = {};
  if (!in.read(header, sizeof header)) return FileState::Other;  // shorter than a database header
  return std::string_view(header, sizeof header) == std::string_view("SQLite format 3\0", 16) ? FileState::Plain
                                                                                              : FileState::Other;
}

// A new random key, stored and read back unchanged before anything is
// encrypted under it: a keychain that accepts an item it does not give back
// would otherwise leave a database no later start can open.
Result<std::string> make_key(secrets::Keychain& keychain) {
  const std::string hex = base::random_hex(32);
  TRY(secrets::set(keychain, secrets::kDbKeyAccount, hex));
  const auto back = TRY(secrets::lookup(keychain, secrets::kDbKeyAccount));
  if (!back) {
    return base::fail("The new database key could not be read back from the system keychain; no database was created.");
  }
  if (*back != hex) {
    return base::fail(
        "The system keychain gave back a different database key than the one just stored; no database was created.");
  }
  return hex;
}

Result<std::int64_t> count_matters(const db::Connection& conn) {
  auto s = TRY(db::Statement::prepare(conn, "SELECT COUNT(*) FROM matters"));
  if (!TRY(s.step())) return std::int64_t{0};
  return s.integer(0);
}

}  // namespace

Result<db::Connection> open_keyed(const fs::path& path, const std::string& key) {
  auto conn = TRY(db::Connection::open(path.string()));
  TRY(apply_key(conn, key));
  return conn;
}

const FileOps& default_file_ops() {
  static const FileOps ops{os_rename, os_link, os_remove};
  return ops;
}

fs::path migration_target_path(const fs::path& db_path) { return with_extension(db_path, "db.migrating-tmp"); }
fs::path backup_path(const fs::path& db_path) { return with_extension(db_path, "db.pre-encryption-backup"); }

std::string key_text(const std::string& hex) { return "x'" + hex + "'"; }

Status apply_key(db::Connection& conn, const std::string& key) {
  TRY(conn.exec("PRAGMA key = " + quote_literal(key) + ";"));
  // SQLCipher logs decryption failures to stderr by default, and a wrong key
  // is an expected probe here; the program keeps no diagnostic log. Keying
  // resets the level, so it is set afterwards.
  base::discard(conn.exec("PRAGMA cipher_log_level = NONE;"));
  return {};
}

bool can_read(const db::Connection& conn) {
  auto s = db::Statement::prepare(conn, "SELECT count(*) FROM sqlite_master");
  if (!s) return false;
  auto row = s->step();
  return row && *row;
}

Result<db::Connection> open_encrypted_db(secrets::Keychain& keychain, const fs::path& path, const FileOps& ops) {
  const FileState state = TRY(inspect(path));
  // A keychain that cannot be asked is not "no key": making a new one would
  // overwrite the real key and leave every matter unreadable.
  auto stored = TRY(secrets::lookup(keychain, secrets::kDbKeyAccount));
  std::string hex;
  if (stored) {
    hex = *stored;
  } else if (state == FileState::Other) {
    return base::fail("The database key is missing from the system keychain, so " + path.string() +
                      " cannot be opened; the file was left untouched.");
  } else {
    hex = TRY(make_key(keychain));
  }
  const std::string key = key_text(hex);

  {
    auto conn = TRY(open_keyed(path, key));
    if (can_read(conn)) return conn;
  }
  // A restore that stopped after putting its database in place but before
  // storing that database's key as the key above left the key aside.
  if (auto pending = secrets::lookup(keychain, secrets::kDbKeyRestoringAccount); pending && *pending) {
    auto conn = TRY(open_keyed(path, key_text(**pending)));
    if (can_read(conn)) {
      TRY(secrets::set(keychain, secrets::kDbKeyAccount, **pending));
      return conn;
    }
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
  base::discard(ops.remove(tmp));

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
    TRY(plain.exec("DETACH DATABASE encrypted"));
  }

  {
    auto migrated = TRY(open_keyed(tmp, key));
    auto check = TRY(db::Statement::prepare(migrated, "PRAGMA integrity_check"));
    std::string answer = TRY(check.step()) ? check.text(0) : std::string();
    if (answer != "ok") {
      migrated.close();
      base::discard(ops.remove(tmp));
      return base::fail("Migrated database failed integrity check: " + answer);
    }
    // A plain database without a matters table expects none; its migrated
    // copy has none either, which is not a failure.
    auto counted = count_matters(migrated);
    if (!counted && expected > 0) return base::fail(counted.error());
    std::int64_t count = counted.value_or(0);
    if (count < expected) {
      migrated.close();
      base::discard(ops.remove(tmp));
      return base::fail("Migration verification failed: expected at least " + std::to_string(expected) +
                        " matters, found " + std::to_string(count) + ".");
    }
  }

  // The plain file gets its backup name as a second name, and the encrypted
  // copy then replaces it at the path in one rename: at every moment the path
  // names a whole database.
  const fs::path backup = backup_path(path);
  base::discard(ops.remove(backup));
  if (auto r = ops.link(path, backup); !r) return base::fail("Could not back up original database: " + r.error());
  // Closing the plain connection folded its log into the file; what is left
  // of one belongs to no database the path will hold.
  base::discard(ops.remove(with_suffix(path, "-wal")));
  base::discard(ops.remove(with_suffix(path, "-shm")));
  if (auto r = ops.rename(tmp, path); !r) return base::fail("Could not activate encrypted database: " + r.error());

  // An encrypted copy that does not open gives way to the plain file again,
  // so the next start finds the user's data and tries once more.
  auto restore = [&](std::string error) -> Result<db::Connection> {
    if (auto r = ops.rename(backup, path); !r) {
      error += " (the original database remains at " + backup.string() + ")";
    }
    return base::fail(std::move(error));
  };
  auto conn = open_keyed(path, key);
  if (!conn) return restore(conn.error());
  if (!can_read(*conn)) {
    conn->close();
    return restore("Encrypted database failed to open after migration.");
  }
  return std::move(*conn);
}

}  // namespace crypto
