/*
 * Reads a command's arguments out of a JSON value and turns each mismatch into a message naming
 * the argument and the command. optional treats a missing key and a JSON null alike. required and
 * the typed readers build on it, and each typed reader fails through wrong_type when the JSON kind
 * differs. object returns a nested Args that carries its key as parent_, so errors inside it read
 * as a field of that argument. check_object is the first gate, and it lets null through as no
 * arguments.
 */
#include "app/args.hpp"

#include <limits>

#include "base/text.hpp"

namespace app {
using base::Json;

namespace {
// Unsigned and signed integers, and any kind not listed here, fall to the default "a number".
const char* kind_of(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_float: return "a decimal number";
    default: return "a number";
  }
}
}  // namespace

// Key "id" with no parent gives: argument "id". With parent "filter" it gives: field "id" of
// argument "filter".
std::string Args::name(std::string_view key) const {
  std::string out = parent_.empty() ? "argument \"" : "field \"";
  out += key;
  out += "\"";
  if (!parent_.empty()) out += " of argument \"" + parent_ + "\"";
  return out;
}

std::string Args::wrong_type(std::string_view key, const char* expected, const Json& got) const {
  return "invalid " + name(key) + " for command \"" + std::string(command_) + "\": expected " + expected +
         ", got " + kind_of(got);
}

base::Status Args::check_object() const {
  // Null passes because optional then finds no keys, so each argument reads as absent.
  if (json_.is_object() || json_.is_null()) return {};
  return base::fail("invalid arguments for command \"" + std::string(command_) + "\": expected a JSON object, got " +
                    kind_of(json_));
}

const Json* Args::optional(std::string_view key) const {
  // A null or any other non-object has no keys, so required reports every key as missing.
  if (!json_.is_object()) return nullptr;
  auto it = json_.find(key);
  // A key set to null counts as absent, exactly like a missing key.
  if (it == json_.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Result<const Json*> Args::required(std::string_view key) const {
  const Json* v = optional(key);
  if (v == nullptr) {
    return base::fail("missing required " + name(key) + " for command \"" + std::string(command_) + "\"");
  }
  return v;
}

base::Result<std::string> Args::text(std::string_view key) const {
  const Json* v = TRY(required(key));
  if (!v->is_string()) return base::fail(wrong_type(key, "a string", *v));
  return v->get<std::string>();
}

base::Result<bool> Args::boolean(std::string_view key) const {
  const Json* v = TRY(required(key));
  if (!v->is_boolean()) return base::fail(wrong_type(key, "a boolean", *v));
  return v->get<bool>();
}

base::Result<std::optional<std::vector<std::string>>> Args::optional_text_list(std::string_view key) const {
  // Absent or null gives an empty optional. A value that is present must still pass the full list
  // check.
  if (optional(key) == nullptr) return std::optional<std::vector<std::string>>();
  return std::optional(TRY(text_list(key)));
}

base::Result<std::vector<std::string>> Args::text_list(std::string_view key) const {
  const Json* v = TRY(required(key));
  if (!v->is_array()) return base::fail(wrong_type(key, "a list of strings", *v));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    // The message names the kind of the first bad element, not of the list itself.
    if (!item.is_string()) return base::fail(wrong_type(key, "a list of strings", item));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string Args::control_character(std::string_view key) const {
  return "invalid " + name(key) + " for command \"" + std::string(command_) +
         "\": a path may not contain control characters";
}

base::Result<std::string> Args::path(std::string_view key) const {
  std::string out = TRY(text(key));
  // The type check comes first, so a non-string reports a wrong type rather than a control
  // character.
  if (base::has_control_character(out)) return base::fail(control_character(key));
  return out;
}

base::Result<std::vector<std::string>> Args::path_list(std::string_view key) const {
  std::vector<std::string> out = TRY(text_list(key));
  for (const std::string& p : out) {
    if (base::has_control_character(p)) return base::fail(control_character(key));
  }
  return out;
}

base::Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  const Json* v = optional(key);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return base::fail(wrong_type(key, "a string", *v));
  return std::optional<std::string>(v->get<std::string>());
}

base::Result<std::int64_t> Args::integer_of(std::string_view key, const Json& v) const {
  // Values above INT64_MAX are clamped rather than refused, so 18446744073709551615 reads as
  // 9223372036854775807. Negative numbers take the signed path below, and decimals such as 1.5
  // fail as not an integer.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return u > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(u);
  }
  if (!v.is_number_integer()) return base::fail(wrong_type(key, "an integer", v));
  return v.get<std::int64_t>();
}

base::Result<std::int64_t> Args::integer(std::string_view key) const { return integer_of(key, *TRY(required(key))); }

base::Result<std::optional<std::int64_t>> Args::optional_integer(std::string_view key) const {
  const Json* v = optional(key);
  if (v == nullptr) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(TRY(integer_of(key, *v)));
}

base::Result<double> Args::number(std::string_view key) const {
  const Json* v = TRY(required(key));
  if (!v->is_number()) return base::fail(wrong_type(key, "a number", *v));
  // Integers and decimals are both accepted and converted to double, so integers beyond 2^53 can
  // lose precision.
  return v->get<double>();
}

base::Result<Args> Args::object(std::string_view key) const {
  const Json* v = TRY(required(key));
  if (!v->is_object()) return base::fail(wrong_type(key, "an object", *v));
  // The nested Args keeps the command name and takes the key as its parent for error messages.
  return Args(*v, command_, std::string(key));
}

}  // namespace app
