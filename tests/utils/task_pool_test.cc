#include "utils/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

namespace utils {
namespace {

using namespace std::chrono_literals;

TEST(TaskPool, LongTasksDoNotHoldUpOthersAndStopJoinsEveryThread) {
  TaskPool pool(50ms);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> blocked{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.Submit([&, gate] {
      ++blocked;
      gate.wait();
    }));
  }
  std::promise<void> quick;
  ASSERT_TRUE(pool.Submit([&] { quick.set_value(); }));
  EXPECT_EQ(quick.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(pool.StopFor(100ms));  // the four are still waiting
  EXPECT_FALSE(pool.Submit([] {}));   // refused once stopping
  release.set_value();
  pool.Stop();
  EXPECT_EQ(blocked, 4);
}

// Grows to one thread per waiting task; idle threads end after the idle limit; new work then
// starts a thread again.
TEST(TaskPool, IdleThreadsEndAndNewWorkStillRuns) {
  TaskPool pool(20ms);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      ++started;
      released.wait();
    }));
  }
  auto waitUntil = [](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return done();
  };
  ASSERT_TRUE(waitUntil([&] { return started == 3; }));
  EXPECT_EQ(pool.Threads(), 3u);
  release.set_value();
  EXPECT_TRUE(waitUntil([&] { return pool.Threads() == 0; }));
  std::promise<void> done;
  ASSERT_TRUE(pool.Submit([&] { done.set_value(); }));
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace utils
