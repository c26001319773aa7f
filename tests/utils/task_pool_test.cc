#include "utils/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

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

TEST(TaskPool, IdleThreadsEndAndNewWorkStillRuns) {
  TaskPool pool(20ms);
  std::atomic<int> runs{0};
  for (int round = 0; round < 3; ++round) {
    std::promise<void> done;
    ASSERT_TRUE(pool.Submit([&] {
      ++runs;
      done.set_value();
    }));
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    std::this_thread::sleep_for(60ms);  // past the idle limit: the thread ends
  }
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace utils
