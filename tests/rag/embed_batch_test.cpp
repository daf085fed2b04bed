// Several embedding requests in flight against a loopback engine whose answers
// come back out of order: results still reach the caller strictly in order.
#include "rag/embed_batch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.hpp"
#include "support/loopback_server.hpp"

namespace {

using base::Json;
using testing_support::LoopbackServer;

// Answers prompt "p<N>" with the embedding [N] after a delay that makes
// every third request the slowest; prompts containing "bad" get a 500, and
// those containing "long" the embedding [N, N].
struct Engine {
  LoopbackServer http;
  std::mutex mutex;  // guards the fields below
  int in_flight = 0;
  int most_in_flight = 0;
  int requests = 0;
  std::set<int> client_ports;

  Engine() {
    http.server.Post("/api/embeddings", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex);
        most_in_flight = std::max(most_in_flight, ++in_flight);
        requests += 1;
        client_ports.insert(req.remote_port);
      }
      const std::string prompt = Json::parse(req.body)["prompt"];
      const int n = std::stoi(prompt.substr(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(n % 3 == 0 ? 25 : 2));
      if (prompt.find("bad") != std::string::npos) {
        res.status = 500;
      } else {
        const Json vector = prompt.find("long") != std::string::npos ? Json{n, n} : Json{n};
        res.set_content(Json{{"embedding", vector}}.dump(), "application/json");
      }
      std::lock_guard lock(mutex);
      in_flight -= 1;
    });
    http.server.set_keep_alive_max_count(1000);  // like the real engine: no per-connection cap
    http.start();
  }
};

std::vector<rag::Chunk> chunks(int n, int bad = -1) {
  std::vector<rag::Chunk> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({static_cast<std::uint64_t>(i + 1), "p" + std::to_string(i) + (i == bad ? " bad" : "")});
  }
  return out;
}

TEST(EmbedBatch, ResultsArriveInOrderWithFourRequestsInFlightOnFourConnections) {
  Engine engine;
  const auto texts = chunks(40, /*bad=*/7);
  std::vector<std::size_t> seen;
  std::size_t runs = 0;
  rag::embed_in_order(engine.http.url(), "m", texts, [&](std::size_t first, std::span<rag::Embedding> run) {
    runs += 1;
    EXPECT_FALSE(run.empty());
    for (std::size_t k = 0; k < run.size(); ++k) {
      const std::size_t i = first + k;
      seen.push_back(i);
      if (i == 7) {
        EXPECT_EQ(run[k] ? "" : run[k].error(), "Ollama embeddings HTTP 500 Internal Server Error");
      } else {
        EXPECT_EQ(run[k].value_or(std::vector<float>{}), std::vector<float>{static_cast<float>(i)}) << i;
      }
    }
    return true;
  });
  std::vector<std::size_t> expected(40);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
  EXPECT_EQ(seen, expected);
  std::lock_guard lock(engine.mutex);
  EXPECT_EQ(engine.requests, 40);
  EXPECT_LE(engine.most_in_flight, 4);
  EXPECT_GE(engine.most_in_flight, 2);
  // Each lane keeps its connection; the one that got the 500 reconnects, as
  // the body of a failed request is never read.
  EXPECT_LE(engine.client_ports.size(), 5u);
}

TEST(EmbedBatch, StoppingEndsTheBatchWithoutRequestingTheRest) {
  Engine engine;
  const auto texts = chunks(200);
  std::vector<std::size_t> seen;
  rag::embed_in_order(engine.http.url(), "m", texts, [&](std::size_t first, std::span<rag::Embedding> run) {
    for (std::size_t k = 0; k < run.size(); ++k) seen.push_back(first + k);
    return seen.size() < 6;
  });
  // Delivery stopped after the run that crossed six results.
  ASSERT_GE(seen.size(), 6u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);
  std::lock_guard lock(engine.mutex);
  EXPECT_LT(engine.requests, 40);
}

TEST(EmbedBatch, AVectorOfAnotherLengthThanTheFirstIsAFailure) {
  Engine engine;
  auto texts = chunks(6);
  texts[3].text += " long";
  std::vector<std::string> outcome;
  rag::embed_in_order(engine.http.url(), "m", texts, [&](std::size_t, std::span<rag::Embedding> run) {
    for (const auto& e : run) outcome.push_back(e ? std::to_string(e->size()) : e.error());
    return true;
  });
  const std::string odd =
      "The local AI engine returned a vector of 2 numbers where the others of this document have 1.";
  EXPECT_EQ(outcome, (std::vector<std::string>{"1", "1", "1", odd, "1", "1"}));
}

TEST(EmbedBatch, UnreachableEngineFailsEveryPassageInOrder) {
  testing_support::DeadPort dead(false);
  const auto texts = chunks(6);
  std::vector<std::size_t> failed;
  rag::embed_in_order(dead.url(), "m", texts, [&](std::size_t first, std::span<rag::Embedding> run) {
    for (std::size_t k = 0; k < run.size(); ++k) {
      if (!run[k]) failed.push_back(first + k);
    }
    return true;
  });
  EXPECT_EQ(failed, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
