// The page's messages as both doors receive them: the bounded JSON parse,
// the message decoding, and the answer text written back. Invariants: a text
// is refused for its depth exactly when it nests deeper than the bound, a
// text holding a NUL byte is refused, an
// accepted text is read as the library reads it, the writer agrees with the
// library, and an answer carrying the message's arguments reads back within
// the bound with the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/args.hpp"
#include "base/json.hpp"
#include "check.hpp"
#include "shell/bridge.hpp"

namespace {

using base::Json;

// The deepest nesting of arrays and objects in a value, without recursion.
std::size_t depth_of(const Json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> todo = {{&root, 0}};
  while (!todo.empty()) {
    auto [j, depth] = todo.back();
    todo.pop_back();
    if (!j->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const Json& child : *j) todo.emplace_back(&child, depth + 1);
  }
  return deepest;
}

std::string library_dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = base::parse_json(text);
  {
    // The library's parser keeps its own stack, so it reads any depth.
    const Json library = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    const bool too_deep = !library.is_discarded() && depth_of(library) > base::kMaxJsonDepth;
    // The library ends its input at a NUL byte; the door refuses any text holding one.
    const bool has_nul = text.find('\0') != std::string_view::npos;
    if (has_nul) {
      FUZZ_CHECK(!parsed);
    } else if (parsed) {
      FUZZ_CHECK(!library.is_discarded() && !too_deep);
      FUZZ_CHECK(library_dump(*parsed) == library_dump(library));
      FUZZ_CHECK(base::dump_lossy(*parsed) == library_dump(library));
    } else if (!library.is_discarded()) {
      FUZZ_CHECK(too_deep);
    }
  }

  auto message = shell::decode_page_message(text);
  FUZZ_CHECK(message.has_value() == (parsed && parsed->is_object()));
  if (!message) return 0;
  const std::string answer = shell::answer_text(message->id, base::Result<Json>(message->args));
  auto back = base::parse_json(answer);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(library_dump((*back)["value"]) == library_dump(message->args));
  FUZZ_CHECK(library_dump((*back)["id"]) == library_dump(message->id));
  // The router's first check on invoke's arguments names the command.
  const app::Args args(message->args, "list_matters");
  if (auto checked = args.check_object(); !checked) {
    FUZZ_CHECK(checked.error().find("for command \"list_matters\"") != std::string::npos);
  }
  return 0;
}
