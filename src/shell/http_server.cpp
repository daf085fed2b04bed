/*
 * Runs a small HTTP/1.1 server on one thread with Boost.Asio and Beast. accept_next admits sockets
 * up to a connection limit. Each HttpConnection reads a head and a body under size and time
 * limits, then hands an HttpExchange to the handler. The handler either answers at once, answers
 * later through answer_later (whose answer is posted back to the server thread), or turns the
 * connection into a server-sent event stream that broadcast feeds. Connection and State fields are
 * used only on the io_context's thread. Pending handlers hold shared_ptr copies, which keep a
 * connection alive until its last handler ends.
 */
#include "shell/http_server.hpp"

#include <fcntl.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <charconv>
#include <list>
#include <unordered_set>

namespace shell {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// How long linger_close keeps reading and discarding after it shuts the sending side.
constexpr std::chrono::seconds kLinger{2};
// The wait before retrying a failed accept.
constexpr std::chrono::milliseconds kAcceptRetry{100};

// Boost 1.74's Beast takes its own string_view.
beast::string_view view(std::string_view s) { return {s.data(), s.size()}; }

// Children the program starts never inherit the door's sockets.
void close_on_exec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

}  // namespace

// Everything the server thread shares between the listener and its
// connections; touched only on that thread.
struct HttpServer::State {
  HttpLimits limits;
  HttpHeaders headers;
  Handler handler;
  // Counts live HttpConnection objects, raised in the constructor and lowered in the destructor;
  // accept_next compares it with max_connections.
  std::size_t connections = 0;
  // Holds raw pointers; each connection removes its own entry in end_stream, which both close()
  // and its destructor call.
  std::list<HttpConnection*> streams;  // open event streams, oldest first
  // Connections waiting for an answer_later() answer: the server thread
  // holds them, so that a connection is never destroyed on a worker thread.
  std::unordered_set<std::shared_ptr<HttpConnection>> awaiting;
  // Declared after what connections use on their way out: destroying the
  // io_context destroys the connections its pending handlers hold.
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::steady_timer retry{io};
};

