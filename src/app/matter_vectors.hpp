#pragma once
// A matter's chunks with their vectors, as a question ranks them.
#include <memory>
#include <string>

#include "app/state.hpp"
#include "base/result.hpp"
#include "rag/retrieval.hpp"

namespace app {

// Rows read per take of the Db lock while a matter's vectors are loaded: a
// matter of 100,000 passages never holds the lock for long at a time.
inline constexpr std::int64_t kVectorLoadPiece = 4096;

// The matter's vectors from memory, unless its chunks changed since they were
// read (in this process, or in another one: the database's data version tells);
// else read from the database in pieces and kept for the next question.
// Rows come in chunk-ordinal order, ties in storage order.
base::Result<std::shared_ptr<const rag::MatterVectors>> matter_vectors(AppState& state, const std::string& matter_id);

}  // namespace app
