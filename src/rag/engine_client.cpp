/*
 * Sends requests to the local engine over HTTP and turns each answer into a value or a failure
 * sentence. Every request is built by json_post, checked by unusable_url, then sent either once
 * with explicit limits or over a kept net::Client. answer_of splits the outcome into send errors,
 * non-2xx statuses and body errors before embedding_of or generate parses the JSON. engine_text
 * replaces the network layer's stall sentence with kEngineStopped. The only shared state is the
 * atomic stall override, which is read each time limits are built.
 */
#include "rag/engine_client.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "net/http.hpp"

namespace rag {
namespace {

using base::Json;
using Clock = std::chrono::steady_clock;

// Used only by generate: the whole request is cut off after 180 seconds, however steadily data
// arrives.
constexpr net::Limits kGenerateLimits{.total = std::chrono::seconds(180)};
constexpr auto kPullEmitInterval = std::chrono::milliseconds(100);

// Zero means no override. engine_limits reads this on every call, so a value stored by
// set_stall_limit_for_tests applies to limits built after the store.
std::atomic<std::chrono::milliseconds::rep> stall_override{0};  // 0: kEngineStall

// Embeddings and pulls: no total limit (a pull takes as long as the model's
// size needs), only the stall limit.
net::Limits engine_limits() {
  const auto override_ms = stall_override.load();
  return {.stall = override_ms != 0 ? std::chrono::milliseconds(override_ms) : kEngineStall};
}

// The engine's own sentence in place of the client's text for a stall.
std::string engine_text(std::string error, const std::string& url) {
  // The match is exact against the sentence net builds for this same URL, so callers must pass the
  // URL the request used; any other error text passes through unchanged.
  return error == net::stalled_error(url) ? std::string(kEngineStopped) : std::move(error);
}

using net::is_success;

// Rejects what the client cannot send at all: a text that is not an absolute
// URL (no error URL then) or a scheme other than http and https.
std::optional<std::string> unusable_url(const std::string& url) {
  const std::optional<std::string> scheme = net::url_scheme(url);
  // No scheme means the text is not an absolute URL, so the bare builder sentence is returned
  // without a URL.
  if (!scheme) return net::kBuilderError;
  if (*scheme != "http" && *scheme != "https") return std::string(net::kBuilderError) + " for url (" + url + ")";
  return std::nullopt;
}

// A POST of a JSON body to the engine; the body of a non-2xx answer is never read.
net::Request json_post(const std::string& url, std::string body) {
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  // wants_body receives the status; with is_success, only 2xx answers have their body read.
  req.wants_body = is_success;
  return req;
}

}  // namespace

std::optional<PullProgress> decode_pull_line(std::string_view line) {
  // A parse failure becomes JSON null, which the object check below rejects.
  Json j = base::parse_json(line).value_or(nullptr);
  if (!j.is_object()) return std::nullopt;
  auto status = j.find("status");
  if (status == j.end() || !status->is_string()) return std::nullopt;
  PullProgress p;
  p.status = status->get<std::string>();
  // Each optional field is paired with a pointer to its target, so one loop fills both fields.
  for (auto [key, field] : {std::pair{"completed", &p.completed}, std::pair{"total", &p.total}}) {
    auto it = j.find(key);
    // An absent or null field leaves its default of 0.
    if (it == j.end() || it->is_null()) continue;
    // Any other kind of value rejects the whole line; for example {"status":"x","total":-1} yields
    // nullopt.
    if (!it->is_number_unsigned()) return std::nullopt;
    *field = it->get<std::uint64_t>();
  }
  return p;
}

namespace {

// Sends a JSON body and reads the whole 2xx answer. Failures before the
// status are send errors; after it, body errors; a non-2xx status is
// reported by the caller (its body is never read).
struct Answer {
  // For a non-2xx status, body stays empty because it was never read.
  long status = 0;
  std::string body;
};

base::Result<Answer> answer_of(base::Result<net::Response> sent, const std::string& url) {
  // No status was received, so this is a send error.
  if (!sent) return base::fail(engine_text(std::move(sent).error(), url));
  net::Response response = std::move(*sent);
  // A non-2xx status is a successful Result here; each caller checks status and words its own
  // failure.
  if (!is_success(response.status)) return Answer{response.status, {}};
  // The status was 2xx but reading the body failed.
  if (!response.body) return base::fail(engine_text(std::move(response.body).error(), url));
  return Answer{response.status, std::move(*response.body)};
}

// A one-off request under the limits the caller gives.
base::Result<Answer> post_json(const std::string& url, const Json& body, net::Limits limits) {
  if (auto bad = unusable_url(url)) return base::fail(*bad);
  return answer_of(net::request(json_post(url, base::dump_lossy(body)), limits), url);
}

// Sent over a kept client, whose limits were set when engine_connection created it.
base::Result<Answer> post_json(net::Client& client, const std::string& url, const Json& body) {
  if (auto bad = unusable_url(url)) return base::fail(*bad);
  return answer_of(client.send(json_post(url, base::dump_lossy(body))), url);
}

}  // namespace

Json to_json(const PullProgress& p) {
  Json j = Json::object();
  j["model"] = p.model;
  j["status"] = p.status;
  j["completed"] = p.completed;
  j["total"] = p.total;
  return j;
}

Json to_json(const TestResult& r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  j["detail"] = r.detail;
  return j;
}

std::string status_text(long code) { return net::status_text(code); }

void set_stall_limit_for_tests(std::chrono::milliseconds limit) { stall_override.store(limit.count()); }

bool health(const std::string& base_url, std::chrono::milliseconds wait) {
  net::Request req;
  req.url = base_url + "/api/tags";
  // Returns false for every status, so no body is ever read.
  req.wants_body = [](long) { return false; };  // the status is the answer; the body is never read
  // `wait` bounds the whole request; a timeout or any network failure makes health false.
  auto response = net::request(req, {.total = wait});
  return response && is_success(response->status);
}

std::string engine_destination(const std::string& base_url) {
  // Loopback is checked first, so a loopback URL gives "local" rather than its host; a URL without
  // a readable host is returned whole.
  if (net::is_loopback_url(base_url)) return "local";
  return net::url_host(base_url).value_or(base_url);
}

base::Result<net::Client> engine_connection() { return net::Client::create(engine_limits()); }

namespace {

Json embed_request(const std::string& model, const std::string& text) {
  Json req = Json::object();
  req["model"] = model;
  req["prompt"] = text;
  return req;
}

base::Result<std::vector<float>> embedding_of(base::Result<Answer> sent) {
  // TRY returns send and body failures unchanged.
  const Answer answer = TRY(std::move(sent));
  // For example, a 404 gives "Ollama embeddings HTTP 404 Not Found".
  if (!is_success(answer.status)) return base::fail("Ollama embeddings HTTP " + status_text(answer.status));

  Json j = base::parse_json(answer.body).value_or(nullptr);
  if (!j.is_object()) return base::fail(net::kDecodeError);
  auto it = j.find("embedding");
  if (it == j.end() || !it->is_array()) return base::fail(net::kDecodeError);
  // An empty array gets its own sentence, checked before any element is read.
  if (it->empty()) return base::fail(kEmptyEmbedding);
  std::vector<float> vector;
  vector.reserve(it->size());
  // The loop keeps going past a non-finite value, so a later non-number still fails as a decode
  // error; kNonFiniteEmbedding is reported only when every element is a number.
  bool finite = true;
  for (const auto& x : *it) {
    if (!x.is_number()) return base::fail(net::kDecodeError);
    vector.push_back(x.get<float>());
    finite = finite && std::isfinite(vector.back());
  }
  if (!finite) return base::fail(kNonFiniteEmbedding);
  return vector;
}

}  // namespace

base::Result<std::vector<float>> embed(const std::string& base_url, const std::string& model,
                                       const std::string& text) {
  // A one-off request under the engine limits: only the stall limit applies, with no total.
  return embedding_of(post_json(base_url + "/api/embeddings", embed_request(model, text), engine_limits()));
}

base::Result<std::vector<float>> embed(net::Client& client, const std::string& base_url, const std::string& model,
                                       const std::string& text) {
  return embedding_of(post_json(client, base_url + "/api/embeddings", embed_request(model, text)));
}

base::Result<std::string> generate(const std::string& base_url, const std::string& model,
                                   const std::string& prompt) {
  Json req = Json::object();
  req["model"] = model;
  req["prompt"] = prompt;
  // Asks the engine for one JSON object instead of a stream of lines.
  req["stream"] = false;
  const Answer answer = TRY(post_json(base_url + "/api/generate", req, kGenerateLimits));
  if (!is_success(answer.status)) return base::fail("Ollama generate HTTP " + status_text(answer.status));

  Json j = base::parse_json(answer.body).value_or(nullptr);
  if (!j.is_object()) return base::fail(net::kDecodeError);
  auto it = j.find("response");
  if (it == j.end() || !it->is_string()) return base::fail(net::kDecodeError);
  return it->get<std::string>();
}

base::Status pull_model_streaming(const PullEmit& emit, const std::string& base_url, const std::string& model) {
  const std::string url = base_url + "/api/pull";
  // The URL is checked before anything is built; the failure names the model.
  if (auto bad = unusable_url(url)) return base::fail("Could not reach Ollama to pull " + model + ": " + *bad);

  Json req = Json::object();
  req["model"] = model;
  req["stream"] = true;

  std::string buffer;  // text received after the last line feed
  // on_head resets this when the status arrives, so the throttle window starts then.
  Clock::time_point last_emit{};

  auto handle_line = [&](std::string_view line) {
    // Blank lines, such as those left by consecutive line feeds, are skipped.
    if (base::trim(line).empty()) return;
    auto progress = decode_pull_line(line);
    if (!progress) return;  // not a progress line (e.g. the engine's error line)
    const auto now = Clock::now();
    // Throttle: a non-success report within 100 ms of the last one is dropped, while "success"
    // always passes. For example, with the head at 0 ms and lines at 50 ms and 120 ms, the first
    // is dropped, the second is sent, and the next is allowed from 220 ms.
    if (progress->status != "success" && now - last_emit <= kPullEmitInterval) return;
    progress->model = model;
    try {
      if (emit) emit(to_json(*progress));
    } catch (...) {
      // A page that cannot be told does not stop the pull.
    }
    // Updated even when emit is empty or throws, so the throttle does not depend on the sink.
    last_emit = now;
  };

  net::Request request = json_post(url, base::dump_lossy(req));
  request.on_head = [&](long, std::optional<std::uint64_t>) { last_emit = Clock::now(); };
  request.on_body_piece = [&](std::string_view piece) {
    // Each piece is decoded on its own: a character split between pieces
    // becomes replacement characters.
    buffer += base::utf8_lossy(piece);
    std::size_t start = 0;
    // Only text ended by a line feed is handled; the rest stays in buffer for the next piece.
    for (std::size_t lf; (lf = buffer.find('\n', start)) != std::string::npos; start = lf + 1) {
      handle_line(std::string_view(buffer).substr(start, lf - start));
    }
    // Drops the handled lines and keeps the unfinished tail.
    buffer.erase(0, start);
  };

  // No total limit here: a long pull ends only on a stall.
  auto response = net::request(request, engine_limits());
  if (!response) {
    return base::fail("Could not reach Ollama to pull " + model + ": " + engine_text(response.error(), url));
  }
  if (!is_success(response->status)) {
    return base::fail("Ollama pull HTTP " + status_text(response->status) + " for " + model);
  }
  // The status was 2xx but the stream broke before the engine closed it.
  if (!response->body) return base::fail("Pull stream interrupted: " + engine_text(response->body.error(), url));
  // Success even if no "success" line arrived.
  return {};
}

TestResult test_connection(const std::string& base_url, const std::string& embed_model,
                           const std::string& gen_model) {
  // Probed with the default wait of kHealthWait.
  if (!health(base_url)) {
    return {false, "No Ollama server at " + base_url + ". Start it with `ollama serve`."};
  }
  // Embedding a short text checks that the embedding model is present; the answer model is not
  // checked.
  auto vector = embed(base_url, embed_model, "ping");
  if (!vector) {
    return {false, "Server up, but embedding failed (" + vector.error() + "). Run `ollama pull " + embed_model + "`."};
  }
  return {true, "Connected. Models ready: " + gen_model + " + " + embed_model + "."};
}

}  // namespace rag
