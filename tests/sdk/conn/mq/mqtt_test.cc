#include "sdk/conn/mq/mqtt.h"

#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "fixtures/mosquitto.h"
#include "fixtures/mqtt_subscriber.h"
#include "sdk/conn/mq/mqtt_client.h"

namespace sdk::conn::mq {
namespace {

using namespace std::chrono_literals;

MQTTConfig ConfigFor(const fixtures::Mosquitto& broker) {
  MQTTConfig c;
  c.Host = "127.0.0.1";
  c.Port = broker.port();
  c.Username = "u";
  c.Password = "p";
  return c;
}

TEST(SplitN, Counts) {
  EXPECT_EQ(SplitN("a/b/c", '/', 2), (std::vector<std::string>{"a", "b/c"}));
  EXPECT_EQ(SplitN("a/b/c", '/', 0), std::vector<std::string>{});
  EXPECT_EQ(SplitN("a/b/c", '/', -1), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(SplitN("a/b/c", '/', 5), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(SplitN("", '/', -1), std::vector<std::string>{""});
}

TEST(MqttURI, AddressForms) {
  const std::pair<const char*, const char*> ok[] = {
      {"tcp://h:1", "tcp://h:1"},   {"mqtt://h:1", "tcp://h:1"},
      {"h:1", "tcp://h:1"},         {":1883", "tcp://127.0.0.1:1883"},
      {"ssl://h:1", "ssl://h:1"},   {"tls://h:1", "ssl://h:1"},
      {"mqtts://h:1", "ssl://h:1"}, {"mqtt+ssl://h:1", "ssl://h:1"},
      {"tcps://h:1", "ssl://h:1"},  {"ws://h:1/mqtt", "ws://h:1/mqtt"},
      {"wss://h:1", "wss://h:1"},   {"TCP://h:1", "tcp://h:1"},
  };
  for (const auto& [in, want] : ok) {
    auto uri = MqttURI(in);
    ASSERT_TRUE(uri.ok()) << in;
    EXPECT_EQ(*uri, want) << in;
  }
  EXPECT_NE(MqttURI("unix:///tmp/s").error().Text().find("unix"), std::string::npos);
  EXPECT_NE(MqttURI("quic://h:1").error().Text().find("quic"), std::string::npos);
  EXPECT_TRUE(MqttURIIsTls("wss://h:1"));
  EXPECT_FALSE(MqttURIIsTls("ws://h:1"));
}

// A dial that fails for lack of descriptors says so in words.
TEST(MqttClient, NoDescriptorLeftIsSaidInWords) {
  fixtures::Mosquitto broker;
  MqttOptions o;
  o.server = broker.uri();
  auto client = MqttClient::New(o, {});
  ASSERT_TRUE(client.ok()) << client.error().Text();
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  // Every descriptor below the limit taken: the dial's socket finds none.
  rlimit none = mine;
  none.rlim_cur = 3;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const auto err = (*client)->Connect(logger::Context().WithTimeout(5s));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("too many open files: 进程打开的文件描述符已达上限 3"),
            std::string::npos)
      << err.Text();
}

TEST(TopicMatches, Wildcards) {
  EXPECT_TRUE(TopicMatches("a/+/c", "a/b/c"));
  EXPECT_TRUE(TopicMatches("a/#", "a/b/c"));
  EXPECT_TRUE(TopicMatches("a/#", "a"));
  EXPECT_FALSE(TopicMatches("a/+", "a/b/c"));
  EXPECT_FALSE(TopicMatches("#", "$SYS/x"));
}

TEST(NewMQ, TypeInAnyCaseOrUnknown) {
  fixtures::Mosquitto broker;
  for (const char* type : {"mqtt", "Mqtt", "MQTT"}) {
    Config c;
    c.Type = type;
    c.MQTT = ConfigFor(broker);
    auto bus = NewMQ(c);
    ASSERT_TRUE(bus.ok()) << type << ": " << bus.error().Text();
    bus->release();
  }
  Config nats;
  nats.Type = "nats";
  EXPECT_EQ(NewMQ(nats).error().Text(), "未知mq类型");
}

TEST(MQTTBus, FirstConnectionFailureIsReturned) {
  MQTTConfig c;
  c.Host = "127.0.0.1";
  c.Port = fixtures::FreePort();
  auto bus = NewMQTTClient(c);
  ASSERT_FALSE(bus.ok());
  EXPECT_FALSE(bus.error().Text().empty());
}

// The broker's refusal in its own words.
TEST(MQTTBus, AWrongPasswordIsNotAuthorised) {
  fixtures::TempDir dir;
  dir.Write("passwd", "");
  ASSERT_EQ(system(("mosquitto_passwd -b " + dir.File("passwd") + " u right").c_str()), 0);
  fixtures::Mosquitto broker("allow_anonymous false\npassword_file " + dir.File("passwd") + "\n");
  auto c = ConfigFor(broker);
  c.Password = "wrong";
  auto bus = NewMQTTClient(c);
  ASSERT_FALSE(bus.ok());
  EXPECT_EQ(bus.error().Text(), "not Authorized");
}

TEST(MQTTBus, PublishJoinsPartsQos0NotRetained) {
  fixtures::Mosquitto broker;
  fixtures::Subscriber sub(broker.uri(), "data/#");
  auto bus = NewMQTTClient(ConfigFor(broker));
  ASSERT_TRUE(bus.ok()) << bus.error().Text();
  ASSERT_FALSE(bus->mq->Publish(logger::Context(), {"data", "p1", "t1", "d1"}, R"({"id":"d1"})"));
  auto got = sub.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "data/p1/t1/d1");
  EXPECT_EQ(got[0].payload, R"({"id":"d1"})");
  EXPECT_EQ(got[0].qos, 0);
  EXPECT_FALSE(got[0].retained);
  bus->release();
  bus->release();  // releasing twice is harmless
}

// More concurrent sends than Paho buffers by default (100): none may fail or go missing.
TEST(MQTTBus, BurstOfConcurrentPublishesLosesNothing) {
  fixtures::Mosquitto broker;
  fixtures::Subscriber sub(broker.uri(), "burst/#");
  auto bus = NewMQTTClient(ConfigFor(broker));
  ASSERT_TRUE(bus.ok()) << bus.error().Text();
  constexpr int kThreads = 250;
  constexpr int kEach = 20;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string payload = std::to_string(t * kEach + i);
        if (bus->mq->Publish(logger::Context(), {"burst", std::to_string(t)}, payload)) failed++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed, 0);
  auto got = sub.WaitFor(kThreads * kEach, 30s);
  std::set<std::string> distinct;
  for (const auto& m : got) distinct.insert(m.payload);
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
  bus->release();
}

// A connection subscribes its filters again after every reconnect: a message must still reach
// its handler once, and only the newest one.
TEST(MqttClient, AFilterSubscribedAgainIsServedByItsNewHandlerOnly) {
  fixtures::Mosquitto broker;
  MqttOptions options;
  options.server = broker.uri();
  auto client = MqttClient::New(options, {});
  ASSERT_TRUE(client.ok()) << client.error().Text();
  logger::Context ctx;
  ASSERT_FALSE((*client)->Connect(ctx));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto handler = [&](std::string who) -> MessageHandler {
    return [&, who](const std::string& topic, std::string&& payload, const MessageProps&) {
      std::lock_guard lock(mu);
      seen.push_back(who + ":" + topic + "=" + payload);
      cv.notify_all();
    };
  };
  ASSERT_FALSE((*client)->Subscribe(ctx, {{"d/+", 0}}, handler("old")));
  ASSERT_FALSE((*client)->Subscribe(ctx, {{"d/+", 0}, {"e", 0}}, handler("new")));
  ASSERT_FALSE((*client)->Subscribe(ctx, {{"end", 0}}, handler("end")));
  // One connection delivers in order: when the marker is in, so is everything before it.
  ASSERT_FALSE((*client)->Publish(ctx, "d/1", "x"));
  ASSERT_FALSE((*client)->Publish(ctx, "e", "y"));
  ASSERT_FALSE((*client)->Publish(ctx, "end", "."));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !seen.empty() && seen.back() == "end:end=."; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"new:d/1=x", "new:e=y", "end:end=."}));
}

