/*
 * Checks the Kafka side of the bus: the functions that pick a partition and match addresses as
 * plain calls, then real clients on a mock cluster. The client tests create a topic, open a bus
 * with BusOn, and call release at the end, before the locals their handlers write to go out of
 * scope. Handlers and notifications run on the client's threads, so what they record is guarded by
 * a mutex and awaited on a condition variable. An errors::Error is true when something failed, so
 * ASSERT_FALSE around a call means it succeeded.
 */
#include "sdk/conn/mq/kafka.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "fixtures/kafka_mock.h"
#include "fixtures/process.h"
#include "sdk/conn/mq/kafka_partitioner.h"

namespace sdk::conn::mq {
namespace {

using namespace std::chrono_literals;

TEST(KafkaPartitioner, KnownVectors) {
  struct Case {
    const char* key;
    std::uint32_t fnv;
    // The suffix is the partition count: the same key is placed among 4 and among 7 partitions.
    std::int32_t hash4, reference4, crc4, hash7, reference7, crc7;
  };
  // These hashes have the top bit set, which is where the two FNV placements part. For the empty
  // key, 0x811c9dc5 read as signed is -0x7ee3623b, whose remainder by 4 has size 3 (hash4); with
  // the top bit cleared it is 0x011c9dc5, remainder 1 (reference4).
  const Case cases[] = {
      {"p1/t1/d1", 0xa644100e, 2, 2, 3, 2, 0, 3},  {"logs", 0xcf02b886, 2, 2, 0, 1, 1, 3},
      {"", 0x811c9dc5, 3, 1, 0, 2, 0, 0},          {"a", 0xe40c292c, 0, 0, 3, 6, 3, 4},
      {"device-42", 0xe9174b68, 0, 0, 2, 0, 2, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fnv1a32(c.key), c.fnv) << c.key;
    EXPECT_EQ(HashPartition(c.key, 7), c.hash7) << c.key;
    EXPECT_EQ(ReferenceHashPartition(c.key, 7), c.reference7) << c.key;
    EXPECT_EQ(CRC32Partition(c.key, 7), c.crc7) << c.key;
    EXPECT_EQ(HashPartition(c.key, 4), c.hash4) << c.key;
    EXPECT_EQ(ReferenceHashPartition(c.key, 4), c.reference4) << c.key;
    EXPECT_EQ(CRC32Partition(c.key, 4), c.crc4) << c.key;
  }
  // Round robin ignores the key; the three hashes do not.
  auto rr = NewPartitioner("Murmur2Balancer");
  const std::string key = "same";
  std::set<std::int32_t> seen;
  // Eight calls are two rounds over 4 partitions, so each partition must turn up; a hash of the
  // one key would leave a single entry in the set.
  for (int i = 0; i < 8; ++i) seen.insert(rr->partitioner_cb(nullptr, &key, 4, nullptr));
  EXPECT_EQ(seen.size(), 4u);
  auto lower = NewPartitioner("hash");  // not an exact name: the default, "Hash"
  EXPECT_EQ(lower->partitioner_cb(nullptr, &key, 7, nullptr), HashPartition(key, 7));
  auto keyless = NewPartitioner("CRC32Balancer");
  // With a null key there is nothing to hash, so only the range 0 to 3 is required, not a
  // particular partition.
  for (int i = 0; i < 20; ++i) {
    const auto p = keyless->partitioner_cb(nullptr, nullptr, 4, nullptr);
    EXPECT_TRUE(p >= 0 && p < 4);
  }
}

TEST(KafkaMatch, WildcardsAsPatterns) {
  EXPECT_TRUE(mqttMatch("data/+/#", "data/p1/t1/d1"));
  EXPECT_FALSE(mqttMatch("data/+/#", "data/p1"));  // needs a "/" after the first level
  EXPECT_TRUE(mqttMatch("logs/#", "logs/logs"));
  // "+" stays within one level: it can take "p1" but not "p1/t1".
  EXPECT_FALSE(mqttMatch("data/+", "data/p1/t1"));
  EXPECT_FALSE(mqttMatch("data/(", "data/("));  // not a pattern: matches nothing
}

TEST(KafkaBus, SettingsRefused) {
  SKIP_KAFKA_CLIENTS_UNDER_TSAN();
  KafkaConfig c;
  EXPECT_EQ(NewKafkaClient(c).error().Text(), "kafka地址为空");
  // The broker list is filled so that the address check passes and the version is what gets
  // refused.
  c.Brokers = {"127.0.0.1:1"};
  c.Version = "2.x";
  EXPECT_EQ(NewKafkaClient(c).error().Text(), "解析kafka的version错误:invalid version `2.x`");
}

// Counts the notifications; `on_connect` runs inside Connect, as an owner that subscribes again.
class Counting : public Callback {
 public:
  // The hook runs before the count goes up and outside `mu`. Once WaitConnects returns, the hook's
  // work for that notification is done, and a slow hook does not block readers of the counts.
  errors::Error Connect(MQ& mq) override {
    if (on_connect) on_connect(mq);
    std::lock_guard lock(mu);
    ++connects;
    cv.notify_all();
    return errors::Error();
  }
  errors::Error Lost(MQ&) override {
    std::lock_guard lock(mu);
    ++losts;
    cv.notify_all();
    return errors::Error();
  }
  bool WaitConnects(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return connects >= n; });
  }
  // Not guarded by mu: set it before the object is registered with the bus.
  std::function<void(MQ&)> on_connect;
  std::mutex mu;
  std::condition_variable cv;
  int connects = 0;  // guarded by mu
  int losts = 0;     // guarded by mu
};

