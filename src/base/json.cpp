#include "base/json.hpp"

#include <charconv>
#include <vector>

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

// A scalar: everything but arrays and objects.
void put_scalar(Out& o, const Json& j) {
  std::string& out = o.text;
  switch (j.type()) {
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

// An array or object being written: `next` is the index of its next member.
struct Open {
  const Json* container;
  std::size_t next;
};

// Writes the value depth-first with an explicit stack instead of recursion.
void put(Out& o, const Json& root) {
  std::string& out = o.text;
  std::vector<Open> open;
  const Json* value = &root;
  for (;;) {
    if (value != nullptr) {
      o.flush_if_full();
      if (value->is_object()) {
        out.push_back('{');
        open.push_back({value, 0});
      } else if (value->is_array()) {
        out.push_back('[');
        open.push_back({value, 0});
      } else {
        put_scalar(o, *value);
      }
      value = nullptr;
    }
    if (open.empty()) return;
    Open& top = open.back();
    if (top.container->is_object()) {
      const auto& members = top.container->get_ref<const Json::object_t&>();
      if (top.next == members.size()) {
        out.push_back('}');
        open.pop_back();
        continue;
      }
      const auto& [key, member] = *(members.cbegin() + static_cast<std::ptrdiff_t>(top.next));
      if (top.next++ > 0) out.push_back(',');
      put_string(o, key);
      out.push_back(':');
      value = &member;
    } else {
      const auto& items = top.container->get_ref<const Json::array_t&>();
      if (top.next == items.size()) {
        out.push_back(']');
        open.pop_back();
        continue;
      }
      if (top.next > 0) out.push_back(',');
      value = &items[top.next++];
    }
  }
}

// True when arrays and objects nest deeper than `limit` anywhere in the text
// (brackets inside strings do not count). One pass, no allocation.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  // A raw NUL is never valid JSON, and the library ends its input at one,
  // which would accept "{}\0anything" as "{}".
  if (text.find('\0') != std::string_view::npos) return fail("The text is not valid JSON.");
  if (nests_deeper_than(text, kMaxJsonDepth)) {
    return fail("The JSON text nests arrays and objects deeper than " + std::to_string(kMaxJsonDepth) + " levels.");
  }
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail("The text is not valid JSON.");
  return j;
}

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
