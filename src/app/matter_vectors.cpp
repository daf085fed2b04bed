/*
 * Loads a matter's vectors by reading its chunk rows in pieces, taking the Db lock afresh for each
 * piece. It then leaves keeping and sharing the result to the vector cache.
 */
#include "app/matter_vectors.hpp"

#include <algorithm>

#include "db/db.hpp"

namespace app {
namespace {

base::Result<Db::Guard> lock(AppState& state) {
  Db* db = state.db();
  if (db == nullptr) return base::fail("The database is not open.");
  return db->lock();
}

base::Result<VectorCache::Vectors> load(AppState& state, const std::string& matter_id) {
  std::vector<db::ChunkRow> rows;
  std::int64_t last = 0;
  for (;;) {
    if (state.stopping()) return base::fail("The program is closing.");
    std::vector<db::ChunkRow> piece;
    {
      auto conn = TRY(lock(state));
      piece = TRY(db::get_matter_chunks_after(*conn, matter_id, last, kVectorLoadPiece, last));
    }
    // A short piece means no rows remain. A matter of exactly 4096 rows therefore takes one more,
    // empty, read.
    const bool done = static_cast<std::int64_t>(piece.size()) < kVectorLoadPiece;
    std::move(piece.begin(), piece.end(), std::back_inserter(rows));
    if (done) break;
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const db::ChunkRow& a, const db::ChunkRow& b) { return a.ordinal < b.ordinal; });
  return std::make_shared<const rag::MatterVectors>(rag::MatterVectors::from_rows(std::move(rows)));
}

}  // namespace

base::Result<std::shared_ptr<const rag::MatterVectors>> matter_vectors(AppState& state, const std::string& matter_id) {
  {
    auto conn = TRY(lock(state));
    // The data version is reported before the cache lookup, so a commit by another process empties
    // the cache and the lookup below loads afresh.
    state.vectors().observe_data_version(TRY(db::data_version(*conn)));
  }
  return state.vectors().get_or_load(matter_id, [&] { return load(state, matter_id); });
}

}  // namespace app