// One client socket. It reads requests one after another on a keep-alive connection, or turns into
// an event stream. It lives as long as some pending handler or HttpExchange holds a shared_ptr to
// it.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(HttpServer::State& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)), keepalive_(server.io) {
    ++server_.connections;
  }
  // Unlinks from the stream list before the count drops, so broadcast never reaches a destroyed
  // connection.
  ~HttpConnection() {
    end_stream();
    --server_.connections;
  }

  void start() { read_head(); }
  const HttpRequest& request() const { return request_; }

  void respond(int status, std::string_view type, std::string body, bool close_after) {
    // Kept in response_ until the write completes, because the asynchronous write uses the message
    // in place.
    auto& res = response_.emplace(static_cast<bhttp::status>(status), version_);
    // The server's headers go first; the content type set after them replaces any same-named one.
    for (const auto& [name, value] : server_.headers) res.set(view(name), view(value));
    res.set(bhttp::field::content_type, view(type));
    res.body() = std::move(body);
    // The connection is kept only if the client asked for it and the caller did not force a close;
    // refusals always close.
    res.keep_alive(keep_alive_ && !close_after);
    res.prepare_payload();
    stream_.expires_after(server_.limits.write_deadline);
    bhttp::async_write(stream_, res, [self = shared_from_this()](error_code ec, std::size_t) {
      // A clean write with keep-alive reads the next request. A clean write without keep-alive
      // lingers before closing. A failed or timed-out write closes at once.
      const bool again = !ec && self->response_->keep_alive();
      self->response_.reset();
      if (again) {
        self->read_head();
      } else if (!ec) {
        self->linger_close();
      } else {
        self->close();
      }
    });
  }

  std::function<void(std::string)> answer_later(std::string type) {
    auto self = shared_from_this();
    // The awaiting set holds the only strong reference while a worker runs, so the last release
    // happens on the server thread rather than on the worker.
    server_.awaiting.insert(self);
    net::io_context& io = server_.io;
    return [&io, weak = std::weak_ptr<HttpConnection>(self), type = std::move(type)](std::string body) {
      // May be called from any thread: the answer is posted to the io_context and written there.
      net::post(io, [weak, type, body = std::move(body)]() mutable {
        auto connection = weak.lock();
        // The connection is already gone (for example, the server was destroyed), so the answer is
        // dropped.
        if (connection == nullptr) return;
        connection->server_.awaiting.erase(connection);
        connection->respond(200, type, std::move(body), false);
      });
    };
  }

  bool open_event_stream() {
    // At the limit, the request gets a 429 and the connection closes after it.
    if (server_.streams.size() >= server_.limits.max_event_streams) {
      respond(429, "text/plain; charset=utf-8",
              "Too many event streams are open (at most " + std::to_string(server_.limits.max_event_streams) +
                  "); close another Brevanto tab.",
              true);
      return false;
    }
    stream_entry_ = server_.streams.insert(server_.streams.end(), this);
    streaming_ = true;
    auto& head = stream_head_.emplace(bhttp::status::ok, version_);
    for (const auto& [name, value] : server_.headers) head.set(view(name), view(value));
    head.set(bhttp::field::content_type, "text/event-stream");
    // The head announces chunked encoding without keep-alive; push_event then writes each chunk by
    // hand, directly on the socket.
    head.keep_alive(false);
    head.chunked(true);
    stream_serializer_.emplace(head);
    // Marks a write in progress so that events queued before the head is out wait;
    // on_stream_written clears it and starts the backlog.
    writing_ = true;
    stream_.expires_after(server_.limits.write_deadline);
    bhttp::async_write_header(stream_, *stream_serializer_,
                              [self = shared_from_this()](error_code ec, std::size_t) { self->on_stream_written(ec); });
    watch_for_close();
    schedule_keepalive();
    return true;
  }

  // One event as a chunk of the stream; a client that has fallen too far
  // behind is let go.
  void push_event(std::string_view data) {
    if (!streaming_) return;
    char size[20];
    // The chunk size is written in hex: 26 bytes of data give "1a\r\n", the data, then "\r\n".
    const auto end = std::to_chars(size, size + sizeof size, data.size(), 16).ptr;
    std::string chunk(size, end);
    chunk += "\r\n";
    chunk += data;
    chunk += "\r\n";
    // The backlog counts the chunk still being written, since it stays at the front until its
    // write finishes.
    if (backlog_bytes_ + chunk.size() > server_.limits.max_stream_backlog) {
      close();
      return;
    }
    backlog_bytes_ += chunk.size();
    backlog_.push_back(std::move(chunk));
    write_next();
  }

 private:
  void read_head() {
    parser_.emplace();
    // A Content-Length above the body limit is already rejected while the head is read.
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits.max_head_bytes));
    parser_->body_limit(static_cast<std::uint64_t>(server_.limits.max_body_bytes));
    // A client slower than the deadline gets its read cancelled, which arrives here as an error
    // and closes the connection.
    stream_.expires_after(server_.limits.head_deadline);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(error_code ec) {
    if (ec == bhttp::error::header_limit) return refuse(431, "The request head is too large.");
    // A Content-Length over the limit ends the head's read already.
    if (ec == bhttp::error::body_limit) return refuse(413, too_large());
    if (ec) return close();  // the client went, was too slow, or spoke no HTTP
    // A request with no body, or one whose body is already complete, goes straight to the handler.
    if (parser_->is_done()) return dispatch();
    stream_.expires_after(server_.limits.body_deadline);
    // Such a client waits for the interim reply before sending its body, so the body read starts
    // only after that reply is written.
    if (beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue), [self = shared_from_this()](error_code e, std::size_t) {
        if (e) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec == bhttp::error::body_limit) return self->refuse(413, self->too_large());
      if (ec) return self->close();
      self->dispatch();
    });
  }

  void dispatch() {
    // The parser is released and reset, so the next read_head starts a fresh one; request_ gets
    // plain copies of the message for the handler.
    auto message = parser_->release();
    parser_.reset();
    request_ = HttpRequest{};
    request_.method = std::string(message.method_string());
    request_.target = std::string(message.target());
    for (const auto& field : message) request_.headers.emplace_back(field.name_string(), field.value());
    request_.body = std::move(message.body());
    // Saved for respond, which answers in the request's HTTP version and honours its keep-alive.
    keep_alive_ = message.keep_alive();
    version_ = message.version();
    // The handler may take long (for example, through answer_later); respond and the stream set
    // their own deadlines.
    stream_.expires_never();
    server_.handler(HttpExchange(shared_from_this()));
  }

  std::string too_large() const {
    return "The request body is larger than " + std::to_string(server_.limits.max_body_bytes) + " bytes.";
  }

  void refuse(int status, std::string_view sentence) {
    respond(status, "text/plain; charset=utf-8", std::string(sentence), true);
  }

  // Closes after a last answer: the sending side first, then whatever the
  // client still sends is read and dropped for a moment, so that the answer
  // is not lost to a reset while an unread body sits in our buffers.
  void linger_close() {
    error_code ignored;
    // Errors are ignored: the socket may already be half closed by the client.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLinger);
    drain();
  }
  // Reads and drops bytes until the client closes or the kLinger deadline cancels the read, and
  // either way then closes.
  void drain() {
    stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  // Closing makes pending operations complete with errors, and their handlers then drop their
  // references to this connection.
  void close() {
    end_stream();
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  void end_stream() {
    // The streaming_ guard makes this safe to call twice, from close() and again from the
    // destructor.
    if (!streaming_) return;
    streaming_ = false;
    server_.streams.erase(stream_entry_);
    keepalive_.cancel();
  }

  // A stream's client sends nothing more; a finished read means it went.
  void watch_for_close() {
    // Any read completion, even one with data, re-arms the watch; only an error (a closed peer
    // included) ends the stream.
    stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->close();
      self->watch_for_close();
    });
  }

  void schedule_keepalive() {
    keepalive_.expires_after(server_.limits.stream_keepalive);
    keepalive_.async_wait([self = shared_from_this()](error_code ec) {
      // A cancelled timer or an ended stream stops the keep-alive loop.
      if (ec || !self->streaming_) return;
      // A line starting with a colon is a server-sent event comment, which the client ignores; it
      // is only sent when nothing else is queued.
      if (self->backlog_.empty()) self->push_event(": keep-alive\n\n");
      self->schedule_keepalive();
    });
  }

  void write_next() {
    // One write at a time, always the front of the backlog; nothing more is written once streaming
    // has ended.
    if (writing_ || backlog_.empty() || !streaming_) return;
    writing_ = true;
    stream_.expires_after(server_.limits.write_deadline);
    net::async_write(stream_, net::buffer(backlog_.front()), [self = shared_from_this()](error_code ec, std::size_t) {
      // The finished chunk is removed whatever the result; on_stream_written then closes on error.
      self->backlog_bytes_ -= self->backlog_.front().size();
      self->backlog_.pop_front();
      self->on_stream_written(ec);
    });
  }

  void on_stream_written(error_code ec) {
    writing_ = false;
    if (ec) return close();
    // An idle stream between events has no deadline, so it is not timed out.
    stream_.expires_never();
    write_next();
  }

  HttpServer::State& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  HttpRequest request_;
  bool keep_alive_ = false;
  unsigned version_ = 11;
  std::optional<bhttp::response<bhttp::string_body>> response_;  // being written
  std::array<char, 1024> scratch_{};                              // bytes read only to be dropped

  // As an event stream.
  bool streaming_ = false;
  // Valid only while streaming_ is true.
  std::list<HttpConnection*>::iterator stream_entry_;
  std::optional<bhttp::response<bhttp::empty_body>> stream_head_;
  std::optional<bhttp::response_serializer<bhttp::empty_body>> stream_serializer_;
  std::deque<std::string> backlog_;  // chunks not yet written; the front one is being written
  std::size_t backlog_bytes_ = 0;
  bool writing_ = false;
  net::steady_timer keepalive_;
};

