/*
 * Tests the engine HTTP client in rag: the status-line text, the health probe, embed, generate,
 * the streaming model pull and the connection test. Each test sets up one of three kinds of
 * target: an in-process httplib server (LoopbackServer) whose handlers are registered before
 * start(), a separate engine process, or a port that refuses or never answers. Handlers run on
 * server threads, so any state a test changes between calls is atomic or guarded by a mutex.
 * Errors are compared as whole strings, which fixes their exact wording. Pull tests script NDJSON
 * streams with pauses to check line joining, UTF-8 replacement, progress throttling and the
 * success event.
 */
#include "rag/engine_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "rag/embed_batch.hpp"
#include "support/loopback_server.hpp"
#include "support/proxy_stand_in.hpp"
#include "support/stand_in_process.hpp"

namespace {
using base::Json;
using testing_support::DeadPort;
using testing_support::LoopbackServer;
using testing_support::ProxyStandIn;
using testing_support::ScopedEnv;
using testing_support::StandInEngine;
using namespace std::chrono_literals;

// Collects the pull's progress payloads (the emit callback runs on the
// pulling thread; the test reads them after the pull returned).
struct Events {
  std::vector<Json> list;
  // The lambda captures this, so the Events object must outlive every call that holds the returned
  // callback.
  rag::PullEmit emit() {
    return [this](const Json& payload) { list.push_back(payload); };
  }
};

// A pull stream sent piece by piece, each after its pause.
struct Piece {
  // The wait before this piece is written. A non-zero pause makes the client receive the piece as
  // a separate read.
  std::chrono::milliseconds pause;
  std::string bytes;
};

// The script is copied by value into both lambdas, so the handler stays valid after the caller's
// vector is gone. The provider writes every piece in order and then ends the body.
void serve_pull_script(httplib::Server& server, std::vector<Piece> script) {
  server.Post("/api/pull", [script](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/x-ndjson", [script](std::size_t, httplib::DataSink& sink) {
      for (const auto& piece : script) {
        std::this_thread::sleep_for(piece.pause);
        // write returns false once the client has gone. Returning false then stops the provider
        // instead of writing into a closed connection.
        if (!sink.write(piece.bytes.data(), piece.bytes.size())) return false;
      }
      // done() sends the end of the chunked body. Without it the client would keep waiting for
      // more lines.
      sink.done();
      return true;
    });
  });
}

