#pragma once
// Reads one item from the Secret Service straight over the session bus.
//
// Every start of the program reads the database key, and doing it through
// libsecret costs a start its GLib/GIO stack and several D-Bus round trips
// (about 15 ms here); this path speaks the few calls a read needs on a plain
// socket. The secret still travels in a Diffie-Hellman session
// (dh-ietf1024-sha256-aes128-cbc-pkcs7), never in the clear. Anything it
// does not handle (a locked item, a bus it cannot reach, a service without
// that session type) is left to libsecret by answering Unanswered.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace secrets::bus {

struct Lookup {
  enum class Outcome {
    Found,       // value holds the secret
    Missing,     // the service has no item with these attributes
    Unanswered,  // this path could not ask; reason says why, libsecret may
    Failed,      // the service was asked and failed (reason); asking again would not help
  };
  Outcome outcome = Outcome::Unanswered;
  std::string value;
  std::string reason;
};

using Attributes = std::vector<std::pair<std::string, std::string>>;

// The first unlocked item whose attributes include `attributes`, as
// libsecret's lookup picks it. `timeout` bounds the whole exchange.
Lookup lookup(const Attributes& attributes, std::chrono::milliseconds timeout = std::chrono::seconds(25));

// The Unix sockets of a D-Bus server address list, in its order; abstract
// names start with a NUL byte. Entries of other transports are left out.
std::vector<std::string> unix_socket_paths(std::string_view address);

// The session's AES-128 key from the Diffie-Hellman shared secret (the
// prime's 128 bytes): HKDF-SHA256 with empty salt and info.
std::string session_key(std::string_view shared_secret);

}  // namespace secrets::bus
