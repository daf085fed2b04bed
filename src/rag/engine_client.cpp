#include "rag/engine_client.hpp"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/text.hpp"

namespace rag {
namespace {

using base::Json;
using Clock = std::chrono::steady_clock;

constexpr long kHealthTimeoutMs = 2000;
constexpr long kHealthConnectTimeoutMs = 1000;
constexpr long kGenerateTimeoutMs = 180'000;
constexpr auto kPullEmitInterval = std::chrono::milliseconds(100);

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// The client's own failure descriptions.
std::string builder_error() { return "builder error"; }
std::string send_error(const std::string& url) { return "error sending request for url (" + url + ")"; }
std::string body_error(const std::string& url) { return "request or response body error for url (" + url + ")"; }
constexpr const char* kDecodeError = "error decoding response body";

// Rejects what the client cannot send at all: a text that is not an absolute
// URL (no error URL then) or a scheme other than http and https.
std::optional<std::string> unusable_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return builder_error();
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return builder_error();
  const std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") return builder_error() + " for url (" + url + ")";
  return std::nullopt;
}

// One request and what became of it. The callbacks decide, once the final
// response's headers are in, whether its body is wanted, and consume it.
struct Exchange {
  CURL* handle = nullptr;
  std::function<bool(long status)> on_headers;         // false: stop before the body
  std::function<bool(std::string_view piece)> on_body;  // false: stop reading
  long status = 0;            // status of the final response, once its headers ended
  bool headers_done = false;  // the final response's headers have arrived
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  try {
    if (line.starts_with("HTTP/")) {
      ex->headers_done = false;
      ex->status = 0;
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &code);
      // Interim (1xx) answers and a proxy's tunnel answer (no response code
      // yet) are followed by the real response.
      if (code < 200) return n;
      ex->status = code;
      ex->headers_done = true;
      if (ex->on_headers && !ex->on_headers(code)) {
        return 0;
      }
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
    if (ex->on_body && !ex->on_body(std::string_view(data, n))) {
      return 0;
    }
    return n;
  } catch (...) {
    return 0;
  }
}

struct Request {
  std::string url;
  std::optional<std::string> json_body;  // POST with this body; GET when absent
  long timeout_ms = 0;                   // whole request; 0 = none
  long connect_timeout_ms = 0;           // 0 = the library's default
};

// Runs the request to its end. The result is the transfer's own outcome;
// `ex` tells whether the final response's headers arrived, and its status.
// nullopt when no client could be built.
std::optional<CURLcode> perform(const Request& req, Exchange& ex) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return std::nullopt;
  CURL* h = easy.get();
  ex.handle = h;

  // Content type only; an empty "Expect:" keeps large bodies from waiting on
  // a 100-continue round trip.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  if (req.json_body) {
    curl_slist* list = nullptr;
    for (const char* line : {"Content-Type: application/json", "Expect:"}) {
      curl_slist* longer = curl_slist_append(list, line);
      if (longer == nullptr) {
        curl_slist_free_all(list);
        return std::nullopt;
      }
      list = longer;
    }
    headers.reset(list);
  }

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (req.json_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.json_body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.json_body->data());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, req.timeout_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_piece);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

  const CURLcode code = curl_easy_perform(h);
  ex.handle = nullptr;
  return code;
}

// Replaces each maximal invalid subpart of UTF-8 with U+FFFD.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3;
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    }
    if (len == 0) {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xbf);
      if (!ok) break;
    }
    if (k == len) {
      out.append(s.substr(i, len));
    } else {
      out += "\xef\xbf\xbd";
    }
    i += k;
  }
  return out;
}

// A line of the pull stream: "status" is required; "completed" and "total"
// are optional unsigned integers (0 when absent or null).
std::optional<PullProgress> decode_pull_line(std::string_view line) {
  Json j = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  auto status = j.find("status");
  if (status == j.end() || !status->is_string()) return std::nullopt;
  PullProgress p;
  p.status = status->get<std::string>();
  for (auto [key, field] : {std::pair{"completed", &p.completed}, std::pair{"total", &p.total}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_number_unsigned()) return std::nullopt;
    *field = it->get<std::uint64_t>();
  }
  return p;
}

// Compact JSON; invalid UTF-8 in a text becomes U+FFFD rather than an exception.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Sends a JSON body and reads the whole 2xx answer. Failures before the
// headers are send errors; after them, body errors; a non-2xx status is
// reported by the caller (its body is never read).
struct Answer {
  long status = 0;
  std::string body;
};

base::Result<Answer> post_json(const std::string& url, const Json& body, long timeout_ms) {
  if (auto bad = unusable_url(url)) return base::fail(*bad);
  Answer answer;
  Exchange ex;
  ex.on_headers = [](long status) { return is_success(status); };
  ex.on_body = [&answer](std::string_view piece) {
    answer.body.append(piece);
    return true;
  };
  auto code = perform(Request{url, dump(body), timeout_ms, 0}, ex);
  if (!code) return base::fail(builder_error());
  if (!ex.headers_done) return base::fail(send_error(url));
  answer.status = ex.status;
  if (!is_success(ex.status)) return answer;
  if (*code != CURLE_OK) return base::fail(body_error(url));
  return answer;
}

}  // namespace

