#pragma once
// One model table at run time: its merged configuration, device indexes, script VM, the
// connection to its device broker and the queue that feeds its parse workers.
//
// Threads: a session thread (the connect loop, then connection events in order), the parse
// workers, the response workers, and the broker library's delivery thread, which only
// enqueues. stop() ends and joins them all. Command waits run on the driver's timer service
// and keep the client alive until they end, so the client is always shared-owned.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "internal/model/config.h"
#include "internal/services/js_vm.h"
#include "internal/services/mqtt_cli.h"
#include "internal/services/table_metrics.h"
#include "logger/context.h"
#include "logger/logger.h"
#include "sdk/driver/entity/point.h"
#include "utils/bounded_queue.h"

namespace sdk::driver {
class App;
}
namespace utils {
class TimerService;
}

namespace internal::services {

// What every table client of one start shares.
struct TableEnv {
  sdk::driver::App* app = nullptr;
  ScriptLimits limits;
  size_t overflow = 100000;  // messages per table waiting beyond the queue's capacity
  std::int64_t devices_per_worker = 200;
  utils::TimerService* timers = nullptr;  // command waits; outlives every client
};

struct BrokerMessage {
  std::string topic;
  std::string payload;
  std::chrono::steady_clock::time_point received{};
};

class TableClient : public std::enable_shared_from_this<TableClient> {
 public:
  // `start_ctx` carries the start request's log fields (with the table); `root_ctx` ends the
  // connect loop and the workers.
  static errors::Result<std::shared_ptr<TableClient>> newTableClient(
      const logger::Context& start_ctx, const logger::Context& root_ctx, model::Table table,
      TableEnv env);
  ~TableClient();
  TableClient(const TableClient&) = delete;
  TableClient& operator=(const TableClient&) = delete;

  // Runs start() on the session thread; its error goes to `on_error`. Then serves connection
  // events until the root context ends.
  void Launch(std::function<void(const errors::Error&)> on_error);
  // Connects, retrying every 3 s; returns after the first connection, when the root context
  // ends, or on a TLS set-up error.
  errors::Error start();
  // Disconnects and joins every thread of the client. Idempotent.
  void stop();

  const std::string& id() const { return tableConfig_.Id; }
  const model::Table& tableConfig() const { return tableConfig_; }
  const model::Device* GetDevice(const std::string& id) const;
  const model::Device* GetDeviceByCustomId(const std::string& custom_id) const;
  sdk::driver::App* app() const { return env_.app; }
  const TableMetrics& metrics() const { return metrics_; }
  size_t queue_depth() const { return parseCh_.size(); }
  // Why the device broker connection is not up (empty while it is).
  std::string NotConnected() const;
  // The subscription sets, topic to QoS.
  const std::map<std::string, int>& data_topics() const { return dataTopics_; }
  const std::map<std::string, int>& response_topics() const { return responseTopics_; }

  // Runs the command script for one device, publishes what it returns and, when the op asks
  // for it, waits for the device's answer in the background, resending on every time-out.
  // The script's result text, if it gave one.
  errors::Result<std::optional<std::string>> sendCommand(
      const logger::Context& ctx, const std::string& serial_no, const std::string& device_id,
      const std::map<std::string, json::Value>& op);
  // One message of a response topic: a fresh VM named `vm_name` runs ResponseHandle once.
  errors::Error response(const std::string& vm_name, const std::string& topic,
                         const std::string& payload, MqttCli* cli);
  // The register of commands waiting for an answer, by serial number.
  void RegisterResponse(const std::string& serial_no);
  bool ResponsePending(const std::string& serial_no) const;
  void RemoveResponse(const std::string& serial_no);
  // The name of the VM that handles a message of `topic`.
  std::string ResponseVmName(const std::string& topic) const;

