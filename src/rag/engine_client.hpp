#pragma once
// HTTP client of the local engine (Ollama): reachability, one embedding, one
// non-streamed answer, and the streamed model pull that reports progress.
//
// Every call builds its own connection (or uses the client it is given) and
// shares nothing with other calls, so calls may run on any thread at once. No call takes a lock; callers must
// release theirs before calling (each may wait on the network).
//
// No call waits for ever: the reachability probe has a time limit, the answer
// a total one, and every other request ends with kEngineStopped once the
// engine has sent nothing for kEngineStall. An engine on this machine's
// loopback address is always reached directly, never through a proxy.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace net {
class Client;
}

namespace rag {

// How long the reachability probe waits for an answer: a loaded machine or a
// firm's shared engine may take seconds. The readiness loop after starting
// the engine probes with the short limit, so that its window stays bounded.
inline constexpr std::chrono::seconds kHealthWait{15};
inline constexpr std::chrono::seconds kStartupProbeWait{2};

// Embeddings and pulls end when the engine sends nothing for this long.
inline constexpr std::chrono::seconds kEngineStall{60};
inline constexpr const char* kEngineStopped =
    "The local AI engine stopped answering: nothing arrived for 60 seconds.";
// Shortens kEngineStall for tests; zero restores it.
void set_stall_limit_for_tests(std::chrono::milliseconds limit);

// Embeddings that are not usable vectors fail with these sentences.
inline constexpr const char* kEmptyEmbedding = "The local AI engine returned an empty embedding.";
inline constexpr const char* kNonFiniteEmbedding =
    "The local AI engine returned an embedding with values that are not finite numbers.";

// Name of the event that carries PullProgress to the page.
inline constexpr const char* kPullProgressEvent = "model-pull-progress";

// One progress report of a model pull.
struct PullProgress {
  std::string model;  // the name the caller asked for, not taken from the stream
  std::string status;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
};

// {"model", "status", "completed", "total"}, in that order.
base::Json to_json(const PullProgress& progress);

// Outcome of a connection test, shown under the settings' test button.
struct TestResult {
  bool ok = false;
  std::string detail;
};

// {"ok", "detail"}, in that order.
base::Json to_json(const TestResult& result);

// The status code, a space and its standard reason phrase ("404 Not Found");
// "<unknown status code>" in place of the phrase for codes without one.
std::string status_text(long code);

// True when GET base_url + "/api/tags" answers with a 2xx status within
// `wait`; false for any other status or failure.
bool health(const std::string& base_url, std::chrono::milliseconds wait = kHealthWait);

// Where the engine at `base_url` is, as the audit log names a destination:
// "local" for this machine's loopback address, otherwise the URL's host.
std::string engine_destination(const std::string& base_url);

// A client for requests to the engine, with the engine's stall limit; for
// callers that keep one connection for many requests.
base::Result<net::Client> engine_connection();

// One embedding of `text`, as the engine sent it. An empty vector and one
// with a value that is not a finite 32-bit float (NaN, infinite, or beyond
// its range) fail with kEmptyEmbedding and kNonFiniteEmbedding.
base::Result<std::vector<float>> embed(const std::string& base_url, const std::string& model,
                                       const std::string& text);
// The same over `client`, whose connection is kept for the caller's next request.
base::Result<std::vector<float>> embed(net::Client& client, const std::string& base_url, const std::string& model,
                                       const std::string& text);

// One non-streamed answer; the "response" text exactly as received. The whole
// request is limited to 180 seconds.
base::Result<std::string> generate(const std::string& base_url, const std::string& model,
                                   const std::string& prompt);

// One line of the pull stream as a report (its "model" left empty): "status"
// is required text; "completed" and "total" are optional unsigned integers (0
// when absent or null). nullopt for anything else, such as an error line.
std::optional<PullProgress> decode_pull_line(std::string_view line);

// Receives each PullProgress payload (as JSON) while a pull runs; called on
// the pulling thread. Whatever it throws is ignored.
using PullEmit = std::function<void(const base::Json& payload)>;

// Pulls `model` and reports progress through `emit`: at most one report per
// 100 ms, the "success" report always. Returns when the engine closes the
// stream, whether or not "success" arrived.
base::Status pull_model_streaming(const PullEmit& emit, const std::string& base_url, const std::string& model);

// The connection test behind "test_ollama": is the engine up, and can it embed
// with the embedding model? The answer model is named but not contacted.
TestResult test_connection(const std::string& base_url, const std::string& embed_model,
                           const std::string& gen_model);

}  // namespace rag