// Drops the query: "/a?b=1" gives "/a".
std::string_view HttpRequest::path() const {
  const std::string_view t = target;
  return t.substr(0, t.find('?'));
}

// Header names match without regard to case; the first matching header wins.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(view(key), view(name))) return std::string_view(value);
  }
  return std::nullopt;
}

HttpExchange::HttpExchange(std::shared_ptr<HttpConnection> connection) : connection_(std::move(connection)) {}

const HttpRequest& HttpExchange::request() const { return connection_->request(); }

void HttpExchange::respond(int status, std::string_view content_type, std::string body) const {
  connection_->respond(status, content_type, std::move(body), false);
}

void HttpExchange::refuse(int status, std::string_view sentence) const {
  connection_->respond(status, "text/plain; charset=utf-8", std::string(sentence), true);
}

std::function<void(std::string)> HttpExchange::answer_later(std::string content_type) const {
  return connection_->answer_later(std::move(content_type));
}

bool HttpExchange::open_event_stream() const { return connection_->open_event_stream(); }

namespace {

void accept_next(HttpServer::State& s) {
  s.acceptor.async_accept([&s](error_code ec, tcp::socket socket) {
    // An aborted accept means the server is stopping, so no further accept is armed.
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, for one: try again shortly rather than spin.
      s.retry.expires_after(kAcceptRetry);
      s.retry.async_wait([&s](error_code e) {
        if (!e) accept_next(s);
      });
      return;
    }
    close_on_exec(socket.native_handle());
    // Beyond the limit, the socket is closed without any HTTP answer.
    if (s.connections >= s.limits.max_connections) {
      error_code ignored;
      socket.close(ignored);
    } else {
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<HttpConnection>(s, std::move(socket))->start();
    }
    // Accepts again at once, whatever happened to this socket.
    accept_next(s);
  });
}

}  // namespace

