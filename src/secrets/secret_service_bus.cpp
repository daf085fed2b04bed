#include "secrets/secret_service_bus.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/ids.hpp"
#include "secrets/dbus_message.hpp"

namespace secrets::bus {
namespace {

using Clock = std::chrono::steady_clock;
using dbus::Body;
using dbus::Call;
using dbus::Message;
using dbus::MessageType;
using dbus::Reader;

constexpr const char* kService = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr std::size_t kPrimeBytes = 128;

template <class T>
using Expected = std::expected<T, std::string>;

// The cases of a lookup that end it early.
struct Stop {
  Lookup::Outcome outcome;
  std::string reason;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Address values escape bytes as %XX.
std::optional<std::string> unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out.push_back(value[i]);
      continue;
    }
    if (i + 2 >= value.size()) return std::nullopt;
    const int hi = hex_digit(value[i + 1]);
    const int lo = hex_digit(value[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// One authenticated connection to the bus; closes its socket when dropped.
class BusConnection {
 public:
  static Expected<BusConnection> open(const std::string& socket_path, Clock::time_point deadline) {
    BusConnection c(deadline);
    c.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd_ < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof(addr.sun_path)) return std::unexpected("bus socket path too long");
    std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
    // An abstract name's length is given by the address size, not a NUL.
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size() +
                                                    (socket_path[0] == '\0' ? 0 : 1));
    if (::connect(c.fd_, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
      return std::unexpected(std::string("connect: ") + std::strerror(errno));
    }
    if (auto r = c.authenticate(); !r) return std::unexpected(r.error());
    return c;
  }

  BusConnection(BusConnection&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)),
        serial_(o.serial_),
        deadline_(o.deadline_),
        in_(std::move(o.in_)),
        timed_out_(o.timed_out_) {}
  BusConnection& operator=(BusConnection&&) = delete;
  ~BusConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends the calls in one write, so that independent calls cost one round
  // trip; returns their serials for collect().
  Expected<std::vector<std::uint32_t>> send(std::vector<Call> calls) {
    std::string out;
    std::vector<std::uint32_t> serials;
    for (Call& c : calls) {
      c.serial = ++serial_;
      serials.push_back(c.serial);
      out += dbus::encode_call(c);
    }
    if (auto sent = send_all(out); !sent) return std::unexpected(sent.error());
    return serials;
  }

  // Waits for the replies to `serials`, in their order. An error reply
  // becomes its D-Bus error name and message.
  std::vector<Expected<Message>> collect(const std::vector<std::uint32_t>& serials) {
    std::vector<std::optional<Expected<Message>>> replies(serials.size());
    std::size_t pending = serials.size();
    while (pending > 0) {
      auto m = next_message();
      if (!m) {
        for (auto& r : replies) {
          if (!r) r = std::unexpected(m.error());
        }
        break;
      }
      if (m->type != MessageType::MethodReturn && m->type != MessageType::Error) continue;  // signals, calls to us
      for (std::size_t i = 0; i < serials.size(); ++i) {
        if (serials[i] != m->reply_serial || replies[i]) continue;
        replies[i] = m->type == MessageType::Error ? Expected<Message>(std::unexpected(error_text(*m)))
                                                   : Expected<Message>(std::move(*m));
        --pending;
        break;
      }
    }
    std::vector<Expected<Message>> result;
    for (auto& r : replies) result.push_back(std::move(*r));
    return result;
  }

  std::vector<Expected<Message>> call(std::vector<Call> calls) {
    const std::size_t n = calls.size();
    auto serials = send(std::move(calls));
    if (!serials) return std::vector<Expected<Message>>(n, std::unexpected(serials.error()));
    return collect(*serials);
  }

  // A call whose reply nobody waits for.
  void post(Call c) {
    c.serial = ++serial_;
    c.flags |= dbus::kNoReplyExpected;
    (void)send_all(dbus::encode_call(c));
  }

  bool timed_out() const { return timed_out_; }

 private:
  explicit BusConnection(Clock::time_point deadline) : deadline_(deadline) {}

  static std::string error_text(const Message& m) {
    std::string text = m.error_name.empty() ? "error" : m.error_name;
    if (m.signature.starts_with('s')) {
      Reader r(m.body, m.big_endian);
      std::string detail = r.string();
      if (r.ok() && !detail.empty()) text += ": " + detail;
    }
    return text;
  }

  Expected<void> send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(std::string("send: ") + std::strerror(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Appends whatever the bus sends next to in_, waiting until the deadline.
  Expected<void> receive() {
    // Rounded up, so that a wait that times out ends at or past the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) return {};
    if (ready == 0) {
      timed_out_ = true;
      return std::unexpected("the Secret Service did not answer in time");
    }
    char chunk[8192];
    const ssize_t n = ready > 0 ? ::recv(fd_, chunk, sizeof chunk, 0) : -1;
    if (n < 0 && errno == EINTR) return {};
    if (n == 0) return std::unexpected("the bus closed the connection");
    if (n < 0) return std::unexpected(std::string("recv: ") + std::strerror(errno));
    in_.append(chunk, static_cast<std::size_t>(n));
    return {};
  }

  Expected<void> authenticate() {
    // A NUL byte first (it carries the credentials), then EXTERNAL with our
    // user id, which the bus checks against the socket's peer credentials.
    const std::string uid = base::to_hex(std::to_string(::getuid()));
    if (auto r = send_all(std::string(1, '\0') + "AUTH EXTERNAL " + uid + "\r\n"); !r) return r;
    std::size_t end;
    while ((end = in_.find("\r\n")) == std::string::npos) {
      if (in_.size() > 512) return std::unexpected("unexpected answer to authentication");
      if (auto r = receive(); !r) return r;
    }
    const bool accepted = in_.starts_with("OK ");
    in_.erase(0, end + 2);
    if (!accepted) return std::unexpected("the bus refused authentication");
    if (auto r = send_all("BEGIN\r\n"); !r) return r;
    return {};
  }

  Expected<Message> next_message() {
    for (;;) {
      if (in_.size() >= 16) {
        auto size = dbus::message_size(in_);
        if (!size) return std::unexpected(size.error());
        if (in_.size() >= *size) {
          auto m = dbus::decode_message(std::string_view(in_).substr(0, *size));
          in_.erase(0, *size);
          return m;
        }
      }
      if (auto r = receive(); !r) return std::unexpected(r.error());
    }
  }

  int fd_ = -1;
  std::uint32_t serial_ = 0;
  Clock::time_point deadline_;
  std::string in_;  // bytes received and not yet consumed
  bool timed_out_ = false;
};

Call service_call(std::string path, const char* interface, const char* member, const char* signature,
                  std::string body) {
  return Call{kService, std::move(path), interface, member, signature, std::move(body)};
}

// An OpenSSL object owned by a unique_ptr that frees it with `Free`.
template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, Freer<Free>>;
using Bn = Owned<BIGNUM, BN_clear_free>;  // cleared: exponents and shared secrets live in them

// The session's algorithms. Fetching them is the first use of OpenSSL's
// providers in a start, which costs a few milliseconds, so it is done while
// the service computes its half of the session.
struct Algorithms {
  Owned<EVP_MD, EVP_MD_free> sha256{EVP_MD_fetch(nullptr, "SHA2-256", nullptr)};
  Owned<EVP_CIPHER, EVP_CIPHER_free> aes{EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr)};
};

std::string derive_session_key(std::string_view shared_secret, const EVP_MD* sha256) {
  const unsigned char zeros[32] = {};
  unsigned char prk[32], okm[32];
  unsigned int length = 0;
  // HKDF: extract with an all-zero salt (what an empty salt means), then
  // the first block of expand with empty info.
  const bool ok = HMAC(sha256, zeros, sizeof zeros, reinterpret_cast<const unsigned char*>(shared_secret.data()),
                       shared_secret.size(), prk, &length) != nullptr &&
                  HMAC(sha256, prk, sizeof prk, reinterpret_cast<const unsigned char*>("\x01"), 1, okm, &length) !=
                      nullptr;
  std::string key = ok ? std::string(reinterpret_cast<const char*>(okm), 16) : std::string();
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(okm, sizeof okm);
  return key;
}

// Our half of the session: a private exponent over the 1024-bit MODP group
// (RFC 2409 group 2, generator 2) and the public value sent to the service.
struct DhKeys {
  Bn prime;
  Bn secret;
  std::string public_bytes;
};

// The private exponent: 256 random bits, well beyond the 2 x 80 bits the
// 1024-bit group can protect, so the session costs a quarter of the
// exponentiation a full-size exponent would. The bits come straight from the
// kernel's generator: OpenSSL's own would have to start its providers first
// (see Algorithms).
Expected<DhKeys> make_dh_keys(BN_CTX* ctx) {
  unsigned char random[32];
  std::size_t filled = 0;
  while (filled < sizeof random) {
    const ssize_t n = ::getrandom(random + filled, sizeof random - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected("no random numbers for the session keys");
    filled += static_cast<std::size_t>(n);
  }
  DhKeys k{Bn(BN_get_rfc2409_prime_1024(nullptr)), Bn(BN_secure_new()), {}};
  Bn generator(BN_new()), pub(BN_new());
  // In [2, 2^256 + 1]: never 0 or 1, always far below p - 1.
  const bool drawn = k.secret && BN_bin2bn(random, sizeof random, k.secret.get()) != nullptr;
  OPENSSL_cleanse(random, sizeof random);
  if (!drawn || !k.prime || !generator || !pub || !BN_add_word(k.secret.get(), 2) ||
      !BN_set_word(generator.get(), 2) ||
      !BN_mod_exp_mont_consttime(pub.get(), generator.get(), k.secret.get(), k.prime.get(), ctx, nullptr)) {
    return std::unexpected("could not make the session keys");
  }
  k.public_bytes.resize(static_cast<std::size_t>(BN_num_bytes(pub.get())));
  BN_bn2bin(pub.get(), reinterpret_cast<unsigned char*>(k.public_bytes.data()));
  return k;
}

// The AES key agreed with the service, from its public value.
Expected<std::string> agree(const DhKeys& keys, std::string_view peer_bytes, BN_CTX* ctx, const EVP_MD* sha256) {
  Bn peer(BN_bin2bn(reinterpret_cast<const unsigned char*>(peer_bytes.data()), static_cast<int>(peer_bytes.size()),
                    nullptr));
  Bn limit(BN_dup(keys.prime.get())), shared(BN_secure_new());
  // A peer value of 0, 1 or p-1 (or out of range) would force a known secret.
  if (!peer || !limit || !shared || !BN_sub_word(limit.get(), 1) || BN_cmp(peer.get(), BN_value_one()) <= 0 ||
      BN_cmp(peer.get(), limit.get()) >= 0) {
    return std::unexpected("the service sent an unusable session key");
  }
  if (!BN_mod_exp_mont_consttime(shared.get(), peer.get(), keys.secret.get(), keys.prime.get(), ctx, nullptr)) {
    return std::unexpected("could not agree on a session key");
  }
  std::string bytes(kPrimeBytes, '\0');
  BN_bn2binpad(shared.get(), reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  std::string key = derive_session_key(bytes, sha256);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (key.empty()) return std::unexpected("could not derive the session key");
  return key;
}

Expected<std::string> decrypt(const EVP_CIPHER* aes, const std::string& key, std::string_view iv,
                              std::string_view sealed) {
  if (key.size() != 16 || iv.size() != 16 || sealed.empty() || sealed.size() % 16 != 0) {
    return std::unexpected("the secret arrived in an unexpected form");
  }
  Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
  std::string plain(sealed.size() + 16, '\0');
  int n = 0, tail = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), aes, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(sealed.data()),
                        static_cast<int>(sealed.size())) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) == 1;  // checks the PKCS#7 padding
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected("the secret could not be decrypted");
  }
  plain.resize(static_cast<std::size_t>(n + tail));
  return plain;
}

Body attributes_body(const Attributes& attributes) {
  Body b;
  const auto dict = b.open_array(8);
  for (const auto& [name, value] : attributes) {
    b.align(8);
    b.string(name);
    b.string(value);
  }
  b.close_array(dict);
  return b;
}

std::vector<std::string> object_paths(Reader& r) {
  std::vector<std::string> paths;
  const std::size_t end = r.open_array(4);
  while (r.before(end)) paths.push_back(r.object_path());
  return paths;
}

Lookup stop_as_lookup(Stop s) { return Lookup{s.outcome, {}, std::move(s.reason)}; }

std::expected<std::string, Stop> read_item(BusConnection& bus, const Attributes& attributes, BN_CTX* ctx) {
  auto keys = make_dh_keys(ctx);
  if (!keys) return std::unexpected(Stop{Lookup::Outcome::Unanswered, keys.error()});

  Body open;
  open.string(kAlgorithm);
  open.signature("ay");
  open.byte_array(keys->public_bytes);

  // gnome-keyring registers a caller when that caller's first message reaches
  // it, and aborts the whole daemon if an OpenSession overtakes that step. So
  // the first message is a harmless one whose answer is awaited, as libsecret
  // does: Hello, then the service's properties; the session is opened only
  // after both have been answered.
  const auto unanswered = [&bus](std::string why) {
    return std::unexpected(Stop{bus.timed_out() ? Lookup::Outcome::Failed : Lookup::Outcome::Unanswered, std::move(why)});
  };
  Body service_interface;
  service_interface.string("org.freedesktop.Secret.Service");
  auto greeted = bus.call({
      Call{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", "", ""},
      service_call(kServicePath, "org.freedesktop.DBus.Properties", "GetAll", "s",
                   std::move(service_interface.bytes)),
  });
  for (const auto& r : greeted) {
    if (!r) return unanswered(r.error());
  }
  // The other two do not depend on each other, so they go out together.
  auto sent = bus.send({
      service_call(kServicePath, "org.freedesktop.Secret.Service", "OpenSession", "sv", std::move(open.bytes)),
      service_call(kServicePath, "org.freedesktop.Secret.Service", "SearchItems", "a{ss}",
                   attributes_body(attributes).bytes),
  });
  if (!sent) return std::unexpected(Stop{Lookup::Outcome::Unanswered, sent.error()});
  const Algorithms algorithms;
  auto replies = bus.collect(*sent);
  for (const auto& r : replies) {
    if (!r) return unanswered(r.error());
  }

  Reader search(replies[1]->body, replies[1]->big_endian);
  if (replies[1]->signature != "aoao") return unanswered("unexpected answer to SearchItems");
  const auto unlocked = object_paths(search);
  const auto locked = object_paths(search);
  if (!search.at_end()) return unanswered("malformed answer to SearchItems");
  if (unlocked.empty()) {
    if (locked.empty()) return std::unexpected(Stop{Lookup::Outcome::Missing, {}});
    return unanswered("the item is locked");
  }

  if (replies[0]->signature != "vo") return unanswered("unexpected answer to OpenSession");
  Reader opened(replies[0]->body, replies[0]->big_endian);
  const bool is_bytes = opened.signature() == "ay";
  const std::string peer = opened.byte_array();
  const std::string session = opened.object_path();
  if (!is_bytes || !opened.at_end()) return unanswered("malformed answer to OpenSession");
  if (!algorithms.sha256 || !algorithms.aes) return unanswered("the session's algorithms are not available");
  auto key = agree(*keys, peer, ctx, algorithms.sha256.get());
  if (!key) return unanswered(key.error());

  Body which;
  which.object_path(session);
  auto got = bus.call({service_call(unlocked.front(), "org.freedesktop.Secret.Item", "GetSecret", "o",
                                    std::move(which.bytes))});
  bus.post(service_call(session, "org.freedesktop.Secret.Session", "Close", "", ""));
  if (!got.front()) return unanswered(got.front().error());
  if (got.front()->signature != "(oayays)") return unanswered("unexpected answer to GetSecret");
  Reader secret(got.front()->body, got.front()->big_endian);
  secret.align(8);
  const std::string from_session = secret.object_path();
  const std::string iv = secret.byte_array();
  const std::string sealed = secret.byte_array();
  (void)secret.string();  // content type
  if (!secret.at_end() || from_session != session) return unanswered("malformed answer to GetSecret");
  auto value = decrypt(algorithms.aes.get(), *key, iv, sealed);
  OPENSSL_cleanse(key->data(), key->size());
  if (!value) return unanswered(value.error());
  return std::move(*value);
}


}  // namespace

std::vector<std::string> unix_socket_paths(std::string_view address) {
  std::vector<std::string> paths;
  while (!address.empty()) {
    const std::size_t semi = address.find(';');
    std::string_view entry = address.substr(0, semi);
    address = semi == std::string_view::npos ? std::string_view() : address.substr(semi + 1);
    if (!entry.starts_with("unix:")) continue;
    entry.remove_prefix(5);
    while (!entry.empty()) {
      const std::size_t comma = entry.find(',');
      const std::string_view pair = entry.substr(0, comma);
      entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = pair.substr(0, eq);
      auto value = unescape(pair.substr(eq + 1));
      if (!value || value->empty()) continue;
      if (key == "path") {
        paths.push_back(*value);
      } else if (key == "abstract") {
        paths.push_back(std::string(1, '\0') + *value);
      }
    }
  }
  return paths;
}

std::string session_key(std::string_view shared_secret) { return derive_session_key(shared_secret, EVP_sha256()); }

Lookup lookup(const Attributes& attributes, std::chrono::milliseconds timeout) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) return Lookup{Lookup::Outcome::Unanswered, {}, "no session bus address"};
  const auto deadline = Clock::now() + timeout;
  std::string why = "no Unix socket in the session bus address";
  for (const std::string& path : unix_socket_paths(address)) {
    auto bus = BusConnection::open(path, deadline);
    if (!bus) {
      // A bus that accepts but never answers is not worth a second wait.
      if (Clock::now() >= deadline) return Lookup{Lookup::Outcome::Failed, {}, bus.error()};
      why = bus.error();
      continue;
    }
    Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_secure_new());
    if (!ctx) return Lookup{Lookup::Outcome::Unanswered, {}, "out of memory"};
    auto value = read_item(*bus, attributes, ctx.get());
    if (!value) return stop_as_lookup(std::move(value.error()));
    return Lookup{Lookup::Outcome::Found, std::move(*value), {}};
  }
  return Lookup{Lookup::Outcome::Unanswered, {}, why};
}

}  // namespace secrets::bus
