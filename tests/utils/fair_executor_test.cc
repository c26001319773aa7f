#include "utils/fair_executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Records the order in which the lanes' units ran.
struct Journal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> order;
  void Add(const std::string& what) {
    std::lock_guard lock(mu);
    order.push_back(what);
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return order.size() >= n; });
  }
};

TEST(FairExecutor, AFloodedLaneTakesItsTurnWithTheOthers) {
  utils::FairExecutor ex(1, "fair");
  Journal journal;
  // The single thread is held until both lanes have their work queued.
  std::mutex gate;
  gate.lock();
  auto hold = ex.NewLane(1, [&] { std::lock_guard wait(gate); });
  hold->Notify();
  auto flood = ex.NewLane(1, [&] { journal.Add("flood"); });
  auto quiet = ex.NewLane(1, [&] { journal.Add("quiet"); });
  for (int i = 0; i < 100; ++i) flood->Notify();
  quiet->Notify();
  gate.unlock();
  ASSERT_TRUE(journal.WaitFor(101));
  std::lock_guard lock(journal.mu);
  const auto at = std::find(journal.order.begin(), journal.order.end(), "quiet");
  // The quiet unit runs after one turn of the flood, not after all of it.
  EXPECT_LE(at - journal.order.begin(), 8);
}

TEST(FairExecutor, ALaneRunsNoMoreAtOnceThanItsParallelismAndCloseWaitsForThem) {
  utils::FairExecutor ex(4, "fair");
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;    // guarded by mu
  int most = 0;       // guarded by mu
  int witnesses = 0;  // guarded by mu
  bool open = false;  // guarded by mu
  std::atomic<int> done{0};
  // Units hold their thread until the gate opens.
  auto lane = ex.NewLane(2, [&] {
    {
      std::unique_lock lock(mu);
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      --running;
      ++done;
    }
    cv.notify_all();
  });
  // A second lane takes the two threads the first must leave free: both of its units run
  // while the first lane's two hold theirs, which a third unit of the first would prevent.
  auto witness = ex.NewLane(2, [&] {
    std::unique_lock lock(mu);
    ++witnesses;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  });
  for (int i = 0; i < 40; ++i) lane->Notify();
  witness->Notify(2);
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10),
                            [&] { return running == 2 && witnesses == 2; }));
    open = true;
  }
  cv.notify_all();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done.load() >= 10; }));
  }
  lane->Close();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(running, 0);  // nothing runs once Close returned
    EXPECT_EQ(most, 2);
  }
  EXPECT_FALSE(lane->Notify());  // refused once closed: nothing is queued
  witness->Close();
}

// A unit sees its own lane as what it works for; only other lanes' queued turns count as others
// waiting for the set: a long unit is not told to yield to its own lane's next ones.
TEST(FairExecutor, OnlyOtherLanesWaitingMakeTheSetContended) {
  utils::FairExecutor ex(1, "fair");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;        // guarded by mu
  const void* work = nullptr;  // guarded by mu
  std::atomic<bool> alone_seen{false}, other_seen{false};
  std::unique_ptr<utils::FairExecutor::Lane> other;
  // Two at once: its second turn waits in line while the first runs on the only thread.
  auto lane = ex.NewLane(2, [&] {
    std::unique_lock lock(mu);
    if (work != nullptr) return;  // the second unit
    work = ex.CurrentWork();
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  lane->Notify(2);
  {
    std::unique_lock lock(mu);
    // Not an assertion: the unit is let go below whatever happens.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return work != nullptr; }));
  }
  alone_seen = ex.Contended(work);
  other = ex.NewLane(1, [] {});
  other->Notify();
  other_seen = ex.Contended(work);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_FALSE(alone_seen.load());
  EXPECT_TRUE(other_seen.load());
  other->Close();
  lane->Close();
}

}  // namespace

namespace {

// The watchdog asks whether an executor whose probe is late is stuck: not while its units keep
// ending, though at that moment a thread runs one with no declared bound.
TEST(FairExecutor, AThreadBetweenUnitsThatKeepEndingIsBusyNotStuck) {
  utils::FairExecutor ex(1, "fair");
  std::mutex gate;
  gate.lock();
  std::atomic<int> started{0};
  std::mutex mu;
  std::condition_variable cv;
  auto lane = ex.NewLane(1, [&] {
    if (started.fetch_add(1) == 1) {
      { std::lock_guard lock(mu); }
      cv.notify_all();
      std::lock_guard hold(gate);  // the second unit holds the thread, with no bound
    }
  });
  lane->Notify();
  lane->Notify();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == 2; }));
  }
  const auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(ex.AllWaiting(now).has_value());
  // A second on, with no unit ended since, it is stuck.
  EXPECT_FALSE(ex.AllWaiting(now + std::chrono::seconds(2)).has_value());
  gate.unlock();
  lane->Close();
}

}  // namespace