TEST(StatusText, NumberThenStandardPhraseOrUnknownMarker) {
  // The phrase follows the number after one space. Codes with no standard phrase, such as 599 and
  // 299 here, get the fixed marker instead, even inside the 2xx range.
  const std::pair<long, const char*> cases[] = {
      {200, "200 OK"},
      {404, "404 Not Found"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  // Structured bindings walk the pairs. The status is passed as long, matching the element type.
  for (const auto& [code, text] : cases) EXPECT_EQ(rag::status_text(code), text);
}

TEST(EngineClient, NonSuccessStatusesNameTheOperationAndTheStatus) {
  LoopbackServer s;
  std::atomic<int> status{0};
  // One handler serves all three endpoints. status is atomic because the loop writes it while the
  // handler reads it on a server thread.
  auto reply = [&status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    // The body is usable for every endpoint, so each failure below comes from the status alone and
    // not from decoding.
    res.set_content("{\"embedding\":[1],\"response\":\"x\",\"error\":\"model not found\"}", "application/json");
  };
  s.server.Post("/api/embeddings", reply);
  s.server.Post("/api/generate", reply);
  s.server.Post("/api/pull", reply);
  s.start();

  // The pull message differs from the others: it names the model after "for", here m1.
  struct Case {
    int status;
    const char* embed;
    const char* generate;
    const char* pull;
  } cases[] = {
      {404, "Ollama embeddings HTTP 404 Not Found", "Ollama generate HTTP 404 Not Found",
       "Ollama pull HTTP 404 Not Found for m1"},
      {500, "Ollama embeddings HTTP 500 Internal Server Error", "Ollama generate HTTP 500 Internal Server Error",
       "Ollama pull HTTP 500 Internal Server Error for m1"},
      {599, "Ollama embeddings HTTP 599 <unknown status code>", "Ollama generate HTTP 599 <unknown status code>",
       "Ollama pull HTTP 599 <unknown status code> for m1"},
      {302, "Ollama embeddings HTTP 302 Found", "Ollama generate HTTP 302 Found", "Ollama pull HTTP 302 Found for m1"},
  };
  // Each status is tried against all three calls in turn before the next status is set.
  for (const auto& c : cases) {
    status = c.status;
    // Even a 302 counts as failure, and its phrase is the standard "Found".
    auto e = rag::embed(s.url(), "m", "t");
    ASSERT_FALSE(e) << c.status;
    EXPECT_EQ(e.error(), c.embed);
    auto g = rag::generate(s.url(), "m", "p");
    ASSERT_FALSE(g) << c.status;
    EXPECT_EQ(g.error(), c.generate);
    Events events;
    auto p = rag::pull_model_streaming(events.emit(), s.url(), "m1");
    ASSERT_FALSE(p) << c.status;
    EXPECT_EQ(p.error(), c.pull);
    // A rejected pull reports no progress at all.
    EXPECT_TRUE(events.list.empty());
  }
}

TEST(EngineClient, RequestBodiesAreJsonWithKeysInOrder) {
  LoopbackServer s;
  std::mutex mutex;  // guards seen
  std::vector<std::string> seen;
  // Builds one line per request from the method, path, Content-Type and raw body. This fixes the
  // exact wire form, including the JSON key order.
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(req.method + " " + req.path + " [" + req.get_header_value("Content-Type") + "] " + req.body);
    }
    // One reply satisfies every endpoint: a non-empty embedding, a string response and a success
    // line for the pull stream.
    res.set_content("{\"embedding\":[0.5],\"response\":\"\",\"status\":\"success\"}\n", "application/json");
  };
  // The ".*" patterns also match the double-slash path produced below.
  s.server.Get(".*", record);
  s.server.Post(".*", record);
  s.start();

  // Health is a GET to /api/tags with no body and no Content-Type, as the first expected line
  // shows.
  EXPECT_TRUE(rag::health(s.url()));
  ASSERT_TRUE(rag::embed(s.url(), "nomic-embed-text", "Caf\u00e9 \"quoted\"\n"));
  ASSERT_TRUE(rag::generate(s.url(), "qwen3:8b", "PROMPT"));
  // A null emit is accepted; the pull still succeeds.
  ASSERT_TRUE(rag::pull_model_streaming(nullptr, s.url(), "qwen3:8b"));
  // A trailing slash in the base URL is kept: the path gets a double slash.
  ASSERT_TRUE(rag::embed(s.url() + "/", "m", "t"));
  // Text that is not valid UTF-8 is sent with replacement characters.
  ASSERT_TRUE(rag::embed(s.url(), "m", "a\xff" "b"));

  // Key order is model, prompt, then stream. Generate sends stream false, pull sends stream true,
  // and embed sends no stream key. Quotes and the newline in the text are escaped in the JSON.
  const std::vector<std::string> expected = {
      "GET /api/tags [] ",
      "POST /api/embeddings [application/json] {\"model\":\"nomic-embed-text\",\"prompt\":\"Caf\u00e9 \\\"quoted\\\"\\n\"}",
      "POST /api/generate [application/json] {\"model\":\"qwen3:8b\",\"prompt\":\"PROMPT\",\"stream\":false}",
      "POST /api/pull [application/json] {\"model\":\"qwen3:8b\",\"stream\":true}",
      "POST //api/embeddings [application/json] {\"model\":\"m\",\"prompt\":\"t\"}",
      "POST /api/embeddings [application/json] {\"model\":\"m\",\"prompt\":\"a\uFFFDb\"}",
  };
  // The calls run one after another, so the recorded order is fixed and the vectors can be
  // compared directly.
  EXPECT_EQ(seen, expected);
}

