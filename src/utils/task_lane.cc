/*
 * Queues each accepted task, then notifies the executor's lane of one unit, whose RunOne call
 * takes the oldest task, so stopping need only refuse new tasks and wait for those units to drain
 * the queue.
 */
#include "utils/task_lane.h"

namespace utils {

TaskLane::TaskLane(FairExecutor& executor, size_t parallel, size_t max_queued)
    : parallel_(parallel == 0 ? 1 : parallel),
      max_queued_(max_queued),
      lane_(executor.NewLane(parallel_, [this] { RunOne(); })) {}

TaskLane::Submitted TaskLane::TrySubmit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Submitted::kStopped;
    // Tasks that a free slot is about to take are not waiting.
    if (max_queued_ != 0 && queue_.size() + running_ >= parallel_ + max_queued_) {
      // With parallel_ 2 and max_queued_ 3, five unfinished tasks refuse a sixth.
      return Submitted::kFull;
    }
    queue_.push_back(std::move(task));
  }
  lane_->Notify();
  return Submitted::kAccepted;
}

void TaskLane::RunOne() {
  std::function<void()> task;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return;
    task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
  }
  task();
  task = nullptr;  // its captures go outside the lock, before the lane may be gone
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  done_cv_.notify_all();
}

bool TaskLane::StopFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  stopping_ = true;
  return done_cv_.wait_for(lock, limit, [&] { return queue_.empty() && running_ == 0; });
}

void TaskLane::Stop() {
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    done_cv_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
  }
  // Closed only after the drain, since Close discards units not yet taken and would strand queued
  // tasks. It also waits out a RunOne still at notify_all, so done_cv_ outlives that call.
  lane_->Close();
}

}  // namespace utils
