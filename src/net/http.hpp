#pragma once
// The HTTP client shared by the modules that talk to outside services: one
// request at a time, over libcurl with TLS certificate and host checks on.
//
// Failures are the client's own display texts, which callers show unchanged
// or behind their own prefix:
//   - no response status arrived (nothing listening, refused, TLS failure,
//     time limit reached before the status): "error sending request for url (URL)"
//   - the body broke off after the status (time limit included):
//     "request or response body error for url (URL)"
//   - nothing moved for the stall limit, before or after the status:
//     stalled_error(URL)
//   - cancel_all() ended it: cancelled_error(URL)
//   - a body that is not the expected JSON: kDecodeError
//   - a request that cannot be built at all (a malformed URL or header): "builder error"
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace net {

inline constexpr const char* kDecodeError = "error decoding response body";
inline constexpr const char* kBuilderError = "builder error";

std::string send_error(std::string_view url);
std::string body_error(std::string_view url);
std::string stalled_error(std::string_view url);
std::string cancelled_error(std::string_view url);

// The status code, a space and its standard reason phrase ("404 Not Found");
// "<unknown status code>" in place of the phrase for codes without one.
std::string status_text(long code);

// A 2xx status.
inline bool is_success(long status) { return status >= 200 && status <= 299; }

struct Header {
  std::string name;
  std::string value;
};

// What a 3xx answer with a Location does.
enum class Redirects {
  Stop,         // it is the final answer
  FollowHttps,  // it is followed (up to 10 hops), only to https:// targets;
                // a refused or endless chain is a send error
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // Sent as is. Without a "content-type" header none is added.
  std::optional<std::string> body;
  // Decides from the final status whether the body is read; absent: always.
  // A body that is not wanted ends the exchange once the status is in.
  std::function<bool(long status)> wants_body;
  // When set, receives the body piece by piece as it arrives instead of
  // having it collected into Response::body. Runs on the calling thread.
  std::function<void(std::string_view piece)> on_body_piece;
  // Called once the final response's headers are in, before wants_body and
  // any body piece, with the status and the announced body length
  // (Content-Length; nullopt when none was announced or the body is chunked).
  std::function<void(long status, std::optional<std::uint64_t> length)> on_head;
  Redirects redirects = Redirects::Stop;
};

struct Limits {
  std::chrono::milliseconds total{0};    // the whole request, reading included; 0: none
  std::chrono::milliseconds connect{0};  // connecting only; 0: the library's default
  // The request ends when not one byte went either way for this long,
  // connecting included; 0: none. Noticed within about a second after.
  std::chrono::milliseconds stall{0};
};

struct Response {
  long status = 0;
  // The whole body; empty when it was not wanted or went to on_body_piece;
  // the client's body error text when it broke off part-way.
  base::Result<std::string> body;
};

// An HTTP client: one connection cache and the time limits of every request
// it sends (the limits cover every hop of a followed redirect). Owned by one
// caller at a time; dropping it closes its connections.
class Client {
 public:
  // Fails with kBuilderError when the library cannot provide a handle.
  static base::Result<Client> create(Limits limits);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Fails with the send error when no response status arrived; otherwise the
  // status of the final response (followed redirects and 1xx answers skipped).
  base::Result<Response> send(const Request& request);

  const Limits& limits() const { return limits_; }

 private:
  struct Handle;
  Client(std::unique_ptr<Handle> handle, Limits limits);
  std::unique_ptr<Handle> handle_;
  Limits limits_;
};

// Makes every client trust the certificates in this PEM file in place of the
// system's CA bundle, for loopback TLS servers in tests; empty restores the
// bundle (the default).
void set_extra_ca_file_for_tests(std::string pem_file);

// The scheme of an absolute URL as the client reads it ("http"); nullopt when
// the text is not an absolute URL.
std::optional<std::string> url_scheme(const std::string& url);

// One request on a client of its own.
base::Result<Response> request(const Request& request, Limits limits);

// For shutdown: every transfer in flight ends within about a second, and
// every later request fails at once, both with cancelled_error, so that no
// command is left waiting on a server while the program closes. Each door
// calls it as it begins to shut down, before it waits for running commands.
// It only sets a flag, so it may be called from any thread and from a signal
// handler.
void cancel_all();
// Lets requests run again after cancel_all, for tests.
void resume_for_tests();

// True when the URL's host is this machine's loopback interface: an address
// in 127.0.0.0/8, ::1 (also as ::ffff:127.x.y.z), "localhost" or a name
// ending in ".localhost". Requests to such a host never use a proxy, whatever
// the environment names; "0.0.0.0" (every interface) is not loopback.
bool is_loopback_url(const std::string& url);

// The URL's host as the client reads it (IPv6 addresses in brackets);
// nullopt when the text is not an absolute URL.
std::optional<std::string> url_host(const std::string& url);

}  // namespace net
