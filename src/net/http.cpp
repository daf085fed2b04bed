/*
 * Sends HTTP requests through the dynamically loaded libcurl. send checks the method, URL and
 * headers, sets up the client's one reusable easy handle, and runs the transfer with three
 * callbacks that share an Exchange on its stack. on_header_line follows each response's headers
 * and decides when the final status is known. on_body_piece collects the body or passes it on, and
 * on_progress ends the transfer on cancellation or stall. send then turns what the Exchange
 * recorded into a status, a body or one of the error texts. URL parsing also goes through libcurl,
 * and the shared state is the stopping flag and the CA file path.
 */
#include "net/http.hpp"

#include "net/curl_library.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <utility>

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

// Set by cancel_all: every transfer ends, none starts.
std::atomic<bool> stopping{false};

std::mutex extra_ca_mutex;
std::string extra_ca_file;  // guarded by extra_ca_mutex; empty: none

// Returns a copy, so the lock is held only while copying and send can use the copy's c_str even if
// a test changes the path meanwhile.
std::string extra_ca() {
  std::lock_guard<std::mutex> lock(extra_ca_mutex);
  return extra_ca_file;
}

// Only called once a client exists, which means the library is loaded.
const CurlLibrary& curl() { return *curl_library(); }

// RFC 9110 token characters (method and header names).
bool is_token(std::string_view s) {
  // An empty method or header name is refused here.
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= '0' && c <= '9') return true;
    // ORing with 0x20 folds ASCII case, for example 'A' (0x41) becomes 'a' (0x61), so a single
    // range test covers both cases.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
  });
}

// Tab and everything from space up except DEL: no line breaks can slip in.
bool is_header_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // CR (0x0d) and LF (0x0a) fall below 0x20 and are rejected. Bytes from 0x80 up pass, so UTF-8
    // text is accepted in values.
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

