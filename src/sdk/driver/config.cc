#include "sdk/driver/config.h"

namespace sdk::driver {

std::string PrintMasked(const Config& config) {
  Config masked = config;
  constexpr const char* kMask = "******";
  if (!masked.MQ.MQTT.Password.empty()) masked.MQ.MQTT.Password = kMask;
  if (!masked.MQ.Rabbit.Password.empty()) masked.MQ.Rabbit.Password = kMask;
  return json::PrintValue(masked);
}

}  // namespace sdk::driver
