#include "app/setup.hpp"

#include "app/app_dirs.hpp"
#include "app/environment.hpp"
#include "base/posix.hpp"
#include "crypto/backup.hpp"
#include "crypto/crypto.hpp"
#include "db/db.hpp"
#include "secrets/secrets.hpp"

namespace app {

base::Status setup_hook(AppState& state) {
  auto env = system_environment();
  if (!env) return base::fail("failed to resolve app data dir: " + env.error());
  return setup(state, std::move(*env));
}

base::Status setup(AppState& state, Environment env) {
  const std::filesystem::path data_dir = env.data_dir;
  secrets::Keychain& keychain = *env.keychain;
  base::discard(create_private_dir(data_dir));  // a folder that cannot be made shows up as the failure below
  state.set_environment(std::move(env));

  // One start at a time from the key look-up to a database with its schema
  // and first rows: a second start waits here, then finds the first one's
  // key and data. The hold ends before any command is served.
  auto lock = DataFolderLock::take(data_dir);
  if (!lock) return base::fail("failed to open/migrate encrypted database: " + lock.error());
  auto conn = crypto::open_encrypted_db(keychain, data_dir / "brevanto.db");
  if (!conn) return base::fail("failed to open/migrate encrypted database: " + conn.error());
  if (auto r = db::init_schema(*conn); !r) return base::fail("failed to init schema: " + r.error());
  if (auto r = db::seed_if_empty(*conn); !r) return base::fail("failed to seed: " + r.error());
  secrets::migrate(keychain, *conn);
  // The database opened: what the last restore kept in case it did not can go.
  crypto::forget_restore_leftovers(keychain, data_dir / "brevanto.db");
  posix::remove_quietly(data_dir / "logo.bin.pre-restore");

  state.register_db(std::move(*conn));
  state.register_engine_process();
  return {};
}

}  // namespace app