bool same_name(std::string_view a, std::string_view b) {
  // The callers pass lowercase names made of letters and '-'. ORing with 0x20 maps 'C' (0x43) to
  // 'c' (0x63) and leaves '-' (0x2d) as it is.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

bool is_absolute_http_url(const std::string& url) {
  // A URL that libcurl cannot parse gives nullopt, which becomes false, so send fails it as a
  // builder error.
  return url_scheme(url).transform([](const std::string& s) { return s == "http" || s == "https"; }).value_or(false);
}

struct FreeHeaderList {
  // The deleter goes through curl(), so it relies on the library already being loaded.
  // header_lines runs only from send, on a client that create has already made.
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, FreeHeaderList>;

bool append(HeaderList& list, const std::string& line) {
  // On failure libcurl leaves the old list untouched, and it stays owned by `list`.
  curl_slist* longer = curl().slist_append(list.get(), line.c_str());
  if (longer == nullptr) return false;
  // Release comes first because, for a non-empty list, the returned head can be the same pointer
  // already held. reset on that pointer would then free the nodes that are kept.
  list.release();
  list.reset(longer);
  return true;
}

// A POST always sends a body, if only an empty one.
bool sends_body(const Request& req) { return req.body || req.method == "POST"; }

// The header lines as libcurl wants them; nullopt when one is malformed.
std::optional<HeaderList> header_lines(const Request& req) {
  HeaderList list;
  bool has_content_type = false;
  for (const auto& h : req.headers) {
    // One malformed header refuses the whole request. Any lines already appended are freed when
    // the local HeaderList is dropped.
    if (!is_token(h.name) || !is_header_value(h.value)) return std::nullopt;
    // The empty Content-Type override below is added only when the caller gave no content type of
    // its own.
    if (same_name(h.name, "content-type")) has_content_type = true;
    // "name;" is libcurl's spelling of a header with an empty value.
    if (!append(list, h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) return std::nullopt;
  }
  if (sends_body(req)) {
    // No made-up form content type, and no 100-continue round trip.
    if (!has_content_type && !append(list, "Content-Type:")) return std::nullopt;
    if (!append(list, "Expect:")) return std::nullopt;
  }
  return list;
}

// Why a transfer was ended by this client rather than by the library.
enum class Ended { No, Stalled, Cancelled };

// What one transfer has seen so far.
struct Exchange {
  // These fields are set by send before the transfer starts. The callbacks receive the Exchange
  // through their user pointer.
  CURL* easy = nullptr;
  const Request* request = nullptr;
  // This is a copy of the client's stall limit. Zero turns off the stall check in on_progress.
  std::chrono::milliseconds stall{0};
  // The clock starts at construction, so time spent connecting counts toward a stall.
  Clock::time_point last_activity = Clock::now();
  // These hold the last byte totals the progress callback reported. Any change counts as activity.
  curl_off_t seen_down = 0;
  curl_off_t seen_up = 0;
  // on_progress sets this just before it aborts. send reads it afterwards to pick the failure
  // text.
  Ended ended = Ended::No;
  // This is meaningful only once status_known is true.
  long status = 0;
  bool in_headers = false;    // between a status line and its blank line
  bool status_known = false;  // the final response's headers are complete
  bool body_skipped = false;  // stopped after the headers on purpose
  // Of the response whose headers are being read:
  bool has_location = false;
  bool chunked = false;
  std::optional<std::uint64_t> content_length;
  std::string body;
};

// The value of a "Name: value" header line when its name is `name`.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  // Everything after the first colon is the value. The name is compared without regard to case.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !same_name(line.substr(0, colon), name)) return std::nullopt;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // libcurl passes each line with its terminator, so "Content-Length: 42\r\n" yields "42".
  while (!value.empty() && std::string_view(" \t\r\n").find(value.back()) != std::string_view::npos) {
    value.remove_suffix(1);
  }
  return value;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  // Nineteen digits always fit in 64 bits (at most 9,999,999,999,999,999,999, below 2^64 ≈
  // 1.8e19), so the loop cannot overflow.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    // A sign, a space or a list such as "42, 42" gives nullopt, and on_head then reports no
    // length.
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

void note_header(Exchange& ex, std::string_view line) {
  // Only the presence of Location matters here. It tells a redirect that libcurl will follow from
  // a final 3xx.
  if (header_value(line, "location")) ex.has_location = true;
  if (auto te = header_value(line, "transfer-encoding")) {
    // Each Transfer-Encoding line replaces the flag. The substring test also matches "gzip,
    // chunked".
    ex.chunked = te->find("chunked") != std::string_view::npos;
  }
  // An unparseable value clears any length seen earlier.
  if (auto cl = header_value(line, "content-length")) ex.content_length = parse_length(*cl);
}

// libcurl calls this for every header line, including the status line and the blank line, of every
// response in the exchange: interim answers and redirect hops too. Returning anything other than n
// aborts the transfer.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  ex->last_activity = Clock::now();
  try {
    // A status line starts a new response. Its per-response fields are reset so that headers from
    // a 1xx or a redirect hop never leak into the final answer.
    if (line.starts_with("HTTP/")) {
      ex->in_headers = true;
      ex->status_known = false;
      ex->has_location = false;
      ex->chunked = false;
      ex->content_length.reset();
    } else if (ex->in_headers && (line == "\r\n" || line == "\n")) {
      ex->in_headers = false;
      long code = 0;
      curl().easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
      // For example, "103 Early Hints" returns here with status_known still false, and the headers
      // of the real answer follow.
      if (code >= 100 && code <= 199) return n;  // an interim answer; the real one follows
      // A redirect that libcurl is about to follow; its body is skipped.
      const bool followed = ex->request->redirects == Redirects::FollowHttps && code >= 300 && code <= 399 &&
                            ex->has_location;
      // A 3xx without Location is treated as final, because libcurl has nowhere to follow it.
      if (followed) return n;
      ex->status = code;
      ex->status_known = true;
      if (ex->request->on_head) {
        // When the body is chunked, any Content-Length also sent is ignored and nullopt is passed.
        ex->request->on_head(code, ex->chunked ? std::nullopt : ex->content_length);
      }
      if (ex->request->wants_body && !ex->request->wants_body(code)) {
        ex->body_skipped = true;
        // Returning 0 aborts the transfer. body_skipped tells send to return the status with an
        // empty body instead of failing.
        return 0;
      }
    } else if (ex->in_headers) {
      // Only lines between a status line and its blank line are taken as headers. Lines that
      // arrive after the body find in_headers false and are ignored.
      note_header(*ex, line);
    }
    return n;
  } catch (...) {
    return 0;
  }
}

std::size_t on_body_piece(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  try {
    if (ex->request->on_body_piece) {
      // This runs inside easy_perform, on the thread that called send.
      ex->request->on_body_piece(std::string_view(data, n));
    } else {
      ex->body.append(data, n);
    }
    return n;
  } catch (...) {
    return 0;  // the transfer fails as a broken body
  }
}

// Called by the library about once a second, and whenever bytes move.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* ex = static_cast<Exchange*>(user);
  // Cancellation is checked before the stall test, so it works even when stall is 0.
  if (stopping.load(std::memory_order_relaxed)) {
    ex->ended = Ended::Cancelled;
    return 1;
  }
  if (ex->stall.count() == 0) return 0;
  const auto now = Clock::now();
  if (down != ex->seen_down || up != ex->seen_up) {
    ex->seen_down = down;
    ex->seen_up = up;
    ex->last_activity = now;
  } else if (now - ex->last_activity >= ex->stall) {
    ex->ended = Ended::Stalled;
    // A nonzero return makes libcurl abort the transfer with an error code.
    return 1;
  }
  return 0;
}

// The failure text of a transfer this client ended; nullopt otherwise.
std::optional<std::string> ended_error(const Exchange& ex, std::string_view url) {
  // Ended::No gives nullopt, so send falls back to its own send or body error.
  switch (ex.ended) {
    case Ended::Stalled: return stalled_error(url);
    case Ended::Cancelled: return cancelled_error(url);
    case Ended::No: break;
  }
  return std::nullopt;
}

bool is_loopback_host(std::string host) {
  // The host is lowercased first, so "LOCALHOST" and "App.Localhost" match.
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  // libcurl reports IPv6 hosts in brackets. Anything else that failed the IPv4 parse is not
  // loopback.
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
  host = host.substr(1, host.size() - 2);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // In ::ffff:a.b.c.d, byte 12 holds a, the first IPv4 octet.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace

// These texts embed the URL exactly as it was given. The comments on http.hpp describe when each
// one is used.
std::string send_error(std::string_view url) { return "error sending request for url (" + std::string(url) + ")"; }

std::string body_error(std::string_view url) {
  return "request or response body error for url (" + std::string(url) + ")";
}

std::string stalled_error(std::string_view url) {
  return "the server stopped sending for url (" + std::string(url) + ")";
}

std::string cancelled_error(std::string_view url) {
  return "request cancelled as the program closes for url (" + std::string(url) + ")";
}

std::string status_text(long code) {
  const char* phrase = nullptr;
  switch (code) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 103: phrase = "Early Hints"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 425: phrase = "Too Early"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
  }
  // For example, 299 gives "299 <unknown status code>".
  return std::to_string(code) + " " + (phrase != nullptr ? phrase : "<unknown status code>");
}

namespace {

// Returns nullopt when the library cannot load, the URL fails to parse, or the URL has no such
// part.
std::optional<std::string> url_part(const std::string& url, CURLUPart part) {
  const CurlLibrary* lib = curl_library();
  if (lib == nullptr) return std::nullopt;
  // url_cleanup runs on every return path, including the early failures.
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(lib->url(), lib->url_cleanup);
  if (!parsed || lib->url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* value = nullptr;
  if (lib->url_get(parsed.get(), part, &value, 0) != CURLUE_OK) return std::nullopt;
  // The text is copied before curl_free releases the buffer libcurl allocated.
  std::string text = value;
  lib->free(value);
  return text;
}

}  // namespace

std::optional<std::string> url_scheme(const std::string& url) { return url_part(url, CURLUPART_SCHEME); }

std::optional<std::string> url_host(const std::string& url) { return url_part(url, CURLUPART_HOST); }

bool is_loopback_url(const std::string& url) {
  const std::optional<std::string> host = url_host(url);
  return host && is_loopback_host(*host);
}

// This only stores to an atomic, which keeps it usable from a signal handler. Transfers already
// running notice it at their next progress call.
void cancel_all() { stopping.store(true); }

void resume_for_tests() { stopping.store(false); }

// This owns the easy handle. Dropping it closes the cached connections.
struct Client::Handle {
  explicit Handle(CURL* e) : easy(e) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { curl().easy_cleanup(easy); }
  CURL* easy;  // keeps its connection cache between requests
};

Client::Client(std::unique_ptr<Handle> handle, Limits limits) : handle_(std::move(handle)), limits_(limits) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

base::Result<Client> Client::create(Limits limits) {
  // The library is checked before curl() dereferences it.
  if (curl_library() == nullptr) return base::fail(kBuilderError);
  CURL* easy = curl().easy_init();
  if (easy == nullptr) return base::fail(kBuilderError);
  return Client(std::make_unique<Handle>(easy), limits);
}

base::Result<Response> Client::send(const Request& req) {
  // The request is validated before any libcurl call is made.
  if (!is_token(req.method) || !is_absolute_http_url(req.url)) return base::fail(kBuilderError);
  auto headers = header_lines(req);
  if (!headers) return base::fail(kBuilderError);

  // The check comes after validation, so a malformed request still reports a builder error. Once
  // the flag is set, no transfer starts.
  if (stopping.load()) return base::fail(cancelled_error(req.url));

  CURL* h = handle_->easy;
  curl().easy_reset(h);  // options only; cached connections stay
  // ex lives on this stack frame. The callbacks get its address, which stays valid for the whole
  // of easy_perform.
  Exchange ex;
  ex.easy = h;
  ex.request = &req;
  ex.stall = limits_.stall;

  curl().easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Only http and https are allowed, on the first request and on any redirect.
  curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // NOSIGNAL stops libcurl from using signals for its timeouts, which matters when several threads
  // send requests.
  curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // A value of 2 requires the certificate to match the host name.
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // What is meant for this machine never takes a detour through a proxy
  // named in the environment (http_proxy, ALL_PROXY and the like).
  if (is_loopback_url(req.url)) curl().easy_setopt(h, CURLOPT_NOPROXY, "*");
  const std::string ca = extra_ca();
  // CAINFO replaces the default CA bundle for this request.
  if (!ca.empty()) curl().easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  if (req.redirects == Redirects::FollowHttps) {
    curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl().easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  // In libcurl, 0 means no limit. This total covers every redirect hop.
  curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total.count()));
  curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
  if (req.method == "HEAD") {
    curl().easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && !req.body) {
    curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // POSTFIELDS already implies POST. Any other method, a GET with a body included, is sent
    // through CUSTOMREQUEST with the body attached.
    if (req.method != "POST") curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (sends_body(req)) {
      // Never a null body pointer: libcurl would then read the body from stdin.
      const char* data = req.body ? req.body->data() : "";
      const std::size_t size = req.body ? req.body->size() : 0;
      // The size is given explicitly, so a body containing zero bytes is sent in full.
      curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
      // libcurl reads this pointer during the transfer. It points into req, which outlives
      // easy_perform.
      curl().easy_setopt(h, CURLOPT_POSTFIELDS, data);
    }
  }
  curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl().easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_piece);
  curl().easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl().easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  // Without 0 here the progress callback never runs, and neither cancellation nor stall detection
  // would work.
  curl().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = curl().easy_perform(h);
  // Nothing may point into this call's buffers once it returns.
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl().easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);

  const std::optional<std::string> ended = ended_error(ex, req.url);
  // No final status means the request failed, even when an abort happened during the headers: it
  // ends with the cancel or stall text, or else with the send error.
  if (!ex.status_known) return base::fail(ended.value_or(send_error(req.url)));
  Response response{ex.status, std::string()};
  // easy_perform reports an error after the callback's 0 return, but a skipped body is expected,
  // so the status is returned.
  if (ex.body_skipped) return response;
  // The status arrived but the body broke off. The call still succeeds, with the failure carried
  // in the body.
  if (code != CURLE_OK) {
    response.body = base::fail(ended.value_or(body_error(req.url)));
  } else {
    response.body = std::move(ex.body);
  }
  return response;
}

void set_extra_ca_file_for_tests(std::string pem_file) {
  std::lock_guard<std::mutex> lock(extra_ca_mutex);
  extra_ca_file = std::move(pem_file);
}

base::Result<Response> request(const Request& req, Limits limits) {
  // The client is local, so its connections close once this one request returns.
  auto client = TRY(Client::create(limits));
  return client.send(req);
}

}  // namespace net
