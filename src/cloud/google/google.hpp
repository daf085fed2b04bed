#pragma once
// Google Gemini through its generateContent API: one answer for one prompt,
// and the key check behind the settings' test button. Calls share nothing and
// may run on any thread at once; callers hold no lock while they wait.
#include <string>

#include "base/result.hpp"
#include "cloud/provider.hpp"
#include "net/http.hpp"

namespace google {

inline constexpr const char* kBaseUrl = "https://generativelanguage.googleapis.com";

// The answer to `prompt`, sent to `endpoint` as the one user content, trimmed and never
// empty; or the sentence the user sees (empty answer, API error, network
// error, the client's body or decoding error). The model name goes into the
// request path exactly as given.
base::Result<std::string> generate(const cloud::Endpoint& endpoint, const std::string& api_key,
                                   const std::string& model, const std::string& prompt);

// The answer in the body of a 2xx Gemini's generateContent reply, as generate returns it.
base::Result<std::string> decode_answer(std::string_view body);

// Whether the key may list the models at `endpoint`.
cloud::KeyCheck validate_key(const cloud::Endpoint& endpoint, const std::string& api_key);

}  // namespace google
