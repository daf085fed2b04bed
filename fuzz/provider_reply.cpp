// The cloud providers' reply decoders. The first byte picks the provider and
// whether the rest is the body of a 2xx answer or of an error reply.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/text.hpp"
#include "check.hpp"
#include "cloud/claude/claude.hpp"
#include "cloud/google/google.hpp"
#include "cloud/openai/openai.hpp"
#include "cloud/provider.hpp"

namespace {

using Decode = base::Result<std::string> (*)(std::string_view body);
constexpr Decode kDecoders[] = {claude::decode_answer, openai::decode_answer, google::decode_answer};

bool is_trimmed(std::string_view s) { return base::trim(s).size() == s.size(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) != 0) {
    const std::string message = cloud::api_error_message(body);
    FUZZ_CHECK(base::is_valid_utf8(message));
    return 0;
  }
  const auto answer = kDecoders[(data[0] >> 1) % 3](body);
  if (!answer) {
    FUZZ_CHECK(!answer.error().empty());
    return 0;
  }
  // An answer is the trimmed, non-empty text of valid JSON.
  FUZZ_CHECK(!answer->empty());
  FUZZ_CHECK(is_trimmed(*answer));
  FUZZ_CHECK(base::is_valid_utf8(*answer));
  return 0;
}
