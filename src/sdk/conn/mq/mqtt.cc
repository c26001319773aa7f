/*
 * Implements the bus over an MQTT client. MQTTBus joins topic parts with "/" and passes publishes
 * and subscriptions to the client, while received messages and connection events go through the
 * Dispatcher, whose own thread runs handlers and observers. Init must succeed before the bus is
 * used, since it creates the client that the other methods call. On shutdown the client is
 * disconnected before the dispatcher drains.
 */
#include "sdk/conn/mq/mqtt.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include "logger/logger.h"
#include "utils/fair_executor.h"

namespace sdk::conn::mq {
namespace {

// Consumed messages waiting for their handler; past it the oldest are dropped (and counted).
constexpr size_t kMaxWaiting = 10000;

// Runs the bus's handlers and observers in order on a thread of its own, so that they may call
// back into the bus: the library's threads only hand work on.
class Dispatcher {
 public:
  Dispatcher() = default;
  ~Dispatcher() { Stop(); }
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // A connection event: never dropped.
  void Event(std::function<void()> work) { Put(std::move(work), false); }
  // A message: the oldest waiting message makes room when too many wait.
  void Message(std::function<void()> work) { Put(std::move(work), true); }

  // Runs what is queued, then ends the thread. Not from a handler.
  void Stop() {
    {
      // A second call returns at once, so the destructor may follow an explicit release.
      std::unique_lock lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      // stopped_ is already set, so Put adds nothing more and the queue can only shrink. Called
      // from a handler this could wait forever, because the thread that empties the queue would be
      // the one waiting.
      drained_.wait(lock, [&] { return items_.empty(); });
    }
    lane_->Close();
    thread_.Stop();
  }

 private:
  struct Item {
    std::function<void()> work;
    bool droppable;
  };

  // Queues work and wakes the lane once per added slot. Work offered after Stop is silently
  // discarded.
  void Put(std::function<void()> work, bool droppable) {
    std::uint64_t dropped = 0;
    bool queued = true;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      if (droppable && waiting_ >= kMaxWaiting) {
        // Searches from the front for the oldest message, stepping over connection events. One is
        // removed and one added, so waiting_ stays at the limit and the relative order of the rest
        // is kept.
        for (auto it = items_.begin(); it != items_.end(); ++it) {
          if (it->droppable) {
            items_.erase(it);
            --waiting_;
            dropped = ++dropped_;
            queued = false;  // the dropped one's turn is this one's
            break;
          }
        }
      }
      items_.push_back({std::move(work), droppable});
      if (droppable) ++waiting_;
    }
    if (queued) lane_->Notify();
    // Logs the first drop and then each 10000th (1, 10000, 20000), so a slow handler does not
    // flood the log. It runs after the lock is released.
    if (dropped == 1 || (dropped != 0 && dropped % kMaxWaiting == 0)) {
      logger::Warnf("MQTT 消息处理过慢, 已丢弃 %d 条消息", dropped);
    }
  }

  void RunOne() {
    Item item;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return;
      item = std::move(items_.front());
      items_.pop_front();
      if (item.droppable) --waiting_;
    }
    // Runs without mu_, so the work may call back into the bus and queue more items without
    // deadlock.
    item.work();
    // Frees what the work captured, such as the payload and its share of the handler, before a
    // waiting Stop is told the queue is empty.
    item.work = nullptr;
    std::lock_guard lock(mu_);
    if (items_.empty()) drained_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable drained_;
  std::deque<Item> items_;  // guarded by mu_
  size_t waiting_ = 0;      // guarded by mu_: droppable items in items_
  // Total since construction, changed only under mu_; Put copies it out to log after unlocking.
  std::uint64_t dropped_ = 0;
  bool stopped_ = false;  // guarded by mu_
  utils::FairExecutor thread_{1, "bus-dispatch"};
  // Declared after thread_, which creates it, and after the queue and mutex that RunOne uses;
  // members are destroyed in reverse, so the lane goes first.
  std::unique_ptr<utils::FairExecutor::Lane> lane_ = thread_.NewLane(1, [this] { RunOne(); });
};

class MQTTBus : public MQ {
 public:
  errors::Error Init(const MQTTConfig& config) {
    // QoS 1 makes the broker acknowledge each publish; QoS 0 sends it without any confirmation.
    qos_ = config.Acknowledged ? 1 : 0;
    MqttOptions opts;
    opts.server = DNS(config);
    opts.username = config.Username;
    opts.password = config.Password;
    opts.keep_alive = std::chrono::seconds(config.KeepAlive);
    opts.connect_timeout = std::chrono::seconds(config.ConnectTimeout);
    opts.protocol_version = static_cast<int>(config.ProtocolVersion);
    MqttClient::Events events;
    // The first connection is this call's own result, not news for observers.
    events.connected = [this] {
      if (connected_once_) {
        dispatcher_.Event([this] { OnConnect(); });
      } else {
        logger::Infof("MQTT 已连接");
      }
    };
    // Copies the cause into the queued work, because the reference may not outlive this call.
    events.lost = [this](const errors::Error& cause) {
      dispatcher_.Event([this, cause] { OnLost(cause); });
    };
    auto client = MqttClient::New(opts, std::move(events));
    if (!client.ok()) return client.error();
    client_ = std::move(client).value();
    auto err = client_->Connect(logger::Context());
    // Set only once Connect has returned, so a connected event arriving during the call is just
    // logged. It is set on failure too, but then NewMQTTClient discards the bus.
    connected_once_ = true;
    return err;
  }

