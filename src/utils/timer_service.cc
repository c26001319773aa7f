#include "utils/timer_service.h"

namespace utils {

TimerService::TimerService(FairExecutor& executor, size_t parallel)
    : loop_(&EventLoops::Shared().Pick()) {
  lane_ = executor.NewLane(parallel, [this] { RunOneDue(); });
}

bool TimerService::At(const logger::Context& abort, Clock::time_point when,
                      std::function<void()> task) {
  if (abort.Done()) return false;
  std::uint64_t key;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    key = seq_++;
    entries_[key].task = std::move(task);
  }
  // Registered before the task can fall due, outside the lock: an abort that ends meanwhile
  // calls back at once.
  logger::Context::Hook hook = abort.OnCancel([this, key] { Abort(key); });
  Entry dropped;  // goes after the lock is released
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;  // Stop took it
  if (!it->second.aborted) {
    const std::uint64_t timer = loop_->At(when, [this, key] { Fire(key); });
    if (timer != 0) {
      it->second.timer = timer;
      it->second.hook = std::move(hook);
      return true;
    }
    // The network threads have stopped: the process is ending.
  }
  dropped = std::move(it->second);
  entries_.erase(it);
  return false;
}

void TimerService::Fire(std::uint64_t key) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.aborted) return;
    it->second.timer = 0;
    due_.push_back(key);
  }
  lane_->Notify();
}

void TimerService::Abort(std::uint64_t key) {
  std::uint64_t timer = 0;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.aborted || stopping_) return;
    it->second.aborted = true;
    timer = std::exchange(it->second.timer, 0);
    // One that was due already is in line once.
    if (timer != 0) due_.push_back(key);
  }
  if (timer != 0) {
    loop_->Cancel(timer);
    lane_->Notify();
  }
}

void TimerService::RunOneDue() {
  decltype(entries_)::node_type entry;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || due_.empty()) return;
    entry = entries_.extract(due_.front());
    due_.pop_front();
  }
  if (!entry.empty() && !entry.mapped().aborted) entry.mapped().task();
  // The task and its hook go here, outside the lock: a task may own what schedules others.
}

size_t TimerService::pending() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void TimerService::Stop() {
  std::map<std::uint64_t, Entry> entries;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    entries.swap(entries_);
    due_.clear();
  }
  for (const auto& [key, entry] : entries) {
    if (entry.timer != 0) loop_->Cancel(entry.timer);
  }
  // A timer already under way on the network thread has finished once this has run.
  loop_->Run([] {});
  lane_->Close();
  // Dropped last, outside the lock.
}

}  // namespace utils