TEST(EngineClient, EmbeddingBodiesDecodeOrFailWithTheirCause) {
  LoopbackServer s;
  std::string body;
  std::mutex mutex;  // guards body
  // The handler copies body under the lock, since the loop replaces it between requests.
  s.server.Post("/api/embeddings", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex);
    res.set_content(body, "application/json");
  });
  s.start();

  // Any reply that is not an object with a numeric embedding array gets this one decode message,
  // whatever the cause.
  const std::string decode = "error decoding response body";
  const std::string empty = "The local AI engine returned an empty embedding.";
  const std::string not_finite = "The local AI engine returned an embedding with values that are not finite numbers.";
  // error defaults to empty for the cases that must succeed.
  const struct {
    const char* body;
    std::optional<std::vector<float>> vector;
    std::string error{};
  } cases[] = {
      {R"({"embedding":[3,4.5,-1]})", std::vector<float>{3.0f, 4.5f, -1.0f}},  // returned as sent, not normalised
      {R"({"model":"m","embedding":[0.25],"extra":{"a":1}})", std::vector<float>{0.25f}},
      {"not json", std::nullopt, decode},
      {"", std::nullopt, decode},
      {R"({"vector":[1]})", std::nullopt, decode},
      {R"({"embedding":null})", std::nullopt, decode},
      {R"({"embedding":["1"]})", std::nullopt, decode},
      {R"([1,2])", std::nullopt, decode},
      // Answers that decode but are no usable vector.
      {R"({"embedding":[]})", std::nullopt, empty},
      {R"({"embedding":[0.5,1e39,0.25]})", std::nullopt, not_finite},  // beyond a 32-bit float
      {R"({"embedding":[-1e39]})", std::nullopt, not_finite},
  };
  // Each case sets the body under the lock, then makes one request.
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      body = c.body;
    }
    auto r = rag::embed(s.url(), "m", "t");
    if (c.vector) {
      ASSERT_TRUE(r) << c.body << ": " << r.error();
      // Exact float comparison works because every expected value (3, 4.5, -1, 0.25) is exactly
      // representable.
      EXPECT_EQ(*r, *c.vector) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), c.error) << c.body;
    }
  }
}

// The response string comes back byte for byte, with blanks and newlines intact. A missing or
// non-string response, or a body that is not JSON, gives the decode message.
TEST(EngineClient, GenerateReturnsTheResponseUntrimmedOrTheDecodeText) {
  LoopbackServer s;
  std::string body;
  std::mutex mutex;  // guards body
  s.server.Post("/api/generate", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex);
    res.set_content(body, "application/json");
  });
  s.start();

  const struct {
    const char* body;
    std::optional<std::string> answer;
  } cases[] = {
      {R"({"response":"   "})", "   "},
      {R"({"model":"g","response":"\n Rent is due. \n","done":true})", "\n Rent is due. \n"},
      {R"({"done":true})", std::nullopt},
      {R"({"response":5})", std::nullopt},
      {"<html>", std::nullopt},
  };
  // Same pattern as the embedding test: swap the body under the lock, then call once.
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      body = c.body;
    }
    auto r = rag::generate(s.url(), "g", "p");
    if (c.answer) {
      ASSERT_TRUE(r) << c.body << ": " << r.error();
      EXPECT_EQ(*r, *c.answer);
    } else {
      ASSERT_FALSE(r) << c.body;
      // Every failing case shares this one message.
      EXPECT_EQ(r.error(), "error decoding response body") << c.body;
    }
  }
}

TEST(EngineClient, RefusedConnectionsGiveTheSendErrorWithTheUrl) {
  // Nothing listens on this port, so each connection is refused at once.
  DeadPort dead(/*listening=*/false);
  const std::string base = dead.url();

  EXPECT_FALSE(rag::health(base));
  auto e = rag::embed(base, "m", "t");
  ASSERT_FALSE(e);
  // The send error names the full URL, including the endpoint path.
  EXPECT_EQ(e.error(), "error sending request for url (" + base + "/api/embeddings)");
  auto g = rag::generate(base, "m", "p");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), "error sending request for url (" + base + "/api/generate)");
  auto p = rag::pull_model_streaming(nullptr, base, "qwen3:8b");
  ASSERT_FALSE(p);
  // The pull puts its own sentence naming the model in front of the same send error.
  EXPECT_EQ(p.error(), "Could not reach Ollama to pull qwen3:8b: error sending request for url (" + base + "/api/pull)");
}

