#pragma once
// The MQTT backend of the platform bus: one connection to the broker, MQTT 3.1.1, clean
// session, automatic reconnection, topics joined and split at "/".

#include "sdk/conn/mq/mq.h"
#include "sdk/conn/mq/mqtt_client.h"

namespace sdk::conn::mq {

// "tcp://host:port".
std::string DNS(const MQTTConfig& config);

// Connects and waits for the first connection; its error is returned unchanged.
errors::Result<Bus> NewMQTTClient(const MQTTConfig& config);

}  // namespace sdk::conn::mq
