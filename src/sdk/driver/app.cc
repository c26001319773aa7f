/*
 * Wires a driver process to its message bus and manager link, runs it until a termination signal
 * and takes it down in order. NewApp builds the application around the bus and an optional spool;
 * Start then blocks until the stop sequence ends the process. Publishes enter through Publish or
 * PublishAsync, which hand them to the store-and-forward stage when there is one; that stage comes
 * back through PublishNow and PublishNowAsync, where outcome and duration are recorded. Requests
 * to the manager go straight to the client and fail until Start has made it.
 */
#include "sdk/driver/app.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "json/json.h"
#include "logger/logger.h"
#include "sdk/driver/config_check.h"
#include "sdk/driver/signals.h"
#include "sdk/metrics/readiness.h"
#include "sdk/metrics/registry.h"
#include "utils/event_loop.h"

namespace sdk::driver {

// Serves an application dropped without Start, which leaves through _Exit and runs no destructor.
// Release comes first, while the members that callbacks use still exist.
app::~app() {
  Release();
}

// The order matters: the registrations go first because their callbacks read this object, then the
// forwarder, which publishes through mq_ and bus_, and the connection last. The pointers are
// tested because the forwarder and both listeners depend on the configuration.
void app::Release() {
  linkReady_.Reset();
  linkSeries_.Reset();
  if (forward_) forward_->Stop();
  if (bus_) bus_->Close();
  if (metrics_) metrics_->Stop();
  if (diagnostics_) diagnostics_->Stop();
  // Cleared once called, so a second Release does not give the connection back twice.
  if (clean_) {
    clean_();
    clean_ = nullptr;
  }
}

logger::Context app::PublishContext() const {
  return logger::Context().WithTimeout(cfg_.MQ.Timeout);
}

errors::Error app::Publish(const logger::Context& ctx, const std::vector<std::string>& parts,
                           std::string_view payload) {
  if (forward_) return forward_->Publish(ctx, parts, payload);
  return PublishNow(ctx, parts, payload);
}

void app::PublishAsync(const logger::Context& ctx, const std::vector<std::string>& parts,
                       std::string_view payload, Written done) {
  if (forward_) return forward_->PublishAsync(ctx, parts, payload, std::move(done));
  PublishNowAsync(ctx, parts, payload, std::move(done));
}

// The completion may run after `parts` is gone, so it carries its own copy of the first part, the
// kind the outcome is recorded under. An empty address is recorded under an empty kind.
void app::PublishNowAsync(const logger::Context& ctx, const std::vector<std::string>& parts,
                          std::string_view payload, Written done) {
  const auto t0 = std::chrono::steady_clock::now();
  // The bus connection is released before the application goes, and fails what is in flight
  // then: `this` outlives every completion.
  mq_->PublishAsync(
      ctx, parts, payload,
      [this, t0, kind = parts.empty() ? std::string() : parts[0],
       done = std::move(done)](const errors::Error& err) {
        // Recorded before `done` runs, so time spent in the caller's callback is not counted as
        // bus time.
        bus_->Record(kind, err,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        done(err);
      });
}

errors::Error app::PublishNow(const logger::Context& ctx, const std::vector<std::string>& parts,
                              std::string_view payload) {
  // The steady clock keeps a change of the system time out of the measured duration.
  const auto t0 = std::chrono::steady_clock::now();
  errors::Error err = mq_->Publish(ctx, parts, payload);
  bus_->Record(parts.empty() ? std::string_view() : std::string_view(parts[0]), err,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return err;
}

void app::WatchLink() {
  auto& r = metrics::Registry::Default();
  linkSeries_ = r.AddCollector([this](metrics::Exposition& out) {
    // Null until Start, which counts as no open stream. The count is read once, so both link
    // series of one scrape agree: with one stream short of totalStream, link_up is 0 and
    // streams_open is totalStream - 1.
    const Client* link = link_.load();
    const int open = link != nullptr ? link->streamCount() : 0;
    out.Family("mqtt_driver_link_up",
               "Whether every request stream of the manager link is open (1) or not (0).", "gauge");
    out.Sample("mqtt_driver_link_up", {}, std::int64_t{open == totalStream ? 1 : 0});
    out.Family("mqtt_driver_link_streams_open", "Request streams of the manager link now open.",
               "gauge");
    out.Sample("mqtt_driver_link_streams_open", {}, static_cast<std::int64_t>(open));
    out.Family("mqtt_driver_ready",
               "Whether every readiness check passes (1), as /readyz answers 200, or not (0).",
               "gauge");
    out.Sample("mqtt_driver_ready", {},
               std::int64_t{metrics::Readiness::Default().Run().ready ? 1 : 0});
  });
  linkReady_ = metrics::Readiness::Default().Add("link", [this] {
    metrics::Check check;
    const Client* link = link_.load();
    if (link == nullptr) {
      check.ready = false;
      check.reason = "not started";
    } else if (const int open = link->streamCount(); open != totalStream) {
      check.ready = false;
      check.reason = strfmt::Sprintf(
          "%d of %d request streams open (manager %s)", open, totalStream,
          DiagnosticsListener::Address(cfg_.DriverGrpc.Host, std::to_string(cfg_.DriverGrpc.Port)));
    }
    return check;
  });
}

errors::Result<std::unique_ptr<app>> NewApp(Config& cfg) {
  // Comes before the logger is set up, because the service name below is joined from these
  // identity fields.
  if (auto err = CheckIdentity(cfg)) return err;
  cfg.Log.Syslog.ProjectId = cfg.Project;
  cfg.Log.Syslog.ServiceName =
      strfmt::Sprintf("%s-%s-%s", cfg.Project, cfg.ServiceID, cfg.Driver.ID);
  logger::InitLogger(cfg.Log);
  // The level is tested first so that the masked copy of the configuration is not built for
  // nothing.
  if (logger::IsLevelEnabled(logger::DebugLevel)) {
    logger::Debugf("配置: %+v", PrintMasked(cfg));
  }
  std::unique_ptr<conn::mq::Spool> spool;
  if (!cfg.MQ.Spool.Dir.empty()) {
    // Opened before the bus, so a refused directory ends start-up with no connection made. The
    // segment size stays 0 and follows from the cap: 256 MiB gives segments of 32 MiB.
    auto opened = conn::mq::Spool::Open({cfg.MQ.Spool.Dir, cfg.MQ.Spool.MaxBytes});
    if (!opened.ok()) return errors::Errorf("初始化本地暂存错误,%s", opened.error());
    spool = std::move(opened).value();
  }
  auto bus = conn::mq::NewMQ(cfg.MQ);
  if (!bus.ok()) return errors::Errorf("初始化消息队列错误,%s", bus.error());
  return NewAppOnBus(cfg, std::move(bus).value(), std::move(spool));
}

// The application keeps a reference to `cfg`, not a copy, so `cfg` must outlive it.
std::unique_ptr<app> NewAppOnBus(Config& cfg, conn::mq::Bus bus,
                                 std::unique_ptr<conn::mq::Spool> spool) {
  std::unique_ptr<app> a(new app(cfg));
  a->mq_ = std::move(bus.mq);
  a->clean_ = std::move(bus.release);
  a->bus_ = std::make_unique<BusMonitor>(cfg.MQ.Type);
  a->notifier_ = std::make_unique<ServiceNotifier>();
  // Set after notifier_ is made, since NotifyIfReady uses it.
  a->bus_->OnUp([raw = a.get()] { raw->NotifyIfReady(); });
  if (spool) {
    app* raw = a.get();
    // The forwarder is given the direct publish methods; Publish and PublishAsync would send each
    // record back into it.
    a->forward_ = std::make_unique<StoreAndForward>(
        std::move(spool),
        [raw](const logger::Context& ctx, const std::vector<std::string>& parts,
              std::string_view payload) { return raw->PublishNow(ctx, parts, payload); },
        [raw](const logger::Context& ctx, const std::vector<std::string>& parts,
              std::string_view payload, StoreAndForward::Done done) {
          raw->PublishNowAsync(ctx, parts, payload, std::move(done));
        },
        cfg.MQ.Timeout);
  }
  // Registered before the listeners start, so their first request already finds the link's series
  // and check.
  a->WatchLink();
  if (cfg.Pprof.Enable) {
    a->diagnostics_ = DiagnosticsListener::Start(cfg.Pprof.Host, cfg.Pprof.Port);
  }
  if (cfg.Metrics.Enable) {
    a->metrics_ = DiagnosticsListener::Start(cfg.Metrics.Host, cfg.Metrics.Port,
                                             DiagnosticsListener::Kind::kMetrics);
  }
  return a;
}

// The streams and the bus come up in either order; each event tests both conditions, so the later
// one gets through.
void app::NotifyIfReady() {
  const Client* link = link_.load();
  if (link == nullptr || link->streamCount() != totalStream || !bus_->up()) return;
  notifier_->Ready(strfmt::Sprintf("驱动管理连接 %d 个stream已建立, 消息队列(%s)已连接",
                                   totalStream, cfg_.MQ.Type));
}

void app::Start(Driver& driver) {
  // From here a termination signal no longer ends the process at once: the first one starts
  // the stop sequence, later ones change nothing.
  EnterRunPhase();
  if (notifier_->watchdog().count() > 0) {
    auto& loops = utils::EventLoops::Shared();
    for (size_t i = 0; i < loops.size(); ++i) {
      loopsAlive_.push_back(
          Liveness::Default().AddEventLoop("net-" + std::to_string(i), loops.at(i)));
    }
    notifier_->StartWatchdog(loops.at(0));
  }
  cli_ = std::make_unique<Client>(cfg_, device_tables_);
  cli_->OnStreams([this](int) { NotifyIfReady(); });
  // Set before the client starts, or a stream opening early would find link_ null and its
  // notification would be lost.
  link_ = cli_.get();
  cli_->Start(*this, driver);
  const int sig = WaitForTerminationSignal();
  notifier_->Stopping();
  // The driver stops while link and bus still work, so it can send its last data. An error is only
  // logged; the sequence goes on.
  if (auto err = driver.Stop(logger::Context(), *this)) logger::Warnf("驱动停止: %v", err);
  cli_->Stop();
  Release();
  logger::Debugf("关闭服务: 信号=%v", SignalDescription(sig));
  // _Exit flushes no stdio buffers and runs no destructors, hence this flush and the explicit
  // Release above.
  std::fflush(nullptr);
  std::_Exit(0);
}

// Best effort: a message that cannot be marshalled is dropped, and a publish error is not reported
// to the caller. The time is local, without a zone, as in "2024-05-06 07:08:09".
void app::SendLog(const char* level, const std::string& table, const std::string& device,
                  const json::Value& message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  json::Object line{{"message", message}, {"time", stamp}};
  auto payload = json::Marshal(json::Value(std::move(line)));
  if (!payload.ok()) return;
  (void)Publish(PublishContext(), {"logs", cfg_.Project, level, table, device}, *payload);
}

void app::LogDebug(const std::string& t, const std::string& d, const json::Value& m) {
  SendLog("debug", t, d, m);
}
void app::LogError(const std::string& t, const std::string& d, const json::Value& m) {
  SendLog("error", t, d, m);
}
void app::LogInfo(const std::string& t, const std::string& d, const json::Value& m) {
  SendLog("info", t, d, m);
}
void app::LogWarn(const std::string& t, const std::string& d, const json::Value& m) {
  SendLog("warn", t, d, m);
}

namespace {

errors::Error NoLink() {
  static const errors::Error err = errors::New("驱动管理连接未启动");
  return err;
}

}  // namespace

errors::Error app::WriteEvent(const logger::Context& ctx, const entity::Event& event) {
  return cli_ ? cli_->WriteEvent(ctx, event) : NoLink();
}

// Without a link, `dst` is left untouched.
errors::Error app::FindDevice(const logger::Context& ctx, const std::string& table,
                              const std::string& id, json::Value& dst) {
  return cli_ ? cli_->FindDevice(ctx, table, id, dst) : NoLink();
}

errors::Error app::RunLog(const logger::Context& ctx, const entity::Log& log) {
  return cli_ ? cli_->RunLog(ctx, log) : NoLink();
}

errors::Error app::UpdateTableData(const logger::Context& ctx, const std::string& table,
                                   const std::string& id,
                                   const std::map<std::string, json::Value>& data) {
  if (!cli_) return NoLink();
  entity::TableData record{table, id, data};
  // Needed only for the call; the caller gets the error alone.
  std::map<std::string, json::Value> answer;
  return cli_->UpdateTableData(ctx, record, answer);
}

}  // namespace sdk::driver
