#include "sdk/conn/mq/rabbit.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fixtures/process.h"
#include "fixtures/rabbitmq.h"
#include "fixtures/temp_dir.h"
#include "logger/logger.h"

namespace sdk::conn::mq {
namespace {

using namespace std::chrono_literals;

TEST(RabbitDNS, PercentEncodesTheCredentials) {
  RabbitMQConfig c;
  c.Host = "127.0.0.1";
  c.Port = 5672;
  c.Username = "admin";
  c.Password = "p@ss/w:rd";
  c.VHost = "/";
  EXPECT_EQ(DNS(c), "amqp://admin:p%40ss%2Fw%3Ard@127.0.0.1:5672/%2F");
}

TEST(RabbitBus, ContextValuesRefusalsAndTheConfiguredExchange) {
  fixtures::RabbitMQ server;
  ASSERT_TRUE(server.ready());
  RabbitMQConfig c = fixtures::GuestConfig(server);
  c.Password = "wrong";
  auto refused = NewRabbitClient(c);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text().rfind("创建AMQP客户端错误: ", 0), 0u) << refused.error().Text();

  c.Password = "guest";
  auto bus = NewRabbitClient(c);
  ASSERT_TRUE(bus.ok()) << bus.error().Text();
  logger::Context none;
  EXPECT_EQ(bus->mq->Publish(none, {"data", "p1"}, "x").Text(), "context exchange not found");
  EXPECT_EQ(bus->mq->Consume(WithExchange(none, "x"), {"data"}, 1, nullptr).Text(),
            "context queue not found");
  EXPECT_EQ(bus->mq->Consume(WithQueue(none, "q"), {"data"}, 1, nullptr).Text(),
            "context exchange not found");

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  auto record = [&](const std::string& topic, const std::vector<std::string>&,
                    const std::string& payload) {
    std::lock_guard lock(mu);
    got.push_back(topic + "|" + payload);
    cv.notify_all();
  };
  ASSERT_FALSE(
      bus->mq->Consume(WithQueue(WithExchange(none, "platform"), "q1"), {"data", "#"}, 2, record));
  // A publish to an exchange that does not exist is refused by the broker, and said so.
  auto missing = bus->mq->Publish(WithExchange(none, "nowhere"), {"data"}, "x");
  EXPECT_NE(missing.Text().find("NOT_FOUND"), std::string::npos) << missing.Text();
  // Without a context exchange, the configured one serves.
  RabbitMQConfig with_default = c;
  with_default.Exchange = "platform";
  auto framework = NewRabbitClient(with_default);
  ASSERT_TRUE(framework.ok());
  ASSERT_FALSE(framework->mq->Publish(none, {"data", "p2", "t2"}, "three"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !got.empty(); }));
    EXPECT_EQ(got[0], "data.p2.t2|three");
  }
  framework->release();
  bus->release();
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A lost connection: publishes fail at once with a clear error (no hang), the loss and the
// recovery are logged once each, and the live consumer is re-opened. A handler that is busy
// holds at most the prefetch: the rest waits in the broker's queue.
TEST(RabbitBus, RecoversAfterALostConnectionAndBoundsItsDeliveries) {
  fixtures::TempDir dir;
  logger::Config lc;
  lc.Level = logger::DebugLevel;
  lc.Output = "file";
  lc.OutputFile = dir.File("bus.log");
  logger::InitLogger(lc);
  fixtures::RabbitMQ server;
  ASSERT_TRUE(server.ready());
  auto bus = NewRabbitClient(fixtures::GuestConfig(server, "platform"));
  ASSERT_TRUE(bus.ok()) << bus.error().Text();

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  bool hold = false;
  auto record = [&](const std::string&, const std::vector<std::string>&,
                    const std::string& payload) {
    std::unique_lock lock(mu);
    got.push_back(payload);
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
  };
  logger::Context none;
  const auto ctx = WithQueue(WithExchange(none, "platform"), "q-recover");
  ASSERT_FALSE(bus->mq->Consume(ctx, {"data", "#"}, -1, record));

  ASSERT_TRUE(server.CloseAllConnections());
  // Once the loss is seen, a publish fails promptly and says why (unless the first retry has
  // already brought the connection back).
  ASSERT_TRUE(fixtures::Process::WaitFor(
      [&] { return dir.Read("bus.log").find("rabbitmq connection lost: ") != std::string::npos; },
      5s));
  const auto lost_at = std::chrono::steady_clock::now();
  errors::Error failed = bus->mq->Publish(none, {"data", "lost"}, "x");
  EXPECT_LT(std::chrono::steady_clock::now() - lost_at, 1s);
  if (dir.Read("bus.log").find("rabbitmq reconnected") == std::string::npos) {
    ASSERT_TRUE(failed);
    EXPECT_NE(failed.Text().find("rabbitmq connection lost, reconnecting: "), std::string::npos)
        << failed.Text();
  }

  // Back within the first retries, with the consumer re-opened.
  bool delivered = false;
  for (int i = 0; i < 100 && !delivered; ++i) {
    if (!bus->mq->Publish(none, {"data", "back"}, "again")) {
      std::unique_lock lock(mu);
      delivered = cv.wait_for(
          lock, 200ms, [&] { return std::find(got.begin(), got.end(), "again") != got.end(); });
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(delivered);
  const std::string log = dir.Read("bus.log");
  EXPECT_EQ(Count(log, "rabbitmq connection lost: "), 1) << log;
  EXPECT_EQ(Count(log, "rabbitmq reconnected"), 1) << log;

  // A handler that does not return: one delivery in hand, the rest stays with the broker.
  {
    std::lock_guard lock(mu);
    hold = true;
    got.clear();
  }
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(bus->mq->Publish(none, {"data", "n"}, "m"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !got.empty(); }));
  }
  int ready = -1;
  for (int i = 0; i < 50 && ready != 49; ++i) {
    ready = server.ReadyMessages("q-recover");
    if (ready != 49) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(ready, 49);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got.size(), 1u);
    hold = false;
  }
  cv.notify_all();
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return got.size() == 50; })) << got.size();
  }
  bus->release();
}

}  // namespace
}  // namespace sdk::conn::mq
