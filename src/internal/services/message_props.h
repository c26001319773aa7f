#pragma once
// The MQTT 5 properties of a device message as a script sees them (the `props` argument of
// ParseHandle and ResponseHandle), and as the debug runs give them.

#include "errors/error.h"
#include "jslib/vm.h"
#include "json/value.h"
#include "sdk/conn/mq/mqtt_properties.h"

namespace internal::services {

// { userProperties: {name: value, or [values] for a name that repeats}, contentType,
// payloadFormatIndicator, responseTopic, correlationData (a Buffer), messageExpiryInterval,
// subscriptionIdentifiers: [...] }; absent fields absent.
errors::Result<jslib::Value> PropsValue(jslib::Scope& scope,
                                        const sdk::conn::mq::MqttProperties& props);

// The same object as a debug request gives it (correlationData as text), read back into
// properties; an error names the field that is not of its kind.
errors::Result<sdk::conn::mq::MqttProperties> PropsFromJson(const json::Value& value);

}  // namespace internal::services
