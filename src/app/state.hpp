#pragma once
// The shared application state registered by the setup hook.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/environment.hpp"
#include "base/poison_lock.hpp"
#include "db/sqlite.hpp"
#include "app/vector_cache.hpp"
#include "app/view_cache.hpp"
#include "base/task_pool.hpp"
#include "engine/process.hpp"

namespace app {

// The one database connection of the process. Every command takes this lock
// for its database work and releases it before any wait on the network, the
// engine, a download or a child process. Not re-entrant.
using Db = base::PoisonLock<db::Connection>;

// The documents being imported, each with the flag that cancels its import.
class Imports {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;
  // Registers the document's import; its flag turns true when cancel() names it.
  Flag begin(const std::string& document_id);
  // Ends the import: true when it was cancelled, and no cancel() names it after.
  bool end(const std::string& document_id);
  // Cancels the document's import; false when it is not being imported.
  bool cancel(const std::string& document_id);

 private:
  std::mutex mutex_;  // guards running_
  std::map<std::string, Flag> running_;
};

class AppState {
 public:
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  // Registering a value that is already registered keeps the first one.
  void register_db(db::Connection conn);
  void register_engine_process();
  // Set by start-up before any command runs. Commands read it on any thread
  // without a lock, so it changes only while none runs.
  void set_environment(Environment env) { env_ = std::move(env); }

  // Null until registered.
  Db* db() const { return db_.get(); }
  engine::EngineProcess* engine_process() const { return engine_.get(); }
  const Environment& env() const { return env_; }
  const std::filesystem::path& data_dir() const { return env_.data_dir; }
  secrets::Keychain& keychain() const { return *env_.keychain; }
  VectorCache& vectors() { return vectors_; }
  ViewCache& views() { return views_; }
  Imports& imports() { return imports_; }

  // Doors that stay open (the window, the browser door) turn this on: opening
  // a matter's conversation then starts reading its vectors in the
  // background, so that the first question finds them in memory. A one-shot
  // door leaves it off and exits without waiting for such work.
  void set_preloading(bool on) { preloading_ = on; }
  // Starts the background read of a matter's vectors when preloading is on.
  void preload_vectors(const std::string& matter_id);
  // Held by a backup or a restore for its whole run, so that one runs at a
  // time; guards no data (the Db lock guards the connection).
  std::mutex& backup_mutex() { return backup_; }

  // True once the state is being torn down: background reads stop early.
  bool stopping() const { return stopping_.load(); }

 private:
  std::unique_ptr<Db> db_;
  std::unique_ptr<engine::EngineProcess> engine_;
  Environment env_;
  VectorCache vectors_;
  ViewCache views_;
  Imports imports_;
  std::atomic<bool> preloading_{false};
  std::atomic<bool> stopping_{false};
  std::mutex backup_;
  // Declared last: destroyed (its thread joined) before what its jobs use.
  base::TaskPool background_{1};
};

}  // namespace app