TEST(EngineClient, UnusableBaseUrlsFailWithoutARequest) {
  // Health only reports false for an unusable URL. A bare host:port with no scheme is also
  // unusable.
  EXPECT_FALSE(rag::health("not a url"));
  EXPECT_FALSE(rag::health("localhost:11434"));
  auto e = rag::embed("not a url", "m", "t");
  ASSERT_FALSE(e);
  // An unparsable URL gives the bare "builder error" with no URL attached.
  EXPECT_EQ(e.error(), "builder error");
  auto f = rag::embed("ftp://127.0.0.1:1", "m", "t");
  ASSERT_FALSE(f);
  // A URL that parses but has an unusable scheme gets the full endpoint URL in its message.
  EXPECT_EQ(f.error(), "builder error for url (ftp://127.0.0.1:1/api/embeddings)");
  auto p = rag::pull_model_streaming(nullptr, "not a url", "m");
  ASSERT_FALSE(p);
  // The pull adds its usual prefix to the same builder error.
  EXPECT_EQ(p.error(), "Could not reach Ollama to pull m: builder error");
}

TEST(EngineClient, HealthIsTrueOnlyForSuccessStatuses) {
  LoopbackServer s;
  std::atomic<int> status{200};
  s.server.Get("/api/tags", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content("{\"models\":[]}", "application/json");
  });
  s.start();
  // The boundaries: 299 still counts as up, while 301 does not.
  const std::pair<int, bool> cases[] = {{200, true}, {204, true}, {299, true}, {301, false},
                                        {404, false}, {500, false}, {503, false}};
  // The atomic status changes between probes while the handler reads it on a server thread.
  for (const auto& [code, up] : cases) {
    status = code;
    EXPECT_EQ(rag::health(s.url()), up) << code;
  }
}

// Loopback addresses must be reached directly even when proxy variables are set. A remote host
// must still go through the proxy.
TEST(EngineClient, LoopbackEngineNeverGoesThroughAProxyFromTheEnvironment) {
  ProxyStandIn proxy;
  LoopbackServer engine;
  std::atomic<int> reached{0};
  engine.server.Get("/api/tags", [&](const httplib::Request&, httplib::Response& res) {
    ++reached;
    res.set_content("{\"models\":[]}", "application/json");
  });
  engine.server.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++reached;
    res.set_content("{\"embedding\":[0.5],\"response\":\"ok\",\"status\":\"success\"}\n", "application/json");
  });
  engine.start();

  // Both the numeric address from url() and the name localhost count as loopback.
  const std::string urls[] = {engine.url(), "http://localhost:" + std::to_string(engine.port())};
  for (const char* variable : {"http_proxy", "ALL_PROXY", "all_proxy"}) {
    // Each variable is set only for one loop pass, so the cases do not affect each other.
    ScopedEnv env(variable, proxy.url());
    for (const std::string& url : urls) {
      SCOPED_TRACE(std::string(variable) + " " + url);
      EXPECT_TRUE(rag::health(url));
      auto e = rag::embed(url, "m", "privileged and confidential");
      EXPECT_TRUE(e) << e.error();
      auto g = rag::generate(url, "m", "the prompt with passages");
      EXPECT_TRUE(g) << g.error();
      auto p = rag::pull_model_streaming(nullptr, url, "m");
      EXPECT_TRUE(p) << p.error();
    }
  }
  // 3 variables × 2 URLs × 4 requests (tags, embed, generate, pull) = 24. Every request must reach
  // the engine directly.
  EXPECT_EQ(reached.load(), 3 * 2 * 4);
  // The proxy recorded nothing, so no loopback request went through it.
  EXPECT_EQ(proxy.seen(), std::vector<std::string>{});

  // An engine elsewhere (a firm's shared one) is reached the way the
  // environment says: the stand-in does see proxied requests.
  ScopedEnv env("http_proxy", proxy.url());
  (void)rag::embed("http://engine.firm.example:11434", "m", "t");
  const auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 1u);
  // A request through a proxy carries the absolute URL in its request line. The check confirms
  // that this remote request went through the proxy.
  EXPECT_TRUE(seen[0].starts_with("POST http://engine.firm.example:11434/api/embeddings ")) << seen[0];
}

