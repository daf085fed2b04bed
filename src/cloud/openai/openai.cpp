/*
 * Adapts OpenAI's Chat Completions API to the shared cloud frame. generate sends the shared chat
 * body with an OpenAI token-limit key to /v1/chat/completions under a Bearer header; both generate
 * and decode_answer read the reply through extract, and validate_key lists /v1/models.
 */
#include "cloud/openai/openai.hpp"

#include <array>
#include <utility>

namespace openai {
namespace {

using base::Json;

const cloud::Provider kProvider{"OpenAI", "OpenAI"};

// A 401 means an invalid key and a 403 means a key without permission; any other non-200 status
// gets check_key's unexpected-response sentence.
constexpr std::array kKeyFailures = {
    cloud::KeyFailure{401, cloud::kInvalidKey},
    cloud::KeyFailure{403, cloud::kLacksPermission},
};

std::vector<net::Header> auth_headers(const std::string& api_key) { return {{"authorization", "Bearer " + api_key}}; }

// ChatResponse: a required "choices" list whose entries each need a
// "message"; the message's "content" is optional. Only the first choice counts.
base::Result<std::string> extract(const Json& reply) {
  const Json& choices = cloud::list(cloud::required(cloud::object(reply), "choices"));
  std::string answer;
  bool first = true;
  // Every choice is still decoded, so a later choice without a "message" object makes the whole
  // reply undecodable, though only the first one's text is kept.
  for (const Json& choice : choices) {
    const Json& message = cloud::object(cloud::required(cloud::object(choice), "message"));
    const Json* content = cloud::optional(message, "content");
    // Absent or null content gives empty text, which decode_answer then reports as an empty
    // response.
    std::string text = content == nullptr ? std::string() : cloud::text(*content);
    if (first) answer = std::move(text);
    first = false;
  }
  return answer;
}

}  // namespace

base::Result<std::string> decode_answer(std::string_view body) { return cloud::decode_answer(kProvider, body, extract); }

base::Result<std::string> generate(const cloud::Endpoint& endpoint, const std::string& api_key,
                                   const std::string& model, const std::string& prompt) {
  const Json body = cloud::chat_body("max_completion_tokens", model, prompt);
  return cloud::generate(kProvider, endpoint, "/v1/chat/completions", auth_headers(api_key), body, extract);
}

cloud::KeyCheck validate_key(const cloud::Endpoint& endpoint, const std::string& api_key) {
  return cloud::check_key(kProvider, endpoint, "/v1/models", auth_headers(api_key), kKeyFailures);
}

}  // namespace openai
