// The turn on a shared engine instance.
#include "jslib/gate.h"

#include "jslib/engine.h"
#include "logger/no_wait.h"

namespace jslib::detail {

// Three ways in: the owning thread only deepens its count, a free gate is taken at once even if
// `ctx` is already done, and otherwise the caller waits. With depth_ at 2, two Release calls are
// needed before another thread gets in.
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
  if (ctx == nullptr) {
    cv_.wait(lock, [&] { return depth_ == 0; });
  } else {
    // The context's cancellation wakes the wait, its deadline bounds it.
    std::mutex* mu = &mu_;
    // The hook locks mu_, which isn't recursive, so it is registered with the mutex free; a hook
    // run at once on this thread would otherwise deadlock. The wait's predicate looks at depth_
    // again after relocking, so a change in between is noticed.
    lock.unlock();
    // Passing through the mutex before notifying closes a gap: a waiter that has just found its
    // predicate false is either still holding mu_ or already blocked, so the wake reaches it.
    auto hook = ctx->OnCancel([this, mu] {
      { std::lock_guard wake(*mu); }
      cv_.notify_all();
    });
    lock.lock();
    const auto deadline = ctx->Deadline();
    auto free_or_done = [&] { return depth_ == 0 || ctx->Done(); };
    if (deadline) {
      cv_.wait_until(lock, *deadline, free_or_done);
    } else {
      cv_.wait(lock, free_or_done);
    }
    // Still held means the deadline or the cancellation ended the wait. If the gate came free at
    // the same moment, the turn is taken all the same.
    if (depth_ > 0) {
      lock.unlock();
      return false;  // the hook goes with the lock released: it takes mu_
    }
    owner_ = self;
    depth_ = 1;
    lock.unlock();
    return true;
  }
  owner_ = self;
  depth_ = 1;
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
  }
  cv_.notify_all();
}

int Gate::ReleaseAll() {
  int depth;
  {
    std::lock_guard lock(mu_);
    depth = std::exchange(depth_, 0);
    owner_ = std::thread::id();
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

}  // namespace jslib::detail
