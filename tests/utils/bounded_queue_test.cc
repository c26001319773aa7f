/*
 * Checks which items a full BoundedQueue gives up, and that a waiting Take ends without an item on
 * cancellation or close.
 */
#include "utils/bounded_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using Queue = utils::BoundedQueue<int>;

TEST(BoundedQueue, OverflowDropsTheOldestWaitingItem) {
  // Capacity 2 plus an overflow of 3 holds five items. Items 0 and 1, within the capacity,
  // survive; the drops start at 2.
  Queue q(2, 3);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(q.Put(i), Queue::PutResult::kQueued);
  for (int i = 2; i < 5; ++i) EXPECT_EQ(q.Put(i), Queue::PutResult::kOverflowed);
  EXPECT_EQ(q.Put(5), Queue::PutResult::kDroppedOldest);  // drops 2, the oldest beyond capacity
  EXPECT_EQ(q.Put(6), Queue::PutResult::kDroppedOldest);  // drops 3
  EXPECT_EQ(q.dropped(), 2u);
  EXPECT_EQ(q.size(), 5u);
  logger::Context ctx;
  std::vector<int> got;
  while (q.size() > 0) got.push_back(*q.Take(ctx));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 4, 5, 6}));
}

TEST(BoundedQueue, TakeEndsWithTheContextOrClose) {
  Queue q(1, 0);
  auto ctx = logger::Context().WithCancel();
  std::thread t([&] { ctx.Cancel(); });
  // The cancel may come before or during the wait; Take must return empty either way.
  EXPECT_FALSE(q.Take(ctx).has_value());
  t.join();
  Queue closed(1, 0);
  std::thread c([&] { closed.Close(); });
  EXPECT_FALSE(closed.Take(logger::Context()).has_value());
  c.join();
  EXPECT_EQ(closed.Put(1), Queue::PutResult::kDroppedOldest);  // refused after close
}

}  // namespace
