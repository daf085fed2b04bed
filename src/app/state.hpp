#pragma once
// The shared application state registered by the setup hook.
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/poison_lock.hpp"
#include "db/sqlite.hpp"
#include "app/vector_cache.hpp"
#include "app/view_cache.hpp"
#include "engine/process.hpp"

namespace app {

// The one database connection of the process. Every command takes this lock
// for its database work and releases it before any wait on the network, the
// engine, a download or a child process. Not re-entrant.
using Db = base::PoisonLock<db::Connection>;

class AppState {
 public:
  // Registering a value that is already registered keeps the first one.
  void register_db(db::Connection conn);
  void register_engine_process();
  void set_data_dir(std::filesystem::path dir) { data_dir_ = std::move(dir); }

  // Null until registered.
  Db* db() const { return db_.get(); }
  engine::EngineProcess* engine_process() const { return engine_.get(); }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  VectorCache& vectors() { return vectors_; }
  ViewCache& views() { return views_; }

 private:
  std::unique_ptr<Db> db_;
  std::unique_ptr<engine::EngineProcess> engine_;
  std::filesystem::path data_dir_;
  VectorCache vectors_;
  ViewCache views_;
};

}  // namespace app
