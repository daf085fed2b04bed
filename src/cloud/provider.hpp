#pragma once
// What the three cloud providers (modules claude, openai, google) share: the
// frame of one answer request and of one key check, with the sentences that
// name the provider, and the helpers that decode their JSON replies.
//
// Every call builds its own client and shares nothing with other calls; the
// endpoint a call goes to is given to it.
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "net/http.hpp"

namespace cloud {

// A call waits at most this long in all: connect, send, model time, body.
inline constexpr std::chrono::seconds kTimeLimit{120};
inline constexpr int kMaxOutputTokens = 2048;

inline constexpr const char* kKeyValid = "API key is valid.";
inline constexpr const char* kInvalidKey = "Invalid API key.";
inline constexpr const char* kLacksPermission = "This API key lacks permission.";

// Outcome of a key check.
struct KeyCheck {
  bool ok = false;
  std::string detail;
};

// {"ok", "detail"}, in that order.
base::Json to_json(const KeyCheck& check);

// {limit_key: kMaxOutputTokens, "messages": [{"content": prompt, "role":
// "user"}], "model": model}: the chat body Anthropic and OpenAI share, keys
// in alphabetical order (limit_key sorts first in both).
base::Json chat_body(const char* limit_key, const std::string& model, const std::string& prompt);

// Where a provider is reached: its public API host and the time limit of a
// call. Users always have the real ones; tests point them at a loopback
// server and shorten the limit.
struct Endpoint {
  std::string base_url;
  std::chrono::milliseconds time_limit = kTimeLimit;
};

// The names a provider's sentences use.
struct Provider {
  std::string_view api;      // "Claude": "Claude API error (HTTP 429): ...", "Claude returned an empty response."
  std::string_view company;  // "Anthropic": "Unexpected response from Anthropic (HTTP 500)."
};

// A client with the endpoint's time limit, or the HTTP client's error text.
base::Result<net::Client> client(const Endpoint& endpoint);

// Reads the answer text out of a decoded 2xx reply (untrimmed), or returns a
// provider sentence such as a refusal. Throws Undecodable, or a JSON type
// error, for a reply that lacks a required field.
using Extract = std::function<base::Result<std::string>(const base::Json& reply)>;

// The answer in the body of a 2xx reply: decoded, extracted and trimmed of
// white space. Failures: the client's decoding text for a body that does not
// decode or lacks a required field, a sentence of `extract`, or "<api>
// returned an empty response." when nothing remains after trimming.
base::Result<std::string> decode_answer(const Provider& provider, std::string_view body, const Extract& extract);

// error.message of an error reply's body; empty when the body does not
// decode, is not such an object, or has no message.
std::string api_error_message(std::string_view body);

// POSTs `body` as JSON to the endpoint's base URL + `path` with the
// authentication `headers`, and returns the extracted answer trimmed of white space.
// Failures: "Network error: " + the client's text when no status arrived;
// "<api> API error (HTTP <status>): <error.message>" outside 2xx; the client's
// own text for a 2xx body that breaks off or does not decode;
// "<api> returned an empty response." when nothing remains after trimming.
base::Result<std::string> generate(const Provider& provider, const Endpoint& endpoint, const std::string& path,
                                   std::vector<net::Header> headers, const base::Json& body, const Extract& extract);

// A status other than 200 with its own key-check sentence.
struct KeyFailure {
  long status;
  std::string_view detail;
};

// GETs the endpoint's base URL + `path` with `headers`; the body is never
// read. 200 alone means a working key; a status in `failures` gives its
// sentence; any other, "Unexpected response from <company> (HTTP <status>)."
// A client that cannot be made gives the client's error text.
KeyCheck check_key(const Provider& provider, const Endpoint& endpoint, const std::string& path,
                   std::vector<net::Header> headers, std::span<const KeyFailure> failures);

// Decoding helpers for Extract functions. A member "marked optional" may be
// absent or null; one that is merely defaulted may be absent, but null is the
// wrong type, as is anything else that is not what the record says.
struct Undecodable {};

const base::Json& object(const base::Json& value);
const base::Json& list(const base::Json& value);
std::string text(const base::Json& value);
// The member; Undecodable when absent (null is returned for the caller's type check).
const base::Json& required(const base::Json& object, std::string_view key);
// nullptr when absent or null.
const base::Json* optional(const base::Json& object, std::string_view key);
// nullptr when absent.
const base::Json* defaulted(const base::Json& object, std::string_view key);

}  // namespace cloud
