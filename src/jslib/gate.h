#pragma once
// The turn on a shared engine instance.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "logger/context.h"

namespace jslib::detail {

// Turns on a shared engine instance, one VM at a time. The engine's own lock cannot be waited
// for with a deadline, and cannot be handed over by a sleeping script; the gate, taken before
// it, can. Recursive on one thread, like the engine's lock.
class Gate {
 public:
  // Waits as long as `ctx` allows (no context: without limit); false when it ended first.
  bool Acquire(const logger::Context* ctx);
  void Release();
  // Whether a VM holds the turn now.
  bool Held();
  // Takes the turn only if it is free now.
  bool TryAcquire();
  // Gives the turn up entirely while the holder waits outside the engine, and takes it back.
  int ReleaseAll();
  void Reacquire(int depth);
  // The holder's call ends by `until` (its time limit); none: it may run on. Who waits without
  // a context of its own (a VM made or dropped) then waits within that bound.
  using TimePoint = std::chrono::steady_clock::time_point;
  void HolderUntil(TimePoint until);
  TimePoint holder_until();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id owner_;  // guarded by mu_
  int depth_ = 0;          // guarded by mu_
  TimePoint holderUntil_;  // guarded by mu_; none when the epoch
};

// Declares the calling call's time limit on the gate for its scope.
class HolderBound {
 public:
  HolderBound(Gate* gate, const std::optional<Gate::TimePoint>& until)
      : gate_(until ? gate : nullptr) {
    if (gate_ == nullptr) return;
    outer_ = gate_->holder_until();
    gate_->HolderUntil(*until);
  }
  ~HolderBound() {
    if (gate_ != nullptr) gate_->HolderUntil(outer_);
  }
  HolderBound(const HolderBound&) = delete;
  HolderBound& operator=(const HolderBound&) = delete;

 private:
  Gate* gate_;
  Gate::TimePoint outer_;
};

// Holds a gate turn taken before the scope was made, and gives it back last.
class GateTurn {
 public:
  explicit GateTurn(Gate* gate) : gate_(gate) {}
  ~GateTurn() {
    if (gate_ != nullptr) gate_->Release();
  }
  GateTurn(const GateTurn&) = delete;
  GateTurn& operator=(const GateTurn&) = delete;

 private:
  Gate* gate_;
};

}  // namespace jslib::detail
