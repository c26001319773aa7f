#pragma once
// A mutex whose lock can give up at a deadline, built on a plain mutex and a condition
// variable. std::timed_mutex does the same through pthread_mutex_clocklock, which the thread
// sanitizer of this toolchain does not intercept (it then reports every timed unlock as an
// unlock of an unlocked mutex).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "logger/no_wait.h"
#include "utils/ctx_wait.h"

namespace utils {

class TimedMutex {
 public:
  void lock() {
    std::unique_lock guard(mu_);
    if (held_) logger::CheckMayWait("a script VM another call holds");
    cv_.wait(guard, [&] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard guard(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& until) {
    std::unique_lock guard(mu_);
    if (held_ && until > Clock::now()) logger::CheckMayWait("a script VM another call holds");
    if (!cv_.wait_until(guard, until, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
    return try_lock_until(std::chrono::steady_clock::now() + d);
  }
  // Until the lock is taken, the context ends (its cancellation wakes the wait) or `until`.
  template <class Ctx>
  bool try_lock_until(const Ctx& ctx, std::chrono::steady_clock::time_point until) {
    std::unique_lock guard(mu_);
    if (!WaitUntil(ctx, cv_, guard, until, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  // When the lock is held: `on_free` runs once at its next unlock, on the unlocking thread
  // (it must not block), and true. When it is free: false, and `on_free` is dropped.
  bool NotifyWhenFree(std::function<void()> on_free) {
    std::lock_guard guard(mu_);
    if (!held_) return false;
    waiters_.push_back(std::move(on_free));
    return true;
  }
  void unlock() {
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard guard(mu_);
      held_ = false;
      waiters.swap(waiters_);
    }
    cv_.notify_one();
    for (auto& w : waiters) w();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;                           // guarded by mu_
  std::vector<std::function<void()>> waiters_;  // guarded by mu_
};

}  // namespace utils
