/*
 * Holds the frame that every provider call shares. generate POSTs a JSON body and turns a network
 * failure or a non-2xx status into a sentence for the user. A 2xx body goes to decode_answer,
 * which parses it, runs the provider's extract and trims the result. check_key looks only at the
 * status of a GET. The decoding helpers throw Undecodable on a wrong type or a missing member, and
 * decode_answer and api_error_message catch it together with JSON exceptions.
 */
#include "cloud/provider.hpp"

#include <utility>

#include "base/text.hpp"

namespace cloud {
namespace {

using base::Json;
using net::is_success;

}  // namespace

std::string api_error_message(std::string_view body) {
  try {
    // A body that does not parse becomes JSON null, which object() rejects, so it follows the same
    // empty-string path as any other shape error.
    const Json reply = base::parse_json(body).value_or(nullptr);
    const Json* error = optional(object(reply), "error");
    if (error == nullptr) return {};
    const Json* message = optional(object(*error), "message");
    return message == nullptr ? std::string() : text(*message);
  } catch (const Undecodable&) {
    return {};
  } catch (const Json::exception&) {
    return {};
  }
}

Json chat_body(const char* limit_key, const std::string& model, const std::string& prompt) {
  Json message = Json::object();
  message["content"] = prompt;
  message["role"] = "user";
  Json body = Json::object();
  // The limit's key differs by provider; OpenAI passes "max_completion_tokens".
  body[limit_key] = kMaxOutputTokens;
  body["messages"] = Json::array({std::move(message)});
  body["model"] = model;
  return body;
}

Json to_json(const KeyCheck& check) {
  Json j = Json::object();
  j["ok"] = check.ok;
  j["detail"] = check.detail;
  return j;
}

std::string Endpoint::base_url() const {
  std::lock_guard lock(mutex_);
  return base_url_.empty() ? std::string(fixed_) : base_url_;
}

net::Limits Endpoint::limits() const {
  std::lock_guard lock(mutex_);
  // A zero or negative test limit falls back to kTimeLimit.
  const std::chrono::milliseconds total = time_limit_.count() > 0 ? time_limit_ : kTimeLimit;
  return net::Limits{total, std::chrono::milliseconds(0)};
}

void Endpoint::set_base_url_for_tests(std::string base_url) {
  std::lock_guard lock(mutex_);
  base_url_ = std::move(base_url);
}

void Endpoint::set_time_limit_for_tests(std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  time_limit_ = limit;
}

base::Result<net::Client> client(const Endpoint& endpoint) { return net::Client::create(endpoint.limits()); }

base::Result<std::string> generate(const Provider& provider, net::Client& client, const std::string& path,
                                   std::vector<net::Header> headers, const Json& body, const Extract& extract) {
  // The content type is added here after the caller's auth headers, so providers never supply it.
  headers.push_back({"content-type", "application/json"});
  net::Request request;
  request.method = "POST";
  request.url = provider.endpoint.base_url() + path;
  request.headers = std::move(headers);
  // A prompt with broken UTF-8 still goes out, with U+FFFD in place of the bad bytes.
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);

  auto response = client.send(request);
  if (!response) return base::fail("Network error: " + response.error());
  const std::string status = std::to_string(response->status);
  // An error status is still reported when its body failed, just with nothing after the colon, as
  // in "OpenAI API error (HTTP 429): ".
  if (!is_success(response->status)) {
    return base::fail(std::string(provider.api) + " API error (HTTP " + status +
                      "): " + (response->body ? api_error_message(*response->body) : std::string()));
  }
  // A 2xx body that broke off gives the client's own text, with no provider prefix.
  if (!response->body) return base::fail(response->body.error());
  return decode_answer(provider, *response->body, extract);
}

base::Result<std::string> decode_answer(const Provider& provider, std::string_view body, const Extract& extract) {
  std::string answer;
  try {
    // TRY passes a failure sentence from extract through unchanged; only thrown decoding errors
    // become kDecodeError.
    answer = TRY(extract(base::parse_json(body).value_or(nullptr)));
  } catch (const Undecodable&) {
    return base::fail(net::kDecodeError);
  } catch (const Json::exception&) {
    return base::fail(net::kDecodeError);
  }
  const std::string_view trimmed = base::trim(answer);
  // For example, an answer of only spaces and newlines trims to nothing and gives "OpenAI returned
  // an empty response."
  if (trimmed.empty()) return base::fail(std::string(provider.api) + " returned an empty response.");
  return std::string(trimmed);
}

KeyCheck check_key(const Provider& provider, net::Client& client, const std::string& path,
                   std::vector<net::Header> headers, std::span<const KeyFailure> failures) {
  net::Request request;
  request.method = "GET";
  request.url = provider.endpoint.base_url() + path;
  request.headers = std::move(headers);
  // No status downloads a body, because the check needs only the status.
  request.wants_body = [](long) { return false; };

  auto response = client.send(request);
  if (!response) return {false, "Network error: " + response.error()};
  // Only 200 counts; another 2xx status, such as 204, falls through to the unexpected-response
  // sentence.
  if (response->status == 200) return {true, kKeyValid};
  for (const auto& failure : failures) {
    if (failure.status == response->status) return {false, std::string(failure.detail)};
  }
  return {false, "Unexpected response from " + std::string(provider.company) + " (HTTP " +
                     std::to_string(response->status) + ")."};
}

const Json& object(const Json& value) {
  if (!value.is_object()) throw Undecodable{};
  return value;
}

const Json& list(const Json& value) {
  if (!value.is_array()) throw Undecodable{};
  return value;
}

std::string text(const Json& value) {
  if (!value.is_string()) throw Undecodable{};
  return value.get<std::string>();
}

const Json& required(const Json& obj, std::string_view key) {
  const Json* member = defaulted(obj, key);
  if (member == nullptr) throw Undecodable{};
  return *member;
}

const Json* optional(const Json& obj, std::string_view key) {
  const Json* member = defaulted(obj, key);
  // A null member counts as absent here, whereas required and defaulted hand it back for the
  // caller's type check to reject.
  return member == nullptr || member->is_null() ? nullptr : member;
}

const Json* defaulted(const Json& obj, std::string_view key) {
  // object() throws first, so find never runs on a value that is not an object.
  auto it = object(obj).find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace cloud
