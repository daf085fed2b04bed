#include "secrets/dbus_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secrets/secret_service_bus.hpp"

namespace {
using namespace secrets;
using dbus::Body;
using dbus::MessageType;
using dbus::Reader;

// A reply as the bus would send it: fixed header, header fields, body.
// `fields` is the bytes of the a(yv) array's elements.
std::string message(char order, MessageType type, const std::string& fields, const std::string& body,
                    std::uint32_t serial = 7) {
  auto u32 = [order](std::uint32_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[order == 'l' ? i : 3 - i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return b;
  };
  std::string m;
  m += order;
  m += static_cast<char>(type);
  m += '\0';
  m += '\1';
  m += u32(static_cast<std::uint32_t>(body.size())) + u32(serial) + u32(static_cast<std::uint32_t>(fields.size()));
  m += fields;
  m.append((8 - m.size() % 8) % 8, '\0');
  return m + body;
}

// REPLY_SERIAL = 3 and SIGNATURE = "s", little-endian.
std::string reply_fields() {
  Body f;
  f.byte(5);
  f.signature("u");
  f.u32(3);
  f.align(8);
  f.byte(8);
  f.signature("g");
  f.signature("s");
  return f.bytes;
}

TEST(DbusMessage, CallRoundTripsThroughTheDecoder) {
  Body body;
  body.string("dh-ietf1024-sha256-aes128-cbc-pkcs7");
  body.signature("ay");
  body.byte_array(std::string("\x00\x01\xff", 3));
  const std::string bytes = dbus::encode_call({"org.freedesktop.secrets", "/org/freedesktop/secrets",
                                               "org.freedesktop.Secret.Service", "OpenSession", "sv", body.bytes, 42});
  ASSERT_EQ(bytes.substr(0, 4), std::string("l\x01\x00\x01", 4));
  auto size = dbus::message_size(bytes);
  ASSERT_TRUE(size.has_value()) << size.error();
  EXPECT_EQ(*size, bytes.size());
  EXPECT_EQ((bytes.size() - body.bytes.size()) % 8, 0u) << "the body starts 8-aligned";
  auto m = dbus::decode_message(bytes);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->type, MessageType::MethodCall);
  EXPECT_EQ(m->serial, 42u);
  EXPECT_EQ(m->signature, "sv");
  Reader r(m->body, false);
  EXPECT_EQ(r.string(), "dh-ietf1024-sha256-aes128-cbc-pkcs7");
  EXPECT_EQ(r.signature(), "ay");
  EXPECT_EQ(r.byte_array(), std::string("\x00\x01\xff", 3));
  EXPECT_TRUE(r.at_end());
}

TEST(DbusMessage, ArraysOfEightByteElementsCountNoLeadingPadding) {
  Body b;
  b.byte(1);  // puts the array's length at offset 4, its first element at 8
  const auto dict = b.open_array(8);
  b.align(8);
  b.string("service");
  b.string("Brevanto");
  b.close_array(dict);
  ASSERT_EQ(b.bytes.substr(4, 4), std::string("\x19\0\0\0", 4)) << "25 bytes of elements, not 29";
  Reader r(b.bytes, false);
  r.byte();
  const std::size_t end = r.open_array(8);
  r.align(8);
  EXPECT_EQ(r.string(), "service");
  EXPECT_EQ(r.string(), "Brevanto");
  EXPECT_FALSE(r.before(end));
  EXPECT_TRUE(r.at_end());
}

TEST(DbusMessage, ReadsBigEndianRepliesAndSkipsUnknownFields) {
  // SENDER (7, "s") and an unknown field 42 holding a{sv}, big-endian.
  std::string fields;
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  fields += std::string("\x07\x01s\0", 4) + be32(4) + std::string(":1.9\0", 5);
  fields.append((8 - fields.size() % 8) % 8, '\0');
  fields += std::string("\x2a\x05""a{sv}\0", 8) + be32(16) + std::string(4, '\0');  // 4 bytes pad to 8
  fields += be32(1) + std::string("k\0", 2) + std::string("\x01u\0", 3) + std::string(3, '\0') + be32(9);
  fields.append((8 - fields.size() % 8) % 8, '\0');
  fields += std::string("\x05\x01u\0", 4) + be32(3);
  fields.append((8 - fields.size() % 8) % 8, '\0');
  fields += std::string("\x08\x01g\0\x01s\0", 7);
  const std::string body = be32(2) + std::string("ok\0", 3);
  auto m = dbus::decode_message(message('B', MessageType::MethodReturn, fields, body));
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_TRUE(m->big_endian);
  EXPECT_EQ(m->reply_serial, 3u);
  EXPECT_EQ(m->signature, "s");
  Reader r(m->body, true);
  EXPECT_EQ(r.string(), "ok");
  EXPECT_TRUE(r.at_end());
}

TEST(DbusMessage, RefusesMalformedMessages) {
  const std::string good = message('l', MessageType::MethodReturn, reply_fields(), std::string("\2\0\0\0ok\0", 7));
  ASSERT_TRUE(dbus::decode_message(good).has_value());

  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string wrong_order = good, wrong_version = good, huge = good, bad_type = good;
  wrong_order[0] = 'x';
  wrong_version[3] = 2;
  huge[7] = '\x7f';  // body length near 2 GiB
  bad_type[1] = 9;
  Body unterminated;  // a signature field whose text lacks its NUL
  unterminated.byte(8);
  unterminated.signature("g");
  unterminated.bytes += "\x01sX";
  Body nul_inside;
  nul_inside.byte(4);
  nul_inside.signature("s");
  nul_inside.string(std::string("a\0b", 3));
  Body long_array;  // an a{sv} whose length runs past the header
  long_array.byte(42);
  long_array.signature("a{sv}");
  long_array.u32(4096);
  Body bad_variant;
  bad_variant.byte(42);
  bad_variant.signature("v");
  bad_variant.signature("(");
  Body deep;  // variants nested far beyond any real message
  deep.byte(42);
  for (int i = 0; i < 100; ++i) deep.signature("v");
  deep.signature("y");
  deep.byte(0);
  Body dirty_padding;
  dirty_padding.byte(5);
  dirty_padding.signature("u");
  dirty_padding.bytes += '\x01';
  dirty_padding.u32(1);
  dirty_padding.bytes[4] = '\x01';

  const std::vector<Case> cases = {
      {"too short", good.substr(0, 15)},
      {"cut body", good.substr(0, good.size() - 1)},
      {"byte order", wrong_order},
      {"version", wrong_version},
      {"too large", huge},
      {"message type", bad_type},
      {"unterminated signature", message('l', MessageType::MethodReturn, unterminated.bytes, "")},
      {"NUL inside a string", message('l', MessageType::Error, nul_inside.bytes, "")},
      {"array past its end", message('l', MessageType::MethodReturn, long_array.bytes, "")},
      {"invalid variant type", message('l', MessageType::MethodReturn, bad_variant.bytes, "")},
      {"nesting too deep", message('l', MessageType::MethodReturn, deep.bytes, "")},
      {"non-zero padding", message('l', MessageType::MethodReturn, dirty_padding.bytes, "")},
  };
  for (const Case& c : cases) {
    auto m = dbus::decode_message(c.bytes);
    EXPECT_FALSE(m.has_value()) << c.what;
  }
}

TEST(DbusMessage, ReaderStopsAtTheFirstBadValue) {
  Body b;
  b.u32(8);
  b.bytes += "/a";  // 8 bytes announced, 2 present
  Reader r(b.bytes, false);
  const std::size_t end = r.open_array(4);
  EXPECT_FALSE(r.ok()) << "array length runs past the body";
  EXPECT_FALSE(r.before(end));
  EXPECT_EQ(r.object_path(), "");
  EXPECT_EQ(r.u32(), 0u);

  Body relative;
  relative.string("not/absolute");
  Reader p(relative.bytes, false);
  EXPECT_EQ(p.object_path(), "");
  EXPECT_FALSE(p.ok());
}

TEST(SecretServiceBus, UnixSocketPathsOfAnAddressList) {
  using V = std::vector<std::string>;
  struct Case {
    const char* address;
    V paths;
  };
  const std::vector<Case> cases = {
      {"unix:path=/run/user/1000/bus", {"/run/user/1000/bus"}},
      {"unix:path=/tmp/dbus-x,guid=0123abcd", {"/tmp/dbus-x"}},
      {"unix:abstract=/tmp/dbus-Ab3,guid=77", {std::string("\0/tmp/dbus-Ab3", 14)}},
      {"tcp:host=127.0.0.1,port=5;unix:path=/b;unix:path=/c", {"/b", "/c"}},
      {"unix:path=/tmp/a%2cb%20c", {"/tmp/a,b c"}},
      {"unix:path=/tmp/%zz", {}},
      {"unix:path=/tmp/%2", {}},
      {"unix:tmpdir=/tmp", {}},
      {"unix:path=", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(bus::unix_socket_paths(c.address), c.paths) << c.address;
}

TEST(SecretServiceBus, SessionKeyIsHkdfSha256WithoutSaltOrInfo) {
  // RFC 5869, test case 3: SHA-256, 22 bytes of 0x0b, empty salt and info.
  const std::string key = bus::session_key(std::string(22, '\x0b'));
  const unsigned char expected[16] = {0x8d, 0xa4, 0xe7, 0x75, 0xa5, 0x63, 0xc1, 0x8f,
                                      0x71, 0x5f, 0x80, 0x2a, 0x06, 0x3c, 0x5a, 0x31};
  EXPECT_EQ(key, std::string(reinterpret_cast<const char*>(expected), 16));
}

}  // namespace
