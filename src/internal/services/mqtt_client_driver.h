#pragma once
// The MQTT client driver: turns an instance configuration into running table clients and
// serves the manager's requests on them.
//
// The driver's state (the table-client map) is replaced whole under one lock, so a reader sees
// either the old state or the new one: a start keeps the tables it leaves unchanged, changes in
// place those whose devices, tags or commands alone changed, builds the others while the old
// ones serve, then swaps. Starts are serialised.
//
// The table clients run on the driver's fixed thread sets, whatever their number: the parse
// executor (one thread per core), the event executor (connection events, and the timer
// service's command waits and connect retries) and the response executor (two threads each),
// and the process's network threads, which also keep the timer service's time.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/services/table_client.h"
#include "sdk/driver/application.h"
#include "sdk/driver/driver.h"
#include "sdk/metrics/registration.h"
#include "utils/byte_budget.h"
#include "utils/fair_executor.h"
#include "utils/timer_service.h"

namespace internal::services {

class MqttClientDriver : public sdk::driver::Driver {
 public:
  MqttClientDriver();
  ~MqttClientDriver() override;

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

  // The running table clients (shared with requests that are using them).
  using ClientMap = TableClientMap;
  std::shared_ptr<const ClientMap> tableClients() const;

 private:
  struct State {
    logger::Context ctx;  // of the start that made the state: ends its top levels at a stop
    std::shared_ptr<const ClientMap> tableClients = std::make_shared<ClientMap>();
  };
  std::shared_ptr<const State> state() const;
  // Puts `next` in place at once and stops the clients it replaces; the replaced state.
  std::shared_ptr<const State> Replace(std::shared_ptr<const State> next);
  void SetApp(sdk::driver::App& app);
  errors::Result<json::Value> RunCommand(const logger::Context& ctx,
                                         const sdk::driver::entity::Command& command);

  // The root of every table's context: a table lives across starts that keep it.
  const logger::Context tables_ = logger::Context::Background().WithCancel();
  mutable std::mutex lock_;  // guards state_
  std::shared_ptr<const State> state_;
  logger::Context building_;  // guarded by lock_: the root of the start under way, if any
  std::atomic<sdk::driver::App*> app_{nullptr};
  std::mutex startMu_;                      // one Start or Stop at a time
  sdk::metrics::Registration queueDepth_;   // dropped first thing in the destructor
  sdk::metrics::Registration tablesReady_;  // likewise
  sdk::metrics::Registration queueMemory_;  // likewise
  // Shared by every table client; the executors outlive the timer service, whose waits may
  // hold the last reference to a client.
  utils::ByteBudget queueBudget_;
  utils::FairExecutor parse_;
  utils::FairExecutor events_;
  utils::FairExecutor responses_;
  // A start's new tables are built on these, a few at once: making their script VMs is most of
  // the time to their first points.
  utils::FairExecutor builders_;
  // Command waits and connect retries of every table client, run on the event executor;
  // declared last, so stopped first.
  utils::TimerService timers_{events_, 2};
  // The executors' probes for the service watchdog; go before the executors.
  std::vector<sdk::metrics::Registration> alive_;
};

// The tables a start builds: the instance's defaults filled in, each table merged with them;
// tables without devices are left out (and logged).
std::vector<model::Table> TablesToBuild(const logger::Context& ctx,
                                        model::InstanceConfig& instance);

// The configuration text with the value of every "password" key masked; a text that is not
// JSON is not shown at all.
std::string MaskPasswords(std::string_view config);

}  // namespace internal::services
