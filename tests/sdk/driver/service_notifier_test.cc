// The service watchdog: pings only while every liveness source answers.

#include "sdk/driver/service_notifier.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "logger/no_wait.h"
#include "utils/event_loop.h"
#include "utils/fair_executor.h"

namespace sdk::driver {
namespace {

// What the notifier sends, in order.
class Recorder {
 public:
  ServiceNotifier::Send Sender() {
    return [this](const std::string& m) {
      std::lock_guard lock(mu_);
      sent_.push_back(m);
      cv_.notify_all();
    };
  }
  // Waits until `n` messages starting with `prefix` arrived after index `from`; their indexes.
  std::vector<size_t> WaitFor(const std::string& prefix, size_t n, size_t from = 0) {
    std::unique_lock lock(mu_);
    std::vector<size_t> at;
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      at.clear();
      for (size_t i = from; i < sent_.size(); ++i) {
        if (sent_[i].rfind(prefix, 0) == 0) at.push_back(i);
      }
      return at.size() >= n;
    });
    return at;
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;
};

// A watchdog with a 200 ms period over an executor of one thread, pinging.
struct WatchedExecutor : ::testing::Test {
  void SetUp() override {
    notifier.StartWatchdog(loop, liveness);
    ASSERT_EQ(rec.WaitFor("WATCHDOG=1", 2).size(), 2u);
  }
  utils::EventLoop loop{"test-loop"};
  utils::FairExecutor executor{1, "test-ex"};
  Liveness liveness;
  metrics::Registration probe = liveness.AddExecutor("test-ex", executor);
  Recorder rec;
  ServiceNotifier notifier{rec.Sender(), std::chrono::milliseconds(200)};
};

TEST_F(WatchedExecutor, AStuckExecutorStopsThePingsUntilItAnswersAgain) {
  // The executor's one thread is held: its probe cannot run.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto lane = executor.NewLane(1, [released] { released.wait(); });
  lane->Notify();
  const auto stuck = rec.WaitFor("STATUS=看门狗: test-ex", 3);
  ASSERT_EQ(stuck.size(), 3u) << "the watchdog never saw the executor stuck";
  // Between the first and the third stuck tick, no ping.
  const auto sent = rec.Sent();
  for (size_t i = stuck.front(); i <= stuck.back(); ++i) {
    EXPECT_NE(sent[i], "WATCHDOG=1") << "a ping at " << i << " while the executor was stuck";
  }
  release.set_value();
  const auto again = rec.WaitFor("WATCHDOG=1", 1, stuck.back());
  ASSERT_EQ(again.size(), 1u);
  lane->Close();
  probe.Reset();
  executor.Stop();
}

TEST_F(WatchedExecutor, AnExecutorWaitingWithinADeclaredBoundIsNotStuckUntilTheBoundPasses) {
  // The one thread waits on something that ends by `bound` (a publish's deadline, say).
  const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto lane = executor.NewLane(1, [&, released] {
    const logger::BoundedWait wait("the bus", bound);
    entered.set_value();
    released.wait();
  });
  lane->Notify();
  entered.get_future().wait();
  const size_t from = rec.Sent().size();
  const auto pings = rec.WaitFor("WATCHDOG=1", 6, from);
  ASSERT_EQ(pings.size(), 6u) << "no pings while the executor waited within its bound";
  const auto sent = rec.Sent();
  for (size_t i = from; i <= pings.back(); ++i) {
    EXPECT_EQ(sent[i].rfind("STATUS=看门狗", 0), std::string::npos) << sent[i];
  }
  // Still held past the bound: stuck.
  const auto stuck = rec.WaitFor("STATUS=看门狗: test-ex", 1, pings.back());
  ASSERT_EQ(stuck.size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now(), bound);
  release.set_value();
  ASSERT_EQ(rec.WaitFor("WATCHDOG=1", 1, stuck.back()).size(), 1u);
  lane->Close();
  probe.Reset();
  executor.Stop();
}

TEST(ServiceNotifier, ASilentPulseStopsThePings) {
  utils::EventLoop loop("test-loop");
  Liveness liveness;
  auto pulse = liveness.AddPulse("supervisor", std::chrono::milliseconds(100));
  Recorder rec;
  ServiceNotifier notifier(rec.Sender(), std::chrono::milliseconds(200));
  notifier.StartWatchdog(loop, liveness);
  // Not beaten any more: stuck once its silence is over.
  const auto stuck = rec.WaitFor("STATUS=看门狗: supervisor", 2);
  ASSERT_EQ(stuck.size(), 2u);
  pulse->Beat();
  ASSERT_EQ(rec.WaitFor("WATCHDOG=1", 1, stuck.back()).size(), 1u);
  notifier.Stopping();
  const auto sent = rec.Sent();
  EXPECT_EQ(sent.back().rfind("STOPPING=1", 0), 0u);
}

TEST(ServiceNotifier, ReadyIsSentOnce) {
  Recorder rec;
  ServiceNotifier notifier(rec.Sender(), std::chrono::microseconds(0));
  notifier.Ready("up");
  notifier.Ready("up again");
  EXPECT_EQ(rec.Sent(), std::vector<std::string>{"READY=1\nSTATUS=up"});
}

}  // namespace
}  // namespace sdk::driver
