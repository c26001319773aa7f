#pragma once
// A table's connection to its device broker, as the driver uses it: publishes (QoS 0 unless the
// script asks otherwise) and one-request subscriptions of a whole topic set.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "internal/services/send_options.h"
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
  // With the script's options; waits for the broker's acknowledgement at QoS 1 and 2.
  errors::Error Publish(const logger::Context& ctx, const std::string& topic,
                        std::string_view payload, const SendOptions& options) {
    return client_->Publish(ctx, topic, payload, options.qos, options.retain, &options.props);
  }
  int protocol_version() const { return client_->protocol_version(); }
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
