#include "sdk/conn/mq/mqtt.h"

#include <mutex>
#include <shared_mutex>

#include "logger/logger.h"

namespace sdk::conn::mq {
namespace {

class MQTTBus : public MQ {
 public:
  errors::Error Init(const MQTTConfig& config) {
    MqttOptions opts;
    opts.server = DNS(config);
    opts.username = config.Username;
    opts.password = config.Password;
    MqttClient::Events events;
    events.connected = [this] { OnConnect(); };
    events.lost = [this](const errors::Error& cause) { OnLost(cause); };
    auto client = MqttClient::New(opts, std::move(events));
    if (!client.ok()) return client.error();
    client_ = std::move(client).value();
    return client_->Connect(logger::Context());
  }

  void ReleaseConnection() { client_->Disconnect(); }

  void Callback(std::shared_ptr<mq::Callback> callback) override {
    std::unique_lock lock(lock_);
    callbacks_.push_back(std::move(callback));
  }

  errors::Error Publish(const logger::Context& ctx, const std::vector<std::string>& parts,
                        std::string_view payload) override {
    return client_->Publish(ctx, Join(parts, "/"), payload);
  }

  errors::Error Consume(const logger::Context& ctx, const std::vector<std::string>& parts,
                        int split, Handler handler) override {
    return client_->Subscribe(
        ctx, {{Join(parts, "/"), 0}},
        [split, handler = std::move(handler)](const std::string& topic, std::string&& payload) {
          handler(topic, SplitN(topic, '/', split), payload);
        });
  }

  errors::Error UnSubscription(const logger::Context& ctx,
                               const std::vector<std::string>& parts) override {
    return client_->Unsubscribe(ctx, Join(parts, "/"));
  }

 private:
  void OnConnect() {
    logger::Infof("MQTT 已连接");
    std::shared_lock lock(lock_);
    for (const auto& cb : callbacks_) {
      if (auto err = cb->Connect(*this)) logger::Fatalf("connect callback err, %s", err);
    }
  }

  void OnLost(const errors::Error& cause) {
    logger::Errorf("MQTT Lost错误: %s", cause);
    std::shared_lock lock(lock_);
    for (const auto& cb : callbacks_) {
      if (auto err = cb->Lost(*this)) logger::Fatalf("lost callback err, %s", err);
    }
  }

  std::unique_ptr<MqttClient> client_;
  std::shared_mutex lock_;                                // guards callbacks_
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;  // guarded by lock_
};

}  // namespace

std::string DNS(const MQTTConfig& config) {
  return strfmt::Sprintf("tcp://%s:%d", config.Host, config.Port);
}

errors::Result<Bus> NewMQTTClient(const MQTTConfig& config) {
  auto bus = std::make_unique<MQTTBus>();
  if (auto err = bus->Init(config)) return err;
  MQTTBus* raw = bus.get();
  return Bus{std::move(bus), [raw] { raw->ReleaseConnection(); }};
}

}  // namespace sdk::conn::mq