TEST(EngineClient, HealthWaitsForASlowEngine) {
  // Every answer is delayed by 2500 ms, so the default health wait and the connection test must
  // each last longer than that.
  StandInEngine engine({"--latency-ms", "2500"});
  EXPECT_TRUE(rag::health(engine.url()));
  const rag::TestResult test = rag::test_connection(engine.url(), "nomic-embed-text", "qwen3:8b");
  EXPECT_TRUE(test.ok) << test.detail;
}

TEST(EngineClient, HealthGivesUpOnAServerThatNeverAnswers) {
  // The port accepts connections but never replies. With kStartupProbeWait, health must return
  // false instead of blocking.
  DeadPort hung(/*listening=*/true);
  EXPECT_FALSE(rag::health(hung.url(), rag::kStartupProbeWait));
}

TEST(EngineClient, AStuckEngineEndsEachRequestWithASentence) {
  StandInEngine engine({"--hang-posts", "yes"});  // answers GETs, never a POST
  // The stall limit is cut to 400 ms so the hung POSTs fail quickly. Restore's destructor resets
  // it with {} even when an ASSERT leaves the test early.
  rag::set_stall_limit_for_tests(400ms);
  struct Restore {
    ~Restore() { rag::set_stall_limit_for_tests({}); }
  } restore;
  // The test expects this fixed sentence even though the limit was set to 400 ms.
  const std::string stopped = "The local AI engine stopped answering: nothing arrived for 60 seconds.";

  // Health still works because the engine answers GETs; only POSTs hang.
  EXPECT_TRUE(rag::health(engine.url()));
  auto e = rag::embed(engine.url(), "m", "t");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), stopped);
  auto p = rag::pull_model_streaming(nullptr, engine.url(), "m");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "Could not reach Ollama to pull m: " + stopped);
  const rag::TestResult test = rag::test_connection(engine.url(), "nomic-embed-text", "qwen3:8b");
  EXPECT_FALSE(test.ok);
  // The connection test puts the stall sentence inside its embedding-failure detail.
  EXPECT_EQ(test.detail, "Server up, but embedding failed (" + stopped + "). Run `ollama pull nomic-embed-text`.");
  std::vector<std::string> failures;
  const std::vector<rag::Chunk> chunks = {{1, "a"}, {2, "b"}};
  // Each chunk's result in the run is a failed Embedding, so its error text is recorded.
  rag::embed_in_order(engine.url(), "m", chunks, [&](std::size_t, std::span<rag::Embedding> run) {
    for (const auto& r : run) failures.push_back(r ? "stored" : r.error());
    return true;
  });
  // Two chunks give two failures, each carrying the stall sentence.
  EXPECT_EQ(failures, (std::vector<std::string>{stopped, stopped}));
}

TEST(EngineClient, BodyCutShortGivesTheBodyError) {
  LoopbackServer s;
  auto cut = [](const httplib::Request&, httplib::Response& res) {
    // Promises 100 bytes, sends 12, then drops the connection.
    res.set_content_provider(100, "application/json", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset == 0) sink.write("{\"embedding\"", 12);
      return false;
    });
  };
  s.server.Post("/api/embeddings", cut);
  s.server.Post("/api/generate", cut);
  s.start();

  auto e = rag::embed(s.url(), "m", "t");
  ASSERT_FALSE(e);
  // A body that ends early gets the body-error wording together with the full endpoint URL.
  EXPECT_EQ(e.error(), "request or response body error for url (" + s.url() + "/api/embeddings)");
  auto g = rag::generate(s.url(), "m", "p");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), "request or response body error for url (" + s.url() + "/api/generate)");
}

