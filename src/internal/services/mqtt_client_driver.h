#pragma once
// The MQTT client driver. What it can answer without its table clients is answered here;
// collection and commands arrive with the driver layer.

#include "sdk/driver/app.h"
#include "sdk/driver/driver.h"

namespace internal::services {

class MqttClientDriver : public sdk::driver::Driver {
 public:
  errors::Result<json::Value> BatchRun(const logger::Context& ctx, sdk::driver::App& app,
                                       const sdk::driver::entity::BatchCommand& command) override;
  errors::Result<json::Value> Debug(const logger::Context& ctx, sdk::driver::App& app,
                                    const json::Bytes& request) override;
  errors::Result<json::Value> HttpProxy(const logger::Context& ctx, sdk::driver::App& app,
                                        const std::string& type,
                                        const sdk::driver::HttpHeader& header,
                                        const json::Bytes& body) override;
  errors::Result<json::Value> Run(const logger::Context& ctx, sdk::driver::App& app,
                                  const sdk::driver::entity::Command& command) override;
  errors::Result<std::string> Schema(const logger::Context& ctx, sdk::driver::App& app) override;
  errors::Error Start(const logger::Context& ctx, sdk::driver::App& app,
                      const json::Bytes& config) override;
  errors::Error Stop(const logger::Context& ctx, sdk::driver::App& app) override;
  errors::Result<json::Value> WriteTag(const logger::Context& ctx, sdk::driver::App& app,
                                       const sdk::driver::entity::Command& command) override;
};

}  // namespace internal::services
