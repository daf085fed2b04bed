// A message from the session bus, as the keychain's bus reader takes it: sized
// from its first bytes, decoded whole, then its body read by its signature and
// in the shapes the reader expects of the Secret Service's replies.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "secrets/dbus_message.hpp"

using secrets::dbus::Reader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto total = secrets::dbus::message_size(bytes);
  if (!total) return 0;
  FUZZ_CHECK(*total <= secrets::dbus::kMaxMessageSize);
  if (*total > bytes.size()) return 0;
  const auto m = secrets::dbus::decode_message(bytes.substr(0, *total));
  if (!m) return 0;
  FUZZ_CHECK(m->body.size() <= *total);

  if (!m->signature.empty()) {
    Reader whole(m->body, m->big_endian);
    whole.skip("(" + m->signature + ")");  // a struct starts 8-aligned, as a body does
  }
  Reader paths(m->body, m->big_endian);  // SearchItems: aoao
  for (int list = 0; list < 2; ++list) {
    const std::size_t end = paths.open_array(4);
    while (paths.before(end)) FUZZ_CHECK(paths.object_path().starts_with('/') || !paths.ok());
  }
  Reader session(m->body, m->big_endian);  // OpenSession: vo
  (void)session.signature();
  (void)session.byte_array();
  (void)session.object_path();
  Reader secret(m->body, m->big_endian);  // GetSecret: (oayays)
  secret.align(8);
  (void)secret.object_path();
  const std::string iv = secret.byte_array();
  const std::string value = secret.byte_array();
  (void)secret.string();
  FUZZ_CHECK(iv.size() + value.size() <= m->body.size());
  return 0;
}