TEST(PullStream, LinesSplitAcrossPiecesAreDecodedOnceAndJunkIsSkipped) {
  LoopbackServer s;
  // Timeline: the first line is split across pieces 1 and 2 and is decoded once as downloading
  // 5/10. Blank and whitespace-only lines, the error line, the junk line and the lines in pieces 3
  // and 4 yield no event. The success line arrives 300 ms later and is emitted.
  serve_pull_script(s.server, {
      {300ms, "{\"status\":\"down"},
      {30ms, "loading\",\"completed\":5,\"total\":10}\n\n   \n"},
      {0ms, "{\"error\":\"pull model manifest: file does not exist\"}\nnot json\n{\"completed\":1}\n"},
      {0ms, "{\"status\":\"negative\",\"completed\":-1}\n{\"status\":\"fraction\",\"total\":2.5}\n"},
      {300ms, "{\"status\":\"success\"}\n"},
      {0ms, "{\"status\":\"success\"}"},  // no line feed: never decoded
  });
  s.start();

  Events events;
  ASSERT_TRUE(rag::pull_model_streaming(events.emit(), s.url(), "nomic-embed-text"));
  // Exactly two events: one progress event and one success.
  ASSERT_EQ(events.list.size(), 2u);
  // Each event carries the model first, then status, completed and total, in that order.
  EXPECT_EQ(events.list[0].dump(),
            R"({"model":"nomic-embed-text","status":"downloading","completed":5,"total":10})");
  // A success line with no counts is reported with completed and total both 0.
  EXPECT_EQ(events.list[1].dump(), R"({"model":"nomic-embed-text","status":"success","completed":0,"total":0})");
}

TEST(PullStream, InvalidUtf8IsReplacedPieceByPiece) {
  LoopbackServer s;
  // The 300 ms pauses make each piece its own read, so each piece is UTF-8 checked separately.
  serve_pull_script(s.server, {
      {300ms, "{\"status\":\"a\xff" "b\"}\n"},
      // "é" split between two pieces: each half is replaced on its own.
      {300ms, "{\"status\":\"caf\xc3"},
      {30ms, "\xa9\"}\n"},
      // A truncated three-byte sequence is one replacement.
      {300ms, "{\"status\":\"\xe2\x82x\"}\n"},
      {0ms, "{\"status\":\"success\"}\n"},
  });
  s.start();

  Events events;
  ASSERT_TRUE(rag::pull_model_streaming(events.emit(), s.url(), "m"));
  std::vector<std::string> statuses;
  for (const auto& e : events.list) statuses.push_back(e["status"].get<std::string>());
  // U+FFFD is the replacement character. The split "é" becomes two of them, one for each half.
  const std::vector<std::string> expected = {"a\uFFFDb", "caf\uFFFD\uFFFD", "\uFFFDx", "success"};
  EXPECT_EQ(statuses, expected);
}

TEST(PullStream, ProgressIsThrottledAndSuccessAlwaysSent) {
  LoopbackServer s;
  // Written by the provider on a server thread and read after the pull returns, so it is atomic.
  std::atomic<long long> stream_ms{0};
  s.server.Post("/api/pull", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/x-ndjson", [&](std::size_t, httplib::DataSink& sink) {
      const auto start = std::chrono::steady_clock::now();
      // 100 lines, 10 ms apart, take about one second. completed runs from 0 to 99.
      for (int i = 0; i < 100; ++i) {
        const std::string line = "{\"status\":\"pulling\",\"completed\":" + std::to_string(i) + ",\"total\":100}\n";
        if (!sink.write(line.data(), line.size())) return false;
        std::this_thread::sleep_for(10ms);
      }
      stream_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                      .count();
      const std::string done = "{\"status\":\"success\"}\n";
      sink.write(done.data(), done.size());
      sink.done();
      return true;
    });
  });
  s.start();

  Events events;
  ASSERT_TRUE(rag::pull_model_streaming(events.emit(), s.url(), "m"));
  // There must be at least one progress event plus the final success.
  ASSERT_GE(events.list.size(), 2u);
  EXPECT_EQ(events.list.back()["status"], "success");
  const std::size_t progress = events.list.size() - 1;
  // One report per full 100 ms of stream at most; the first line, which
  // comes right after the headers, is always dropped.
  EXPECT_LE(progress, static_cast<std::size_t>(stream_ms / 100 + 1)) << "stream took " << stream_ms << " ms";
  // At least three progress events show that throttling still lets progress through.
  EXPECT_GE(progress, 3u);
  std::uint64_t previous = 0;
  // completed must rise strictly. Events keep stream order and none repeats. Because the first
  // line (completed 0) is dropped, the first value is above the starting 0.
  for (std::size_t i = 0; i < progress; ++i) {
    const auto completed = events.list[i]["completed"].get<std::uint64_t>();
    EXPECT_GT(completed, previous) << i;
    previous = completed;
  }
}