HttpServer::HttpServer(HttpLimits limits, HttpHeaders headers, Handler handler) : state_(std::make_shared<State>()) {
  state_->limits = limits;
  state_->headers = std::move(headers);
  state_->handler = std::move(handler);
}

HttpServer::~HttpServer() {
  // Stops the loop, then releases the waiting connections while the io_context their sockets
  // belong to still exists.
  state_->io.stop();
  // Released while the io_context that their sockets belong to still exists.
  state_->awaiting.clear();
}

// Returns the bound port, or -1 on a bad address, a port outside 0..65535, or any socket error.
// Port 0 lets the system choose, and the returned local port reports that choice.
int HttpServer::listen(const std::string& address, int port) {
  error_code ec;
  const auto ip = net::ip::make_address(address, ec);
  if (ec || port < 0 || port > 65535) return -1;
  const tcp::endpoint at(ip, static_cast<unsigned short>(port));
  tcp::acceptor& acceptor = state_->acceptor;
  acceptor.open(at.protocol(), ec);
  if (!ec) close_on_exec(acceptor.native_handle());
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return -1;
  return acceptor.local_endpoint(ec).port();
}

// Blocks on the calling thread until stop() is called or the io_context runs out of work.
void HttpServer::run() {
  accept_next(*state_);
  state_->io.run();
}

void HttpServer::stop() { state_->io.stop(); }

void HttpServer::broadcast(std::string text) {
  // Posted to the server thread, so broadcast may be called from any thread while the stream list
  // is only ever touched there.
  net::post(state_->io, [s = state_.get(), text = std::move(text)] {
    // Frames the text as one server-sent event: a "data:" line ended by a blank line.
    const std::string event = "data: " + text + "\n\n";
    // A stream may close while it is handed the event: walk a copy.
    const std::vector<HttpConnection*> streams(s->streams.begin(), s->streams.end());
    for (HttpConnection* stream : streams) stream->push_event(event);
  });
}

}  // namespace shell
