#pragma once
// Up to a fixed number of worker threads running queued jobs in arrival
// order; a worker starts when a job finds no idle one.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

class TaskPool {
 public:
  explicit TaskPool(std::size_t workers);
  ~TaskPool();  // finishes queued jobs, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Jobs must not throw; the router wraps every command body.
  void post(std::function<void()> job);

 private:
  void work();
  const std::size_t limit_;
  std::mutex mutex_;  // guards queue_, stopping_, idle_ and threads_
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::size_t idle_ = 0;  // workers not running a job
  std::vector<std::thread> threads_;
};

}  // namespace base
