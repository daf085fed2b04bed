#pragma once
// The browser door's HTTP/1.1 server (Boost.Beast over Asio). One thread runs
// the listener and every connection, and nothing it does can hold that
// thread: reads and writes are asynchronous, a request head must arrive
// whole within a deadline, a body is at most a fixed size, answers that take
// time (a command running as a task) are handed back to the thread when they
// are ready, and event streams are written as events come.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

struct HttpLimits {
  // From the moment a connection waits for a request until its head has
  // arrived whole: slow clients cannot keep a connection by dripping bytes.
  std::chrono::milliseconds head_deadline{5000};
  std::chrono::milliseconds body_deadline{10000};
  // Any one write; a client that stops reading loses its connection.
  std::chrono::milliseconds write_deadline{30000};
  std::size_t max_head_bytes = 16 * 1024;
  std::size_t max_body_bytes = 1024 * 1024;
  // Connections beyond this are closed as soon as they are accepted.
  std::size_t max_connections = 512;
  // Event streams beyond this are refused with 429.
  std::size_t max_event_streams = 4;
  // Events a stream may fall behind by before it is closed.
  std::size_t max_stream_backlog = 8 * 1024 * 1024;
  // A comment line sent on quiet streams, so that a vanished client shows.
  std::chrono::milliseconds stream_keepalive{15000};
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query, as sent
  HttpHeaders headers;
  std::string body;

  // The path part of the target (before any '?').
  std::string_view path() const;
  // The first header of that name (names compare without case).
  std::optional<std::string_view> header(std::string_view name) const;
};

class HttpConnection;

// One request being answered. Handed to the server's handler on the server
// thread; every member except answer_later's function must be called there.
class HttpExchange {
 public:
  explicit HttpExchange(std::shared_ptr<HttpConnection> connection);

  const HttpRequest& request() const;

  // Answers now. The connection stays open for the next request when the
  // client asked for that.
  void respond(int status, std::string_view content_type, std::string body) const;

  // Answers with a plain-text sentence and closes the connection.
  void refuse(int status, std::string_view sentence) const;

  // For an answer that comes later: the returned function may be called
  // once, from any thread, with the body; the answer is then written by the
  // server thread. Until then the connection waits without a deadline.
  std::function<void(std::string body)> answer_later(std::string content_type) const;

  // Turns the connection into an event stream (text/event-stream, chunked):
  // every broadcast is written to it until the client goes. Refuses with 429
  // and returns false when the most streams the limits allow are open.
  bool open_event_stream() const;

 private:
  std::shared_ptr<HttpConnection> connection_;
};

class HttpServer {
 public:
  using Handler = std::function<void(const HttpExchange&)>;

  // `headers` are added to every response; `handler` runs on the server
  // thread for each complete request and must not block.
  HttpServer(HttpLimits limits, HttpHeaders headers, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on the address (an IPv4 literal) and port (0: any free one).
  // Returns the port, or -1 when it cannot listen.
  int listen(const std::string& address, int port);

  // Runs the server on the calling thread until stop().
  void run();

  // From any thread, also before run(): run() returns as soon as it can.
  void stop();

  // From any thread: one event (its data line's text) to every open stream.
  void broadcast(std::string text);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace shell
