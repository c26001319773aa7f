#pragma once
// What the framework offers a driver. Every operation but Start may be called from any thread.
// Kept apart from the framework's implementation so that driver code compiles without the
// manager link's generated code.

#include <functional>
#include <map>
#include <string>

#include "errors/error.h"
#include "json/value.h"
#include "logger/context.h"
#include "sdk/driver/driver.h"
#include "sdk/driver/entity/event.h"
#include "sdk/driver/entity/point.h"
#include "sdk/driver/entity/warn.h"

namespace sdk::driver {

class App {
 public:
  virtual ~App() = default;

  virtual std::string GetProjectId() const = 0;
  // Log lines for the platform's user interface; failures are swallowed.
  virtual void LogDebug(const std::string& table, const std::string& device,
                        const json::Value& message) = 0;
  virtual void LogError(const std::string& table, const std::string& device,
                        const json::Value& message) = 0;
  virtual void LogInfo(const std::string& table, const std::string& device,
                       const json::Value& message) = 0;
  virtual void LogWarn(const std::string& table, const std::string& device,
                       const json::Value& message) = 0;
  // Runs the process until SIGTERM or SIGINT, then stops everything and exits 0.
  [[noreturn]] virtual void Start(Driver& driver) = 0;
  virtual errors::Error WritePoints(const logger::Context& ctx, const entity::Point& point) = 0;
  // The outcome of a write that completes later.
  using Written = std::function<void(const errors::Error&)>;
  // WritePoints without waiting for the bus: `done` gets what WritePoints would return, once,
  // at once or later on a thread of the bus (it must not block). Safe on a network thread.
  virtual void WritePointsAsync(const logger::Context& ctx, const entity::Point& point,
                                Written done) {  // NOLINT(performance-unnecessary-value-param)
    done(WritePoints(ctx, point));
  }
  virtual errors::Error WriteWarning(const logger::Context& ctx, const entity::Warn& warn) = 0;
  virtual errors::Error WriteWarningRecovery(const logger::Context& ctx, const std::string& table,
                                             const std::string& device,
                                             const entity::WarnRecovery& recovery) = 0;
  // The platform calls, through the manager link; its errors come back as they are.
  virtual errors::Error WriteEvent(const logger::Context& ctx, const entity::Event& event) = 0;
  virtual errors::Error FindDevice(const logger::Context& ctx, const std::string& table,
                                   const std::string& id, json::Value& dst) = 0;
  virtual errors::Error RunLog(const logger::Context& ctx, const entity::Log& log) = 0;
  // Only success or failure: the manager's answer is not returned.
  virtual errors::Error UpdateTableData(const logger::Context& ctx, const std::string& table,
                                        const std::string& id,
                                        const std::map<std::string, json::Value>& data) = 0;
};

}  // namespace sdk::driver