// A WebSocket connection closed while a message handler of its owner runs: Disconnect waits for
// the handler, so that none runs once it has returned (the owner goes right after).
TEST(MqttClient, NoWebSocketHandlerRunsAfterDisconnectReturns) {
  const int ws = fixtures::FreePort();
  fixtures::Mosquitto broker("listener " + std::to_string(ws) +
                             " 127.0.0.1\nprotocol websockets\n");
  MqttOptions options;
  options.server = "ws://127.0.0.1:" + std::to_string(ws);
  ASSERT_TRUE(fixtures::Process::WaitFor([&] { return fixtures::CanConnect(ws); }, 10s));
  auto client = MqttClient::New(options, {});
  ASSERT_TRUE(client.ok()) << client.error().Text();
  logger::Context ctx;
  {
    auto err = (*client)->Connect(ctx);
    ASSERT_FALSE(err) << err.Text();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool disconnected = false;
  bool late = false;  // the handler saw Disconnect return while it ran
  bool left = false;
  ASSERT_FALSE((*client)->Subscribe(ctx, {{"s", 0}},
                                    [&](const std::string&, std::string&&, const MessageProps&) {
                                      std::unique_lock lock(mu);
                                      if (std::exchange(entered, true)) return;
                                      cv.notify_all();
                                      // Longer than Disconnect waits for the broker on its own
                                      // (time is what is tested here).
                                      late = cv.wait_for(lock, 3s, [&] { return disconnected; });
                                      left = true;
                                      cv.notify_all();
                                    }));
  ASSERT_FALSE((*client)->Publish(ctx, "s", "x"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  (*client)->Disconnect(0ms);
  std::unique_lock lock(mu);
  disconnected = true;
  cv.notify_all();
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return left; }));
  EXPECT_FALSE(late);
}

