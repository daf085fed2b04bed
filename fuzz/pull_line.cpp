// One line of the streamed model pull, as pull_model_streaming hands it over:
// decoded lossily, without its line feed. A report must reach the page, whose
// events are JSON: it has to serialise.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "check.hpp"
#include "rag/engine_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    const std::string_view line = std::string_view(text).substr(start, lf == std::string::npos ? lf : lf - start);
    if (const auto progress = rag::decode_pull_line(line)) {
      FUZZ_CHECK(progress->model.empty());
      FUZZ_CHECK(base::is_valid_utf8(progress->status));
      const std::string payload = rag::to_json(*progress).dump();
      FUZZ_CHECK(!payload.empty());
    }
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return 0;
}
