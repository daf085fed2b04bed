#include "shell/serve_door.hpp"

#include <httplib.h>
#include <openssl/crypto.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <cstdio>
#include <deque>
#include <future>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>

#include "app/router.hpp"
#include "app/setup.hpp"
#include "base/ids.hpp"
#include "engine/process.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/bridge_scripts.hpp"
#include "shell/exit_signals.hpp"
#include "shell/platform.hpp"

namespace shell {
namespace {

using base::Json;
constexpr const char* kCookie = "brevanto_token";
constexpr std::size_t kMaxBody = 64u << 20;

// One open event stream.
struct Subscriber {
  std::mutex mutex;               // guards queue and closed
  std::condition_variable ready;
  std::deque<std::string> queue;  // event texts not yet written
  bool closed = false;
};

// Every open event stream; events are broadcast to all of them.
class EventHub {
 public:
  std::shared_ptr<Subscriber> subscribe() {
    auto s = std::make_shared<Subscriber>();
    std::lock_guard<std::mutex> l(mutex_);
    subscribers_.push_back(s);
    return s;
  }
  void unsubscribe(const std::shared_ptr<Subscriber>& s) {
    std::lock_guard<std::mutex> l(mutex_);
    subscribers_.remove(s);
  }
  void publish(const std::string& text) {
    std::lock_guard<std::mutex> l(mutex_);
    for (auto& s : subscribers_) {
      std::lock_guard<std::mutex> sl(s->mutex);
      s->queue.push_back(text);
      s->ready.notify_one();
    }
  }
  void close_all() {
    std::lock_guard<std::mutex> l(mutex_);
    for (auto& s : subscribers_) {
      std::lock_guard<std::mutex> sl(s->mutex);
      s->closed = true;
      s->ready.notify_one();
    }
  }

 private:
  std::mutex mutex_;  // guards subscribers_
  std::list<std::shared_ptr<Subscriber>> subscribers_;
};

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string cookie_value(const httplib::Request& req, std::string_view name) {
  const std::string cookies = req.get_header_value("Cookie");
  std::size_t pos = 0;
  while (pos < cookies.size()) {
    std::size_t end = cookies.find(';', pos);
    if (end == std::string::npos) end = cookies.size();
    std::string_view part(cookies.data() + pos, end - pos);
    while (part.starts_with(' ')) part.remove_prefix(1);
    if (part.starts_with(name) && part.size() > name.size() && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    pos = end + 1;
  }
  return "";
}

void refuse(httplib::Response& res, int status, const char* why) {
  res.status = status;
  res.set_content(why, "text/plain; charset=utf-8");
}

std::string page_with_bridge(std::string_view html) {
  const std::string tag = "<script src=\"/__brevanto/bridge.js\"></script>";
  std::string out(html);
  const std::size_t head = out.find("<head>");
  out.insert(head == std::string::npos ? 0 : head + 6, tag);
  return out;
}

}  // namespace

int run_serve(int argc, char** argv) {
  int port = 0;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::cerr << "usage: brevanto serve [--port N]\n";
      return 2;
    }
  }

  app::AppState state;
  httplib::Server server;
  EventHub hub;
  std::atomic<bool> listening_ended{false};
  handle_exit_signals(
      [&] {
        hub.close_all();
        // A signal can come before the server listens (stop() would then do
        // nothing and listening would start afterwards): wait until it does.
        while (!listening_ended.load() && !server.is_running()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        server.stop();
      },
      /*exit_after=*/false);

  if (auto ready = app::setup_hook(state); !ready) {
    std::cerr << ready.error() << "\n";
    return 2;
  }

  app::EventSink events{[&hub](std::string_view name, const Json& payload) { hub.publish(event_text(name, payload)); }};
  app::Router router(state, events);
  const std::string token = base::random_hex(24);

  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0) {
    std::cerr << "Could not listen on 127.0.0.1:" << port << ".\n";
    return 1;
  }
  const std::string hosts[] = {"127.0.0.1:" + std::to_string(bound), "localhost:" + std::to_string(bound)};

  PageServices services = browser_door_services();
  server.set_payload_max_length(kMaxBody);
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    const std::string host = req.get_header_value("Host");
    if (host != hosts[0] && host != hosts[1]) {
      refuse(res, 421, "Unknown host.");
      return R::Handled;
    }
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) {
      refuse(res, 403, "Cross-origin requests are refused.");
      return R::Handled;
    }
    const bool page = req.method == "GET" && (req.path == "/" || req.path == "/index.html");
    if (page && req.has_param("token")) {
      if (!same_secret(req.get_param_value("token"), token)) {
        refuse(res, 403, "Wrong token.");
        return R::Handled;
      }
      res.set_header("Set-Cookie", std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      res.set_redirect("/", 303);
      return R::Handled;
    }
    const std::string presented =
        req.has_header("X-Brevanto-Token") ? req.get_header_value("X-Brevanto-Token") : cookie_value(req, kCookie);
    if (!same_secret(presented, token)) {
      refuse(res, 403, "Open the address Brevanto printed at start; it carries the access token.");
      return R::Handled;
    }
    return R::Unhandled;
  });

  server.Get("/__brevanto/bridge.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kHttpBridgeScript, "text/javascript; charset=utf-8");
  });
  server.Post("/__brevanto/call", [&](const httplib::Request& req, httplib::Response& res) {
    std::promise<std::string> done;
    auto answer = done.get_future();
    handle_page_message(router, services, req.body, [&done](std::string text) { done.set_value(std::move(text)); });
    res.set_content(answer.get(), "application/json");
  });
  server.Get("/__brevanto/events", [&](const httplib::Request&, httplib::Response& res) {
    auto sub = hub.subscribe();
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub](std::size_t, httplib::DataSink& sink) {
          std::unique_lock<std::mutex> l(sub->mutex);
          sub->ready.wait_for(l, std::chrono::seconds(15), [&] { return sub->closed || !sub->queue.empty(); });
          if (sub->closed) return false;
          std::string out = sub->queue.empty() ? ": keep-alive\n\n" : "";
          while (!sub->queue.empty()) {
            out += "data: " + sub->queue.front() + "\n\n";
            sub->queue.pop_front();
          }
          l.unlock();
          return sink.write(out.data(), out.size());
        },
        [&hub, sub](bool) { hub.unsubscribe(sub); });
  });
  server.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
    const EmbeddedFile* file = find_page_file(req.path);
    if (file == nullptr) {
      refuse(res, 404, "Not found.");
      return;
    }
    const std::string_view body = body_of(*file);
    if (std::string_view(file->path) == "/index.html") {
      res.set_content(page_with_bridge(body), "text/html; charset=utf-8");
    } else {
      res.set_content(body.data(), body.size(), std::string(mime_type(file->path)).c_str());
    }
  });

  std::cout << "Brevanto is at http://127.0.0.1:" << bound << "/?token=" << token << std::endl;
  server.listen_after_bind();
  listening_ended = true;

  hub.close_all();
  if (auto* engine = state.engine_process()) engine::stop(*engine);
  return 0;
}

}  // namespace shell
