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

constexpr std::size_t kPiece = 16 * 1024;

// Where put() writes: a string, handed on in pieces when a writer is given.
struct Out {
  std::string text;
  const std::function<void(std::string_view)>* write = nullptr;

  void flush_if_full() {
    if (write != nullptr && text.size() >= kPiece) {
      (*write)(text);
      text.clear();
    }
  }
};

std::string library_dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void put_string(Out& o, const std::string& s) {
  std::string& out = o.text;
  if (verbatim(s)) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
  } else {
    out += library_dump(Json(s));
  }
}

template <class Int>
void put_integer(Out& o, Int v) {
  std::string& out = o.text;
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

void put(Out& o, const Json& j) {
  std::string& out = o.text;
  o.flush_if_full();
  switch (j.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : j.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        put_string(o, key);
        out.push_back(':');
        put(o, value);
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
        put(o, item);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      put_string(o, j.get_ref<const std::string&>());
      return;
    case Json::value_t::number_integer:
      put_integer(o, j.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      put_integer(o, j.get<std::uint64_t>());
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
  Out o;
  put(o, j);
  return std::move(o.text);
}

void dump_lossy(const Json& j, const std::function<void(std::string_view)>& write) {
  Out o;
  o.text.reserve(kPiece + kPiece / 4);
  o.write = &write;
  put(o, j);
  if (!o.text.empty()) write(o.text);
}

}  // namespace base
