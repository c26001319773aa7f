#pragma once
// The MQTT 5 properties of a message, as the driver reads them from a device broker and writes
// them in its publishes. A 3.1.1 connection has none.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sdk::conn::mq {

struct MqttProperties {
  // In the order they came; a name may repeat.
  std::vector<std::pair<std::string, std::string>> user;
  std::optional<std::string> content_type;
  std::optional<int> payload_format;  // 0 bytes, 1 UTF-8 text
  std::optional<std::string> response_topic;
  std::optional<std::string> correlation_data;  // bytes
  std::optional<std::uint32_t> message_expiry;  // seconds
  std::vector<std::uint32_t> subscription_ids;

  bool Empty() const {
    return user.empty() && !content_type && !payload_format && !response_topic &&
           !correlation_data && !message_expiry && subscription_ids.empty();
  }
  // What it holds, for a queue's byte budget.
  size_t Bytes() const {
    size_t n = sizeof(MqttProperties) + subscription_ids.size() * sizeof(std::uint32_t);
    for (const auto& [k, v] : user)
      n += k.size() + v.size() + sizeof(std::pair<std::string, std::string>);
    for (const auto* s : {&content_type, &response_topic, &correlation_data}) {
      if (*s) n += (*s)->size();
    }
    return n;
  }
};

// A received message's properties: shared by every handler it reaches; null when it has none.
using MessageProps = std::shared_ptr<const MqttProperties>;

}  // namespace sdk::conn::mq
