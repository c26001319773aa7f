// The turn on a shared engine instance.
#include "jslib/gate.h"

#include "jslib/engine.h"
#include "logger/no_wait.h"

namespace jslib::detail {

bool Gate::Acquire(const logger::Context* ctx) {
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(mu_);
  if (depth_ > 0 && owner_ == self) {
    ++depth_;
    return true;
  }
  if (depth_ == 0) {
    owner_ = self;
    depth_ = 1;
    return true;
  }
  if (ctx != nullptr && ctx->Done()) return false;
  logger::CheckMayWait("a shared script engine instance");
  std::optional<TimePoint> deadline;
  std::optional<logger::Context::Hook> hook;
  if (ctx != nullptr) {
    deadline = ctx->Deadline();
    // The context's cancellation wakes the wait, its deadline bounds it.
    std::mutex* mu = &mu_;
    lock.unlock();
    hook.emplace(ctx->OnCancel([this, mu] {
      { std::lock_guard wake(*mu); }
      cv_.notify_all();
    }));
    lock.lock();
  }
  // The wait ends by the waiter's deadline, or by the holder's time limit (and a grace for the
  // call to end): either way the thread is waiting, not stuck. The holder's bound is taken
  // again as holders change.
  constexpr auto kEndGrace = std::chrono::seconds(1);
  while (depth_ != 0 && (ctx == nullptr || !ctx->Done())) {
    std::optional<TimePoint> until = deadline;
    if (holderUntil_ != TimePoint{} && (!until || holderUntil_ + kEndGrace < *until)) {
      until = holderUntil_ + kEndGrace;
    }
    std::optional<logger::BoundedWait> bounded;
    if (until) bounded.emplace("a shared script engine instance", *until);
    if (deadline) {
      if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout) break;
    } else {
      cv_.wait(lock);
    }
  }
  if (depth_ > 0) {
    lock.unlock();
    hook.reset();  // with the lock released: it takes mu_
    return false;
  }
  owner_ = self;
  depth_ = 1;
  lock.unlock();
  return true;
}

bool Gate::TryAcquire() {
  std::lock_guard lock(mu_);
  if (depth_ > 0) return false;
  owner_ = std::this_thread::get_id();
  depth_ = 1;
  return true;
}

bool Gate::Held() {
  std::lock_guard lock(mu_);
  return depth_ > 0;
}

void Gate::Release() {
  {
    std::lock_guard lock(mu_);
    if (--depth_ > 0) return;
    owner_ = std::thread::id();
    holderUntil_ = TimePoint{};
  }
  cv_.notify_all();
}

int Gate::ReleaseAll() {
  int depth;
  {
    std::lock_guard lock(mu_);
    depth = std::exchange(depth_, 0);
    owner_ = std::thread::id();
    holderUntil_ = TimePoint{};
  }
  cv_.notify_all();
  return depth;
}

void Gate::Reacquire(int depth) {
  // Expects the count that ReleaseAll returned. Acquire leaves the depth at 1, which already keeps
  // other threads out, so it can be overwritten under a second lock: a holder that was 3 deep is 3
  // deep again.
  Acquire(nullptr);
  std::lock_guard lock(mu_);
  depth_ = depth;
}

void Gate::HolderUntil(TimePoint until) {
  {
    std::lock_guard lock(mu_);
    holderUntil_ = until;
  }
  cv_.notify_all();
}

Gate::TimePoint Gate::holder_until() {
  std::lock_guard lock(mu_);
  return holderUntil_;
}

}  // namespace jslib::detail
