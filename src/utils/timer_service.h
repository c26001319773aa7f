#pragma once
// Runs tasks at a given time. The time is kept by one of the process's network threads and due
// tasks run on a lane of a shared executor, so thousands of scheduled tasks cost no thread each
// and a slow task holds up no timer. A task scheduled with an abort context is dropped (what it
// holds released) as soon as that context ends, and never runs.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "logger/context.h"
#include "utils/event_loop.h"
#include "utils/fair_executor.h"

namespace utils {

class TimerService {
 public:
  using Clock = std::chrono::steady_clock;

  // Due tasks run on a lane of `executor`, up to `parallel` at once; the executor must outlive
  // this service.
  TimerService(FairExecutor& executor, size_t parallel);
  ~TimerService() { Stop(); }
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // False when the task is dropped at once: Stop has begun, or `abort` has already ended.
  bool At(const logger::Context& abort, Clock::time_point when, std::function<void()> task);
  bool After(const logger::Context& abort, Clock::duration delay, std::function<void()> task) {
    return At(abort, Clock::now() + delay, std::move(task));
  }
  bool At(Clock::time_point when, std::function<void()> task) {
    return At(logger::Context(), when, std::move(task));
  }
  bool After(Clock::duration delay, std::function<void()> task) {
    return At(Clock::now() + delay, std::move(task));
  }
  // Drops the tasks that have not run, lets the running ones finish and closes the lane.
  void Stop();
  // Tasks scheduled and not yet started (or dropped).
  size_t pending() const;

 private:
  struct Entry {
    std::function<void()> task;
    logger::Context::Hook hook;  // the abort's
    std::uint64_t timer = 0;     // the network thread's, while it is not due
    bool aborted = false;
  };
  // On the network thread: the task is due.
  void Fire(std::uint64_t key);
  // The abort ended before the task ran: it is dropped on the lane, not where the abort came
  // from (what it holds may be anything).
  void Abort(std::uint64_t key);
  void RunOneDue();

  mutable std::mutex mu_;
  std::map<std::uint64_t, Entry> entries_;  // guarded by mu_
  std::deque<std::uint64_t> due_;           // guarded by mu_: to run or to drop
  std::uint64_t seq_ = 0;                   // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  EventLoop* loop_;
  std::unique_ptr<FairExecutor::Lane> lane_;
};

}  // namespace utils
