/*
 * Implements registration of the shared state and background preloading of matter vectors. Also
 * implements the per-document import cancel flags, kept in a mutex-guarded map.
 */
#include "app/state.hpp"

#include "app/matter_vectors.hpp"

namespace app {

// Set in the destructor body, before the members are destroyed, so a background load still running
// sees stopping() between pieces and gives up.
AppState::~AppState() { stopping_ = true; }

void AppState::register_db(db::Connection conn) {
  // The connection stamps rows with the environment's clock, so set_environment must come first.
  conn.set_clock(env_.clock);
  if (!db_) db_ = std::make_unique<Db>(std::move(conn));
}

void AppState::register_engine_process() {
  if (!engine_) engine_ = std::make_unique<engine::EngineProcess>();
}

void AppState::preload_vectors(const std::string& matter_id) {
  if (!preloading_ || db_ == nullptr) return;
  background_.post([this, matter_id] {
    // A failure here is the next question's to report, when it reads again.
    base::discard(matter_vectors(*this, matter_id));
  });
}

Imports::Flag Imports::begin(const std::string& document_id) {
  std::lock_guard lock(mutex_);
  Flag& flag = running_[document_id];
  // A second begin for the same document replaces its flag with a fresh false one. The earlier
  // holder keeps the old flag, which cancel no longer reaches.
  flag = std::make_shared<std::atomic<bool>>(false);
  return flag;
}

bool Imports::end(const std::string& document_id) {
  std::lock_guard lock(mutex_);
  auto it = running_.find(document_id);
  if (it == running_.end()) return false;
  const bool cancelled = it->second->load();
  running_.erase(it);
  return cancelled;
}

bool Imports::cancel(const std::string& document_id) {
  std::lock_guard lock(mutex_);
  auto it = running_.find(document_id);
  if (it == running_.end()) return false;
  it->second->store(true);
  return true;
}

}  // namespace app
