#pragma once
// Embeds a document's chunks with several requests in flight while the
// caller stores the results strictly in chunk order.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "rag/chunk.hpp"

namespace rag {

inline constexpr std::size_t kEmbedRequestsInFlight = 4;

using Embedding = base::Result<std::vector<float>>;

// Receives the next run of finished results in chunk order: run[k] is the
// embedding (or the failure of its request) of chunks[first + k]; a vector
// whose length differs from the first one delivered is a failure too. `first`
// continues where the previous run ended. Called on the thread that called
// embed_in_order. Returning false stops the batch: no further request starts
// and results not yet delivered are dropped.
using EmbedSink = std::function<bool(std::size_t first, std::span<Embedding> run)>;

// Embeds every chunk's text with up to `in_flight` requests at once, each
// lane keeping one connection to the engine for the whole batch. Results that
// finish together reach the sink as one run, so the caller can store them
// with one write. The sink runs while the lanes keep requesting and no lock of
// this function is held, so it may take the caller's locks. Returns once every
// started request has ended.
void embed_in_order(const std::string& base_url, const std::string& model, std::span<const Chunk> chunks,
                    const EmbedSink& sink, std::size_t in_flight = kEmbedRequestsInFlight);

}  // namespace rag
