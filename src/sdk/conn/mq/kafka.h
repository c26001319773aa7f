#pragma once
// The Kafka backend of the platform bus. The first topic part names the Kafka topic, the other
// parts joined with "/" are the message key (a single part is its own key). Consumers match
// "topic/key" against the subscription with MQTT-style wildcards.

#include "sdk/conn/mq/mq.h"

namespace sdk::conn::mq {

// Checks the settings and reaches the cluster; errors: "kafka地址为空",
// "解析kafka的version错误:…", "创建kafka客户端错误:…", or a setting librdkafka refuses.
errors::Result<Bus> NewKafkaClient(const KafkaConfig& config);
// The settings NewKafkaClient refuses before dialling.
errors::Error CheckKafkaSettings(const KafkaConfig& config);

// Whether "topic/key" matches a subscription: "+" is one level, "#" any rest; other characters
// are taken as regular-expression syntax, and a subscription that is not one matches nothing.
bool mqttMatch(const std::string& subscription, const std::string& topic);

}  // namespace sdk::conn::mq
