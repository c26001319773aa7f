/*
 * Holds a VM's call depth and its waiting, stop and drop flags under one mutex. Begin and End
 * bracket a call, and Leave and Return bracket a wait inside it. Whichever of AskDrop and End
 * finds no call left is told, once, to release the script state.
 */
#include "jslib/vm_life.h"

#include <utility>

namespace jslib::detail {

VmPhase VmLife::phase() const {
  std::lock_guard lock(mu_);
  // Depth comes first, so a stopped or dropped VM still shows its last call until that call ends.
  if (depth_ > 0) return waiting_ ? VmPhase::kWaiting : VmPhase::kRunning;
  if (stopped_) return VmPhase::kStopped;
  if (released_) return VmPhase::kDropped;
  return VmPhase::kIdle;
}

bool VmLife::Begin() {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  ++depth_;
  return true;
}

VmLife::Ended VmLife::End() {
  std::lock_guard lock(mu_);
  Ended ended;
  // An inner call's end reports nothing; a stop or drop is left for the outermost one.
  if (--depth_ > 0) return ended;
  ended.stop_fired = std::exchange(stop_fired_, false);
  ended.drop = dropped_.load() && !released_;
  if (ended.drop) released_ = true;
  return ended;
}

bool VmLife::Leave() {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  waiting_ = true;
  return true;
}

VmLife::Back VmLife::Return() {
  std::lock_guard lock(mu_);
  waiting_ = false;
  return Back{stopped_, dropped_.load()};
}

bool VmLife::AskDrop() {
  std::lock_guard lock(mu_);
  if (dropped_.load()) return false;  // asked before: released, or on its way
  dropped_.store(true, std::memory_order_release);
  if (depth_ > 0) return false;
  released_ = true;
  return true;
}

void VmLife::Stop(v8::Isolate* isolate) {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (depth_ == 0 || waiting_ || stop_fired_) return;
  stop_fired_ = true;
  isolate->TerminateExecution();
}

}  // namespace jslib::detail
