#pragma once
// The framework's implementation of App (application.h), made once by NewApp after the
// configuration is read. app holds no lock of its own.

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "errors/error.h"
#include "json/value.h"
#include "logger/context.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/conn/mq/spool.h"
#include "sdk/driver/application.h"
#include "sdk/driver/bus_monitor.h"
#include "sdk/driver/client.h"
#include "sdk/driver/config.h"
#include "sdk/driver/device_tables.h"
#include "sdk/driver/diagnostics.h"
#include "sdk/driver/driver.h"
#include "sdk/driver/entity/event.h"
#include "sdk/driver/entity/point.h"
#include "sdk/driver/entity/warn.h"
#include "sdk/driver/service_notifier.h"
#include "sdk/driver/store_forward.h"
#include "sdk/driver/value_cache.h"
#include "sdk/metrics/registration.h"

namespace sdk::driver {

class app : public App {
 public:
  ~app() override;
  app(const app&) = delete;
  app& operator=(const app&) = delete;

  std::string GetProjectId() const override { return cfg_.Project; }
  void LogDebug(const std::string& table, const std::string& device,
                const json::Value& message) override;
  void LogError(const std::string& table, const std::string& device,
                const json::Value& message) override;
  void LogInfo(const std::string& table, const std::string& device,
               const json::Value& message) override;
  void LogWarn(const std::string& table, const std::string& device,
               const json::Value& message) override;
  [[noreturn]] void Start(Driver& driver) override;
  errors::Error WritePoints(const logger::Context& ctx, const entity::Point& point) override;
  void WritePointsAsync(const logger::Context& ctx, const entity::Point& point,
                        Written done) override;
  errors::Error WriteWarning(const logger::Context& ctx, const entity::Warn& warn) override;
  errors::Error WriteWarningRecovery(const logger::Context& ctx, const std::string& table,
                                     const std::string& device,
                                     const entity::WarnRecovery& recovery) override;
  errors::Error WriteEvent(const logger::Context& ctx, const entity::Event& event) override;
  errors::Error FindDevice(const logger::Context& ctx, const std::string& table,
                           const std::string& id, json::Value& dst) override;
  errors::Error RunLog(const logger::Context& ctx, const entity::Log& log) override;
  errors::Error UpdateTableData(const logger::Context& ctx, const std::string& table,
                                const std::string& id,
                                const std::map<std::string, json::Value>& data) override;

  // The device-to-table maps that start requests replace.
  DeviceTables& device_tables() { return device_tables_; }
  // Releases the bus and stops the diagnostics listener (the tail of the stop sequence).
  void Release();

 private:
  friend errors::Result<std::unique_ptr<app>> NewApp(Config& cfg);
  friend std::unique_ptr<app> NewAppOnBus(Config& cfg, conn::mq::Bus bus,
                                          std::unique_ptr<conn::mq::Spool> spool);
  explicit app(Config& cfg) : cfg_(cfg) {}

  // `table`, or when empty the one table that lists `device`.
  errors::Result<std::string> TableOf(const std::string& table, const std::string& device) const;
  // A point as the bus takes it: its address and its published record.
  struct BusRecord {
    std::vector<std::string> parts;
    std::string payload;
  };
  errors::Result<BusRecord> PointRecord(const logger::Context& ctx, const entity::Point& point);
  // The published record of a point: its checks, conversions and range policy.
  errors::Result<std::string> PointPayload(const logger::Context& ctx, const std::string& table,
                                           const entity::Point& point);
  // The table and the logging context of a point.
  errors::Result<std::pair<std::string, logger::Context>> PointTable(
      const logger::Context& ctx, const entity::Point& point) const;
  void SendLog(const char* level, const std::string& table, const std::string& device,
               const json::Value& message);
  // A context for one publish, expiring `mq.timeout` from now.
  logger::Context PublishContext() const;
  // Every publish of the application goes through here: through the spool when there is one.
  errors::Error Publish(const logger::Context& ctx, const std::vector<std::string>& parts,
                        std::string_view payload);
  void PublishAsync(const logger::Context& ctx, const std::vector<std::string>& parts,
                    std::string_view payload, Written done);
  void PublishNowAsync(const logger::Context& ctx, const std::vector<std::string>& parts,
                       std::string_view payload, Written done);
  // One publish on the bus: counted, timed, watched.
  errors::Error PublishNow(const logger::Context& ctx, const std::vector<std::string>& parts,
                           std::string_view payload);
  // The manager link's series and readiness check.
  void WatchLink();
  // Tells the service manager the process is ready once the link has every stream and the bus
  // is up; called whenever either changes.
  void NotifyIfReady();

  Config& cfg_;
  std::unique_ptr<conn::mq::MQ> mq_;
  conn::mq::Release clean_;
  ValueCache cacheValue_;
  DeviceTables device_tables_;
  std::unique_ptr<DiagnosticsListener> diagnostics_;
  std::unique_ptr<DiagnosticsListener> metrics_;
  std::unique_ptr<BusMonitor> bus_;
  std::unique_ptr<StoreAndForward> forward_;  // when mq.spool.dir is set
  std::unique_ptr<Client> cli_;               // set once by Start, before anything can use it
  std::atomic<Client*> link_{nullptr};        // cli_, for the listeners' threads
  metrics::Registration linkReady_;
  metrics::Registration linkSeries_;
  std::unique_ptr<ServiceNotifier> notifier_;
  std::vector<metrics::Registration> loopsAlive_;  // the network threads, for the watchdog
};

// Checks the identity, names the service in the logger, initialises it, logs the
// configuration (passwords masked), connects the bus and starts the diagnostics listener when
// enabled. An error means start-up is abandoned: its text is the message for standard error.
errors::Result<std::unique_ptr<app>> NewApp(Config& cfg);

// The application on a bus made elsewhere (steps 7 and 8 of NewApp); for tools and benchmarks.
// With a spool, points and warnings the bus cannot take are kept in it.
std::unique_ptr<app> NewAppOnBus(Config& cfg, conn::mq::Bus bus,
                                 std::unique_ptr<conn::mq::Spool> spool = nullptr);

}  // namespace sdk::driver
