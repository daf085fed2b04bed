#pragma once
// Backups: one SQLCipher file keyed with the key SQLCipher's own derivation
// makes from a passphrase, with its default settings and the salt in the
// file's header, so that the `sqlcipher` shell opens it with
// PRAGMA key = '<passphrase>'. It holds every table of the database
// (never an API key) and the report logo, in a table of its own
// (brevanto_backup: key, value) beside the format, the schema version and
// each table's row count.
//
// Neither function here needs the live connection or its lock: a backup
// reads the database through a connection of its own, in one read
// transaction, and a restore builds a new database file beside the live one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "db/sqlite.hpp"
#include "secrets/keychain.hpp"

namespace crypto {

inline constexpr std::size_t kMinPassphraseCharacters = 12;
inline constexpr std::size_t kMaxPassphraseBytes = 4096;
// The layout of the brevanto_backup table; a larger number comes from a
// newer program and is not restored.
inline constexpr std::int64_t kBackupFormat = 1;

// How far a long copy has come: `done` of `total` bytes of the file being
// written ("writing", "restoring"), or a step without a measure
// ("checking", both 0).
struct BackupProgress {
  std::string_view stage;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
using ProgressFn = std::function<void(const BackupProgress&)>;

// A passphrase shorter than kMinPassphraseCharacters is refused with a sentence.
base::Status check_passphrase(std::string_view passphrase);

struct BackupSummary {
  std::int64_t matters = 0;
  std::optional<std::string> logo;  // the logo's bytes, when the backup holds one
};

// Writes a backup of the database at `db_path` (keyed with `db_key_text`) to
// `dest`, with the logo file when the database says there is a logo. The
// file is written beside `dest` (dest + ".partial", mode 0600), checked
// (integrity_check, cipher_integrity_check, every table's row count equal to
// the database's at the moment of the copy), synced and only then renamed
// over `dest`: `dest` holds an earlier file or the whole new backup, never a
// part of one.
base::Result<BackupSummary> write_backup(const std::filesystem::path& db_path, const std::string& db_key_text,
                                         const std::filesystem::path& logo_file, const std::filesystem::path& dest,
                                         const std::string& passphrase, const ProgressFn& progress);

// Opens the backup at `backup` with the passphrase and checks it; copies it
// into a new database at `target` (replaced) under the raw key text
// `key_text`, upgraded to this program's schema; checks the copy against the
// backup's row counts; runs `finish` on the copy (a last write, such as an
// audit entry); syncs it. Nothing outside `target` is touched.
base::Result<BackupSummary> read_backup(const std::filesystem::path& backup, const std::string& passphrase,
                                        const std::filesystem::path& target, const std::string& key_text,
                                        const std::function<base::Status(const db::Connection&)>& finish,
                                        const ProgressFn& progress);

std::filesystem::path restore_target_path(const std::filesystem::path& db_path);  // brevanto.db.restoring-tmp
std::filesystem::path pre_restore_path(const std::filesystem::path& db_path);     // brevanto.db.pre-restore

// Puts the database at `restored` in the place of the one at `db_path`,
// which stays at pre_restore_path. No connection may be open on `db_path`
// and no other program may use it. At every moment `db_path` names a whole
// database.
base::Status swap_in_restored(const std::filesystem::path& db_path, const std::filesystem::path& restored);

// At a successful start: removes what the last restore kept or left (the
// replaced database and its key, an unfinished copy, a key set aside).
void forget_restore_leftovers(secrets::Keychain& keychain, const std::filesystem::path& db_path);

}  // namespace crypto
