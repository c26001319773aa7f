#pragma once
// Condition-variable waits that a context's cancellation wakes at once and its deadline
// bounds: no wait in slices to notice that the caller has gone.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "logger/context.h"
#include "logger/no_wait.h"

namespace utils {

// Waits under `lock` (held on entry and on return) until `pred`, the end of `ctx` or `until`;
// `pred` as it is on return.
template <class Pred>
bool WaitUntil(const logger::Context& ctx, std::condition_variable& cv,
               std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point until,
               Pred pred) {
  if (pred()) return true;
  if (ctx.Done()) return false;
  logger::CheckMayWait("a condition another thread sets");
  std::mutex* mu = lock.mutex();
  auto limit = until;
  if (auto d = ctx.Deadline(); d && *d < limit) limit = *d;
  // The hook takes the waiter's mutex, so it is set and removed with the lock released.
  lock.unlock();
  {
    auto hook = ctx.OnCancel([mu, &cv] {
      { std::lock_guard wake(*mu); }
      cv.notify_all();
    });
    lock.lock();
    if (limit == std::chrono::steady_clock::time_point::max()) {
      cv.wait(lock, [&] { return pred() || ctx.Done(); });
    } else {
      cv.wait_until(lock, limit, [&] { return pred() || ctx.Done(); });
    }
    lock.unlock();
  }
  lock.lock();
  return pred();
}

}  // namespace utils
