#include "utils/timer_service.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using utils::TimerService;

size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Counts events and lets a test wait for a number of them, bounded.
class Events {
 public:
  // Notified under the lock: a waiter that returns may destroy this at once.
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(TimerService, RunsTasksInTimeOrder) {
  utils::FairExecutor executor(1, "timer-lane");
  TimerService timers(executor, 1);
  std::mutex mu;
  std::vector<int> order;
  Events done;
  const auto now = TimerService::Clock::now();
  for (int i : {3, 1, 2, 0}) {
    ASSERT_TRUE(timers.At(now + std::chrono::milliseconds(20 * i), [&, i] {
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      done.Add();
    }));
  }
  ASSERT_TRUE(done.WaitFor(4));
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(TimerService, ThousandsOfWaitsCostNoThreadEachAndStopDropsThem) {
  utils::FairExecutor executor(2, "timer-lane");
  utils::EventLoops::Shared();
  const size_t before = ThreadCount();
  std::atomic<int> ran{0};
  TimerService timers(executor, 2);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(timers.After(1h, [&] { ++ran; }));
  EXPECT_EQ(timers.pending(), 10000u);
  EXPECT_EQ(ThreadCount(), before);
  timers.Stop();
  EXPECT_EQ(timers.pending(), 0u);
  EXPECT_FALSE(timers.After(0ms, [&] { ++ran; }));
  EXPECT_EQ(ran, 0);
}

// What an aborted task holds is released when its abort ends, long before it would have been
// due, and the task never runs; tasks of other aborts run.
TEST(TimerService, AnAbortDropsItsTasksAtOnce) {
  utils::FairExecutor executor(1, "timer-lane");
  TimerService timers(executor, 1);
  struct Held {
    explicit Held(Events* r) : released(r) {}
    Events* released;
    ~Held() { released->Add(); }
  };
  Events released;
  std::atomic<bool> ran{false};
  const logger::Context table = logger::Context().WithCancel();
  const logger::Context other = logger::Context().WithCancel();
  for (int i = 0; i < 3; ++i) {
    auto held = std::make_shared<Held>(&released);
    ASSERT_TRUE(timers.After(table, 1h, [held, &ran] { ran = true; }));
  }
  Events other_ran;
  ASSERT_TRUE(timers.After(other, 10ms, [&] { other_ran.Add(); }));
  table.Cancel();
  EXPECT_TRUE(released.WaitFor(3));
  EXPECT_TRUE(other_ran.WaitFor(1));
  EXPECT_FALSE(ran);
  EXPECT_EQ(timers.pending(), 0u);
  // Once ended, an abort refuses new tasks.
  EXPECT_FALSE(timers.After(table, 0ms, [&] { ran = true; }));
  timers.Stop();
  EXPECT_FALSE(ran);
}

}  // namespace
