#include "base/json.hpp"

#include <charconv>

namespace base {
namespace {

// True when the library would write the text between quotes unchanged.
bool verbatim(std::string_view s) {
  for (const unsigned char c : s) {
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

std::string library_dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void put_string(std::string& out, const std::string& s) {
  if (verbatim(s)) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
  } else {
    out += library_dump(Json(s));
  }
}

template <class Int>
void put_integer(std::string& out, Int v) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

void put(std::string& out, const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : j.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        put_string(out, key);
        out.push_back(':');
        put(out, value);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : j.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        put(out, item);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      put_string(out, j.get_ref<const std::string&>());
      return;
    case Json::value_t::number_integer:
      put_integer(out, j.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      put_integer(out, j.get<std::uint64_t>());
      return;
    case Json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "null";
      return;
    default:  // floating point, binary, discarded: the library's own formatting
      out += library_dump(j);
      return;
  }
}

}  // namespace

std::string dump_lossy(const Json& j) {
  std::string out;
  put(out, j);
  return out;
}

}  // namespace base
