#include "utils/fair_executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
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
  void WaitFor(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return order.size() >= n; });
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
  journal.WaitFor(101);
  const auto at = std::find(journal.order.begin(), journal.order.end(), "quiet");
  // The quiet unit runs after one turn of the flood, not after all of it.
  EXPECT_LE(at - journal.order.begin(), 8);
}

TEST(FairExecutor, ALaneRunsNoMoreAtOnceThanItsParallelismAndCloseWaitsForThem) {
  utils::FairExecutor ex(4, "fair");
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  std::mutex mu;
  std::condition_variable cv;
  auto lane = ex.NewLane(2, [&] {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // work that takes a while
    --running;
    ++done;
    cv.notify_all();
  });
  for (int i = 0; i < 40; ++i) lane->Notify();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done.load() >= 10; });
  }
  lane->Close();
  EXPECT_EQ(running.load(), 0);  // nothing runs once Close returned
  EXPECT_EQ(most.load(), 2);
  const int after = done.load();
  lane->Notify();  // refused once closed
  EXPECT_EQ(done.load(), after);
}

}  // namespace
