#include "sdk/conn/mq/mqtt.h"

#include <mqtt/async_client.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "logger/logger.h"

namespace sdk::conn::mq {
namespace {

// QoS 0 sends are queued inside the client until its send thread writes them; the client's
// default of 100 queued messages loses bursts, so allow a generous but bounded queue.
constexpr int kMaxBufferedMessages = 65536;
constexpr auto kConnectTimeout = std::chrono::seconds(20);
constexpr auto kKeepAlive = std::chrono::seconds(60);
constexpr auto kQuiesce = std::chrono::milliseconds(250);

errors::Error FromException(const std::exception& e) {
  return errors::New(e.what());
}

class MQTTBus : public MQ {
 public:
  explicit MQTTBus(const MQTTConfig& config)
      : client_(DNS(config), "", mqtt::create_options(MQTTVERSION_3_1_1, kMaxBufferedMessages)) {
    client_.set_connected_handler([this](const std::string&) { OnConnect(); });
    client_.set_connection_lost_handler([this](const std::string& cause) { OnLost(cause); });
    client_.set_message_callback([this](const mqtt::const_message_ptr& msg) { OnMessage(msg); });
  }

  ~MQTTBus() override {
    ReleaseConnection();
    // The client's threads must not call back into a half-destroyed object.
    client_.set_connected_handler([](const std::string&) {});
    client_.set_connection_lost_handler([](const std::string&) {});
    client_.set_message_callback([](const mqtt::const_message_ptr&) {});
  }

  errors::Error Connect(const MQTTConfig& config) {
    mqtt::connect_options opts;
    opts.set_clean_session(true);
    opts.set_automatic_reconnect(true);
    opts.set_user_name(config.Username);
    opts.set_password(config.Password);
    opts.set_connect_timeout(kConnectTimeout);
    opts.set_keep_alive_interval(kKeepAlive);
    opts.set_mqtt_version(MQTTVERSION_3_1_1);  // no fall-back to 3.1
    try {
      client_.connect(opts)->wait();
    } catch (const std::exception& e) {
      return FromException(e);
    }
    return errors::Error();
  }

  void ReleaseConnection() {
    std::call_once(released_, [this] {
      try {
        // The token outlives the wait: the client's thread may still be signalling it when
        // wait() returns, so it must not be destroyed here.
        if (client_.is_connected()) {
          disconnect_token_ = client_.disconnect(kQuiesce);
          disconnect_token_->wait();
        }
      } catch (const std::exception&) {
        // Already gone: nothing more to release.
      }
    });
  }

  void Callback(std::shared_ptr<mq::Callback> callback) override {
    std::unique_lock lock(lock_);
    callbacks_.push_back(std::move(callback));
  }

  errors::Error Publish(const logger::Context& ctx, const std::vector<std::string>& parts,
                        std::string_view payload) override {
    try {
      auto token = client_.publish(Join(parts, "/"), payload.data(), payload.size(), 0, false);
      // A caller's deadline bounds the wait: the client has been seen to lose a completion
      // when its send buffer overflowed, and a writer must not hang on that.
      if (auto deadline = ctx.Deadline()) {
        if (!token->wait_until(*deadline)) return logger::ErrDeadlineExceeded();
      } else {
        token->wait();
      }
    } catch (const std::exception& e) {
      return FromException(e);
    }
    return errors::Error();
  }

  errors::Error Consume(const logger::Context&, const std::vector<std::string>& parts, int split,
                        Handler handler) override {
    std::string filter = Join(parts, "/");
    {
      std::lock_guard lock(routes_mu_);
      routes_.push_back(Route{filter, split, std::make_shared<Handler>(std::move(handler))});
    }
    try {
      client_.subscribe(filter, 0)->wait();
    } catch (const std::exception& e) {
      RemoveRoutes(filter);
      return FromException(e);
    }
    return errors::Error();
  }

  errors::Error UnSubscription(const logger::Context&,
                               const std::vector<std::string>& parts) override {
    std::string filter = Join(parts, "/");
    try {
      client_.unsubscribe(filter)->wait();
    } catch (const std::exception& e) {
      return FromException(e);
    }
    RemoveRoutes(filter);
    return errors::Error();
  }

 private:
  struct Route {
    std::string filter;
    int split;
    std::shared_ptr<Handler> handler;
  };

  void RemoveRoutes(const std::string& filter) {
    std::lock_guard lock(routes_mu_);
    std::erase_if(routes_, [&](const Route& r) { return r.filter == filter; });
  }

  void OnConnect() {
    logger::Infof("MQTT 已连接");
    std::unique_lock lock(lock_);
    for (const auto& cb : callbacks_) {
      if (auto err = cb->Connect(*this)) logger::Fatalf("connect callback err, %s", err);
    }
  }

  void OnLost(const std::string& cause) {
    // The client gives no reason text for a dropped connection; a loss is a loss.
    std::string reason = cause.empty() ? std::string("connection lost") : cause;
    logger::Errorf("MQTT Lost错误: %s", reason);
    std::unique_lock lock(lock_);
    for (const auto& cb : callbacks_) {
      if (auto err = cb->Lost(*this)) logger::Fatalf("lost callback err, %s", err);
    }
  }

  void OnMessage(const mqtt::const_message_ptr& msg) {
    const std::string& topic = msg->get_topic();
    std::vector<std::pair<std::shared_ptr<Handler>, int>> targets;
    {
      std::lock_guard lock(routes_mu_);
      for (const auto& r : routes_) {
        if (TopicMatches(r.filter, topic)) targets.emplace_back(r.handler, r.split);
      }
    }
    for (const auto& [handler, split] : targets) {
      (*handler)(topic, SplitN(topic, '/', split), msg->get_payload_str());
    }
  }

  mqtt::async_client client_;
  std::once_flag released_;
  mqtt::token_ptr disconnect_token_;
  std::shared_mutex lock_;                                // guards callbacks_
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;  // guarded by lock_
  std::mutex routes_mu_;
  std::vector<Route> routes_;  // guarded by routes_mu_
};

}  // namespace

std::string DNS(const MQTTConfig& config) {
  return strfmt::Sprintf("tcp://%s:%d", config.Host, config.Port);
}

bool TopicMatches(std::string_view filter, std::string_view topic) {
  auto f = SplitN(filter, '/', -1);
  auto t = SplitN(topic, '/', -1);
  // Filters with wildcards do not match topics that start with $ (broker topics).
  if (!t.empty() && !t[0].empty() && t[0][0] == '$' && !f.empty() && (f[0] == "+" || f[0] == "#")) {
    return false;
  }
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == "#") return true;
    if (i >= t.size()) return false;
    if (f[i] != "+" && f[i] != t[i]) return false;
  }
  return f.size() == t.size();
}

errors::Result<Bus> NewMQTTClient(const MQTTConfig& config) {
  std::unique_ptr<MQTTBus> bus;
  try {
    bus = std::make_unique<MQTTBus>(config);
  } catch (const std::exception& e) {
    return FromException(e);
  }
  if (auto err = bus->Connect(config)) return err;
  MQTTBus* raw = bus.get();
  return Bus{std::move(bus), [raw] { raw->ReleaseConnection(); }};
}

}  // namespace sdk::conn::mq
