#pragma once
// Worker threads running queued jobs in arrival order. A worker starts when a
// job finds no idle one, up to the pool's limit, and retires after a while
// without work; with a limit of 1 the pool is a serial lane.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

namespace base {

class TaskPool {
 public:
  // No fixed cap: every job that finds no idle worker gets a new one.
  static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

  explicit TaskPool(std::size_t limit, std::chrono::milliseconds keep_idle = std::chrono::seconds(30));
  ~TaskPool();  // finishes queued jobs, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Jobs must not throw; the router wraps every command body.
  void post(std::function<void()> job);

  // Waits until no job is queued or running, at most `limit`; false when
  // some job was still running then.
  bool wait_idle(std::chrono::milliseconds limit);

  // Workers alive now (idle ones included).
  std::size_t workers() const;

 private:
  struct Worker {
    std::thread thread;
    bool retired = false;  // its loop has ended; join it
  };
  void work(Worker& self);
  void join_retired(std::unique_lock<std::mutex>& l);

  const std::size_t limit_;
  const std::chrono::milliseconds keep_idle_;
  mutable std::mutex mutex_;  // guards every member below
  std::condition_variable ready_;  // a job was queued, or the pool is stopping
  std::condition_variable idle_changed_;  // a job ended
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::size_t idle_ = 0;     // live workers not running a job
  std::size_t running_ = 0;  // jobs being run
  std::list<Worker> workers_;  // a list: a worker keeps a reference to its own entry
};

}  // namespace base
