#pragma once
// A fixed set of threads shared by many lanes (one per table and kind of work), fair between
// them: a lane with work is served in turn with the others, a few units at a time, so one
// flooded lane cannot starve the rest. A lane runs at most `parallel` units at once; its owner
// keeps the work itself (a queue of messages, of events) and tells the lane how many units
// wait, and the lane's function takes one unit per call.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logger/no_wait.h"

namespace utils {

class FairExecutor : public logger::SharedSet {
 public:
  // Threads are named `name`-N.
  FairExecutor(size_t threads, const std::string& name);
  ~FairExecutor();
  FairExecutor(const FairExecutor&) = delete;
  FairExecutor& operator=(const FairExecutor&) = delete;

  class Lane {
   public:
    ~Lane() { Close(); }
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    // `n` more units wait: the lane's function will be called `n` times more. False (nothing
    // queued) once the lane is closed.
    bool Notify(size_t n = 1);
    // No unit waits or runs: the lane's owner may do its work itself meanwhile, in order.
    bool Idle() const;
    // At most `parallel` calls at once from now on (turns under way run out).
    void SetParallel(size_t parallel);
    // No more calls; waits for those under way (except the caller's own, when called from one).
    // Idempotent.
    void Close();

   private:
    friend class FairExecutor;
    Lane(FairExecutor& ex, size_t parallel, std::function<void()> fn)
        : ex_(ex), parallel_(parallel == 0 ? 1 : parallel), fn_(std::move(fn)) {}
    FairExecutor& ex_;
    size_t parallel_;  // guarded by ex_.mu_
    const std::function<void()> fn_;
    size_t pending_ = 0;   // guarded by ex_.mu_: units not taken yet
    size_t slots_ = 0;     // guarded by ex_.mu_: turns queued or running
    size_t running_ = 0;   // guarded by ex_.mu_
    bool closed_ = false;  // guarded by ex_.mu_
  };
  std::unique_ptr<Lane> NewLane(size_t parallel, std::function<void()> fn);
  size_t threads() const { return threads_.size(); }
  // When every thread is in a wait it declared bounded (logger::BoundedWait) that has not
  // ended by `now`: the earliest end among them and what the first waits for. The executor is
  // then waiting, not stuck. Likewise while units keep ending (one ended within the last
  // second): a thread between two bounded calls is busy, and work queued behind them waits for
  // its turn. Nothing otherwise.
  struct Waiting {
    std::chrono::steady_clock::time_point until;
    const char* what;
  };
  std::optional<Waiting> AllWaiting(std::chrono::steady_clock::time_point now) const;
  // The lane whose turn the calling thread runs (null when none).
  const void* CurrentWork() const override;
  // Turns of lanes other than `besides` wait for a thread.
  bool Contended(const void* besides) const override;
  // Ends the threads once the turns under way are done; lanes must be closed first.
  void Stop();

 private:
  void Run();
  // Queues turns of `lane` while it has units nobody will take and room to run more.
  void ScheduleLocked(Lane& lane);

  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<Lane*> ready_;  // guarded by mu_: one entry per queued turn
  bool stopping_ = false;    // guarded by mu_
  std::vector<std::thread> threads_;
  std::unique_ptr<logger::WaitSlot[]> slots_;  // one per thread, in its order
  std::atomic<std::chrono::steady_clock::rep> lastUnitEnd_{0};
};

}  // namespace utils
