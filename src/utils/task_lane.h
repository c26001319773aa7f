#pragma once
// A lane of tasks on a shared executor: up to `parallel` of them run at once, so a few long ones
// never hold up the lane's others while slots are left; past that tasks wait in a bounded
// queue, and past the queue they are refused, for the caller to say so. The threads are the
// executor's, fixed: a lane costs a queue, never a thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "utils/fair_executor.h"

namespace utils {

class TaskLane {
 public:
  // `max_queued` 0: no bound on waiting tasks.
  TaskLane(FairExecutor& executor, size_t parallel, size_t max_queued = 0);
  ~TaskLane() { Stop(); }
  TaskLane(const TaskLane&) = delete;
  TaskLane& operator=(const TaskLane&) = delete;

  enum class Submitted { kAccepted, kFull, kStopped };
  // kStopped once Stop has begun, kFull when `parallel` tasks run and the queue is full: the
  // task is not run.
  Submitted TrySubmit(std::function<void()> task);
  bool Submit(std::function<void()> task) {
    return TrySubmit(std::move(task)) == Submitted::kAccepted;
  }
  // Refuses new tasks, lets queued and running ones finish, and waits for them.
  void Stop();
  // Like Stop, but gives up waiting after `limit`; true when every task ended. Tasks still
  // under way are waited for by Stop or the destructor.
  bool StopFor(std::chrono::milliseconds limit);

 private:
  void RunOne();

  const size_t parallel_;
  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t running_ = 0;                       // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::unique_ptr<FairExecutor::Lane> lane_;
};

}  // namespace utils
