#include "cloud/openai/openai.hpp"

#include <array>
#include <utility>

namespace openai {
namespace {

using base::Json;

cloud::Endpoint endpoint(kBaseUrl);
const cloud::Provider kProvider{"OpenAI", "OpenAI", endpoint};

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
  for (const Json& choice : choices) {
    const Json& message = cloud::object(cloud::required(cloud::object(choice), "message"));
    const Json* content = cloud::optional(message, "content");
    std::string text = content == nullptr ? std::string() : cloud::text(*content);
    if (first) answer = std::move(text);
    first = false;
  }
  return answer;
}

}  // namespace

base::Result<net::Client> client() { return cloud::client(endpoint); }

base::Result<std::string> decode_answer(std::string_view body) { return cloud::decode_answer(kProvider, body, extract); }

base::Result<std::string> generate(const std::string& api_key, const std::string& model, const std::string& prompt) {
  auto http = TRY(client());
  const Json body = cloud::chat_body("max_completion_tokens", model, prompt);
  return cloud::generate(kProvider, http, "/v1/chat/completions", auth_headers(api_key), body, extract);
}

cloud::KeyCheck validate_key(const std::string& api_key) {
  auto http = client();
  if (!http) return {false, http.error()};
  return cloud::check_key(kProvider, *http, "/v1/models", auth_headers(api_key), kKeyFailures);
}

void set_base_url_for_tests(std::string base_url) { endpoint.set_base_url_for_tests(std::move(base_url)); }
void set_time_limit_for_tests(std::chrono::milliseconds limit) { endpoint.set_time_limit_for_tests(limit); }

}  // namespace openai
