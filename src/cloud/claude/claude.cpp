/*
 * Talks to Anthropic's Messages API. Each entry point passes the provider names, a path, the key
 * headers and extract to a shared cloud helper, which makes the call and gives the parsed reply to
 * extract for the answer text.
 */
#include "cloud/claude/claude.hpp"

#include <array>
#include <optional>
#include <utility>

namespace claude {
namespace {

using base::Json;

const cloud::Provider kProvider{"Claude", "Anthropic"};

// Statuses that validate_key gives to cloud::check_key, each paired with its failure.
constexpr std::array kKeyFailures = {
    cloud::KeyFailure{401, cloud::kInvalidKey},
    cloud::KeyFailure{403, cloud::kLacksPermission},
};

// Every request carries the key and the pinned API version.
std::vector<net::Header> auth_headers(const std::string& api_key) {
  return {{"x-api-key", api_key}, {"anthropic-version", kApiVersion}};
}

// MessagesResponse: "content" (required list of blocks, each with a required
// "type" and a "text" that defaults to empty) and an optional "stop_reason".
base::Result<std::string> extract(const Json& reply) {
  const Json& content = cloud::list(cloud::required(cloud::object(reply), "content"));
  std::optional<std::string> stop_reason;
  if (const Json* s = cloud::optional(reply, "stop_reason")) stop_reason = cloud::text(*s);

  std::vector<std::pair<std::string, std::string>> blocks;  // type, text
  for (const Json& block : content) {
    std::string type = cloud::text(cloud::required(cloud::object(block), "type"));
    const Json* text = cloud::defaulted(block, "text");
    blocks.emplace_back(std::move(type), text == nullptr ? std::string() : cloud::text(*text));
  }

  // A refusal wins over any text the reply also holds.
  if (stop_reason == "refusal") return base::fail("Claude declined to answer this request.");
  std::string answer;
  bool first = true;
  // Text blocks join with newlines: text A, then thinking, then text B gives A\nB. A reply with no
  // text block gives an empty answer, not an error.
  for (const auto& [type, text] : blocks) {
    if (type != "text") continue;  // thinking, tool use and the like
    if (!first) answer += '\n';
    answer += text;
    first = false;
  }
  return answer;
}

}  // namespace

base::Result<std::string> decode_answer(std::string_view body) { return cloud::decode_answer(kProvider, body, extract); }

base::Result<std::string> generate(const cloud::Endpoint& endpoint, const std::string& api_key,
                                   const std::string& model, const std::string& prompt) {
  const Json body = cloud::chat_body("max_tokens", model, prompt);
  return cloud::generate(kProvider, endpoint, "/v1/messages", auth_headers(api_key), body, extract);
}

cloud::KeyCheck validate_key(const cloud::Endpoint& endpoint, const std::string& api_key) {
  // With limit=1 the key check lists a single model.
  return cloud::check_key(kProvider, endpoint, "/v1/models?limit=1", auth_headers(api_key), kKeyFailures);
}

}  // namespace claude
