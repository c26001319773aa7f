#pragma once
// Watches the platform bus through the outcome of every publish: counts and times them by kind
// (the address's first part: data, warningStorage, warningUpdate, logs), and judges the bus up
// or down for readiness. Updates on the publish path take no lock; only a change of state does.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "sdk/metrics/counter.h"
#include "sdk/metrics/histogram.h"
#include "sdk/metrics/registration.h"

namespace sdk::driver {

class BusMonitor {
 public:
  // `backend`: the bus type, for the readiness report.
  explicit BusMonitor(std::string backend);
  BusMonitor(const BusMonitor&) = delete;
  BusMonitor& operator=(const BusMonitor&) = delete;

  void Record(std::string_view kind, const errors::Error& err, double seconds);
  bool up() const { return up_.load(std::memory_order_relaxed); }
  // Told when the bus comes up again after a failure, on the publishing thread; set before the
  // first publish. It must not block.
  void OnUp(std::function<void()> observer) { onUp_ = std::move(observer); }
  // Stops reporting (the bus is being released).
  void Close();

 private:
  struct Series {
    std::shared_ptr<metrics::Counter> publishes;
    std::shared_ptr<metrics::Counter> errors;
    std::shared_ptr<metrics::Histogram> latency;
  };
  static constexpr std::array<std::string_view, 5> kKinds = {"data", "warningStorage",
                                                             "warningUpdate", "logs", "other"};
  const Series& Of(std::string_view kind) const;

  const std::string backend_;
  std::array<Series, kKinds.size()> series_;
  std::atomic<bool> up_{true};
  std::function<void()> onUp_;
  mutable std::mutex mu_;
  std::string cause_;  // guarded by mu_: the last failure while down
  metrics::Registration ready_;
  metrics::Registration collector_;
};

}  // namespace sdk::driver