// Linux lists one entry per thread of the process in this directory.
int Threads() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// A bus on the mock cluster, in consumer group `group`.
errors::Result<Bus> BusOn(const fixtures::KafkaMock& cluster, const std::string& group,
                          const std::string& balancer = "") {
  KafkaConfig c;
  c.Brokers = {cluster.bootstraps()};
  c.GroupID = group;
  c.Balancer = balancer;
  return NewKafkaClient(c);
}

TEST(KafkaBus, ConsumerGroupGetsWhatWasPublishedByKey) {
  SKIP_KAFKA_CLIENTS_UNDER_TSAN();
  fixtures::KafkaMock cluster;
  cluster.CreateTopic("data", 4);
  auto bus = BusOn(cluster, "g1");
  ASSERT_TRUE(bus.ok()) << bus.error().Text();
  auto counting = std::make_shared<Counting>();
  bus->mq->Callback(counting);
  // Taken with the bus open but before Consume, so the bus's own threads are in the baseline and
  // only those the subscription adds have to disappear.
  const int before = Threads();

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  logger::Context ctx = logger::Context().WithCancel();
  ASSERT_FALSE(bus->mq->Consume(ctx, {"data", "+", "#"}, 2,
                                [&](const std::string& topic, const std::vector<std::string>& parts,
                                    const std::string& payload) {
                                  std::lock_guard lock(mu);
                                  got.push_back(topic + "|" + Join(parts, ",") + "|" + payload);
                                  cv.notify_all();
                                }));
  // A new group starts at the newest offset: publish until the group is in place.
  logger::Context none;
  bool ready = false;
  // At most 150 waits of 200 ms, about 30 s. The lock is dropped at the end of each round, so the
  // handler can get in during the next publish.
  for (int i = 0; i < 150 && !ready; ++i) {
    ASSERT_FALSE(bus->mq->Publish(none, {"data", "warm", "up"}, "w"));
    std::unique_lock lock(mu);
    ready = cv.wait_for(lock, 200ms, [&] { return !got.empty(); });
  }
  ASSERT_TRUE(ready);
  // Goes to the same Kafka topic as the others, so only the filter can keep it from the handler:
  // "data/p1" lacks the "/" that "data/+/#" needs after "p1".
  ASSERT_FALSE(bus->mq->Publish(none, {"data", "p1"}, "no match"));
  ASSERT_FALSE(bus->mq->Publish(none, {"data", "p1", "t1", "d1"}, "point"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] {
      // The first part is the Kafka topic and the rest, joined by "/", is the key. The handler
      // gets the full address, then the two pieces "data" and "p1/t1/d1", then the payload.
      return std::find(got.begin(), got.end(), "data/p1/t1/d1|data,p1/t1/d1|point") != got.end();
    }));
    for (const auto& g : got) EXPECT_EQ(g.find("no match"), std::string::npos) << g;
  }
  // Succeeds but ends nothing: no loss is counted below until the context is cancelled.
  EXPECT_FALSE(bus->mq->UnSubscription(none, {"data", "+", "#"}));
  EXPECT_EQ(bus->mq->UnSubscription(none, {}).Text(), "topic为空");
  EXPECT_EQ(bus->mq->Publish(none, {}, "x").Text(), "topic为空");

  // Ending the subscription's context ends the session; a second later the owners are told,
  // and the subscription's threads (its own and its consumer's) end.
  {
    std::lock_guard lock(counting->mu);
    EXPECT_EQ(counting->losts, 0);
  }
  ctx.Cancel();
  ASSERT_TRUE(counting->WaitConnects(1));
  {
    std::lock_guard lock(counting->mu);
    EXPECT_EQ(counting->losts, 1);
    // One Connect after one Lost: the first Consume was not itself reported as a connection, so
    // this one stands for the ended session.
    EXPECT_EQ(counting->connects, 1);
  }
  EXPECT_TRUE(fixtures::Process::WaitFor([&] { return Threads() <= before; }, 10s));
  // The wait above also accepts fewer threads than before; this demands the exact baseline, so the
  // bus must have kept its own.
  EXPECT_EQ(Threads(), before);
  bus->release();
}

