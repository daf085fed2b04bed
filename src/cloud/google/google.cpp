#include "cloud/google/google.hpp"

#include <array>
#include <utility>

namespace google {
namespace {

using base::Json;

const cloud::Provider kProvider{"Gemini", "Google"};

// Gemini answers a bad key with 400 as well as 401 and 403.
constexpr std::array kKeyFailures = {
    cloud::KeyFailure{400, cloud::kInvalidKey},
    cloud::KeyFailure{401, cloud::kInvalidKey},
    cloud::KeyFailure{403, cloud::kInvalidKey},
};

std::vector<net::Header> auth_headers(const std::string& api_key) { return {{"x-goog-api-key", api_key}}; }

const Json kNoEntries = Json::array();

// A list member that may be absent (then empty).
const Json& list_or_empty(const Json& object, std::string_view key) {
  const Json* member = cloud::defaulted(object, key);
  return member == nullptr ? kNoEntries : cloud::list(*member);
}

// GenerateResponse: "candidates" (absent: none), each with an optional
// "content" whose "parts" (absent: none) carry a "text" (absent: empty).
// The parts of the first candidate are joined with nothing between them.
base::Result<std::string> extract(const Json& reply) {
  const Json& candidates = list_or_empty(cloud::object(reply), "candidates");
  std::string answer;
  bool first = true;
  for (const Json& candidate : candidates) {
    std::string joined;
    if (const Json* content = cloud::optional(cloud::object(candidate), "content")) {
      for (const Json& part : list_or_empty(cloud::object(*content), "parts")) {
        if (const Json* text = cloud::defaulted(cloud::object(part), "text")) joined += cloud::text(*text);
      }
    }
    if (first) answer = std::move(joined);
    first = false;
  }
  return answer;
}

}  // namespace

base::Result<std::string> decode_answer(std::string_view body) { return cloud::decode_answer(kProvider, body, extract); }

base::Result<std::string> generate(const cloud::Endpoint& endpoint, const std::string& api_key,
                                   const std::string& model, const std::string& prompt) {
  Json part = Json::object();
  part["text"] = prompt;
  Json content = Json::object();
  content["parts"] = Json::array({std::move(part)});
  Json config = Json::object();
  config["maxOutputTokens"] = cloud::kMaxOutputTokens;
  Json body = Json::object();
  body["contents"] = Json::array({std::move(content)});
  body["generationConfig"] = std::move(config);
  return cloud::generate(kProvider, endpoint, "/v1beta/models/" + model + ":generateContent", auth_headers(api_key),
                         body, extract);
}

cloud::KeyCheck validate_key(const cloud::Endpoint& endpoint, const std::string& api_key) {
  return cloud::check_key(kProvider, endpoint, "/v1beta/models", auth_headers(api_key), kKeyFailures);
}

}  // namespace google
