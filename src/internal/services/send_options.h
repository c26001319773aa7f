#pragma once
// How a script's publish goes out: the options object of mqttClient.publish(topic, data,
// options) and the `sendOptions` a CommandHandle may return.

#include "errors/error.h"
#include "jslib/vm.h"
#include "sdk/conn/mq/mqtt_properties.h"

namespace internal::services {

struct SendOptions {
  int qos = 0;
  bool retain = false;
  sdk::conn::mq::MqttProperties props;  // MQTT 5 tables only
};

// `options` (undefined or null: the defaults) read for a connection of `protocol_version`: qos,
// retain, and on MQTT 5 responseTopic, correlationData (a Buffer or text), userProperties (a
// name to a text or a list of texts), contentType, messageExpiryInterval. A field of the wrong
// kind, or an MQTT 5 field on a 3.1.1 table, is the error, in words for the script.
errors::Result<SendOptions> ReadSendOptions(jslib::Scope& scope, jslib::Value options,
                                            int protocol_version);

}  // namespace internal::services
