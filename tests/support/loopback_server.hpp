#pragma once
// Test HTTP endpoints on the loopback interface: a cpp-httplib server on a
// free port running on its own thread, and a port where nothing answers.
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace testing_support {

// `Server` is httplib::Server, or httplib::SSLServer for https:// URLs.
template <class Server>
class BasicLoopbackServer {
 public:
  // The arguments go to the server's constructor (a TLS server's certificate and key).
  template <class... Args>
  explicit BasicLoopbackServer(Args&&... args) : server(std::forward<Args>(args)...) {}
  BasicLoopbackServer(const BasicLoopbackServer&) = delete;
  BasicLoopbackServer& operator=(const BasicLoopbackServer&) = delete;
  ~BasicLoopbackServer() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Call after adding the routes.
  void start() {
    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ < 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    // stop() only works on a running server.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::string url() const {
    const char* scheme = std::is_same_v<Server, httplib::Server> ? "http" : "https";
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  int port() const { return port_; }

  Server server;

 private:
  int port_ = -1;
  std::thread thread_;
};

using LoopbackServer = BasicLoopbackServer<httplib::Server>;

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
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testing_support
