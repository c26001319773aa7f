#pragma once
// What a script VM is doing, as one state machine. Every change (a call begins or ends, waits
// outside the engine or comes back, a drop or a stop is asked for) goes through here under the
// VM's own lock, so that nothing releases a VM's script state under a call of it.

#include <v8.h>

#include <atomic>
#include <mutex>

namespace jslib::detail {

enum class VmPhase {
  kIdle,     // no call under way
  kRunning,  // a call runs in the engine (nested calls count as one)
  kWaiting,  // a call waits outside the engine, its instance handed over
  kDropped,  // its script state was released for holding too much memory: calls fail
  kStopped,  // its owner is going away: calls fail
};

class VmLife {
 public:
  VmPhase phase() const;
  // A call begins; false (nothing registered) when the VM is stopped.
  bool Begin();
  struct Ended {
    bool stop_fired = false;  // a stop terminated the call
    bool drop = false;        // a drop was asked for under it: release the script state now
  };
  // A call ends. Only the outermost one gets a drop that was asked for meanwhile.
  Ended End();
  // The running call leaves the engine to wait; false when the VM is stopped.
  bool Leave();
  struct Back {
    bool stopped = false;
    bool drop_asked = false;
  };
  // It is back in the engine: what was asked for meanwhile.
  Back Return();
  // Asks for the script state to be released. True when no call is under way: the caller, who
  // holds the VM's instance, releases it now. Otherwise the call under way fails and releases
  // it when it returns, never under it.
  bool AskDrop();
  // The script state is gone (or goes when the call under way returns): calls fail.
  bool dropped() const { return dropped_.load(std::memory_order_acquire); }
  // A stop: every later call fails. A call that runs in the engine now is terminated (under the
  // lock, so that it is this VM's call and not a neighbour's on a shared instance); a waiting
  // one sees the stop when it comes back.
  void Stop(v8::Isolate* isolate);

 private:
  mutable std::mutex mu_;
  int depth_ = 0;            // calls under way, nested ones counted
  bool waiting_ = false;     // the innermost call waits outside the engine
  bool stopped_ = false;     // every call fails from now on
  bool stop_fired_ = false;  // a termination asked for by Stop, not yet seen by a call's end
  bool released_ = false;    // the script state was released
  std::atomic<bool> dropped_{false};  // a drop was asked for (released, or when the call ends)
};

}  // namespace jslib::detail
