#include "utils/timer_service.h"

namespace utils {

TimerService::TimerService(FairExecutor& executor, size_t parallel)
    : loop_(&EventLoops::Shared().Pick()) {
  lane_ = executor.NewLane(parallel, [this] { RunOneDue(); });
}

bool TimerService::At(const logger::Context& abort, Clock::time_point when,
                      std::function<void()> task) {
  std::uint64_t key;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    key = seq_++;
    const std::uint64_t timer = loop_->At(when, [this, key] { Fire(key); });
    if (timer == 0) return false;  // the network threads have stopped: the process is ending
    Entry& entry = entries_[key];
    entry.task = std::move(task);
    entry.timer = timer;
  }
  // Registered outside the lock: an abort that has already ended calls back at once.
  logger::Context::Hook hook = abort.OnCancel([this, key] { Abort(key); });
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return true;  // ran already; the hook goes with this frame
  if (it->second.aborted) return false;
  it->second.hook = std::move(hook);
  return true;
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
