// The browser door under a crowd: the time of a quick call (list_matters on a
// fresh connection) with 50 clients asking for event streams and 200 slow
// clients dripping a request head line every second, against the same call
// on the idle door in the same run; and calls per second over 4 kept-alive
// connections. Needs a Secret Service (scripts/bench).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/background_process.hpp"
#include "support/loopback_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// The single call body every request carries; its size is the Content-Length sent.
constexpr std::string_view kCall = R"({"id":1,"kind":"invoke","name":"list_matters","args":{}})";

// The port and token read from the server's first printed line.
struct Door {
  int port = 0;
  std::string token;
  // Without keep-alive the request asks the server to close after answering, and one_call reads
  // until that close.
  std::string request(bool keep_alive) const {
    return "POST /__brevanto/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nX-Brevanto-Token: " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(kCall.size()) + (keep_alive ? "" : "\r\nConnection: close") + "\r\n\r\n" +
           std::string(kCall);
  }
};

// Milliseconds for one call on a fresh connection; negative when it failed.
double one_call(const Door& door) {
  // The time includes opening the connection.
  const auto t0 = Clock::now();
  const int fd = testing_support::connect_loopback(door.port);
  if (fd < 0) return -1;
  testing_support::send_all(fd, door.request(false));
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) data.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // Only a 200 answer counts; any other answer, or none, is reported as -1.
  if (!data.starts_with("HTTP/1.1 200")) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// median and p99 cover successful calls only; failures are counted apart, and all stay zero when
// no call succeeds.
struct Latency {
  double median = 0, p99 = 0;
  int failed = 0;
};

Latency calls(const Door& door, int n) {
  std::vector<double> ms;
  Latency out;
  for (int i = 0; i < n; ++i) {
    const double t = one_call(door);
    if (t < 0) {
      ++out.failed;
    } else {
      ms.push_back(t);
    }
  }
  if (ms.empty()) return out;
  std::sort(ms.begin(), ms.end());
  out.median = ms[ms.size() / 2];
  // For 200 calls the index is 198, the 199th fastest; min keeps small samples in range, so 50
  // calls take index 49, the slowest.
  out.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return out;
}

// Calls per second over `clients` kept-alive connections for `seconds`.
double throughput(const Door& door, int clients, int seconds) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const std::string request = door.request(true);
  for (int c = 0; c < clients; ++c) {
    // A thread whose connection fails leaves its loop at once and adds no calls.
    threads.emplace_back([&] {
      int fd = testing_support::connect_loopback(door.port);
      char buf[8192];
      while (!stop && fd >= 0) {
        testing_support::send_all(fd, request);
        // One answer: its head says how long the body is.
        std::string data;
        // The length stays unknown until the whole head has arrived; then it is the head, its
        // 4-byte blank line and the body. A head ending at byte 100 with Content-Length 50 gives
        // 154.
        std::size_t need = std::string::npos;
        while (data.size() < need) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          data.append(buf, static_cast<std::size_t>(n));
          const auto head_end = data.find("\r\n\r\n");
          if (need == std::string::npos && head_end != std::string::npos) {
            const auto at = data.find("Content-Length: ");
            // 16 is the length of "Content-Length: ", so the number is read right after it.
            need = head_end + 4 + std::stoul(data.substr(at + 16));
          }
        }
        // The server closed before a whole answer arrived; the call is not counted and the next
        // one goes out on a new connection.
        if (data.size() < need || need == std::string::npos) {  // closed: open another
          ::close(fd);
          fd = testing_support::connect_loopback(door.port);
          continue;
        }
        ++done;
      }
      if (fd >= 0) ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Threads check stop only before sending, so a call already under way still completes and is
  // counted.
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(done) / seconds;
}

}  // namespace

int main() {
  // The environment variable is set by scripts/bench, which provides the Secret Service the server
  // needs.
  if (std::getenv("BREVANTO_IN_KEYRING_SESSION") == nullptr) {
    std::fprintf(stderr, "run through scripts/bench, which starts a private keyring session\n");
    return 1;
  }
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / ("brevanto-door-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(home);
  int status = 0;
  {
    // Port 0 lets the system pick a free port, which the server reports in its first line.
    testing_support::BackgroundProcess process({BREVANTO_BINARY_PATH, "serve", "--port", "0"},
                                               {{"XDG_DATA_HOME", home.string()}, {"OLLAMA_URL", "http://127.0.0.1:9"}});
    std::smatch m;
    const std::string line = process.first_line();
    // The first line must carry the loopback address with its port and the access token.
    if (!std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+)/#token=([0-9a-f]+))"))) {
      std::fprintf(stderr, "the door printed no address: %s\n", line.c_str());
      return 1;
    }
    const Door door{std::stoi(m[1]), m[2]};

    one_call(door);  // the first call opens the database's caches
    const Latency idle = calls(door, 200);
    // Throughput is measured only on the idle door.
    const double per_second = throughput(door, 4, 3);

    // The crowd: stream requests (the door keeps 4, refuses the rest) and slow heads.
    std::vector<int> crowd;
    int streams = 0;
    for (int i = 0; i < 50; ++i) {
      const int fd = testing_support::connect_loopback(door.port);
      testing_support::send_all(fd, "GET /__brevanto/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(door.port) +
                       "\r\nX-Brevanto-Token: " + door.token + "\r\n\r\n");
      // Twelve bytes hold a status line such as "HTTP/1.1 200"; the thirteenth stays zero so the
      // view ends there.
      char head[13] = {};
      if (::recv(fd, head, 12, 0) == 12 && std::string_view(head).ends_with("200")) ++streams;
      // Every stream connection stays open, kept or refused, until the loaded calls are done.
      crowd.push_back(fd);
    }
    std::vector<int> slow;
    for (int i = 0; i < 200; ++i) {
      const int fd = testing_support::connect_loopback(door.port);
      // These heads never send the blank line that ends a request, so each stays unfinished.
      testing_support::send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(door.port) + "\r\n");
      slow.push_back(fd);
    }
    std::atomic<bool> stop{false};
    // Each second every slow connection gets one more header line, so none of them falls silent
    // while the loaded calls run.
    std::thread drip([&] {
      while (!stop) {
        for (int& fd : slow) {
          testing_support::send_all(fd, "X-Slow: yes\r\n");
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    });
    // Measured while both crowds are held open.
    const Latency loaded = calls(door, 200);
    stop = true;
    drip.join();
    for (int fd : crowd) ::close(fd);
    for (int fd : slow) ::close(fd);

    std::printf("quick call, idle door:        median %.2f ms, p99 %.2f ms (%d failed of 200)\n", idle.median, idle.p99,
                idle.failed);
    std::printf("with 50 stream requests (%d kept) and 200 slow heads: median %.2f ms, p99 %.2f ms (%d failed)\n",
                streams, loaded.median, loaded.p99, loaded.failed);
    std::printf("ratio loaded/idle: median %.2f, p99 %.2f\n", loaded.median / idle.median, loaded.p99 / idle.p99);
    std::printf("calls per second over 4 kept-alive connections: %.0f\n", per_second);
    // Any failed quick call, idle or loaded, makes the program exit with 1.
    status = idle.failed + loaded.failed > 0 ? 1 : 0;
  }
  // Removal comes after the block, once the server object is gone.
  fs::remove_all(home);
  return status;
}
