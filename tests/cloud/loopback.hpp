#pragma once
// Loopback HTTP fixtures: a cpp-httplib server on a free port that records
// every request and answers with a scripted reply, a port where nothing
// answers, and a reply whose body stalls part-way.
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace cloud_testing {

struct Seen {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  httplib::Headers headers;
  int remote_port = -1;

  // The value of a header, or "<absent>".
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<absent>" : it->second;
  }
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// Records every request; answers with `reply` (or with `handler` when set).
class RecordingServer {
 public:
  RecordingServer() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::function<void(const httplib::Request&, httplib::Response&)> handler;
      Reply reply;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({req.method, req.target, req.body, req.headers, req.remote_port});
        handler = handler_;
        reply = reply_;
      }
      if (handler) {
        handler(req, res);
        return;
      }
      res.status = reply.status;
      res.set_content(reply.body, reply.content_type.c_str());
    };
    server_.Get(".*", record);
    server_.Post(".*", record);
    server_.Put(".*", record);
    server_.Delete(".*", record);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ < 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;
  ~RecordingServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void reply(Reply r) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(r);
    handler_ = nullptr;
  }
  void handle(std::function<void(const httplib::Request&, httplib::Response&)> h) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(h);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;  // guards seen_, reply_ and handler_ (the server thread writes, the test reads)
  std::vector<Seen> seen_;
  Reply reply_;
  std::function<void(const httplib::Request&, httplib::Response&)> handler_;
};

// A loopback socket bound to a port. Without listen() every connection is
// refused; with listen() connections are queued but never accepted or
// answered (a hung server). The port stays reserved while the object lives.
class DeadPort {
 public:
  explicit DeadPort(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        (listening && ::listen(fd_, 16) != 0)) {
      throw std::runtime_error("cannot reserve a loopback port");
    }
    port_ = ntohs(addr.sin_port);
  }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  ~DeadPort() { ::close(fd_); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A handler that sends the status and the first bytes of a longer body, then
// stalls until release() (or the client hangs up).
class StallingBody {
 public:
  StallingBody(const StallingBody&) = delete;
  StallingBody& operator=(const StallingBody&) = delete;
  StallingBody() = default;
  ~StallingBody() { release(); }

  std::function<void(const httplib::Request&, httplib::Response&)> handler(int status) {
    return [this, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content_provider(1000, "application/json",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   const std::string start = "{\"content\": [";
                                   return sink.write(start.data(), start.size());
                                 }
                                 const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                                 while (!released_ && std::chrono::steady_clock::now() < give_up) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                 }
                                 return false;
                               });
    };
  }
  void release() { released_ = true; }

 private:
  std::atomic<bool> released_ = false;
};

}  // namespace cloud_testing