TEST(PullStream, StreamWithoutSuccessStillSucceeds) {
  LoopbackServer s;
  // The stream ends with an error line and never sends success.
  serve_pull_script(s.server, {{0ms, "{\"status\":\"pulling manifest\"}\n"},
                               {0ms, "{\"error\":\"pull model manifest: file does not exist\"}\n"}});
  s.start();
  Events events;
  // The pull still counts as successful, and neither line yields an event.
  EXPECT_TRUE(rag::pull_model_streaming(events.emit(), s.url(), "m"));
  EXPECT_TRUE(events.list.empty());
}

TEST(PullStream, BrokenStreamIsReportedAsInterrupted) {
  LoopbackServer s;
  s.server.Post("/api/pull", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/x-ndjson", [](std::size_t, httplib::DataSink& sink) {
      // One complete line is sent, then the provider returns false and the connection drops before
      // the chunked end.
      const std::string line = "{\"status\":\"pulling manifest\"}\n";
      sink.write(line.data(), line.size());
      return false;  // drops the connection mid-stream
    });
  });
  s.start();
  auto r = rag::pull_model_streaming(nullptr, s.url(), "m");
  ASSERT_FALSE(r);
  // An interrupted stream puts its own prefix in front of the body error and the pull URL.
  EXPECT_EQ(r.error(), "Pull stream interrupted: request or response body error for url (" + s.url() + "/api/pull)");
}

TEST(PullStream, AFailingEmitDoesNotStopThePull) {
  LoopbackServer s;
  // The 300 ms gaps let both lines through the throttle, so emit is called twice.
  serve_pull_script(s.server, {{300ms, "{\"status\":\"one\"}\n"}, {300ms, "{\"status\":\"success\"}\n"}});
  s.start();
  int calls = 0;
  auto r = rag::pull_model_streaming(
      [&calls](const Json&) {
        ++calls;
        // Throwing from emit must not end the pull; the exception is caught inside it.
        throw std::runtime_error("page gone");
      },
      s.url(), "m");
  EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(calls, 2);
}

TEST(ConnectionTest, NamesTheFailingStepOrBothModels) {
  LoopbackServer s;
  // tags_status decides whether the server is seen as up. embed_status decides whether the
  // embedding step passes.
  std::atomic<int> tags_status{200}, embed_status{200};
  std::mutex mutex;  // guards embed_request
  std::string embed_request;
  // The models list is empty, yet the success case still reports both models as ready.
  s.server.Get("/api/tags", [&](const httplib::Request&, httplib::Response& res) {
    res.status = tags_status;
    res.set_content("{\"models\":[]}", "application/json");
  });
  s.server.Post("/api/embeddings", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      embed_request = req.body;
    }
    res.status = embed_status;
    res.set_content("{\"embedding\":[0.5]}", "application/json");
  });
  s.start();

  const struct {
    int tags, embed;
    bool ok;
    std::string detail;
  } cases[] = {
      {200, 200, true, "Connected. Models ready: qwen3:8b + nomic-embed-text."},
      {200, 404, false,
       "Server up, but embedding failed (Ollama embeddings HTTP 404 Not Found). Run `ollama pull nomic-embed-text`."},
      {404, 200, false, "No Ollama server at " + s.url() + ". Start it with `ollama serve`."},
  };
  for (const auto& c : cases) {
    tags_status = c.tags;
    embed_status = c.embed;
    auto r = rag::test_connection(s.url(), "nomic-embed-text", "qwen3:8b");
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.detail, c.detail);
    // to_json writes ok before detail, with the same values as the struct.
    EXPECT_EQ(rag::to_json(r).dump(), Json({{"ok", c.ok}, {"detail", c.detail}}).dump());
  }
  std::lock_guard<std::mutex> lock(mutex);
  // The probe embeds the word "ping" with the embedding model. Every case sends the same body, so
  // the last one recorded is enough to check it.
  EXPECT_EQ(embed_request, R"({"model":"nomic-embed-text","prompt":"ping"})");
}

}  // namespace
