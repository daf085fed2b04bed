#pragma once
// A local engine that is up but stuck: /api/tags answers at once, every POST
// (embeddings, generation, pulls) is held without a byte of answer until
// release(). Shows what long tasks do to everything else.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/loopback_server.hpp"

namespace testing_support {

class HangingEngine {
 public:
  HangingEngine() {
    // One thread per held request, and some to spare for /api/tags.
    server_.server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_.server.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"models":[]})", "application/json");
    });
    server_.server.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> l(mutex_);
      ++held_;
      changed_.notify_all();
      changed_.wait(l, [this] { return released_; });
      res.status = 503;
    });
    server_.start();
  }
  HangingEngine(const HangingEngine&) = delete;
  HangingEngine& operator=(const HangingEngine&) = delete;
  ~HangingEngine() { release(); }

  std::string url() const { return server_.url(); }

  // Waits until `n` requests are held at once; false after `limit`.
  bool wait_held(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> l(mutex_);
    return changed_.wait_for(l, limit, [&] { return held_ >= n; });
  }

  // Lets every held request end (with 503) and every later one too.
  void release() {
    std::lock_guard<std::mutex> l(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;  // guards held_ and released_
  std::condition_variable changed_;
  int held_ = 0;
  bool released_ = false;
  LoopbackServer server_;  // last: stopped first, after release()
};

}  // namespace testing_support
