#include "base/task_pool.hpp"

#include <system_error>

namespace base {

TaskPool::TaskPool(std::size_t limit, std::chrono::milliseconds keep_idle) : limit_(limit), keep_idle_(keep_idle) {}

TaskPool::~TaskPool() {
  std::unique_lock<std::mutex> l(mutex_);
  stopping_ = true;
  ready_.notify_all();
  // A job still running may post another; whoever runs it is joined in a
  // later round.
  while (!workers_.empty()) {
    std::list<Worker> batch;
    batch.splice(batch.end(), workers_);
    l.unlock();
    for (auto& w : batch) w.thread.join();
    l.lock();
  }
}

void TaskPool::post(std::function<void()> job) {
  {
    std::unique_lock<std::mutex> l(mutex_);
    join_retired(l);
    queue_.push_back(std::move(job));
    // Workers start when there is work for them, up to the limit: a program
    // that never posts never starts one.
    if (idle_ < queue_.size() && workers_.size() < limit_) {
      Worker& w = workers_.emplace_back();
      try {
        w.thread = std::thread([this, &w] { work(w); });
        ++idle_;  // counted from its start, so that the next job does not start another
      } catch (const std::system_error&) {
        // The system has no thread to give: the job waits for a worker
        // that is already running.
        workers_.pop_back();
      }
    }
  }
  ready_.notify_one();
}

bool TaskPool::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mutex_);
  return idle_changed_.wait_for(l, limit, [this] { return running_ == 0 && queue_.empty(); });
}

std::size_t TaskPool::workers() const {
  std::lock_guard<std::mutex> l(mutex_);
  std::size_t n = 0;
  for (const auto& w : workers_) n += w.retired ? 0 : 1;
  return n;
}

void TaskPool::join_retired(std::unique_lock<std::mutex>&) {
  // A retired worker set its flag under the lock and takes it no more, so
  // joining it here only waits for its thread to return.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->retired) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskPool::work(Worker& self) {
  std::unique_lock<std::mutex> l(mutex_);
  for (;;) {
    ready_.wait_for(l, keep_idle_, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) {  // stopping, or idle for keep_idle_
      --idle_;
      self.retired = true;
      return;
    }
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    ++running_;
    l.unlock();
    job();
    job = nullptr;  // its captures go before the lock is taken again
    l.lock();
    --running_;
    ++idle_;
    if (running_ == 0 && queue_.empty()) idle_changed_.notify_all();
  }
}

}  // namespace base