  void ReleaseConnection() {
    // The client goes first so that it stops feeding the queue; a message that still arrives after
    // Stop has begun is discarded by Put.
    client_->Disconnect();
    dispatcher_.Stop();
  }

  void Callback(std::shared_ptr<mq::Callback> callback) override {
    std::unique_lock lock(lock_);
    // An observer is not told of the present state: one added after the first connection hears
    // only of later events.
    callbacks_.push_back(std::move(callback));
  }

  errors::Error Publish(const logger::Context& ctx, const std::vector<std::string>& parts,
                        std::string_view payload) override {
    return client_->Publish(ctx, Join(parts, "/"), payload, qos_);
  }

  void PublishAsync(const logger::Context& ctx, const std::vector<std::string>& parts,
                    std::string_view payload, Done done) override {
    client_->PublishAsync(ctx, Join(parts, "/"), payload, qos_, false, std::move(done));
  }

  errors::Error Consume(const logger::Context& ctx, const std::vector<std::string>& parts,
                        int split, Handler handler) override {
    // Queued messages share this one handler instead of copying it, and keep it alive until they
    // have run.
    auto shared = std::make_shared<Handler>(std::move(handler));
    return client_->Subscribe(
        ctx, {{Join(parts, "/"), 0}},
        [this, split, shared](const std::string& topic, std::string&& payload,
                              const MessageProps&) {
          // The topic is copied and the payload moved into the work, which runs later on the
          // dispatcher thread. With split 2, topic "a/b/c" reaches the handler whole and as the
          // parts "a" and "b/c".
          dispatcher_.Message([split, shared, topic, payload = std::move(payload)] {
            (*shared)(topic, SplitN(topic, '/', split), payload);
          });
        });
  }

  errors::Error UnSubscription(const logger::Context& ctx,
                               const std::vector<std::string>& parts) override {
    return client_->Unsubscribe(ctx, Join(parts, "/"));
  }

 private:
  // Returns a copy so that observers run without lock_ held; one may then register another through
  // Callback, which needs the lock exclusively. The newcomer is first called at the next event.
  std::vector<std::shared_ptr<mq::Callback>> Callbacks() {
    std::shared_lock lock(lock_);
    return callbacks_;
  }

  void OnConnect() {
    logger::Infof("MQTT 已连接");
    for (const auto& cb : Callbacks()) {
      if (auto err = cb->Connect(*this)) logger::Fatalf("connect callback err, %s", err);
    }
  }

  void OnLost(const errors::Error& cause) {
    // The cause is only logged; observers receive just the bus.
    logger::Errorf("MQTT Lost错误: %s", cause);
    for (const auto& cb : Callbacks()) {
      if (auto err = cb->Lost(*this)) logger::Fatalf("lost callback err, %s", err);
    }
  }

  // Declared first: destroyed last, after the client that feeds it.
  Dispatcher dispatcher_;
  std::unique_ptr<MqttClient> client_;
  // Atomic because Init writes it while the client's connected event may read it on another
  // thread.
  std::atomic<bool> connected_once_{false};
  int qos_ = 0;                                           // of every publish
  std::shared_mutex lock_;                                // guards callbacks_
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;  // guarded by lock_
};

}  // namespace

errors::Error CheckMQTTSettings(const MQTTConfig& config) {
  if (config.ProtocolVersion != 3 && config.ProtocolVersion != 4) {
    return errors::Errorf("mq.mqtt.protocolVersion %d 不支持: 4 (MQTT 3.1.1) 或 3 (MQTT 3.1)",
                          config.ProtocolVersion);
  }
  // MQTT carries the keep-alive in a 16-bit field, hence the limit; 0 is allowed and turns the
  // mechanism off.
  if (config.KeepAlive > 65535) {
    return errors::Errorf("mq.mqtt.keepAlive %d 超出范围: 0 到 65535 秒", config.KeepAlive);
  }
  // Zero is refused here, unlike for the keep-alive.
  if (config.ConnectTimeout == 0 || config.ConnectTimeout > 3600) {
    return errors::Errorf("mq.mqtt.connectTimeout %d 超出范围: 1 到 3600 秒",
                          config.ConnectTimeout);
  }
  return errors::Error();
}

// Builds the server URI from host and port; no name lookup happens here.
std::string DNS(const MQTTConfig& config) {
  return strfmt::Sprintf("tcp://%s:%d", config.Host, config.Port);
}

errors::Result<Bus> NewMQTTClient(const MQTTConfig& config) {
  if (auto err = CheckMQTTSettings(config)) return err;
  auto bus = std::make_unique<MQTTBus>();
  if (auto err = bus->Init(config)) return err;
  // Moving the unique_ptr into Bus leaves the object where it is, so the raw pointer stays good.
  // It does not own the bus: release must be called while Bus::mq still exists.
  MQTTBus* raw = bus.get();
  return Bus{std::move(bus), [raw] { raw->ReleaseConnection(); }};
}

}  // namespace sdk::conn::mq
