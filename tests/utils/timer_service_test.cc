#include "utils/timer_service.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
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

void RunsInTimeOrder(TimerService& timers) {
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> done{0};
  const auto now = TimerService::Clock::now();
  for (int i : {3, 1, 2, 0}) {
    timers.At(now + std::chrono::milliseconds(20 * i), [&, i] {
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      ++done;  // last: the waiter's frame may be gone right after
    });
  }
  while (done < 4) std::this_thread::yield();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(TimerService, RunsTasksInTimeOrder) {
  TimerService own(1);
  RunsInTimeOrder(own);
  // The same kept by a network thread and run on an executor's lane.
  utils::FairExecutor executor(1, "timer-lane");
  TimerService shared(executor, 1);
  RunsInTimeOrder(shared);
  std::atomic<bool> ran{false};
  shared.After(1h, [&] { ran = true; });
  EXPECT_EQ(shared.pending(), 1u);
  shared.Stop();
  EXPECT_EQ(shared.pending(), 0u);
  EXPECT_FALSE(shared.After(1ms, [] {}));
}

TEST(TimerService, ThousandsOfWaitsCostNoThreadEachAndStopDropsThem) {
  // A sanitizer's runtime starts a thread of its own with the first one made: made before
  // counting.
  std::thread([] {}).join();
  const size_t before = ThreadCount();
  std::atomic<int> ran{0};
  {
    TimerService timers(4);
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(timers.After(1h, [&] { ++ran; }));
    EXPECT_EQ(timers.pending(), 10000u);
    EXPECT_EQ(ThreadCount(), before + 5);  // the timer and four workers
    // A slow task holds up no other.
    std::atomic<bool> release{false};
    std::atomic<int> quick{0};
    timers.After(0ms, [&] {
      while (!release) std::this_thread::yield();
    });
    for (int i = 0; i < 10; ++i) timers.After(1ms, [&] { ++quick; });
    while (quick < 10) std::this_thread::yield();
    release = true;
    timers.Stop();
    EXPECT_FALSE(timers.After(0ms, [&] { ++ran; }));
  }
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
