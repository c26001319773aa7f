#include "utils/task_lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

namespace utils {
namespace {

using namespace std::chrono_literals;

// Each task is submitted once the ones before it run: a slot left free takes it at once, never
// the turn of a task still running.
TEST(TaskLane, LongTasksDoNotHoldUpOthersAndStopWaitsForEveryTask) {
  FairExecutor executor(5, "test-lane");
  TaskLane lane(executor, 5);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> blocked{0};
  for (int i = 0; i < 4; ++i) {
    std::promise<void> started;
    ASSERT_TRUE(lane.Submit([&, gate] {
      started.set_value();
      gate.wait();
      ++blocked;
    }));
    ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready) << "task " << i;
  }
  std::promise<void> quick;
  ASSERT_TRUE(lane.Submit([&] { quick.set_value(); }));
  EXPECT_EQ(quick.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(lane.StopFor(100ms));  // the four are still waiting
  EXPECT_FALSE(lane.Submit([] {}));   // refused once stopping
  release.set_value();
  lane.Stop();
  EXPECT_EQ(blocked, 4);
}

// A burst runs at most `parallel` tasks at once: the rest waits in the queue, and past the queue
// it is refused, so the caller can say so. Queued tasks still run.
TEST(TaskLane, ABurstStaysWithinItsSlotsAndQueue) {
  FairExecutor executor(4, "test-lane");
  TaskLane lane(executor, 2, 3);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> ran{0};
  std::vector<TaskLane::Submitted> results;
  for (int i = 0; i < 8; ++i) {
    results.push_back(lane.TrySubmit([&, gate] {
      const int now = ++running;
      for (int m = most; m < now && !most.compare_exchange_weak(m, now);) {
      }
      gate.wait();
      --running;
      ++ran;
    }));
  }
  using S = TaskLane::Submitted;
  const std::vector<S> want = {S::kAccepted, S::kAccepted, S::kAccepted, S::kAccepted,
                               S::kAccepted, S::kFull,     S::kFull,     S::kFull};
  EXPECT_EQ(results, want);
  release.set_value();
  lane.Stop();
  EXPECT_EQ(ran, 5);
  EXPECT_LE(most, 2);
}

}  // namespace
}  // namespace utils
