// Points written by the framework reach the Kafka and RabbitMQ buses under the platform's
// addresses, read back by plain clients of each broker.

#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "fixtures/kafka_mock.h"
#include "fixtures/kafka_reader.h"
#include "fixtures/rabbitmq.h"
#include "fixtures/temp_dir.h"
#include "sdk/conn/mq/rabbit.h"
#include "sdk/driver/app.h"

namespace sdk::driver {
namespace {

using namespace std::chrono_literals;

// Builds the one point the bus tests write. Table, id, time and value are fixed, so the message
// body can be compared character for character with kPayload; a test that needs distinct points
// changes UnixTime on its copy.
entity::Point APoint() {
  entity::Point p;
  p.Table = "m1";
  p.ID = "d1";
  p.UnixTime = 1700000000000;
  entity::Tag tag;
  tag.ID = "t";
  p.Fields = {entity::Field{tag, json::Value(21.5)}};
  return p;
}

// Body expected for APoint on both brokers. The table m1 is absent from it and travels in the
// Kafka key or the RabbitMQ routing key, while the unset CID and field types still appear, as an
// empty string and null.
constexpr const char* kPayload =
    R"({"id":"d1","cid":"","source":"device","fields":{"t":21.5},"time":1700000000000,)"
    R"("fieldTypes":null})";

// The tests pass the type as "Kafka", "kafka" and "RABBIT", so choosing the bus must not depend on
// letter case. Callers add the broker's address, and the outage tests shorten Timeout before
// NewApp.
Config BaseConfig(const std::string& type) {
  Config cfg;
  cfg.ServiceID = "s1";
  cfg.Project = "p1";
  cfg.Driver = {"d1", "n1"};
  cfg.MQ.Type = type;
  cfg.MQ.Timeout = std::chrono::seconds(10);
  return cfg;
}

TEST(AppBus, KafkaTopicDataWithTheProjectTableDeviceKey) {
  SKIP_KAFKA_CLIENTS_UNDER_TSAN();
  fixtures::KafkaMock cluster;
  cluster.CreateTopic("data", 4);
  auto cfg = BaseConfig("Kafka");
  cfg.MQ.Kafka.Brokers = {cluster.bootstraps()};
  auto made = NewApp(cfg);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  // An errors::Error is true when it holds a failure, so ASSERT_FALSE means the write succeeded.
  ASSERT_FALSE(made.value()->WritePoints(logger::Context(), APoint()));

  std::string err;
  auto reader = fixtures::KafkaReader(cluster.bootstraps(), "reader", "data", err);
  ASSERT_TRUE(reader) << err;
  const auto until = std::chrono::steady_clock::now() + 20s;
  bool found = false;
  while (!found && std::chrono::steady_clock::now() < until) {
    // consume hands over a message object even when 200 ms pass without data, with the reason in
    // err(), so the loop tests err() before it touches key or payload.
    std::unique_ptr<RdKafka::Message> m(reader->consume(200));
    if (m->err() != RdKafka::ERR_NO_ERROR) continue;
    found = true;
    EXPECT_EQ(m->topic_name(), "data");
    ASSERT_NE(m->key(), nullptr);
    EXPECT_EQ(*m->key(), "p1/m1/d1");
    EXPECT_EQ(std::string(static_cast<const char*>(m->payload()), m->len()), kPayload);
  }
  EXPECT_TRUE(found);
  reader->close();
}

// A device log line gives up at mq.timeout like a point when the bus does not answer.
TEST(AppBus, DeviceLogLinesEndAtThePublishTimeout) {
  SKIP_KAFKA_CLIENTS_UNDER_TSAN();
  fixtures::KafkaMock cluster;
  cluster.CreateTopic("logs", 1);
  auto cfg = BaseConfig("kafka");
  cfg.MQ.Kafka.Brokers = {cluster.bootstraps()};
  cfg.MQ.Timeout = std::chrono::milliseconds(300);
  auto made = NewApp(cfg);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  cluster.SetBrokerDown(1, true);
  const auto start = std::chrono::steady_clock::now();
  // LogError returns nothing, so elapsed time is the evidence: a 300 ms limit against a bound of 5
  // s leaves room for slow machines.
  made.value()->LogError("m1", "d1", json::Value("boom"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  cluster.SetBrokerDown(1, false);
}

// The Kafka cluster goes away: points wait in the spool, the writes succeed, and once the
// cluster is back they arrive, in order, after the one written before. At least once: the
// publish that ran into its deadline is still queued in the client and may arrive as well.
TEST(AppBus, KafkaPointsWaitInTheSpoolWhileTheClusterIsDown) {
  SKIP_KAFKA_CLIENTS_UNDER_TSAN();
  fixtures::KafkaMock cluster;
  cluster.CreateTopic("data", 1);
  fixtures::TempDir dir;
  auto cfg = BaseConfig("kafka");
  cfg.MQ.Kafka.Brokers = {cluster.bootstraps()};
  cfg.MQ.Timeout = std::chrono::milliseconds(500);
  // dir is declared before made, so the spool directory outlives the app that writes to it.
  cfg.MQ.Spool.Dir = dir.File("spool");
  auto made = NewApp(cfg);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  // The time doubles as a sequence number: point(3) is published with "time":3, which the reader
  // loop uses to recognise it.
  auto point = [](int i) {
    entity::Point p = APoint();
    p.UnixTime = i;
    return p;
  };
  ASSERT_FALSE(made.value()->WritePoints(logger::Context(), point(1)));
  cluster.SetBrokerDown(1, true);
  for (int i = 2; i <= 6; ++i) {
    ASSERT_FALSE(made.value()->WritePoints(logger::Context(), point(i))) << i;
  }
  cluster.SetBrokerDown(1, false);

  std::string err;
  auto reader = fixtures::KafkaReader(cluster.bootstraps(), "reader", "data", err);
  ASSERT_TRUE(reader) << err;
  std::vector<std::string> times;  // in order of first arrival
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (times.size() < 6 && std::chrono::steady_clock::now() < until) {
    std::unique_ptr<RdKafka::Message> m(reader->consume(200));
    if (m->err() != RdKafka::ERR_NO_ERROR) continue;
    const std::string body(static_cast<const char*>(m->payload()), m->len());
    // The marker "time": is 7 characters long, so for "time":3,"fieldTypes" the cut runs from at +
    // 7 to the comma and yields "3".
    const auto at = body.find("\"time\":");
    const std::string time = body.substr(at + 7, body.find(',', at) - at - 7);
    // Repeats are skipped because a point may arrive twice; the order of first arrival is what
    // counts.
    if (std::find(times.begin(), times.end(), time) == times.end()) times.push_back(time);
  }
  reader->close();
  EXPECT_EQ(times, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
}

TEST(AppBus, RabbitRoutingKeyDataProjectTableDevice) {
  fixtures::RabbitMQ server;
  ASSERT_TRUE(server.ready());
  auto cfg = BaseConfig("RABBIT");
  cfg.MQ.Rabbit.Host = "127.0.0.1";
  cfg.MQ.Rabbit.Port = server.port();
  cfg.MQ.Rabbit.Username = "guest";
  cfg.MQ.Rabbit.Password = "guest";
  cfg.MQ.Rabbit.VHost = "/";
  cfg.MQ.Rabbit.Exchange = "platform";

  // A separate client binds a queue to everything under data.
  auto reader = conn::mq::NewMQ(cfg.MQ);
  ASSERT_TRUE(reader.ok()) << reader.error().Text();
  std::mutex mu;
  std::condition_variable cv;
  std::string topic, payload;
  const auto ctx =
      conn::mq::WithQueue(conn::mq::WithExchange(logger::Context(), "platform"), "reader");
  // The queue has to be bound before the app publishes: a RabbitMQ exchange discards a message
  // that no queue is bound for.
  ASSERT_FALSE(reader->mq->Consume(
      ctx, {"data", "#"}, -1,
      [&](const std::string& t, const std::vector<std::string>&, const std::string& body) {
        std::lock_guard lock(mu);
        topic = t;
        payload = body;
        cv.notify_all();
      }));

  auto made = NewApp(cfg);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  ASSERT_FALSE(made.value()->WritePoints(logger::Context(), APoint()));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !topic.empty(); }));
  EXPECT_EQ(topic, "data.p1.m1.d1");
  EXPECT_EQ(payload, kPayload);
  // mu is given up first, so a callback that runs during release can take it and finish.
  lock.unlock();
  reader->release();
}

}  // namespace
}  // namespace sdk::driver
