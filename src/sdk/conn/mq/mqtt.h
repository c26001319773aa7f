#pragma once
// The MQTT backend of the platform bus: one connection to the broker (MQTT 3.1.1, or 3.1 by
// setting), clean session, automatic reconnection, topics joined and split at "/". Handlers
// and observers run in order on one thread of the bus; up to 10,000 consumed messages wait for
// it, past that the oldest are dropped with a warning.

#include "sdk/conn/mq/mq.h"
#include "sdk/conn/mq/mqtt_client.h"

namespace sdk::conn::mq {

// "tcp://host:port".
std::string DNS(const MQTTConfig& config);

// Checks keepAlive (0 to 65535 s), connectTimeout (1 to 3600 s) and protocolVersion (4 or 3),
// connects and waits for the first connection; its error is returned unchanged.
errors::Result<Bus> NewMQTTClient(const MQTTConfig& config);
// The settings NewMQTTClient refuses before dialling.
errors::Error CheckMQTTSettings(const MQTTConfig& config);

}  // namespace sdk::conn::mq
