#pragma once
// Opens brevanto.db encrypted with SQLCipher under a raw 256-bit key kept in
// the keychain, and converts a plain database left by an older version once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "db/sqlite.hpp"

namespace crypto {

// File operations of the migration, replaceable so tests can make one fail.
struct FileOps {
  std::function<base::Status(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};
const FileOps& default_file_ops();

std::filesystem::path migration_target_path(const std::filesystem::path& db_path);  // brevanto.db.migrating-tmp
std::filesystem::path backup_path(const std::filesystem::path& db_path);            // brevanto.db.pre-encryption-backup

// The key text handed to SQLCipher: x'<64 hex>' (a raw key, no derivation).
std::string key_text(const std::string& hex);

// Runs PRAGMA key with the key text as a quoted SQL literal.
base::Status apply_key(db::Connection& conn, const std::string& key_text);

// True when "SELECT count(*) FROM sqlite_master" yields a row.
bool can_read(const db::Connection& conn);

base::Result<db::Connection> open_encrypted_db(const std::filesystem::path& path,
                                               const FileOps& ops = default_file_ops());

base::Result<db::Connection> migrate_plaintext_to_encrypted(const std::filesystem::path& path,
                                                            const std::string& key_text, std::int64_t expected,
                                                            const FileOps& ops = default_file_ops());

}  // namespace crypto
