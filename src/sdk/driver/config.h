#pragma once
// The framework's configuration record and its one instance, `Cfg`. Filled once at start-up
// from flags, environment, the file `config` and the built-in defaults (see config_reader.h);
// afterwards only the group id changes, replaced whole by a start request.

#include <string>

#include "json/codec.h"
#include "logger/logger.h"
#include "sdk/conn/mq/config.h"
#include "sdk/driver/grpc/config.h"
#include "sdk/driver/shared_text.h"

namespace sdk::driver {

struct DriverIdentity {
  std::string ID;
  std::string Name;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(DriverIdentity, ID, "id"),
                           JSON_FIELD(DriverIdentity, Name, "name"));
  }
};

struct PprofConfig {
  bool Enable = false;
  std::string Host;
  std::string Port;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(PprofConfig, Enable, "enable"),
                           JSON_FIELD(PprofConfig, Host, "host"),
                           JSON_FIELD(PprofConfig, Port, "port"));
  }
};

// The metrics and readiness listener.
struct MetricsConfig {
  bool Enable = false;
  std::string Host;
  std::string Port;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(MetricsConfig, Enable, "enable"),
                           JSON_FIELD(MetricsConfig, Host, "host"),
                           JSON_FIELD(MetricsConfig, Port, "port"));
  }
};

struct Config {
  std::string ServiceID;
  SharedText GroupID;
  std::string Project;
  DriverIdentity Driver;
  grpc::Config DriverGrpc;
  logger::Config Log;
  conn::mq::Config MQ;
  PprofConfig Pprof;
  MetricsConfig Metrics;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        JSON_FIELD(Config, ServiceID, "serviceId"), JSON_FIELD(Config, GroupID, "groupId"),
        JSON_FIELD(Config, Project, "project"), JSON_FIELD(Config, Driver, "driver"),
        JSON_FIELD(Config, DriverGrpc, "driverGrpc"), JSON_FIELD(Config, Log, "log"),
        JSON_FIELD(Config, MQ, "mq"), JSON_FIELD(Config, Pprof, "pprof"),
        JSON_FIELD(Config, Metrics, "metrics"));
  }
};

// The process-wide configuration.
extern Config Cfg;

// The record as the debug log prints it: "{Field:value ...}" with every password masked.
std::string PrintMasked(const Config& config);

// Settings that would make the driver spin, refuse every message or lose files: the first
// found, naming its key.
errors::Error CheckSettings(const Config& config);

}  // namespace sdk::driver
