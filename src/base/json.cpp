#include "base/json.hpp"

#include <charconv>
#include <vector>

#include "base/text.hpp"

namespace base {
namespace {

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

// Numbers the library formats (floating point) and the rare kinds the page
// never sees; `replace` only matters for a binary value's sake.
std::string library_dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Appends `s` as a quoted JSON string, escaped exactly as the library escapes
// (\", \\, \b \f \n \r \t, \u00xx for other controls; everything else as
// is), in one pass that copies runs of plain bytes whole. Returns false, with
// `out` as it was, when `s` is not valid UTF-8.
bool put_escaped(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  out.push_back('"');
  std::size_t run = 0;  // first byte not yet copied
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t len = 0;
      if (!decode_utf8(s, i, len)) {
        out.resize(start);
        return false;
      }
      i += len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(escaped, sizeof escaped);
      }
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
  return true;
}

// Text that is not valid UTF-8 is written as utf8_lossy() makes it.
void put_string(Out& o, std::string_view s) {
  if (put_escaped(o.text, s)) return;
  [[maybe_unused]] const bool valid = put_escaped(o.text, utf8_lossy(s));  // always: utf8_lossy's text is valid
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
