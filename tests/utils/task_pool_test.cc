#include "utils/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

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

// A burst never makes more threads than the bound: the rest waits in the queue, and past the
// queue it is refused, so the caller can say so.
TEST(TaskPool, ABurstStaysWithinItsThreadsAndQueue) {
  TaskPool pool(1s, 2, 3);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0};
  std::vector<TaskPool::Submitted> results;
  for (int i = 0; i < 8; ++i) {
    results.push_back(pool.TrySubmit([&, gate] {
      gate.wait();
      ++ran;
    }));
  }
  EXPECT_EQ(pool.Threads(), 2u);
  const std::vector<TaskPool::Submitted> want = {
      TaskPool::Submitted::kAccepted, TaskPool::Submitted::kAccepted,
      TaskPool::Submitted::kAccepted, TaskPool::Submitted::kAccepted,
      TaskPool::Submitted::kAccepted, TaskPool::Submitted::kFull,
      TaskPool::Submitted::kFull,     TaskPool::Submitted::kFull};
  EXPECT_EQ(results, want);
  release.set_value();
  pool.Stop();
  EXPECT_EQ(ran, 5);
}

}  // namespace
}  // namespace utils
