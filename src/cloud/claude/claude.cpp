#include "cloud/claude/claude.hpp"

#include <array>
#include <optional>
#include <utility>

namespace claude {
namespace {

using base::Json;

cloud::Endpoint endpoint(kBaseUrl);
const cloud::Provider kProvider{"Claude", "Anthropic", endpoint};

constexpr std::array kKeyFailures = {
    cloud::KeyFailure{401, cloud::kInvalidKey},
    cloud::KeyFailure{403, cloud::kLacksPermission},
};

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

  if (stop_reason == "refusal") return base::fail("Claude declined to answer this request.");
  std::string answer;
  bool first = true;
  for (const auto& [type, text] : blocks) {
    if (type != "text") continue;  // thinking, tool use and the like
    if (!first) answer += '\n';
    answer += text;
    first = false;
  }
  return answer;
}

}  // namespace

base::Result<net::Client> client() { return cloud::client(endpoint); }

base::Result<std::string> decode_answer(std::string_view body) { return cloud::decode_answer(kProvider, body, extract); }

base::Result<std::string> generate(const std::string& api_key, const std::string& model, const std::string& prompt) {
  auto http = TRY(client());
  const Json body = cloud::chat_body("max_tokens", model, prompt);
  return cloud::generate(kProvider, http, "/v1/messages", auth_headers(api_key), body, extract);
}

cloud::KeyCheck validate_key(const std::string& api_key) {
  auto http = client();
  if (!http) return {false, http.error()};
  return cloud::check_key(kProvider, *http, "/v1/models?limit=1", auth_headers(api_key), kKeyFailures);
}

void set_base_url_for_tests(std::string base_url) { endpoint.set_base_url_for_tests(std::move(base_url)); }
void set_time_limit_for_tests(std::chrono::milliseconds limit) { endpoint.set_time_limit_for_tests(limit); }

}  // namespace claude
