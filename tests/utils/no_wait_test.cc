// The network threads' rule, enforced: a wait started on one stops a debug or sanitizer build
// and is logged by a release build; other threads wait as they like.

#include "logger/no_wait.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "logger/logger.h"
#include "utils/ctx_wait.h"
#include "utils/event_loop.h"

namespace {

using namespace std::chrono_literals;

// A wait for a condition nobody sets, on the loop's thread; the test waits for the task's end.
void WaitOnTheLoop(utils::EventLoop& loop) {
  std::promise<void> ran;
  loop.Post([&] {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    utils::WaitUntil(logger::Context(), cv, lock, std::chrono::steady_clock::now() + 20ms,
                     [] { return false; });
    ran.set_value();
  });
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

#ifndef NDEBUG
TEST(NoWaitDeath, AWaitOnANetworkThreadStopsTheProcessNamingTheWait) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        utils::EventLoop loop("net-test");
        WaitOnTheLoop(loop);
      },
      "a network thread must never wait, and was about to wait for a condition");
}
#else
TEST(NoWait, AWaitOnANetworkThreadIsLoggedAsAFault) {
  logger::Config c;
  c.Format = "json";
  c.Output = "stderr";
  logger::InitLogger(c);
  utils::EventLoop loop("net-test");
  testing::internal::CaptureStderr();
  WaitOnTheLoop(loop);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("网络线程不应等待, 却在等待a condition another thread sets"),
            std::string::npos)
      << err;
}
#endif

TEST(NoWait, OnlyNetworkThreadsAreHeldToIt) {
  EXPECT_FALSE(logger::MustNotWait());
  utils::EventLoop loop("net-test");
  std::promise<bool> on_loop;
  loop.Post([&] { on_loop.set_value(logger::MustNotWait()); });
  EXPECT_TRUE(on_loop.get_future().get());
  std::promise<bool> on_other;
  std::thread([&] { on_other.set_value(logger::MustNotWait()); }).join();
  EXPECT_FALSE(on_other.get_future().get());
  // A wait on an ordinary thread is no fault.
  EXPECT_TRUE(logger::Context().WithTimeout(1ms).WaitFor(1s));
}

}  // namespace
