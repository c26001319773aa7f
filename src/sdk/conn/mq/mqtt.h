#pragma once
// The MQTT backend of the platform bus: one connection to the broker, MQTT 3.1.1, clean
// session, automatic reconnection, topics joined and split at "/".

#include "sdk/conn/mq/mq.h"

namespace sdk::conn::mq {

// "tcp://host:port".
std::string DNS(const MQTTConfig& config);

// Connects and waits for the first connection; its error is returned unchanged.
errors::Result<Bus> NewMQTTClient(const MQTTConfig& config);

// Whether an MQTT topic filter (with + and #) matches a topic.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace sdk::conn::mq
