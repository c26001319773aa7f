#include "internal/services/message_queue.h"

#include <gtest/gtest.h>

namespace {

using internal::services::BrokerMessage;
using internal::services::MessageQueue;

BrokerMessage Msg(const std::string& payload) {
  return BrokerMessage{"t", payload, {}};
}

TEST(MessageQueue, TheCountCapDropsTheOldestBeyondTheCapacity) {
  MessageQueue q(2, 3, nullptr);
  size_t dropped = 0;
  for (int i = 0; i < 7; ++i) dropped += q.Add(Msg(std::to_string(i))).dropped;
  EXPECT_EQ(dropped, 2u);
  std::vector<std::string> got;
  while (auto m = q.Take()) got.push_back(m->payload);
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "4", "5", "6"}));
}

TEST(MessageQueue, AFloodShedsItsOwnOldestOnceTheBudgetIsSpentAndTheQuietQueueKeepsItsOwn) {
  utils::ByteBudget budget(1 << 20);
  MessageQueue flood(1000, 100000, &budget);
  MessageQueue quiet(1000, 100000, &budget);
  const std::string big(size_t{64} * 1024, 'x');
  // Alone, the flood borrows the whole budget, not more.
  MessageQueue::Put put;
  size_t dropped = 0;
  for (int i = 0; i < 64; ++i) {
    put = flood.Add(Msg(big + std::to_string(i)));
    dropped += put.dropped;
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_TRUE(put.by_memory);
  EXPECT_LE(budget.used(), budget.limit() + 2 * big.size());
  // The quiet queue's messages are taken in whole: the flood, over its share, pays for them.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(quiet.Add(Msg(big)).dropped, 0u);
  flood.Add(Msg(big));
  EXPECT_EQ(quiet.size(), 4u);
  EXPECT_LE(flood.bytes(), budget.limit() - quiet.bytes() + 2 * big.size());
  // The newest stays; the oldest went first.
  std::string last;
  while (auto m = flood.Take()) last = m->payload;
  EXPECT_EQ(last, big);
  quiet.Close();
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_TRUE(quiet.Add(Msg("x")).refused);
}

// Messages are numbered as they are taken; one put back keeps its number, and when it is dropped
// its number is given back, so that the messages after it are not held for it.
TEST(MessageQueue, APutBackMessageKeepsItsPlaceAndItsDropSaysWhichPlace) {
  MessageQueue q(1, 0, nullptr);
  q.Add(Msg("a"));
  auto a = q.Take();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->seq, 1u);
  q.PutBack(std::move(*a));
  auto put = q.Add(Msg("b"));  // past the count: the oldest, the one put back, goes
  EXPECT_EQ(put.dropped, 1u);
  EXPECT_EQ(put.places, (std::vector<std::uint64_t>{1}));
  auto b = q.Take();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->payload, "b");
  EXPECT_EQ(b->seq, 2u);
  q.Add(Msg("c"));
  auto c = q.Take();
  q.PutBack(std::move(*c));
  c = q.Take();
  EXPECT_EQ(c->seq, 3u);
}

}  // namespace