// An owner that subscribes again from its Connect notification, with a handler that publishes
// into the same bus: neither waits on the connection's own thread.
TEST(MQTTBus, ObserversAndHandlersMayCallBackIntoTheBus) {
  fixtures::Mosquitto broker;
  auto bus = NewMQTTClient(ConfigFor(broker));
  ASSERT_TRUE(bus.ok()) << bus.error().Text();
  class Resubscribe : public Callback {
   public:
    errors::Error Connect(MQ& mq) override {
      return mq.Consume(
          logger::Context(), {"ask", "#"}, -1,
          [&mq](const std::string&, const std::vector<std::string>&, const std::string& payload) {
            EXPECT_FALSE(mq.Publish(logger::Context(), {"answer"}, payload));
          });
    }
    errors::Error Lost(MQ&) override { return errors::Error(); }
  };
  bus->mq->Callback(std::make_shared<Resubscribe>());
  broker.Restart();
  // Asked until the re-subscription is in place; every question after it is answered.
  fixtures::Subscriber probe(broker.uri(), "answer");
  bool answered = false;
  for (int i = 0; i < 100 && !answered; ++i) {
    (void)bus->mq->Publish(logger::Context(), {"ask", std::to_string(i)}, "q");
    answered = !probe.WaitFor(1, 200ms).empty();
  }
  EXPECT_TRUE(answered);
  bus->release();
}

TEST(MQTTBus, ConnectionSettingsAreAppliedOrRefused) {
  MQTTConfig bad;
  bad.Host = "127.0.0.1";
  bad.Port = fixtures::FreePort();
  struct Case {
    std::uint64_t keep_alive, connect_timeout, version;
    const char* error;
  } cases[] = {
      {60, 20, 5, "mq.mqtt.protocolVersion 5 不支持: 4 (MQTT 3.1.1) 或 3 (MQTT 3.1)"},
      {60, 20, 0, "mq.mqtt.protocolVersion 0 不支持: 4 (MQTT 3.1.1) 或 3 (MQTT 3.1)"},
      {70000, 20, 4, "mq.mqtt.keepAlive 70000 超出范围: 0 到 65535 秒"},
      {60, 0, 4, "mq.mqtt.connectTimeout 0 超出范围: 1 到 3600 秒"},
  };
  for (const auto& c : cases) {
    bad.KeepAlive = c.keep_alive;
    bad.ConnectTimeout = c.connect_timeout;
    bad.ProtocolVersion = c.version;
    auto bus = NewMQTTClient(bad);
    ASSERT_FALSE(bus.ok());
    EXPECT_EQ(bus.error().Text(), c.error);
  }
  // The broker logs each client's protocol (p1: 3.1, p2: 3.1.1) and keep-alive.
  fixtures::Mosquitto broker("log_type all\n");
  auto c = ConfigFor(broker);
  c.ProtocolVersion = 3;
  c.KeepAlive = 17;
  auto bus = NewMQTTClient(c);
  ASSERT_TRUE(bus.ok()) << bus.error().Text();
  EXPECT_TRUE(fixtures::Process::WaitFor(
      [&] { return broker.Log().find("(p1, c1, k17, u'u')") != std::string::npos; }, 10s))
      << broker.Log();
  bus->release();
}

class FailingCallback : public Callback {
 public:
  errors::Error Connect(MQ&) override { return errors::New("subscribe again failed"); }
  errors::Error Lost(MQ&) override { return errors::Error(); }
};

TEST(MQTTBusDeath, FailingConnectCallbackEndsTheProcess) {
  // The broker stays with this process, which stops it by PID; the re-executed child (it runs
  // this body again) finds the broker's port in the environment and only connects.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kPortVar = "MQTT_DRIVER_DEATH_TEST_BROKER_PORT";
  std::unique_ptr<fixtures::Mosquitto> broker;
  std::atomic<bool> done{false};
  std::thread restarter;
  if (std::getenv(kPortVar) == nullptr) {
    broker = std::make_unique<fixtures::Mosquitto>();
    setenv(kPortVar, std::to_string(broker->port()).c_str(), 1);
    restarter = std::thread([&] {
      for (int i = 0; i < 10 && !done; ++i) {
        std::this_thread::sleep_for(2s);
        if (!done) broker->Restart();
      }
    });
  }
  MQTTConfig config;
  config.Host = "127.0.0.1";
  config.Port = std::atoi(std::getenv(kPortVar));
  EXPECT_EXIT(
      {
        errors::Result<Bus> bus = errors::New("not yet");
        for (int i = 0; i < 100 && !bus.ok(); ++i) {
          bus = NewMQTTClient(config);
          if (!bus.ok()) std::this_thread::sleep_for(100ms);
        }
        if (!bus.ok()) std::_Exit(3);
        bus->mq->Callback(std::make_shared<FailingCallback>());
        std::this_thread::sleep_for(60s);
        std::_Exit(4);
      },
      testing::ExitedWithCode(1), "connect callback err, subscribe again failed");
  done = true;
  if (restarter.joinable()) restarter.join();
  unsetenv(kPortVar);
}

}  // namespace
}  // namespace sdk::conn::mq
