#pragma once
// Tells the service manager (systemd) how the process is: ready once the manager link has all
// its streams and the bus is up, alive while every liveness source answers, stopping when the
// stop sequence begins. Without NOTIFY_SOCKET in the environment (not started by systemd, or
// not as Type=notify) nothing is sent and no timer runs.
//
// The watchdog runs when systemd asks for it (WATCHDOG_USEC): a timer on a network thread
// ticks four times per period; a tick pings (WATCHDOG=1) only when no liveness source is stuck.
// A stuck source is logged once and shown in the status line, renewed each tick it lasts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/driver/liveness.h"

namespace utils {
class EventLoop;
}

namespace sdk::driver {

class ServiceNotifier {
 public:
  // Where messages go: sd_notify by default, something else in tests.
  using Send = std::function<void(const std::string& message)>;

  // Reads NOTIFY_SOCKET and the watchdog settings of the environment.
  ServiceNotifier();
  // `send` is used whatever the environment; `watchdog` 0: no watchdog.
  ServiceNotifier(Send send, std::chrono::microseconds watchdog);
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  bool enabled() const { return static_cast<bool>(send_); }
  std::chrono::microseconds watchdog() const { return watchdog_; }

  // Starts the watchdog's ticks on `loop`, asking `liveness`.
  void StartWatchdog(utils::EventLoop& loop, Liveness& liveness = Liveness::Default());
  // READY=1 with `status`; the first call only.
  void Ready(const std::string& status);
  // STOPPING=1; the watchdog stops pinging.
  void Stopping();

 private:
  struct Ticker;
  Send send_;
  std::chrono::microseconds watchdog_{0};
  std::mutex mu_;
  bool ready_ = false;  // guarded by mu_
  std::string status_;  // guarded by mu_: the status line when nothing is stuck
  std::shared_ptr<Ticker> ticker_;
};

}  // namespace sdk::driver
