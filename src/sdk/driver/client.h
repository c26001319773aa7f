#pragma once
// The link to the driver manager: dials it, keeps the seven request streams open, checks its
// health, and when the link is judged broken closes everything and dials again after a pause.
// Also the driver's own calls to the platform (events, command logs, records).

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/driver/driver.grpc.pb.h"
#include "errors/error.h"
#include "json/json.h"
#include "logger/context.h"
#include "sdk/driver/config.h"
#include "sdk/driver/device_tables.h"
#include "sdk/driver/entity/command.h"
#include "sdk/driver/entity/event.h"
#include "sdk/driver/grpc/connection.h"
#include "sdk/driver/liveness.h"
#include "sdk/metrics/counter.h"
#include "utils/fair_executor.h"
#include "utils/task_lane.h"

namespace sdk::driver {

class App;
class Driver;
struct StreamSpec;
template <class Out, class In>
struct LinkStream;

// Number of streams that must be open.
inline constexpr int totalStream = 7;

class Client {
 public:
  // The kinds of request handling, each with threads it can count on: start and schema; run,
  // write-tag and batch-run; debug and HTTP proxy.
  enum class Lane : size_t { kControl = 0, kCommands = 1, kDebug = 2 };
  static constexpr size_t kLaneThreads[3] = {2, 16, 4};
  static constexpr size_t kLaneQueue[3] = {64, 10000, 256};
  static constexpr size_t LaneQueueLimit(Lane lane) {
    return kLaneQueue[static_cast<size_t>(lane)];
  }

  // `tables` are the device-to-table maps that start requests refill.
  Client(Config& cfg, DeviceTables& tables);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts supervision in the background and returns at once.
  void Start(App& app, Driver& driver);
  // Ends supervision, closes the connection and ends every thread of the link.
  void Stop();

  errors::Error WriteEvent(const logger::Context& ctx, const entity::Event& event);
  errors::Error RunLog(const logger::Context& ctx, const entity::Log& log);
  // Reads one record of a model table into `dst`.
  template <class T>
  errors::Error FindDevice(const logger::Context& ctx, const std::string& table,
                           const std::string& id, T& dst) {
    auto result = FindTableData(ctx, table, id);
    if (!result.ok()) return result.error();
    if (auto err = json::Unmarshal(*result, dst)) {
      return errors::Errorf("解析请求结果错误: %v", err);
    }
    return errors::Error();
  }
  // Updates one record; the manager's answer is decoded into `dst`.
  template <class T>
  errors::Error UpdateTableData(const logger::Context& ctx, const entity::TableData& data, T& dst) {
    auto result = UpdateRecord(ctx, data);
    if (!result.ok()) return result.error();
    return json::Unmarshal(*result, dst);
  }

  int streamCount() const { return streamCount_.load(); }
  // Told the number of open streams after each opens or ends, on the stream's thread; set
  // before Start. It must not block.
  void OnStreams(std::function<void(int open)> observer) { onStreams_ = std::move(observer); }

 private:
  void Supervise(const logger::Context& ctx);
  errors::Error run(const logger::Context& ctx);
  errors::Error connDriver(const logger::Context& ctx);
  void close(const logger::Context& ctx);
  void healthCheck(const logger::Context& ctx);
  errors::Result<::driver::HealthCheckResponse> healthRequest(const logger::Context& ctx);
  std::vector<std::thread> startSteam(const logger::Context& ctx);

  // One stream's life: open, receive and dispatch until it ends, half-close.
  template <class Out, class In, class Dispatch>
  errors::Error Serve(const logger::Context& ctx, const StreamSpec& spec, const char* method,
                      Dispatch dispatch);
  errors::Error SchemaStream(const logger::Context& ctx);
  errors::Error StartStream(const logger::Context& ctx);
  using CommandOp = errors::Result<json::Value> (Driver::*)(const logger::Context&, App&,
                                                            const entity::Command&);
  errors::Error CommandStream(const logger::Context& ctx, const StreamSpec& spec,
                              const char* method, CommandOp op);
  errors::Error RunStream(const logger::Context& ctx);
  errors::Error WriteTagStream(const logger::Context& ctx);
  errors::Error BatchRunStream(const logger::Context& ctx);
  errors::Error DebugStream(const logger::Context& ctx);
  errors::Error HttpProxyStream(const logger::Context& ctx);

  // Runs a driver operation for one request on its own task and sends the envelope back.
  template <class Out, class In, class Op>
  void Answer(std::shared_ptr<LinkStream<Out, In>> stream, const StreamSpec& spec,
              logger::Context ctx, const std::string& request, Op op);
  void StartInstance(
      const std::shared_ptr<LinkStream<::driver::StartResult, ::driver::StartRequest>>& stream,
      const ::driver::StartRequest& req);

  errors::Result<std::string> FindTableData(const logger::Context& ctx, const std::string& table,
                                            const std::string& id);
  errors::Result<std::string> UpdateRecord(const logger::Context& ctx,
                                           const entity::TableData& data);
  // Calls `method` with `req` on the current connection, with the common answer handling.
  template <class Request, class Method>
  errors::Result<std::string> Send(const logger::Context& ctx, const Request& req, Method method);
  ::driver::Request RequestOf(const std::string& data) const;

  std::shared_ptr<grpc::Connection> current() const;
  utils::TaskLane& LaneOf(Lane lane);
  // A fresh log context with the group id, when there is one, and `module`.
  logger::Context LogContext(const std::string& module) const;
  // The base of one manager request's context: deadline `Timeout`, ended early by Stop.
  logger::Context RequestContext() const;
  // `ctx` with group = the group id, when there is one.
  logger::Context WithGroup(const logger::Context& ctx) const;

  Config& cfg_;
  DeviceTables& tables_;
  mutable std::shared_mutex lock_;
  std::shared_ptr<grpc::Connection> conn_;  // guarded by lock_; the stub lives in it
  App* app_ = nullptr;
  Driver* driver_ = nullptr;
  logger::Context supervision_;  // cancelled by Stop
  logger::Context requests_;     // parent of every request context, cancelled by Stop
  std::atomic<int> streamCount_{0};
  std::function<void(int)> onStreams_;
  // Beaten by the supervisor at each turn of its loop and each health request: a supervisor
  // stuck anywhere stops the service watchdog.
  std::unique_ptr<Liveness::Pulse> pulse_;
  const std::shared_ptr<metrics::Counter> healthFailures_;
  std::thread supervisor_;
  // Request handlers: a fixed set of threads, enough for every lane's share at once, so that
  // commands waiting on scripts never hold up a start request or a debug run, and a burst of
  // requests makes no thread: past its share a request waits in its lane's queue, past the queue
  // it is answered "busy".
  utils::FairExecutor handlers_{kLaneThreads[0] + kLaneThreads[1] + kLaneThreads[2], "mgr-req"};
  std::array<utils::TaskLane, 3> lanes_{utils::TaskLane(handlers_, kLaneThreads[0], kLaneQueue[0]),
                                        utils::TaskLane(handlers_, kLaneThreads[1], kLaneQueue[1]),
                                        utils::TaskLane(handlers_, kLaneThreads[2], kLaneQueue[2])};
  std::atomic<bool> stopped_{false};
};

}  // namespace sdk::driver
