/*
 * Checks base::TaskPool: workers start only when a posted job finds none idle, up to the pool's
 * limit; every queued job runs before the pool is destroyed; kNoLimit gives each blocked job its
 * own worker; and idle workers retire after the given time. Thread counts come from
 * /proc/self/task, and jobs block on mutexes and condition variables so the tests decide when they
 * finish.
 */
#include "base/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>
#include <mutex>

namespace {

// One entry in /proc/self/task per thread of this process.
std::size_t threads_in_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(TaskPool, StartsWorkersOnlyWhenJobsFindNoneIdle) {
  const std::size_t before = threads_in_process();
  std::mutex m;
  std::condition_variable changed;
  int done = 0;
  {
    base::TaskPool pool(4);
    EXPECT_EQ(threads_in_process(), before) << "no worker before the first job";
    // Each job is awaited before the next is posted, so an idle worker can take it and the count
    // stays between one and three.
    for (int i = 0; i < 3; ++i) {
      pool.post([&] {
        std::lock_guard<std::mutex> l(m);
        ++done;
        changed.notify_all();
      });
      std::unique_lock<std::mutex> l(m);
      ASSERT_TRUE(changed.wait_for(l, std::chrono::seconds(10), [&] { return done == i + 1; }));
    }
    EXPECT_GE(threads_in_process(), before + 1);
    EXPECT_LE(threads_in_process(), before + 3) << "never more workers than jobs";
  }
  // Destroying the pool joins its workers, bringing the count back to where it began.
  EXPECT_EQ(threads_in_process(), before);
}

TEST(TaskPool, RunsUpToItsLimitAtOnceAndEveryJobInTheEnd) {
  std::mutex m;
  std::condition_variable changed;
  int running = 0, most = 0, finished = 0;
  bool open = false;
  {
    base::TaskPool pool(3);
    for (int i = 0; i < 7; ++i) {
      pool.post([&] {
        std::unique_lock<std::mutex> l(m);
        most = std::max(most, ++running);
        changed.notify_all();
        // Every job blocks here until open is set, so the main thread sees running reach 3 while
        // four jobs wait in the queue.
        changed.wait(l, [&] { return open; });
        --running;
        ++finished;
      });
    }
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(changed.wait_for(l, std::chrono::seconds(10), [&] { return running == 3; }));
    open = true;
    changed.notify_all();
  }  // the pool finishes queued jobs before it goes
  // most == 3 shows the limit was reached and never passed; finished == 7 shows the queued jobs
  // ran after the gate opened.
  EXPECT_EQ(most, 3);
  EXPECT_EQ(finished, 7);
}

// A gate jobs wait at until it opens.
struct Gate {
  std::mutex m;
  std::condition_variable changed;
  int waiting = 0;
  bool open = false;
  // Blocks the caller until release; waiting counts blocked callers and each change is announced
  // so wait_for_waiting sees it.
  void pass() {
    std::unique_lock<std::mutex> l(m);
    ++waiting;
    changed.notify_all();
    changed.wait(l, [&] { return open; });
    --waiting;
    changed.notify_all();
  }
  // True once exactly n callers wait, false after ten seconds.
  bool wait_for_waiting(int n) {
    std::unique_lock<std::mutex> l(m);
    return changed.wait_for(l, std::chrono::seconds(10), [&] { return waiting == n; });
  }
  void release() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    changed.notify_all();
  }
};

TEST(TaskPool, WithoutALimitNoJobWaitsForAnother) {
  Gate gate;
  base::TaskPool pool(base::TaskPool::kNoLimit);
  for (int i = 0; i < 24; ++i) pool.post([&] { gate.pass(); });
  EXPECT_TRUE(gate.wait_for_waiting(24));
  // 24 workers for 24 blocked jobs: without a limit no job queues behind a busy worker.
  EXPECT_EQ(pool.workers(), 24u);
  EXPECT_FALSE(pool.wait_idle(std::chrono::milliseconds(50))) << "jobs are still running";
  gate.release();
  EXPECT_TRUE(pool.wait_idle(std::chrono::seconds(10)));
}

TEST(TaskPool, IdleWorkersRetireAndNewJobsStillRun) {
  const std::size_t before = threads_in_process();
  Gate gate;
  // Workers left idle for 20 ms retire.
  base::TaskPool pool(base::TaskPool::kNoLimit, std::chrono::milliseconds(20));
  for (int i = 0; i < 5; ++i) pool.post([&] { gate.pass(); });
  ASSERT_TRUE(gate.wait_for_waiting(5));
  gate.release();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pool.workers() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(pool.workers(), 0u);
  std::promise<void> ran;
  pool.post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Room for the worker started for the last job; retired ones no longer count.
  EXPECT_LE(threads_in_process(), before + 2) << "retired workers were joined";
}

}  // namespace
