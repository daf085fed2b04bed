#pragma once
// Records leave the core as JSON objects whose keys keep insertion order.
#include <nlohmann/json.hpp>

namespace base {
using Json = nlohmann::ordered_json;
}  // namespace base
