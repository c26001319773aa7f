// The event loop's watches: a descriptor its owner closed is forgotten without touching the
// watch of another file that has taken its number since.

#include "utils/event_loop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <future>

namespace {

struct Flag : utils::EventLoop::Watcher {
  std::promise<void> got;
  bool told = false;
  void OnEvents(std::uint32_t) override {
    if (!told) got.set_value();
    told = true;
  }
};

TEST(EventLoop, ForgettingAClosedDescriptorLeavesTheWatchOfTheFileThatReusedItsNumber) {
  utils::EventLoop loop("test-loop");
  int first[2];
  ASSERT_EQ(pipe(first), 0);
  Flag gone, next;
  int reused[2] = {-1, -1};
  ASSERT_TRUE(loop.Run([&] {
    ASSERT_TRUE(loop.Watch(first[0], EPOLLIN, &gone));
    // The owner's library closes the descriptor; a new file gets the same number, watched by
    // someone else; then the owner forgets its own.
    close(first[0]);
    ASSERT_EQ(pipe(reused), 0);
    ASSERT_EQ(reused[0], first[0]);
    ASSERT_TRUE(loop.Watch(reused[0], EPOLLIN, &next));
    loop.Forget(first[0], &gone);
  }));
  ASSERT_EQ(write(reused[1], "x", 1), 1);
  EXPECT_EQ(next.got.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  loop.Run([&] { loop.Unwatch(reused[0]); });
  close(first[1]);
  close(reused[0]);
  close(reused[1]);
}

}  // namespace
