// One behaviour for every backend of the bus interface, each against its real broker: publish
// and wildcard consumption, the end of a subscription, a publish while the broker is away, and
// the broker's restart.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/kafka_mock.h"
#include "fixtures/mosquitto.h"
#include "fixtures/process.h"
#include "fixtures/rabbitmq.h"
#include "sdk/conn/mq/kafka.h"
#include "sdk/conn/mq/mqtt.h"
#include "sdk/conn/mq/rabbit.h"

namespace sdk::conn::mq {
namespace {

using namespace std::chrono_literals;

// A broker of one backend, and how that backend is addressed and ends a subscription.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool Ready() { return true; }
  virtual errors::Result<Bus> NewBus() = 0;
  // The single-level wildcard and the separator of received addresses.
  virtual std::string One() const { return "+"; }
  virtual char Separator() const { return '/'; }
  // What a consumption needs in its context (RabbitMQ: exchange and queue).
  virtual logger::Context ConsumeContext(const logger::Context& base, const std::string& name) {
    (void)name;
    return base;
  }
  // Ends the subscription made with `ctx` and `parts` the backend's way.
  virtual errors::Error End(MQ& mq, const logger::Context& ctx,
                            const std::vector<std::string>& parts) {
    (void)ctx;
    return mq.UnSubscription(logger::Context(), parts);
  }
  virtual void Stop() = 0;
  virtual void Start() = 0;
};

class MqttBackend : public Backend {
 public:
  errors::Result<Bus> NewBus() override {
    MQTTConfig c;
    c.Host = "127.0.0.1";
    c.Port = broker_.port();
    return NewMQTTClient(c);
  }
  void Stop() override { broker_.Stop(); }
  void Start() override { broker_.Start(); }

 private:
  fixtures::Mosquitto broker_;
};

class KafkaBackend : public Backend {
 public:
  KafkaBackend() {
    cluster_.CreateTopic("data", 1);
    cluster_.CreateTopic("logs", 1);
  }
  errors::Result<Bus> NewBus() override {
    KafkaConfig c;
    c.Brokers = {cluster_.bootstraps()};
    c.GroupID = "g" + std::to_string(++groups_);
    return NewKafkaClient(c);
  }
  // A Kafka subscription ends with its context (the backend keeps no subscription list); it
  // has left its group when the owners are told.
  errors::Error End(MQ& mq, const logger::Context& ctx, const std::vector<std::string>&) override {
    class Ended : public Callback {
     public:
      errors::Error Connect(MQ&) override {
        std::lock_guard lock(mu);
        done = true;
        cv.notify_all();
        return errors::Error();
      }
      errors::Error Lost(MQ&) override { return errors::Error(); }
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    auto ended = std::make_shared<Ended>();
    mq.Callback(ended);
    ctx.Cancel();
    std::unique_lock lock(ended->mu);
    if (!ended->cv.wait_for(lock, 20s, [&] { return ended->done; })) {
      return errors::New("the session did not end");
    }
    return errors::Error();
  }
  void Stop() override { cluster_.SetBrokerDown(1, true); }
  void Start() override { cluster_.SetBrokerDown(1, false); }

 private:
  fixtures::KafkaMock cluster_;
  int groups_ = 0;
};

class RabbitBackend : public Backend {
 public:
  bool Ready() override { return server_.ready(); }
  errors::Result<Bus> NewBus() override {
    return NewRabbitClient(fixtures::GuestConfig(server_, "platform"));
  }
  std::string One() const override { return "*"; }
  char Separator() const override { return '.'; }
  logger::Context ConsumeContext(const logger::Context& base, const std::string& name) override {
    return WithQueue(WithExchange(base, "platform"), name);
  }
  void Stop() override { ASSERT_FALSE(server_.Ctl({"stop_app"}).empty()); }
  void Start() override { ASSERT_FALSE(server_.Ctl({"start_app"}).empty()); }

 private:
  fixtures::RabbitMQ server_;
};

std::unique_ptr<Backend> Make(const std::string& name) {
  if (name == "mqtt") return std::make_unique<MqttBackend>();
  if (name == "kafka") return std::make_unique<KafkaBackend>();
  return std::make_unique<RabbitBackend>();
}

// What one handler received, as "topic|part,part,...|payload".
class Inbox {
 public:
  Handler handler() {
    return [this](const std::string& topic, const std::vector<std::string>& parts,
                  const std::string& payload) {
      std::lock_guard lock(mu_);
      std::string row = topic + "|";
      for (size_t i = 0; i < parts.size(); ++i) row += (i > 0 ? "," : "") + parts[i];
      rows_.push_back(row + "|" + payload);
      cv_.notify_all();
    };
  }
  // Waits for a row with this payload.
  bool WaitPayload(const std::string& payload, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return Find(payload) != rows_.end(); });
  }
  std::vector<std::string> rows() {
    std::lock_guard lock(mu_);
    return rows_;
  }
  size_t Count(const std::string& payload) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(rows_.begin(), rows_.end(), [&](const auto& r) {
      return r.size() >= payload.size() + 1 &&
             r.compare(r.size() - payload.size() - 1, std::string::npos, "|" + payload) == 0;
    }));
  }

 private:
  std::vector<std::string>::iterator Find(const std::string& payload) {
    return std::find_if(rows_.begin(), rows_.end(), [&](const auto& r) {
      return r.size() >= payload.size() + 1 &&
             r.compare(r.size() - payload.size() - 1, std::string::npos, "|" + payload) == 0;
    });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> rows_;
};