TEST(KafkaBus, SinglePartIsItsOwnKey) {
  SKIP_KAFKA_CLIENTS_UNDER_TSAN();
  fixtures::KafkaMock cluster;
  cluster.CreateTopic("logs", 4);
  auto bus = BusOn(cluster, "g2", "CRC32Balancer");
  ASSERT_TRUE(bus.ok()) << bus.error().Text();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> topics;
  ASSERT_FALSE(bus->mq->Consume(
      logger::Context(), {"logs", "#"}, -1,
      [&](const std::string& topic, const std::vector<std::string>&, const std::string&) {
        std::lock_guard lock(mu);
        topics.push_back(topic);
        cv.notify_all();
      }));
  bool ready = false;
  for (int i = 0; i < 150 && !ready; ++i) {
    // With no further parts, "logs" serves as both topic and key, so it arrives as "logs/logs" and
    // matches "logs/#".
    ASSERT_FALSE(bus->mq->Publish(logger::Context(), {"logs"}, "line"));
    std::unique_lock lock(mu);
    ready = cv.wait_for(lock, 200ms, [&] { return !topics.empty(); });
  }
  ASSERT_TRUE(ready);
  {
    // Not held over release: it waits for a delivery that may be waiting for this lock.
    std::lock_guard lock(mu);
    EXPECT_EQ(topics[0], "logs/logs");
  }
  bus->release();
}

// An owner that subscribes again from its Connect notification does not deadlock the client.
TEST(KafkaBus, AnObserverMaySubscribeAgain) {
  SKIP_KAFKA_CLIENTS_UNDER_TSAN();
  fixtures::KafkaMock cluster;
  cluster.CreateTopic("data", 1);
  auto bus = BusOn(cluster, "g3");
  ASSERT_TRUE(bus.ok()) << bus.error().Text();
  auto counting = std::make_shared<Counting>();
  std::atomic<int> resubscribed{0};
  counting->on_connect = [&](MQ& mq) {
    // Uses a fresh context because `ctx` is already cancelled by now; this second subscription
    // lasts until release. Only a Consume without error is counted.
    if (!mq.Consume(logger::Context(), {"data", "#"}, -1, [](auto&, auto&, auto&) {})) {
      ++resubscribed;
    }
  };
  bus->mq->Callback(counting);
  logger::Context ctx = logger::Context().WithCancel();
  ASSERT_FALSE(bus->mq->Consume(ctx, {"data", "#"}, -1, [](auto&, auto&, auto&) {}));
  ctx.Cancel();
  ASSERT_TRUE(counting->WaitConnects(1));
  // Can be read at once, since Connect counts itself only after the hook has returned. A deadlock
  // in the hook would show as WaitConnects giving up after 20 s.
  EXPECT_EQ(resubscribed, 1);
  bus->release();
}

// A publish ends at its caller's deadline when the cluster does not answer.
TEST(KafkaBus, PublishEndsAtTheDeadline) {
  SKIP_KAFKA_CLIENTS_UNDER_TSAN();
  fixtures::KafkaMock cluster;
  cluster.CreateTopic("data", 1);
  auto bus = BusOn(cluster, "");
  ASSERT_TRUE(bus.ok()) << bus.error().Text();
  // A publish that succeeds first shows the route works, so the failure of the second comes from
  // the broker being down.
  ASSERT_FALSE(bus->mq->Publish(logger::Context().WithTimeout(10s), {"data", "a"}, "first"));
  cluster.SetBrokerDown(1, true);
  const auto start = std::chrono::steady_clock::now();
  auto err = bus->mq->Publish(logger::Context().WithTimeout(300ms), {"data", "a"}, "second");
  EXPECT_EQ(err.Text(), "context deadline exceeded");
  // The deadline is 300 ms; the bound of 3 s leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  cluster.SetBrokerDown(1, false);
  bus->release();
}

}  // namespace
}  // namespace sdk::conn::mq
