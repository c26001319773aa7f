#pragma once
// Runs tasks at a given time. One thread keeps the time of every scheduled task and a fixed set
// of workers runs those that are due (threads of its own, or a lane of a shared executor), so
// thousands of scheduled tasks cost no thread each and a slow task holds up no timer. Stop
// joins every thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "utils/event_loop.h"
#include "utils/fair_executor.h"

namespace utils {

class TimerService {
 public:
  using Clock = std::chrono::steady_clock;

  // Threads are named `name` (the timer) and `name`-N (the workers).
  explicit TimerService(size_t workers = 4, const std::string& name = "timer");
  // No thread of its own: the time is kept by one of the process's network threads
  // (EventLoops) and due tasks run on a lane of `executor`, up to `parallel` at once; the
  // executor must outlive this service.
  TimerService(FairExecutor& executor, size_t parallel);
  ~TimerService() { Stop(); }
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // False once Stop has begun: the task is dropped.
  bool At(Clock::time_point when, std::function<void()> task);
  bool After(Clock::duration delay, std::function<void()> task) {
    return At(Clock::now() + delay, std::move(task));
  }
  // Drops the tasks that are not due yet, lets the running ones finish and joins every thread.
  void Stop();
  // Tasks scheduled and not yet started.
  size_t pending() const;

 private:
  struct Entry {
    Clock::time_point when;
    std::uint64_t seq;
    std::function<void()> task;
    bool operator>(const Entry& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };
  void Timer();
  void Worker();
  void RunOneDue();
  // A network-thread timer of the lane mode is due.
  void Fire(std::uint64_t key);

  mutable std::mutex mu_;
  std::condition_variable timer_cv_;
  std::condition_variable work_cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> scheduled_;  // guarded by mu_
  std::deque<std::function<void()>> due_;                                     // guarded by mu_
  std::uint64_t seq_ = 0;                                                     // guarded by mu_
  bool stopping_ = false;                                                     // guarded by mu_
  std::thread timer_;
  std::vector<std::thread> workers_;
  // Lane mode, instead of the timer thread and the workers.
  EventLoop* loop_ = nullptr;
  std::unique_ptr<FairExecutor::Lane> lane_;
  std::map<std::uint64_t, std::function<void()>> waiting_;  // guarded by mu_
  std::map<std::uint64_t, std::uint64_t> loopTimers_;       // guarded by mu_
};

}  // namespace utils