// Subscribes again whenever the bus reports a new connection, as the bus's owners do.
class Resubscriber : public Callback {
 public:
  Resubscriber(logger::Context ctx, std::vector<std::string> parts, Handler handler)
      : ctx_(std::move(ctx)), parts_(std::move(parts)), handler_(std::move(handler)) {}
  errors::Error Connect(MQ& mq) override { return mq.Consume(ctx_, parts_, 2, handler_); }
  errors::Error Lost(MQ&) override { return errors::Error(); }

 private:
  logger::Context ctx_;
  std::vector<std::string> parts_;
  Handler handler_;
};

class BusConformance : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "kafka") SKIP_KAFKA_CLIENTS_UNDER_TSAN();
    backend_ = Make(GetParam());
    ASSERT_TRUE(backend_->Ready());
    auto bus = backend_->NewBus();
    ASSERT_TRUE(bus.ok()) << bus.error().Text();
    bus_ = std::move(bus).value();
  }
  void TearDown() override {
    if (bus_.release) bus_.release();
  }

  // Publishes `payload` to `parts` until `inbox` has it: a new Kafka group starts at the newest
  // offset once it is in place, and a restarted broker takes a moment to accept.
  bool PublishUntilReceived(const std::vector<std::string>& parts, const std::string& payload,
                            Inbox& inbox, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      (void)bus_.mq->Publish(logger::Context().WithTimeout(2s), parts, payload);
      if (inbox.WaitPayload(payload, 300ms)) return true;
    }
    return false;
  }

  std::string Addr(const std::vector<std::string>& parts) const {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += backend_->Separator();
      out += parts[i];
    }
    return out;
  }

  std::unique_ptr<Backend> backend_;
  // Outlive the bus, whose threads call them until it is released.
  Inbox inbox, first, second;
  Bus bus_;
};

TEST_P(BusConformance, WildcardConsumptionGetsMatchingPublishesSplit) {
  const std::vector<std::string> filter{"data", backend_->One(), "#"};
  ASSERT_FALSE(bus_.mq->Consume(backend_->ConsumeContext(logger::Context(), "q-wild"), filter, 2,
                                inbox.handler()));
  ASSERT_TRUE(PublishUntilReceived({"data", "warm", "up"}, "warm", inbox));
  const auto ctx = logger::Context().WithTimeout(10s);
  ASSERT_FALSE(bus_.mq->Publish(ctx, {"logs", "p1", "t1"}, "other topic"));
  ASSERT_FALSE(bus_.mq->Publish(ctx, {"data", "p1", "t1", "d1"}, "point"));
  ASSERT_TRUE(inbox.WaitPayload("point"));
  const std::string topic = Addr({"data", "p1", "t1", "d1"});
  EXPECT_EQ(inbox.Count("point"), 1u);
  const auto rows = inbox.rows();
  EXPECT_NE(
      std::find(rows.begin(), rows.end(), topic + "|data," + Addr({"p1", "t1", "d1"}) + "|point"),
      rows.end());
  EXPECT_EQ(inbox.Count("other topic"), 0u);
}

TEST_P(BusConformance, AnEndedSubscriptionGetsNothingMore) {
  const auto ctx = backend_->ConsumeContext(logger::Context().WithCancel(), "q-first");
  const std::vector<std::string> filter{"data", backend_->One(), "#"};
  ASSERT_FALSE(bus_.mq->Consume(ctx, filter, -1, first.handler()));
  ASSERT_TRUE(PublishUntilReceived({"data", "warm", "up"}, "warm", first));
  ASSERT_FALSE(backend_->End(*bus_.mq, ctx, filter));
  // Another client's subscription sees the messages that the first no longer gets.
  auto other = backend_->NewBus();
  ASSERT_TRUE(other.ok()) << other.error().Text();
  ASSERT_FALSE(other->mq->Consume(backend_->ConsumeContext(logger::Context(), "q-second"),
                                  {"data", "#"}, -1, second.handler()));
  EXPECT_TRUE(PublishUntilReceived({"data", "p1", "late"}, "late", second));
  EXPECT_EQ(first.Count("late"), 0u);
  other->release();
}

TEST_P(BusConformance, APublishWhileTheBrokerIsAwayEndsByItsDeadline) {
  ASSERT_FALSE(bus_.mq->Consume(backend_->ConsumeContext(logger::Context(), "q-away"),
                                {"data", "#"}, 2, inbox.handler()));
  ASSERT_TRUE(PublishUntilReceived({"data", "warm"}, "warm", inbox));
  backend_->Stop();
  // The first publishes after the stop may still be taken by the socket; each one ends by its
  // deadline, and the loss is reported within seconds.
  errors::Error err;
  auto longest = std::chrono::steady_clock::duration::zero();
  EXPECT_TRUE(fixtures::Process::WaitFor(
      [&] {
        const auto start = std::chrono::steady_clock::now();
        err = bus_.mq->Publish(logger::Context().WithTimeout(500ms), {"data", "away"}, "x");
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
        return static_cast<bool>(err);
      },
      15s));
  EXPECT_LT(longest, 2s);
  backend_->Start();
}

TEST_P(BusConformance, ConsumptionResumesAfterTheBrokerRestarts) {
  const auto ctx = backend_->ConsumeContext(logger::Context(), "q-restart");
  const std::vector<std::string> filter{"data", "#"};
  bus_.mq->Callback(std::make_shared<Resubscriber>(ctx, filter, inbox.handler()));
  ASSERT_FALSE(bus_.mq->Consume(ctx, filter, 2, inbox.handler()));
  ASSERT_TRUE(PublishUntilReceived({"data", "before"}, "before", inbox));
  backend_->Stop();
  backend_->Start();
  EXPECT_TRUE(PublishUntilReceived({"data", "after"}, "after", inbox));
}

INSTANTIATE_TEST_SUITE_P(Backends, BusConformance, ::testing::Values("mqtt", "kafka", "rabbit"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace sdk::conn::mq
