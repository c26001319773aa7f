#include "sdk/conn/mq/rabbit.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fixtures/rabbitmq.h"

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

// One server for the whole binary's single test: starting it takes seconds.
TEST(RabbitBus, PublishConsumeAndTheContextValues) {
  fixtures::RabbitMQ server;
  ASSERT_TRUE(server.ready());
  RabbitMQConfig c;
  c.Host = "127.0.0.1";
  c.Port = server.port();
  c.Username = "guest";
  c.Password = "wrong";
  c.VHost = "/";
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
  auto record = [&](const std::string& topic, const std::vector<std::string>& parts,
                    const std::string& payload) {
    std::lock_guard lock(mu);
    std::string row = topic + "|";
    for (const auto& p : parts) row += p + ",";
    got.push_back(row + "|" + payload);
    cv.notify_all();
  };
  const auto ctx = WithQueue(WithExchange(none, "platform"), "q1");
  ASSERT_FALSE(bus->mq->Consume(ctx, {"data", "*", "#"}, 2, record));
  const auto pub = WithExchange(none, "platform");
  ASSERT_FALSE(bus->mq->Publish(pub, {"data", "p1", "t1"}, "one"));
  ASSERT_FALSE(bus->mq->Publish(pub, {"logs", "p1"}, "not bound"));
  ASSERT_FALSE(bus->mq->Publish(pub, {"data", "p1", "t1", "d1"}, "two"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return got.size() >= 2; }));
    EXPECT_EQ(got[0], "data.p1.t1|data,p1.t1,|one");
    EXPECT_EQ(got[1], "data.p1.t1.d1|data,p1.t1.d1,|two");
  }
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
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return got.size() >= 3; }));
    EXPECT_EQ(got[2], "data.p2.t2|data,p2.t2,|three");
  }
  // Cancelled: nothing more arrives; many publishes leave no channel open behind.
  ASSERT_FALSE(bus->mq->UnSubscription(none, {"data", "*", "#"}));
  for (int i = 0; i < 300; ++i) ASSERT_FALSE(bus->mq->Publish(pub, {"data", "p1", "t1"}, "late"));
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got.size(), 3u);
  }
  framework->release();
  bus->release();
}

}  // namespace
}  // namespace sdk::conn::mq