Json to_json(const PullProgress& p) {
  Json j = Json::object();
  j["model"] = p.model;
  j["status"] = p.status;
  j["completed"] = p.completed;
  j["total"] = p.total;
  return j;
}

Json to_json(const TestResult& r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  j["detail"] = r.detail;
  return j;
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
  return std::to_string(code) + " " + (phrase != nullptr ? phrase : "<unknown status code>");
}

bool health(const std::string& base_url) {
  const std::string url = base_url + "/api/tags";
  if (unusable_url(url)) return false;
  Exchange ex;
  ex.on_headers = [](long) { return false; };  // the status is the answer; the body is never read
  auto code = perform(Request{url, std::nullopt, kHealthTimeoutMs, kHealthConnectTimeoutMs}, ex);
  return code && ex.headers_done && is_success(ex.status);
}

base::Result<std::vector<float>> embed(const std::string& base_url, const std::string& model,
                                       const std::string& text) {
  Json req = Json::object();
  req["model"] = model;
  req["prompt"] = text;
  const Answer answer = TRY(post_json(base_url + "/api/embeddings", req, 0));
  if (!is_success(answer.status)) return base::fail("Ollama embeddings HTTP " + status_text(answer.status));

  Json j = Json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return base::fail(kDecodeError);
  auto it = j.find("embedding");
  if (it == j.end() || !it->is_array()) return base::fail(kDecodeError);
  std::vector<float> vector;
  vector.reserve(it->size());
  for (const auto& x : *it) {
    if (!x.is_number()) return base::fail(kDecodeError);
    vector.push_back(x.get<float>());
  }
  return vector;
}

base::Result<std::string> generate(const std::string& base_url, const std::string& model,
                                   const std::string& prompt) {
  Json req = Json::object();
  req["model"] = model;
  req["prompt"] = prompt;
  req["stream"] = false;
  const Answer answer = TRY(post_json(base_url + "/api/generate", req, kGenerateTimeoutMs));
  if (!is_success(answer.status)) return base::fail("Ollama generate HTTP " + status_text(answer.status));

  Json j = Json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return base::fail(kDecodeError);
  auto it = j.find("response");
  if (it == j.end() || !it->is_string()) return base::fail(kDecodeError);
  return it->get<std::string>();
}

base::Status pull_model_streaming(const PullEmit& emit, const std::string& base_url, const std::string& model) {
  const std::string url = base_url + "/api/pull";
  if (auto bad = unusable_url(url)) return base::fail("Could not reach Ollama to pull " + model + ": " + *bad);

  Json req = Json::object();
  req["model"] = model;
  req["stream"] = true;

  std::string buffer;  // text received after the last line feed
  Clock::time_point last_emit{};

  auto handle_line = [&](std::string_view line) {
    if (base::trim(line).empty()) return;
    auto progress = decode_pull_line(line);
    if (!progress) return;  // not a progress line (e.g. the engine's error line)
    const auto now = Clock::now();
    if (progress->status != "success" && now - last_emit <= kPullEmitInterval) return;
    progress->model = model;
    try {
      if (emit) emit(to_json(*progress));
    } catch (...) {
      // A page that cannot be told does not stop the pull.
    }
    last_emit = now;
  };

  Exchange ex;
  ex.on_headers = [&](long status) {
    last_emit = Clock::now();
    return is_success(status);
  };
  ex.on_body = [&](std::string_view piece) {
    // Each piece is decoded on its own: a character split between pieces
    // becomes replacement characters.
    buffer += utf8_lossy(piece);
    std::size_t start = 0;
    for (std::size_t lf; (lf = buffer.find('\n', start)) != std::string::npos; start = lf + 1) {
      handle_line(std::string_view(buffer).substr(start, lf - start));
    }
    buffer.erase(0, start);
    return true;
  };

  auto code = perform(Request{url, dump(req), 0, 0}, ex);
  if (!code) return base::fail("Could not reach Ollama to pull " + model + ": " + builder_error());
  if (!ex.headers_done) return base::fail("Could not reach Ollama to pull " + model + ": " + send_error(url));
  if (!is_success(ex.status)) return base::fail("Ollama pull HTTP " + status_text(ex.status) + " for " + model);
  if (*code != CURLE_OK) return base::fail("Pull stream interrupted: " + body_error(url));
  return {};
}

TestResult test_connection(const std::string& base_url, const std::string& embed_model,
                           const std::string& gen_model) {
  if (!health(base_url)) {
    return {false, "No Ollama server at " + base_url + ". Start it with `ollama serve`."};
  }
  auto vector = embed(base_url, embed_model, "ping");
  if (!vector) {
    return {false, "Server up, but embedding failed (" + vector.error() + "). Run `ollama pull " + embed_model + "`."};
  }
  return {true, "Connected. Models ready: " + gen_model + " + " + embed_model + "."};
}

}  // namespace rag
