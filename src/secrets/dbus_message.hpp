#pragma once
// D-Bus messages as they cross the wire: enough of the format to call a
// method and read its reply. Messages are written little-endian and read in
// either byte order; every length and offset read is checked against the
// bytes at hand, since the reply comes from another process.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace secrets::dbus {

enum class MessageType : std::uint8_t { MethodCall = 1, MethodReturn = 2, Error = 3, Signal = 4 };

inline constexpr std::uint8_t kNoReplyExpected = 0x1;

// Largest message this client accepts; the replies it asks for are a few KiB.
inline constexpr std::size_t kMaxMessageSize = 1 << 20;

// A message body being written. Alignment counts from the body's start,
// which the format places on an 8-byte boundary.
struct Body {
  std::string bytes;

  void align(std::size_t n);
  void byte(std::uint8_t v);
  void u32(std::uint32_t v);
  void string(std::string_view s);       // s
  void object_path(std::string_view s);  // o
  void signature(std::string_view s);    // g
  void byte_array(std::string_view s);   // ay
  // An array: open_array returns the mark close_array needs to fill in the
  // length once the elements are written.
  struct ArrayMark {
    std::size_t length_at;
    std::size_t first;  // where the elements begin, after any padding
  };
  ArrayMark open_array(std::size_t element_alignment);
  void close_array(ArrayMark mark);
};

struct Call {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
  std::string signature;  // of the body; empty for none
  std::string body;       // Body::bytes
  std::uint32_t serial = 0;
  std::uint8_t flags = 0;
};

std::string encode_call(const Call& call);

struct Message {
  MessageType type = MessageType::MethodCall;
  std::uint8_t flags = 0;
  std::uint32_t serial = 0;
  std::uint32_t reply_serial = 0;  // 0 when the header names none
  bool big_endian = false;
  std::string error_name;
  std::string signature;
  std::string body;
};

// The size of the whole message that begins with `start` (at least 16
// bytes), or why those bytes cannot begin one.
std::expected<std::size_t, std::string> message_size(std::string_view start);

// One whole message (exactly message_size bytes).
std::expected<Message, std::string> decode_message(std::string_view bytes);

// Reads a body in order. A read past the end or of a malformed value puts
// the reader in a failed state in which every later read yields an empty
// value; callers check ok() once they are done.
class Reader {
 public:
  Reader(std::string_view body, bool big_endian) : data_(body), big_endian_(big_endian) {}

  std::uint8_t byte();
  std::uint32_t u32();
  std::string string();       // s
  std::string object_path();  // o
  std::string signature();    // g
  std::string byte_array();   // ay
  // Returns the offset at which the array's elements end; the caller reads
  // elements while before(end).
  std::size_t open_array(std::size_t element_alignment);
  bool before(std::size_t end) const { return ok_ && pos_ < end; }
  void align(std::size_t n);
  // Skips one value of a single complete type.
  void skip(std::string_view type);

  bool ok() const { return ok_; }
  bool at_end() const { return ok_ && pos_ == data_.size(); }
  void fail() { ok_ = false; }

 private:
  bool take(std::size_t n, std::string_view& out);
  std::string text(std::size_t length);
  void skip_one(std::string_view& type, int depth);

  std::string_view data_;
  std::size_t pos_ = 0;
  bool big_endian_;
  bool ok_ = true;
};

}  // namespace secrets::dbus
