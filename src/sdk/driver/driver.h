#pragma once
// What every driver implements. The framework calls it for the manager's requests (each call
// with a context carrying the request's deadline and log fields) and once when the process
// stops. Calls of one kind may run concurrently: implementations must be thread-safe.

#include <map>
#include <string>
#include <vector>

#include "errors/error.h"
#include "json/value.h"
#include "logger/context.h"
#include "sdk/driver/entity/command.h"

namespace sdk::driver {

class App;

using HttpHeader = std::map<std::string, std::vector<std::string>>;

class Driver {
 public:
  virtual ~Driver() = default;

  virtual errors::Result<json::Value> BatchRun(const logger::Context& ctx, App& app,
                                               const entity::BatchCommand& command) = 0;
  virtual errors::Result<json::Value> Debug(const logger::Context& ctx, App& app,
                                            const json::Bytes& request) = 0;
  virtual errors::Result<json::Value> HttpProxy(const logger::Context& ctx, App& app,
                                                const std::string& type, const HttpHeader& header,
                                                const json::Bytes& body) = 0;
  virtual errors::Result<json::Value> Run(const logger::Context& ctx, App& app,
                                          const entity::Command& command) = 0;
  // The driver's configuration schema.
  virtual errors::Result<std::string> Schema(const logger::Context& ctx, App& app) = 0;
  // A complete instance configuration that replaces the running one.
  virtual errors::Error Start(const logger::Context& ctx, App& app, const json::Bytes& config) = 0;
  virtual errors::Error Stop(const logger::Context& ctx, App& app) = 0;
  virtual errors::Result<json::Value> WriteTag(const logger::Context& ctx, App& app,
                                               const entity::Command& command) = 0;
};

}  // namespace sdk::driver
