#include "internal/services/mqtt_client_driver.h"

namespace internal::services {
namespace {

errors::Error NotYet(const char* operation) {
  return errors::Errorf("%s: not available yet in this build of the driver", operation);
}

}  // namespace

errors::Result<json::Value> MqttClientDriver::BatchRun(const logger::Context&, sdk::driver::App&,
                                                       const sdk::driver::entity::BatchCommand&) {
  return NotYet("BatchRun");
}

errors::Result<json::Value> MqttClientDriver::Debug(const logger::Context&, sdk::driver::App&,
                                                    const json::Bytes&) {
  return errors::New("未实现");
}

errors::Result<json::Value> MqttClientDriver::HttpProxy(const logger::Context&, sdk::driver::App&,
                                                        const std::string&,
                                                        const sdk::driver::HttpHeader&,
                                                        const json::Bytes&) {
  return NotYet("HttpProxy");
}

errors::Result<json::Value> MqttClientDriver::Run(const logger::Context&, sdk::driver::App&,
                                                  const sdk::driver::entity::Command&) {
  return NotYet("Run");
}

errors::Result<std::string> MqttClientDriver::Schema(const logger::Context&, sdk::driver::App&) {
  return std::string();
}

errors::Error MqttClientDriver::Start(const logger::Context&, sdk::driver::App&,
                                      const json::Bytes&) {
  return NotYet("Start");
}

errors::Error MqttClientDriver::Stop(const logger::Context&, sdk::driver::App&) {
  return errors::Error();
}

errors::Result<json::Value> MqttClientDriver::WriteTag(const logger::Context&, sdk::driver::App&,
                                                       const sdk::driver::entity::Command&) {
  return errors::New("不支持数据点写入");
}

}  // namespace internal::services
