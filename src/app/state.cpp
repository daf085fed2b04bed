#include "app/state.hpp"

#include "app/matter_vectors.hpp"

namespace app {

AppState::~AppState() { stopping_ = true; }

void AppState::register_db(db::Connection conn) {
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

}  // namespace app
