#include "base/task_pool.hpp"

namespace base {

TaskPool::TaskPool(std::size_t workers) : limit_(workers) {}

TaskPool::~TaskPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (auto& t : threads) t.join();
}

void TaskPool::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> l(mutex_);
    queue_.push_back(std::move(job));
    // Workers start when there is work for them, up to the limit: a program
    // that only runs quick commands never starts one.
    if (idle_ < queue_.size() && threads_.size() < limit_) {
      threads_.emplace_back([this] { work(); });
      ++idle_;  // counted from its start, so that the next job does not start another
    }
  }
  ready_.notify_one();
}

void TaskPool::work() {
  std::unique_lock<std::mutex> l(mutex_);
  for (;;) {
    ready_.wait(l, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    l.unlock();
    job();
    l.lock();
    ++idle_;
  }
}

}  // namespace base
