#pragma once
// A table's connection to its device broker, as the driver uses it: QoS 0 publishes and
// one-request subscriptions of a whole topic set.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "logger/context.h"
#include "sdk/conn/mq/mqtt_client.h"

namespace internal::services {

class MqttCli {
 public:
  explicit MqttCli(std::unique_ptr<sdk::conn::mq::MqttClient> client)
      : client_(std::move(client)) {}

  // QoS 0, not retained; waits until the client has handled it.
  errors::Error Publish(const logger::Context& ctx, const std::string& topic,
                        std::string_view payload) {
    return client_->Publish(ctx, topic, payload, 0, false);
  }
  errors::Error MultiTopicSubscribe(const logger::Context& ctx,
                                    const std::map<std::string, int>& filters,
                                    sdk::conn::mq::MessageHandler handler) {
    return client_->Subscribe(ctx, filters, std::move(handler));
  }
  // The same without a waiting thread: `done` runs on a network thread (it must not block).
  void MultiTopicSubscribeAsync(const std::map<std::string, int>& filters,
                                sdk::conn::mq::MessageHandler handler,
                                sdk::conn::mq::PublishDone done) {
    client_->SubscribeAsync(filters, std::move(handler), std::move(done));
  }
  sdk::conn::mq::MqttClient& client() { return *client_; }

 private:
  std::unique_ptr<sdk::conn::mq::MqttClient> client_;
};

}  // namespace internal::services
