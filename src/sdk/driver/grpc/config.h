#pragma once
// Settings of the link to the driver manager (section `driverGrpc`).

#include <cstdint>
#include <string>

#include "json/duration.h"

namespace sdk::driver::grpc {

struct Health {
  json::Duration RequestTime{};
  std::int64_t Retry = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Health, RequestTime, "requestTime"),
                           JSON_FIELD(Health, Retry, "retry"));
  }
};

struct Config {
  std::string Host;
  std::int64_t Port = 0;
  grpc::Health Health;
  json::Duration WaitTime{};  // pause between two connection attempts
  json::Duration Timeout{};   // limit of each driver call made for the manager
  std::int64_t Limit = 0;     // largest message in each direction, MiB
  static constexpr auto JsonFields() {
    return std::make_tuple(
        JSON_FIELD(Config, Host, "host"), JSON_FIELD(Config, Port, "port"),
        JSON_FIELD(Config, Health, "health"), JSON_FIELD(Config, WaitTime, "waitTime"),
        JSON_FIELD(Config, Timeout, "timeout"), JSON_FIELD(Config, Limit, "limit"));
  }
};

}  // namespace sdk::driver::grpc
