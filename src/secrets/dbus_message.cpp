/*
 * Marshals outgoing D-Bus method calls and checks and unpacks incoming messages. Body appends
 * values little-endian, each padded to its alignment, and encode_call builds the header with it,
 * back-patching the field array's length through open_array and close_array. On receipt,
 * message_size reads the 16-byte fixed header to learn the full length, and decode_message walks
 * the header fields with a Reader, keeping error name, reply serial and signature and skipping
 * other fields whose type type_span accepts. A Reader failure is sticky: afterwards reads return
 * zero or empty.
 */
#include "secrets/dbus_message.hpp"

namespace secrets::dbus {
namespace {

// Byte order, type, flags and version, then the body length at offset 4, the serial at 8 and the
// header-field array's length at 12.
constexpr std::size_t kFixedHeader = 16;
constexpr int kMaxDepth = 64;  // the format allows 32 arrays and 32 structs deep

enum HeaderField : std::uint8_t {
  kPath = 1,
  kInterface = 2,
  kMember = 3,
  kErrorName = 4,
  kReplySerial = 5,
  kDestination = 6,
  kSignature = 8,
};

std::size_t padding(std::size_t pos, std::size_t n) { return (n - pos % n) % n; }

std::uint32_t load_u32(std::string_view b, bool big_endian) {
  auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
  return big_endian ? (at(0) << 24 | at(1) << 16 | at(2) << 8 | at(3)) : (at(3) << 24 | at(2) << 16 | at(1) << 8 | at(0));
}

// The alignment a value of the type starting with this character needs; for 'a' it is that of the
// array's length word.
std::size_t alignment_of(char type) {
  switch (type) {
    case 'n': case 'q': return 2;
    case 'b': case 'i': case 'u': case 'h': case 's': case 'o': case 'a': return 4;
    case 'x': case 't': case 'd': case '(': case '{': return 8;
    default: return 1;  // y, g, v
  }
}

// Length of the single complete type at the start of `sig`, 0 when there is none.
std::size_t type_span(std::string_view sig, int depth = 0) {
  if (sig.empty() || depth > kMaxDepth) return 0;
  switch (sig[0]) {
    case 'y': case 'b': case 'n': case 'q': case 'i': case 'u': case 'x': case 't': case 'd': case 'h':
    case 's': case 'o': case 'g': case 'v':
      return 1;
    // An array spans its element plus one: for a{sv} the entry {sv} spans 4, so the array spans 5.
    case 'a': {
      const std::size_t inner = type_span(sig.substr(1), depth + 1);
      return inner == 0 ? 0 : inner + 1;
    }
    // Members run up to the closing parenthesis; () with no member, or a struct that is never
    // closed, yields 0.
    case '(': {
      std::size_t pos = 1;
      while (pos < sig.size() && sig[pos] != ')') {
        const std::size_t member = type_span(sig.substr(pos), depth + 1);
        if (member == 0) return 0;
        pos += member;
      }
      return pos < sig.size() && pos > 1 ? pos + 1 : 0;
    }
    case '{': {
      // A dict entry: a basic key, one value, as the element of an array.
      if (sig.size() < 4 || type_span(sig.substr(1, 1)) != 1 || sig[1] == 'v') return 0;
      const std::size_t value = type_span(sig.substr(2), depth + 1);
      if (value == 0 || 2 + value >= sig.size() || sig[2 + value] != '}') return 0;
      return value + 3;
    }
    default:
      return 0;
  }
}

void put_u32_at(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

// Padding counts from the start of bytes, so a body's alignments hold only if it is later placed
// at an 8-aligned offset, as encode_call does.
void Body::align(std::size_t n) { bytes.append(padding(bytes.size(), n), '\0'); }

void Body::byte(std::uint8_t v) { bytes.push_back(static_cast<char>(v)); }

void Body::u32(std::uint32_t v) {
  align(4);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void Body::string(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  bytes.append(s);
  bytes.push_back('\0');
}

void Body::object_path(std::string_view s) { string(s); }

void Body::signature(std::string_view s) {
  byte(static_cast<std::uint8_t>(s.size()));
  bytes.append(s);
  bytes.push_back('\0');
}

void Body::byte_array(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  bytes.append(s);
}

// Writes a zero length to be patched, pads to the element alignment and returns where both are;
// close_array must follow once the elements are appended.
Body::ArrayMark Body::open_array(std::size_t element_alignment) {
  u32(0);
  const std::size_t length_at = bytes.size() - 4;
  align(element_alignment);
  return {length_at, bytes.size()};
}

void Body::close_array(ArrayMark mark) {
  // The length counts the elements only, not the padding before the first.
  put_u32_at(bytes, mark.length_at, static_cast<std::uint32_t>(bytes.size() - mark.first));
}

std::string encode_call(const Call& call) {
  Body h;
  h.byte('l');
  h.byte(static_cast<std::uint8_t>(MessageType::MethodCall));
  h.byte(call.flags);
  h.byte(1);  // protocol version
  h.u32(static_cast<std::uint32_t>(call.body.size()));
  h.u32(call.serial);
  // The fields are an array of (yv) structs, so elements align to 8.
  const Body::ArrayMark fields = h.open_array(8);
  // Each field is an 8-aligned code byte, then a variant: the value's signature followed by the
  // value.
  auto field = [&h](HeaderField code, const char* type, std::string_view value) {
    h.align(8);
    h.byte(code);
    h.signature(type);
    if (type[0] == 'g') {
      h.signature(value);
    } else {
      h.string(value);
    }
  };
  field(kPath, "o", call.path);
  if (!call.interface.empty()) field(kInterface, "s", call.interface);
  field(kMember, "s", call.member);
  if (!call.destination.empty()) field(kDestination, "s", call.destination);
  if (!call.signature.empty()) field(kSignature, "g", call.signature);
  h.close_array(fields);
  // The body starts 8-aligned even when the last field ends short of that; the body length at
  // offset 4 excludes this padding.
  h.align(8);
  h.bytes.append(call.body);
  return std::move(h.bytes);
}

// Example: a fields length of 109 gives a 125-byte header, 3 bytes of padding and, with a 20-byte
// body, 148 in all.
std::expected<std::size_t, std::string> message_size(std::string_view start) {
  if (start.size() < kFixedHeader) return std::unexpected("short message header");
  if (start[0] != 'l' && start[0] != 'B') return std::unexpected("unknown byte order");
  if (start[3] != 1) return std::unexpected("unknown protocol version");
  const bool big = start[0] == 'B';
  // Both lengths are widened, so their sum cannot wrap before the size limit is checked.
  const std::uint64_t body = load_u32(start.substr(4), big);
  const std::uint64_t fields = load_u32(start.substr(12), big);
  const std::uint64_t header = kFixedHeader + fields;
  const std::uint64_t total = header + padding(header, 8) + body;
  if (total > kMaxMessageSize) return std::unexpected("message too large");
  return static_cast<std::size_t>(total);
}

std::expected<Message, std::string> decode_message(std::string_view bytes) {
  auto size = message_size(bytes);
  if (!size) return std::unexpected(size.error());
  if (*size != bytes.size()) return std::unexpected("message size mismatch");
  Message m;
  m.big_endian = bytes[0] == 'B';
  m.type = static_cast<MessageType>(static_cast<unsigned char>(bytes[1]));
  m.flags = static_cast<std::uint8_t>(bytes[2]);
  m.serial = load_u32(bytes.substr(8), m.big_endian);
  const std::size_t fields = load_u32(bytes.substr(12), m.big_endian);
  const std::size_t body = load_u32(bytes.substr(4), m.big_endian);

  // The Reader sees only the field array; it begins at offset 16, a multiple of 8, so its
  // alignments match the message's.
  Reader r(bytes.substr(kFixedHeader, fields), m.big_endian);
  while (r.before(fields)) {
    r.align(8);
    const std::uint8_t code = r.byte();
    const std::string type = r.signature();
    if (!r.ok()) break;
    // A known code with an unexpected type falls through and is skipped like an unknown field.
    if (code == kErrorName && type == "s") {
      m.error_name = r.string();
    } else if (code == kReplySerial && type == "u") {
      m.reply_serial = r.u32();
    } else if (code == kSignature && type == "g") {
      m.signature = r.signature();
    } else if (type_span(type) == type.size()) {
      r.skip(type);
    } else {
      r.fail();
    }
  }
  if (!r.ok()) return std::unexpected("malformed message header");
  if (m.type < MessageType::MethodCall || m.type > MessageType::Signal) return std::unexpected("unknown message type");
  m.body.assign(bytes.substr(bytes.size() - body));
  return m;
}

// Comparing with the remaining size, rather than pos_ + n, cannot overflow, since pos_ never
// passes the end.
bool Reader::take(std::size_t n, std::string_view& out) {
  if (!ok_ || n > data_.size() - pos_) {
    ok_ = false;
    return false;
  }
  out = data_.substr(pos_, n);
  pos_ += n;
  return true;
}

void Reader::align(std::size_t n) {
  std::string_view pad;
  if (!take(padding(pos_, n), pad)) return;
  for (char c : pad) {
    if (c != '\0') ok_ = false;
  }
}

std::uint8_t Reader::byte() {
  std::string_view b;
  return take(1, b) ? static_cast<std::uint8_t>(b[0]) : 0;
}

std::uint32_t Reader::u32() {
  align(4);
  std::string_view b;
  return take(4, b) ? load_u32(b, big_endian_) : 0;
}

// Takes length bytes plus a NUL; a string with an inner NUL or without the terminator fails the
// reader.
std::string Reader::text(std::size_t length) {
  std::string_view b;
  if (!take(length + 1, b)) return {};
  // Terminated by one NUL and free of others.
  if (b.back() != '\0' || b.substr(0, length).find('\0') != std::string_view::npos) {
    ok_ = false;
    return {};
  }
  return std::string(b.substr(0, length));
}

std::string Reader::string() {
  const std::uint32_t length = u32();
  return ok_ ? text(length) : std::string();
}

std::string Reader::object_path() {
  std::string path = string();
  if (ok_ && (path.empty() || path[0] != '/')) {
    ok_ = false;
    return {};
  }
  return path;
}

std::string Reader::signature() {
  const std::uint8_t length = byte();
  return ok_ ? text(length) : std::string();
}

// Returns the offset just past the elements, checked to lie inside the data; on failure it returns
// the current position instead.
std::size_t Reader::open_array(std::size_t element_alignment) {
  const std::uint32_t length = u32();
  align(element_alignment);
  if (!ok_ || length > data_.size() - pos_) {
    ok_ = false;
    return pos_;
  }
  return pos_ + length;
}

std::string Reader::byte_array() {
  const std::size_t end = open_array(1);
  std::string_view b;
  return ok_ && take(end - pos_, b) ? std::string(b) : std::string();
}

void Reader::skip(std::string_view type) {
  if (type_span(type) != type.size() || type.empty()) {
    ok_ = false;
    return;
  }
  skip_one(type, 0);
}

// Consumes the type it skips from the front of type, so struct members can be walked in sequence;
// each nesting level adds one to depth.
void Reader::skip_one(std::string_view& type, int depth) {
  if (!ok_ || type.empty() || depth > kMaxDepth) {
    ok_ = false;
    return;
  }
  const char t = type[0];
  std::string_view ignored;
  switch (t) {
    case 'y':
      take(1, ignored);
      type.remove_prefix(1);
      return;
    case 'n': case 'q':
      align(2);
      take(2, ignored);
      type.remove_prefix(1);
      return;
    case 'b': case 'i': case 'u': case 'h':
      (void)u32();
      type.remove_prefix(1);
      return;
    case 'x': case 't': case 'd':
      align(8);
      take(8, ignored);
      type.remove_prefix(1);
      return;
    case 's': case 'o':
      (void)string();
      type.remove_prefix(1);
      return;
    case 'g':
      (void)signature();
      type.remove_prefix(1);
      return;
    // A variant carries its own signature, which must be exactly one complete type; its value is
    // skipped against that signature.
    case 'v': {
      const std::string inner = signature();
      type.remove_prefix(1);
      if (!ok_ || inner.empty() || type_span(inner) != inner.size()) {
        ok_ = false;
        return;
      }
      std::string_view rest = inner;
      skip_one(rest, depth + 1);
      return;
    }
    // The element type is found once, and each element is skipped against a fresh copy; the
    // padding to its alignment is read even for an empty array.
    case 'a': {
      const std::size_t span = type_span(type.substr(1));
      const std::string_view element = type.substr(1, span);
      type.remove_prefix(1 + span);
      const std::size_t end = open_array(alignment_of(element.empty() ? 'y' : element[0]));
      while (before(end)) {
        std::string_view one = element;
        skip_one(one, depth + 1);
      }
      if (ok_ && pos_ != end) ok_ = false;  // an element ran past the array
      return;
    }
    // Structs and dict entries align to 8 and are skipped member by member up to the closing
    // character.
    case '(':
    case '{': {
      const char close = t == '(' ? ')' : '}';
      align(8);
      type.remove_prefix(1);
      while (ok_ && !type.empty() && type[0] != close) skip_one(type, depth + 1);
      if (type.empty()) {
        ok_ = false;
        return;
      }
      type.remove_prefix(1);
      return;
    }
    default:
      ok_ = false;
  }
}

}  // namespace secrets::dbus
