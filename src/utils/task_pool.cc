/*
 * A task goes to a spare idle thread, else to a new thread, else into the queue until that is
 * full. Workers take tasks from the one queue and leave after idle_ without work, or on stopping
 * once the queue is empty. mu_ guards the shared state; a finished Worker stays listed until
 * ReapLocked or Stop joins it.
 */
#include "utils/task_pool.h"

#include <algorithm>

namespace utils {

TaskPool::Submitted TaskPool::TrySubmit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return Submitted::kStopped;
  // Queued tasks already claim idle threads: with 2 idle and 2 queued, none is spare.
  if (idle_count_ > queue_.size()) {
    queue_.push_back(std::move(task));
    work_cv_.notify_one();
    return Submitted::kAccepted;
  }
  ReapLocked();
  if (max_threads_ == 0 || running_ < max_threads_) {
    queue_.push_back(std::move(task));
    // The thread keeps a pointer to w, which a std::list leaves valid as other workers come and
    // go.
    Worker& w = workers_.emplace_back();
    ++running_;
    ++unclaimed_;
    w.thread = std::thread([this, &w] { Run(&w); });
    return Submitted::kAccepted;
  }
  // Every thread busy: the task waits for one. Tasks that a starting or woken thread is about
  // to take are not waiting.
  const size_t claimed = std::min(queue_.size(), idle_count_ + unclaimed_);
  // With 3 queued, 1 idle and 1 unclaimed, 2 are claimed and 1 waits; a max_queued_ of 1 then
  // refuses the task.
  if (max_queued_ != 0 && queue_.size() - claimed >= max_queued_) return Submitted::kFull;
  queue_.push_back(std::move(task));
  return Submitted::kAccepted;
}

void TaskPool::Run(Worker* self) {
  std::unique_lock lock(mu_);
  bool first = true;
  while (true) {
    ++idle_count_;
    const bool woke = work_cv_.wait_for(lock, idle_, [&] { return stopping_ || !queue_.empty(); });
    --idle_count_;
    if (queue_.empty() && (stopping_ || !woke)) {
      if (first) --unclaimed_;
      break;
    }
    if (first) {
      --unclaimed_;
      first = false;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release captures outside the lock
    lock.lock();
  }
  self->done = true;
  --running_;
  done_cv_.notify_all();
}

// Joins threads whose loop has ended (their join is immediate).
void TaskPool::ReapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t TaskPool::Threads() {
  std::lock_guard lock(mu_);
  return running_;
}

bool TaskPool::StopFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_cv_.notify_all();
  const bool all = done_cv_.wait_for(lock, limit, [&] { return running_ == 0; });
  ReapLocked();
  return all;
}

void TaskPool::Stop() {
  std::list<Worker> workers;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_cv_.notify_all();
    // A task must not call Stop: its own thread counts in running_, so the wait would not end.
    done_cv_.wait(lock, [&] { return running_ == 0; });
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
}

}  // namespace utils
