#include "sdk/driver/liveness.h"

#include "strfmt/printf.h"
#include "utils/event_loop.h"
#include "utils/fair_executor.h"

namespace sdk::driver {

Liveness& Liveness::Default() {
  static Liveness* liveness = new Liveness();  // lives as long as the process
  return *liveness;
}

Liveness::Pulse::~Pulse() = default;

void Liveness::Pulse::Beat() {
  last_->store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

std::unique_ptr<Liveness::Pulse> Liveness::AddPulse(const std::string& name,
                                                    Clock::duration silence) {
  std::unique_ptr<Pulse> pulse(new Pulse());
  pulse->last_ = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  Source source;
  source.name = name;
  source.silence = silence;
  source.last = pulse->last_;
  pulse->registration_ = Add(std::move(source));
  return pulse;
}

metrics::Registration Liveness::AddProbe(const std::string& name, Probe probe, Waiting waiting) {
  Source source;
  source.name = name;
  source.probe = std::move(probe);
  source.waiting = std::move(waiting);
  source.last = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  source.outstanding = std::make_shared<std::atomic<bool>>(false);
  return Add(std::move(source));
}

metrics::Registration Liveness::AddEventLoop(const std::string& name, utils::EventLoop& loop) {
  return AddProbe(name, [&loop](std::function<void()> alive) { loop.Post(std::move(alive)); });
}

metrics::Registration Liveness::AddExecutor(const std::string& name,
                                            utils::FairExecutor& executor) {
  // The lane's one unit at a time runs whatever probes were handed to it since.
  struct Pending {
    std::mutex mu;
    bool closed = false;  // guarded by mu: the lane is closing, the executor may be gone
    std::vector<std::function<void()>> alive;
  };
  auto pending = std::make_shared<Pending>();
  std::shared_ptr<utils::FairExecutor::Lane> lane = executor.NewLane(1, [pending] {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(pending->mu);
      run.swap(pending->alive);
    }
    for (auto& f : run) f();
  });
  auto probe = std::make_shared<metrics::Registration>(AddProbe(
      name,
      [pending, lane](std::function<void()> alive) {
        // A tick may hand a probe on while the source is being dropped: under the lock, a
        // closed lane is never notified.
        std::lock_guard lock(pending->mu);
        if (pending->closed) return;
        pending->alive.push_back(std::move(alive));
        lane->Notify();
      },
      // The source is dropped before the executor goes.
      [&executor](Clock::time_point now) -> std::optional<std::string> {
        auto waiting = executor.AllWaiting(now);
        if (!waiting) return std::nullopt;
        return strfmt::Sprintf(
            "waiting on %s for %ds more", waiting->what != nullptr ? waiting->what : "?",
            std::chrono::duration_cast<std::chrono::seconds>(waiting->until - now).count());
      }));
  return metrics::Registration([probe, pending, lane] {
    probe->Reset();
    {
      std::lock_guard lock(pending->mu);
      pending->closed = true;
    }
    lane->Close();
  });
}

metrics::Registration Liveness::Add(Source source) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_++;
  sources_.emplace(id, std::move(source));
  return metrics::Registration([this, id] {
    std::lock_guard lock(mu_);
    sources_.erase(id);
  });
}

std::vector<Liveness::Stuck> Liveness::Tick(Clock::time_point now, Clock::duration grace) {
  std::vector<Stuck> stuck;
  std::vector<std::pair<Probe, std::function<void()>>> hand;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : sources_) {
      const Clock::time_point last{Clock::duration(s.last->load(std::memory_order_relaxed))};
      if (!s.probe) {
        if (now - last > s.silence) stuck.push_back({s.name, now - last});
        continue;
      }
      if (s.outstanding->load()) {
        // Late, but every thread waits for something that ends by itself: not stuck.
        if (now - last > grace && !(s.waiting && s.waiting(now))) {
          stuck.push_back({s.name, now - last});
        }
        continue;
      }
      s.outstanding->store(true);
      s.last->store(now.time_since_epoch().count());
      hand.emplace_back(s.probe, [last = s.last, outstanding = s.outstanding] {
        last->store(Clock::now().time_since_epoch().count());
        outstanding->store(false);
      });
    }
  }
  // Outside the lock: a probe may run its task at once, on this thread.
  for (auto& [probe, alive] : hand) probe(std::move(alive));
  return stuck;
}

}  // namespace sdk::driver
