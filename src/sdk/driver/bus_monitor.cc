/*
 * Turns the outcome of each bus publish into metrics and an up or down state. Record is the single
 * input; the gauge and the readiness check registered by the constructor read the state it leaves
 * behind.
 */
#include "sdk/driver/bus_monitor.h"

#include "sdk/metrics/readiness.h"
#include "sdk/metrics/registry.h"

namespace sdk::driver {

BusMonitor::BusMonitor(std::string backend) : backend_(std::move(backend)) {
  auto& r = metrics::Registry::Default();
  auto& publishes = r.AddCounter("mqtt_driver_bus_publishes_total",
                                 "Publishes on the platform bus, by kind of record.", {"kind"});
  auto& errors =
      r.AddCounter("mqtt_driver_bus_publish_errors_total",
                   "Publishes on the platform bus that failed, by kind of record.", {"kind"});
  auto& latency =
      r.AddHistogram("mqtt_driver_bus_publish_latency_seconds",
                     "Time one publish on the platform bus took, by kind of record.", {"kind"});
  for (size_t i = 0; i < kKinds.size(); ++i) {
    const std::vector<std::string> kind{std::string(kKinds[i])};
    series_[i] = Series{publishes.With(kind), errors.With(kind), latency.With(kind)};
  }
  collector_ = r.AddCollector([this](metrics::Exposition& out) {
    out.Family("mqtt_driver_bus_connected",
               "Whether the last publish on the platform bus succeeded (1) or not (0).", "gauge");
    out.Sample("mqtt_driver_bus_connected", {}, std::int64_t{up() ? 1 : 0});
  });
  ready_ = metrics::Readiness::Default().Add("bus", [this] {
    metrics::Check check;
    if (up()) return check;
    check.ready = false;
    // Record clears up_ while holding mu_, so a check that has seen the bus down finds the cause
    // already written here.
    std::lock_guard lock(mu_);
    check.reason = backend_ + ": " + cause_;
    return check;
  });
}

const BusMonitor::Series& BusMonitor::Of(std::string_view kind) const {
  // Stops before the last kind, so an unlisted one falls through to "other", the fifth series.
  for (size_t i = 0; i + 1 < kKinds.size(); ++i) {
    if (kKinds[i] == kind) return series_[i];
  }
  return series_.back();
}

void BusMonitor::Record(std::string_view kind, const errors::Error& err, double seconds) {
  const Series& s = Of(kind);
  s.publishes->Inc();
  s.latency->Observe(seconds);
  if (err) {
    s.errors->Inc();
    std::lock_guard lock(mu_);
    cause_ = err.Text();
    up_ = false;
  } else if (!up_.load(std::memory_order_relaxed)) {
    // The exchange lets one of several publishers that succeed together report the recovery. up_
    // starts true, so a first publish that succeeds reports nothing.
    if (!up_.exchange(true) && onUp_) onUp_();
  }
}

void BusMonitor::Close() {
  ready_.Reset();
  collector_.Reset();
}

}  // namespace sdk::driver
