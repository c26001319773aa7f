#include "sdk/driver/service_notifier.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>

#include "logger/logger.h"
#include "strfmt/printf.h"
#include "utils/event_loop.h"

namespace sdk::driver {

// The ticks' state, shared with the loop's timer tasks so a tick under way when the notifier
// goes finishes on live data and schedules no other.
struct ServiceNotifier::Ticker {
  std::mutex mu;
  bool stopped = false;     // guarded by mu
  std::uint64_t timer = 0;  // guarded by mu
  std::string stuck;        // guarded by mu: the names last found stuck, for the log
  utils::EventLoop* loop = nullptr;
  Liveness* liveness = nullptr;
  Send send;
  std::chrono::microseconds period{};
  std::function<std::string()> status;  // the status line when nothing is stuck

  // No tick runs after it returns (one under way is waited for).
  void Stop() {
    std::lock_guard lock(mu);
    stopped = true;
    loop->Cancel(timer);
  }

  static void Schedule(const std::shared_ptr<Ticker>& t) {
    std::lock_guard lock(t->mu);
    if (t->stopped) return;
    t->timer = t->loop->After(t->period / 4, [weak = std::weak_ptr<Ticker>(t)] {
      if (auto self = weak.lock()) self->Run(self);
    });
  }

  void Run(const std::shared_ptr<Ticker>& self) {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      const auto found = liveness->Tick(Liveness::Clock::now(), period / 2);
      std::string names;
      std::string line;
      for (const auto& s : found) {
        names += (names.empty() ? "" : ",") + s.name;
        line += strfmt::Sprintf("%s%s已%d秒无响应", line.empty() ? "" : "; ", s.name,
                                std::chrono::duration_cast<std::chrono::seconds>(s.silent).count());
      }
      const bool recovered = names.empty() && !stuck.empty();
      if (names != stuck) {
        if (!names.empty()) {
          logger::Errorf("看门狗: %s, 不再向systemd报告存活, 将由systemd重启", line);
        } else {
          logger::Infof("看门狗: %s 已恢复响应", stuck);
        }
        stuck = names;
      }
      if (!names.empty()) {
        send("STATUS=看门狗: " + line);
      } else {
        if (recovered) send("STATUS=" + status());
        send("WATCHDOG=1");
      }
    }
    Schedule(self);
  }
};

ServiceNotifier::ServiceNotifier() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return;
  send_ = [](const std::string& message) { (void)sd_notify(0, message.c_str()); };
  std::uint64_t usec = 0;
  // 0 unless WATCHDOG_USEC is set (and WATCHDOG_PID, when set, is this process).
  if (sd_watchdog_enabled(0, &usec) > 0) watchdog_ = std::chrono::microseconds(usec);
}

ServiceNotifier::ServiceNotifier(Send send, std::chrono::microseconds watchdog)
    : send_(std::move(send)), watchdog_(watchdog) {}

ServiceNotifier::~ServiceNotifier() {
  if (ticker_) ticker_->Stop();
}

void ServiceNotifier::StartWatchdog(utils::EventLoop& loop, Liveness& liveness) {
  if (!send_ || watchdog_.count() <= 0 || ticker_) return;
  auto t = std::make_shared<Ticker>();
  t->loop = &loop;
  t->liveness = &liveness;
  t->send = send_;
  t->period = watchdog_;
  t->status = [this] {
    std::lock_guard lock(mu_);
    return status_;
  };
  ticker_ = t;
  logger::Infof("看门狗: 每%d毫秒向systemd报告存活",
                std::chrono::duration_cast<std::chrono::milliseconds>(watchdog_ / 4).count());
  Ticker::Schedule(t);
}

void ServiceNotifier::Ready(const std::string& status) {
  if (!send_) return;
  {
    std::lock_guard lock(mu_);
    if (ready_) return;
    ready_ = true;
    status_ = status;
  }
  send_("READY=1\nSTATUS=" + status);
}

void ServiceNotifier::Stopping() {
  if (!send_) return;
  if (ticker_) ticker_->Stop();
  send_("STOPPING=1\nSTATUS=停止中");
}

}  // namespace sdk::driver
