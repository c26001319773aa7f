/*
 * Plain structs for the bus settings: one block per kind of broker, one for the spool, and Config,
 * which holds them all. Each struct's JsonFields pairs its members with their JSON keys, so a new
 * setting needs both a member with a default and an entry there.
 */
#pragma once
// Settings of the platform bus (section `mq`).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/duration.h"

namespace sdk::conn::mq {

struct MQTTConfig {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::uint64_t KeepAlive = 60;       // seconds; 0: none
  std::uint64_t ConnectTimeout = 20;  // seconds
  std::uint64_t ProtocolVersion = 4;  // 4: MQTT 3.1.1, 3: MQTT 3.1
  // Not a setting: publishes wait for the broker's acknowledgement (QoS 1), for store-and-forward.
  bool Acknowledged = false;
  // `Acknowledged` has no entry here, so code has to set it, not the settings file.
  static constexpr auto JsonFields() {
    return std::make_tuple(
        JSON_FIELD(MQTTConfig, Host, "host"), JSON_FIELD(MQTTConfig, Port, "port"),
        JSON_FIELD(MQTTConfig, Username, "username"), JSON_FIELD(MQTTConfig, Password, "password"),
        JSON_FIELD(MQTTConfig, KeepAlive, "keepAlive"),
        JSON_FIELD(MQTTConfig, ConnectTimeout, "connectTimeout"),
        JSON_FIELD(MQTTConfig, ProtocolVersion, "protocolVersion"));
  }
};

// All members start empty or zero; this block supplies no working defaults.
struct RabbitMQConfig {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(RabbitMQConfig, Host, "host"),
                           JSON_FIELD(RabbitMQConfig, Port, "port"),
                           JSON_FIELD(RabbitMQConfig, Username, "username"),
                           JSON_FIELD(RabbitMQConfig, Password, "password"),
                           JSON_FIELD(RabbitMQConfig, VHost, "vHost"),
                           JSON_FIELD(RabbitMQConfig, Exchange, "exchange"),
                           JSON_FIELD(RabbitMQConfig, Queue, "queue"));
  }
};

// The keys of this block begin with a capital letter, unlike those of the other blocks.
struct KafkaConfig {
  // CheckKafkaSettings refuses an empty list; the entries are joined with commas for librdkafka.
  std::vector<std::string> Brokers;
  // Empty means 0.10.2.0. Otherwise it must have three parts from 1.0 on, as 2.1.0, or four when
  // it starts with 0, as 0.10.2.0.
  std::string Version;
  std::string GroupID;
  std::string ClientID;
  // 0 leaves librdkafka's own limit in place.
  std::int64_t MaxOpenRequests = 0;
  std::string Balancer;
  // Unset leaves the choice to the partitioner. A set value, 0 included, sends every publish to
  // that one partition, so 0 cannot stand for "not set".
  std::optional<std::int32_t> Partition;
  // Unset counts as true; only an explicit false turns automatic commits off.
  std::optional<bool> AutoCommit;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        JSON_FIELD(KafkaConfig, Brokers, "Brokers"), JSON_FIELD(KafkaConfig, Version, "Version"),
        JSON_FIELD(KafkaConfig, GroupID, "GroupID"), JSON_FIELD(KafkaConfig, ClientID, "ClientID"),
        JSON_FIELD(KafkaConfig, MaxOpenRequests, "MaxOpenRequests"),
        JSON_FIELD(KafkaConfig, Balancer, "Balancer"),
        JSON_FIELD(KafkaConfig, Partition, "Partition"),
        JSON_FIELD(KafkaConfig, AutoCommit, "AutoCommit"));
  }
};

// Store-and-forward of points and warnings the bus could not take: off while `Dir` is empty.
struct SpoolConfig {
  std::string Dir;
  // 1 GiB, that is 1,073,741,824 bytes.
  std::uint64_t MaxBytes = std::uint64_t{1} << 30;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(SpoolConfig, Dir, "dir"),
                           JSON_FIELD(SpoolConfig, MaxBytes, "maxBytes"));
  }
};

// Every block is present whatever `Type` holds, so a block left out of the settings simply keeps
// its defaults.
struct Config {
  std::string Type;
  json::Duration Timeout{};  // limit of each publish
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;
  SpoolConfig Spool;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Config, Type, "type"), JSON_FIELD(Config, Timeout, "timeout"),
                           JSON_FIELD(Config, MQTT, "mqtt"), JSON_FIELD(Config, Rabbit, "rabbit"),
                           JSON_FIELD(Config, Kafka, "kafka"), JSON_FIELD(Config, Spool, "spool"));
  }
};

}  // namespace sdk::conn::mq