 private:
  // The fuzz target of the device payload path reaches HandleMessage without a broker.
  friend class TableClientProbe;
  TableClient(const logger::Context& start_ctx, const logger::Context& root_ctx, model::Table table,
              TableEnv env, size_t capacity);
  struct Wait;
  // One repetition of a response wait, when its time is up.
  static void WaitCheck(const std::shared_ptr<Wait>& wait);
  static void WaitNext(const std::shared_ptr<Wait>& wait);
  MqttCli* cli();
  // Response workers, when the table has response topics.
  void respond();
  void ResponseWorker();

  void ComputeTopics();
  errors::Result<sdk::conn::mq::MqttOptions> Options();
  // The on-connect handler: the script's hook, then both subscriptions.
  void OnConnected();
  void OnLost(const errors::Error& cause);
  void OnData(const std::string& topic, std::string&& payload);
  void OnResponse(const std::string& topic, std::string&& payload);
  // Session-thread work after start(): connection events in order.
  void Post(std::function<void()> event);
  void ServeEvents();

  // Parse workers.
  void parse();
  void Worker(int n);
  void HandleMessage(JSvm& vm, const logger::Logger& log, const logger::Context& parse_ctx,
                     const logger::Context& receive_ctx, BrokerMessage& msg);
  void writePoints(const logger::Context& ctx,
                   const std::vector<sdk::driver::entity::Point>& points,
                   std::chrono::steady_clock::time_point received);
  // A script VM made by `make`, counted and timed.
  template <class Make>
  auto TimedVm(Make make) const {
    const auto t0 = std::chrono::steady_clock::now();
    auto vm = make();
    if (vm.ok()) {
      metrics_.vms_created->Inc();
      metrics_.vm_creation->Observe(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return vm;
  }

  const logger::Context driverStartCtx_;
  const logger::Context ctx_;
  const model::Table tableConfig_;
  const TableEnv env_;
  mutable std::shared_mutex rwLock_;
  std::map<std::string, const model::Device*> devices_;
  std::map<std::string, std::string> customI2deviceId_;
  std::unique_ptr<JSvm> vm_;
  utils::BoundedQueue<BrokerMessage> parseCh_;
  std::map<std::string, int> dataTopics_;
  std::map<std::string, int> responseTopics_;
  const TableMetrics metrics_;
  // The device broker connection, for readiness: up, or why not.
  std::atomic<bool> connected_{false};
  std::atomic<bool> everConnected_{false};
  mutable std::mutex notConnectedMu_;
  std::string notConnected_ = "connecting";        // guarded by notConnectedMu_
  std::atomic<std::int64_t> lastOverflowWarn_{0};  // steady-clock milliseconds
  utils::BoundedQueue<BrokerMessage> responseCh_;
  mutable std::mutex responseMu_;
  std::set<std::string> responseCache_;  // guarded by responseMu_

  std::mutex cleanMu_;  // guards cleanFn_, mqttCli_ and stopped_
  std::function<void()> cleanFn_;
  std::unique_ptr<MqttCli> mqttCli_;  // set once by start()
  bool stopped_ = false;

  std::mutex eventsMu_;
  std::condition_variable eventsCv_;
  std::deque<std::function<void()>> events_;  // guarded by eventsMu_
  bool eventsClosed_ = false;                 // guarded by eventsMu_

  // Where the table's script VMs live (shared by them all).
  const std::shared_ptr<ScriptPlacement> placement_;
  // The VMs of workers and answers while they run, so that stop() can interrupt them.
  class LiveVm {
   public:
    LiveVm(TableClient& client, JSvm& vm);
    ~LiveVm();
    LiveVm(const LiveVm&) = delete;
    LiveVm& operator=(const LiveVm&) = delete;

   private:
    TableClient& client_;
    JSvm& vm_;
  };
  std::mutex liveMu_;
  std::set<JSvm*> live_;       // guarded by liveMu_
  bool stopped_live_ = false;  // guarded by liveMu_

  std::thread session_;
  std::mutex workersMu_;
  std::vector<std::thread> workers_;  // guarded by workersMu_
};

}  // namespace internal::services
