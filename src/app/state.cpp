#include "app/state.hpp"

namespace app {

void AppState::register_db(db::Connection conn) {
  if (!db_) db_ = std::make_unique<Db>(std::move(conn));
}

void AppState::register_engine_process() {
  if (!engine_) engine_ = std::make_unique<engine::EngineProcess>();
}

}  // namespace app
