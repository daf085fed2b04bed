#pragma once
// Loopback HTTP fixtures: a cpp-httplib server on a free port that records
// every request and answers with a scripted reply, a port where nothing
// answers, and a reply whose body stalls part-way.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.hpp"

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
    loopback_.server.Get(".*", record);
    loopback_.server.Post(".*", record);
    loopback_.server.Put(".*", record);
    loopback_.server.Delete(".*", record);
    loopback_.start();
  }

  std::string url() const { return loopback_.url(); }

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
  mutable std::mutex mutex_;  // guards seen_, reply_ and handler_ (the server thread writes, the test reads)
  std::vector<Seen> seen_;
  Reply reply_;
  std::function<void(const httplib::Request&, httplib::Response&)> handler_;
  // Last, so that it stops (and its thread stops using the members above) first.
  testing_support::LoopbackServer loopback_;
};

using testing_support::DeadPort;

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
