#pragma once
// Opens brevanto.db encrypted with SQLCipher under a raw 256-bit key kept in
// the keychain, and converts a plain database left by an older version once.
//
// A new key is made only where no data can be under another one: no file, an
// empty file, or a plain database. The caller keeps other starts out while
// this runs (the data folder's start-up lock), so two first starts cannot
// make two keys.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "db/sqlite.hpp"
#include "secrets/keychain.hpp"

namespace crypto {

// File operations of the migration, replaceable so tests can make one fail
// or stop every one after a point, as a crash would.
struct FileOps {
  // Puts `from` at `to` in one step, replacing what was there.
  std::function<base::Status(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // Gives the file at `existing` the second name `name` (a hard link).
  std::function<base::Status(const std::filesystem::path& existing, const std::filesystem::path& name)> link;
  // Removes a name; one that does not exist counts as removed.
  std::function<base::Status(const std::filesystem::path& path)> remove;
};
const FileOps& default_file_ops();

std::filesystem::path migration_target_path(const std::filesystem::path& db_path);  // brevanto.db.migrating-tmp
std::filesystem::path backup_path(const std::filesystem::path& db_path);            // brevanto.db.pre-encryption-backup

// The key text handed to SQLCipher: x'<64 hex>' (a raw key, no derivation).
std::string key_text(const std::string& hex);

// Runs PRAGMA key with the key text as a quoted SQL literal.
base::Status apply_key(db::Connection& conn, const std::string& key_text);

// Opens the file at `path` and keys it with the key text.
base::Result<db::Connection> open_keyed(const std::filesystem::path& path, const std::string& key_text);

// True when "SELECT count(*) FROM sqlite_master" yields a row.
bool can_read(const db::Connection& conn);

// The key from `keychain`, or a new one when there is no key and no data
// under another key can exist. A keychain that cannot be asked, a locked one
// included, is an error and never "no key".
base::Result<db::Connection> open_encrypted_db(secrets::Keychain& keychain, const std::filesystem::path& path,
                                               const FileOps& ops = default_file_ops());

// Copies the plain database into an encrypted one and puts it in the plain
// one's place, keeping the plain file under backup_path. Whenever it stops,
// even between two steps, `path` names one whole database, plain or
// encrypted, with every row.
base::Result<db::Connection> migrate_plaintext_to_encrypted(const std::filesystem::path& path,
                                                            const std::string& key_text, std::int64_t expected,
                                                            const FileOps& ops = default_file_ops());

}  // namespace crypto
