// Backups of the whole database with the logo, and restoring one.
//
// Locks:
// - AppState::backup_mutex keeps backups and restores one at a time for
//   their whole run (a second one is refused, never queued); it guards no data.
// - The Db lock is not held while a backup is written or read: both use
//   connections of their own, and the live connection serves every other
//   command meanwhile. A restore takes it only for the swap: closing the live
//   connection, renaming the restored file into place, opening it.
// - The data folder's lock is held for that swap too, so that no other
//   process starts on the folder halfway through it.
//
// Passphrases and keys are wiped when the command ends; none is written to
// the audit log, a message or an event.
#include <filesystem>
#include <mutex>
#include <string>

#include "app/app_dirs.hpp"
#include "app/commands.hpp"
#include "base/ids.hpp"
#include "base/posix.hpp"
#include "base/text.hpp"
#include "crypto/backup.hpp"
#include "crypto/crypto.hpp"
#include "db/db.hpp"
#include "secrets/secrets.hpp"

namespace app {
namespace commands {

namespace fs = std::filesystem;
using base::Json;
using base::Result;
using base::Status;

namespace {

constexpr const char* kBusy = "A backup or restore is already running. Wait for it to finish, then try again.";
constexpr const char* kNoKey = "The database key is missing from the system keychain, so no backup can be made.";
constexpr const char* kInUse =
    "Brevanto is using this database in another window or process. Close it, then restore again. Nothing was "
    "changed.";
constexpr const char* kInDataFolder =
    "Choose a place outside Brevanto's own data folder for the backup, such as an external disk.";
constexpr const char* kProgressEvent = "backup-progress";

crypto::ProgressFn progress_events(Context& ctx) {
  return [&ctx](const crypto::BackupProgress& p) {
    ctx.events.emit(kProgressEvent, Json{{"stage", std::string(p.stage)}, {"done", p.done}, {"total", p.total}});
  };
}

Result<fs::path> data_dir(const AppState& state) {
  if (state.data_dir().empty()) return base::fail("failed to resolve app data dir");
  return state.data_dir();
}

std::string matters_phrase(std::int64_t matters) {
  return std::to_string(matters) + (matters == 1 ? " matter" : " matters");
}

// "<file name> (<n> matters)": what the audit log says of a backup file.
std::string audit_detail(const std::string& path, std::int64_t matters) {
  return posix::last_component(path).value_or(path) + " (" + matters_phrase(matters) + ")";
}

// Puts the restored file in place of the live database and opens it in the
// live connection's place. On a failure the live database stays (or is put
// back) and the live connection is open on it again.
Status swap_database(Context& ctx, const fs::path& dir, const fs::path& live, const fs::path& restored,
                     const std::string& old_key, const std::string& new_key) {
  auto folder = TRY(DataFolderLock::take(dir));
  auto conn = TRY(lock_db(ctx));
  auto open_on = [&](const std::string& key) -> Status {
    auto opened = TRY(crypto::open_keyed(live, key));
    if (!crypto::can_read(opened)) return base::fail("the database did not open with its key");
    TRY(db::init_schema(opened));
    opened.set_clock(ctx.state.env().clock);
    *conn = std::move(opened);
    return {};
  };
  auto give_up = [&](std::string why) -> Status {
    posix::remove_quietly(restored);
    if (auto back = open_on(old_key); !back) why += " (and the database did not open again: " + back.error() + ")";
    return base::fail(std::move(why));
  };

  // Closing the last connection folds the write-ahead log into the file and
  // removes the log: a log or index still there means another process has
  // the database open, and a file renamed under it would meet its log.
  conn->close();
  std::error_code ec;
  if (fs::exists(live.string() + "-wal", ec) || fs::exists(live.string() + "-shm", ec)) return give_up(kInUse);
  if (auto swapped = crypto::swap_in_restored(live, restored); !swapped) {
    return give_up(swapped.error() + " Nothing was changed.");
  }
  if (auto opened = open_on(new_key); !opened) {
    base::discard(posix::rename(crypto::pre_restore_path(live), live));
    return give_up("The restored database did not open (" + opened.error() +
                   "); the previous database is back in place.");
  }
  return {};
}

// The logo of the restored database; the replaced one is kept beside it
// until the next start, as the replaced database is.
void restore_logo(const fs::path& logo, const std::optional<std::string>& bytes) {
  const fs::path kept = logo.string() + ".pre-restore";
  posix::remove_quietly(kept);
  base::discard(posix::rename(logo, kept));  // no logo before is no error
  // The settings of the restored database say whether there is a logo; a
  // logo that cannot be written leaves the reports without one.
  if (bytes) base::discard(posix::replace_file(logo, *bytes, 0600));
}

}  // namespace

Result<Json> export_backup(Context& ctx, const Args& args) {
  auto [dest_path, passphrase] = TRY(read_export_backup_args(args));
  base::Wiped wipe_passphrase(passphrase);
  TRY(crypto::check_passphrase(passphrase));
  std::unique_lock busy(ctx.state.backup_mutex(), std::try_to_lock);
  if (!busy) return base::fail(kBusy);

  const fs::path dir = TRY(data_dir(ctx.state));
  // A backup renamed over the live database, or beside it where a restore
  // or a start clears files away, would take the data with it.
  std::error_code ec;
  if (fs::weakly_canonical(fs::absolute(dest_path), ec).parent_path() == fs::weakly_canonical(dir, ec)) {
    return base::fail(kInDataFolder);
  }
  auto stored = TRY(secrets::lookup(ctx.state.keychain(), secrets::kDbKeyAccount));
  if (!stored) return base::fail(kNoKey);
  std::string key = crypto::key_text(*stored);
  base::Wiped wipe_stored(*stored), wipe_key(key);
  const auto summary = TRY(crypto::write_backup(dir / "brevanto.db", key, TRY(logo_path(ctx.state)), dest_path,
                                                passphrase, progress_events(ctx)));

  if (auto conn = lock_db(ctx)) {
    // An audit entry that cannot be written never fails its command.
    base::discard(db::add_audit(**conn, std::nullopt, "backup_exported", "local", std::nullopt,
                                audit_detail(dest_path, summary.matters)));
  }
  return Json{{"matterCount", summary.matters}};
}

Result<Json> restore_backup(Context& ctx, const Args& args) {
  auto [path, passphrase] = TRY(read_restore_backup_args(args));
  base::Wiped wipe_passphrase(passphrase);
  std::unique_lock busy(ctx.state.backup_mutex(), std::try_to_lock);
  if (!busy) return base::fail(kBusy);

  const fs::path dir = TRY(data_dir(ctx.state));
  const fs::path live = dir / "brevanto.db";
  const fs::path target = crypto::restore_target_path(live);
  auto stored = TRY(secrets::lookup(ctx.state.keychain(), secrets::kDbKeyAccount));
  if (!stored) return base::fail("The database key is missing from the system keychain. Nothing was changed.");
  std::string old_key = crypto::key_text(*stored);
  base::Wiped wipe_stored(*stored), wipe_old_key(old_key);

  // The restored database's key is set aside before anything is encrypted
  // under it: a start that finds the restored file in place but the old key
  // in the keychain opens it with this one.
  std::string hex = base::random_hex(32);
  std::string new_key = crypto::key_text(hex);
  base::Wiped wipe_hex(hex), wipe_new_key(new_key);
  secrets::Keychain& keychain = ctx.state.keychain();
  TRY(secrets::set(keychain, secrets::kDbKeyRestoringAccount, hex));
  auto forget_new_key = [&keychain] { base::discard(secrets::remove(keychain, secrets::kDbKeyRestoringAccount)); };

  auto finish = [&](const db::Connection& restored) -> Status {
    const auto matters = TRY(db::list_matters(restored));
    return db::add_audit(restored, std::nullopt, "backup_restored", "local", std::nullopt,
                         audit_detail(path, static_cast<std::int64_t>(matters.size())));
  };
  auto summary = crypto::read_backup(path, passphrase, target, new_key, finish, progress_events(ctx));
  if (!summary) {
    forget_new_key();
    return base::fail(summary.error());
  }
  if (auto kept = secrets::set(keychain, secrets::kDbKeyPreRestoreAccount, *stored); !kept) {
    posix::remove_quietly(target);
    forget_new_key();
    return base::fail(kept.error() + " Nothing was changed.");
  }
  if (auto swapped = swap_database(ctx, dir, live, target, old_key, new_key); !swapped) {
    forget_new_key();
    return base::fail(swapped.error());
  }

  // The restored database is the live one from here on. When its key cannot
  // be stored as the database key now, the next start takes it from where
  // it was set aside.
  if (secrets::set(keychain, secrets::kDbKeyAccount, hex)) forget_new_key();
  restore_logo(TRY(logo_path(ctx.state)), summary->logo);
  ctx.state.vectors().forget_all();
  return Json{{"matterCount", summary->matters}};
}

// Argument readers.

Result<ExportBackupArgs> read_export_backup_args(const Args& args) {
  ExportBackupArgs out;
  out.dest_path = TRY(args.path("destPath"));
  out.passphrase = TRY(args.text("passphrase"));
  return out;
}

Result<RestoreBackupArgs> read_restore_backup_args(const Args& args) {
  RestoreBackupArgs out;
  out.path = TRY(args.path("path"));
  out.passphrase = TRY(args.text("passphrase"));
  return out;
}

}  // namespace commands
}  // namespace app
