#pragma once
// What must stay alive for the process to be worth keeping: the manager link's supervisor, the
// network threads, the executors. The service watchdog asks on each of its ticks; one source
// that does not answer stops its pings, and the service manager restarts the process.
//
// Two kinds of source:
//  - a pulse, beaten by a loop that runs on its own (the link supervisor): stuck when it has not
//    beaten for longer than its own silence;
//  - a probe, for a thread set that runs what it is given (an event loop, an executor): each
//    tick hands it a small task; stuck when that task has not run within the tick's grace.
// Sources may come and go at any time (a driver's executors live with the driver).

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sdk/metrics/registration.h"

namespace utils {
class EventLoop;
class FairExecutor;
}  // namespace utils

namespace sdk::driver {

class Liveness {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs `alive` on the threads the probe watches.
  using Probe = std::function<void(std::function<void()> alive)>;

  Liveness() = default;
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;

  static Liveness& Default();

  class Pulse {
   public:
    ~Pulse();
    Pulse(const Pulse&) = delete;
    Pulse& operator=(const Pulse&) = delete;
    void Beat();

   private:
    friend class Liveness;
    Pulse() = default;
    std::shared_ptr<std::atomic<Clock::rep>> last_;
    metrics::Registration registration_;
  };
  // A source that beats at least every `silence`; beaten once now.
  [[nodiscard]] std::unique_ptr<Pulse> AddPulse(const std::string& name, Clock::duration silence);

  // `waiting`, when given, tells a probe that did not run in time from a stuck source: the
  // source's threads are all in waits that end by themselves (what and until when), or nothing.
  using Waiting = std::function<std::optional<std::string>(Clock::time_point now)>;
  [[nodiscard]] metrics::Registration AddProbe(const std::string& name, Probe probe,
                                               Waiting waiting = nullptr);
  // Probes of a thread set: a task posted to the loop; a unit of a lane of its own on the
  // executor (so one stuck lane or thread is not the executor: only all its threads are, and
  // not while each is in a wait it declared bounded, such as a publish's deadline or a script's
  // time limit).
  [[nodiscard]] metrics::Registration AddEventLoop(const std::string& name, utils::EventLoop& loop);
  [[nodiscard]] metrics::Registration AddExecutor(const std::string& name,
                                                  utils::FairExecutor& executor);

  // One tick: hands a new probe to every source whose last one has run, and returns, for each
  // stuck source, its name and how long it has been silent.
  struct Stuck {
    std::string name;
    Clock::duration silent;
  };
  std::vector<Stuck> Tick(Clock::time_point now, Clock::duration grace);

 private:
  struct Source {
    std::string name;
    Clock::duration silence{};  // pulses
    Probe probe;                // probes
    Waiting waiting;            // probes: what excuses a late probe
    // Of the last beat or the last probe that ran; a probe's time it was handed on while
    // outstanding.
    std::shared_ptr<std::atomic<Clock::rep>> last;
    std::shared_ptr<std::atomic<bool>> outstanding;
  };
  metrics::Registration Add(Source source);

  std::mutex mu_;
  std::uint64_t next_ = 0;                   // guarded by mu_
  std::map<std::uint64_t, Source> sources_;  // guarded by mu_
};

}  // namespace sdk::driver
