#pragma once
// OpenAI through its Chat Completions API: one answer for one prompt, and the
// key check behind the settings' test button. Calls share nothing and may run
// on any thread at once; callers hold no lock while they wait.
#include <string>

#include "base/result.hpp"
#include "cloud/provider.hpp"
#include "net/http.hpp"

namespace openai {

inline constexpr const char* kBaseUrl = "https://api.openai.com";

// The answer to `prompt`, sent to `endpoint` as the one user message, trimmed and never
// empty; or the sentence the user sees (empty answer, API error, network
// error, the client's body or decoding error).
base::Result<std::string> generate(const cloud::Endpoint& endpoint, const std::string& api_key,
                                   const std::string& model, const std::string& prompt);

// The answer in the body of a 2xx OpenAI's chat completion reply, as generate returns it.
base::Result<std::string> decode_answer(std::string_view body);

// Whether the key may list the models at `endpoint`.
cloud::KeyCheck validate_key(const cloud::Endpoint& endpoint, const std::string& api_key);

}  // namespace openai
