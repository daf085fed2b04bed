#include "rag/embed_batch.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "net/http.hpp"
#include "rag/engine_client.hpp"

namespace rag {
namespace {

// What the lanes and the storing thread share.
struct Batch {
  std::mutex mutex;  // guards every field below
  std::condition_variable changed;
  std::size_t next = 0;       // the next index a lane may claim
  std::size_t delivered = 0;  // indices below this went to the sink
  bool stopped = false;       // the sink said stop: claim nothing more
  std::map<std::size_t, Embedding> done;  // finished, not yet delivered
};

Embedding embed_guarded(std::optional<net::Client>& client, const std::string& base_url, const std::string& model,
                        const std::string& text) {
  try {
    if (!client) {
      auto created = engine_connection();
      if (!created) return base::fail(created.error());
      client.emplace(std::move(*created));
    }
    return embed(*client, base_url, model, text);
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
}

// A vector's length must be that of the batch's first one: vectors of
// different lengths cannot be compared, so the odd one is a failure.
void check_length(Embedding& result, std::optional<std::size_t>& length) {
  if (!result) return;
  if (!length) {
    length = result->size();
  } else if (result->size() != *length) {
    result = base::fail("The local AI engine returned a vector of " + std::to_string(result->size()) +
                        " numbers where the others of this document have " + std::to_string(*length) + ".");
  }
}

}  // namespace

void embed_in_order(const std::string& base_url, const std::string& model, std::span<const Chunk> chunks,
                    const EmbedSink& sink, std::size_t in_flight) {
  if (chunks.empty()) return;
  if (in_flight == 0) in_flight = 1;
  const std::size_t lanes = std::min(in_flight, chunks.size());
  // Lanes never run further ahead of the storing thread than this, so a slow
  // store keeps memory bounded.
  const std::size_t window = 4 * lanes;

  Batch batch;
  auto lane = [&] {
    std::optional<net::Client> client;
    for (;;) {
      std::size_t index = 0;
      {
        std::unique_lock lock(batch.mutex);
        batch.changed.wait(lock, [&] {
          return batch.stopped || batch.next >= chunks.size() || batch.next < batch.delivered + window;
        });
        if (batch.stopped || batch.next >= chunks.size()) return;
        index = batch.next++;
      }
      Embedding result = embed_guarded(client, base_url, model, chunks[index].text);
      {
        std::lock_guard lock(batch.mutex);
        batch.done.emplace(index, std::move(result));
      }
      batch.changed.notify_all();
    }
  };

  // Whatever way this function ends, the lanes stop claiming work before
  // they are joined.
  struct StopLanes {
    Batch& batch;
    ~StopLanes() {
      {
        std::lock_guard lock(batch.mutex);
        batch.stopped = true;
      }
      batch.changed.notify_all();
    }
  };
  std::vector<std::jthread> workers;
  workers.reserve(lanes);
  for (std::size_t i = 0; i < lanes; ++i) workers.emplace_back(lane);
  const StopLanes stop_lanes{batch};  // destroyed before the lanes are joined

  std::vector<Embedding> run;
  std::optional<std::size_t> length;  // of the first vector delivered
  for (std::size_t first = 0; first < chunks.size(); first += run.size()) {
    run.clear();
    {
      std::unique_lock lock(batch.mutex);
      batch.changed.wait(lock, [&] { return batch.done.contains(first); });
      for (auto it = batch.done.begin(); it != batch.done.end() && it->first == first + run.size();) {
        run.push_back(std::move(it->second));
        it = batch.done.erase(it);
      }
    }
    for (Embedding& result : run) check_length(result, length);
    bool go_on = false;
    try {
      go_on = sink(first, run);
    } catch (...) {
      go_on = false;
    }
    {
      std::lock_guard lock(batch.mutex);
      batch.delivered = first + run.size();
      if (!go_on) batch.stopped = true;
    }
    batch.changed.notify_all();
    if (!go_on) break;
  }
}

}  // namespace rag
