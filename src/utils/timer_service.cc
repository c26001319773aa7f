#include "utils/timer_service.h"

#include <pthread.h>

namespace utils {
namespace {

void Name(std::thread& t, const std::string& name) {
  pthread_setname_np(t.native_handle(), name.substr(0, 15).c_str());
}

}  // namespace

TimerService::TimerService(size_t workers, const std::string& name) {
  timer_ = std::thread([this] { Timer(); });
  Name(timer_, name);
  for (size_t i = 0; i < std::max<size_t>(workers, 1); ++i) {
    workers_.emplace_back([this] { Worker(); });
    Name(workers_.back(), name + "-" + std::to_string(i));
  }
}

TimerService::TimerService(FairExecutor& executor, size_t parallel)
    : loop_(&EventLoops::Shared().Pick()) {
  lane_ = executor.NewLane(parallel, [this] { RunOneDue(); });
}

void TimerService::Fire(std::uint64_t key) {
  {
    std::lock_guard lock(mu_);
    loopTimers_.erase(key);
    auto it = waiting_.find(key);
    if (it == waiting_.end()) return;
    due_.push_back(std::move(it->second));
    waiting_.erase(it);
  }
  lane_->Notify();
}

void TimerService::RunOneDue() {
  std::function<void()> task;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || due_.empty()) return;
    task = std::move(due_.front());
    due_.pop_front();
  }
  task();
}

bool TimerService::At(Clock::time_point when, std::function<void()> task) {
  if (loop_ != nullptr) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    const std::uint64_t key = seq_++;
    waiting_.emplace(key, std::move(task));
    const std::uint64_t timer = loop_->At(when, [this, key] { Fire(key); });
    if (timer == 0) {
      waiting_.erase(key);  // the network threads have stopped: the process is ending
      return false;
    }
    loopTimers_.emplace(key, timer);
    return true;
  }
  bool sooner;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    sooner = scheduled_.empty() || when < scheduled_.top().when;
    scheduled_.push(Entry{when, seq_++, std::move(task)});
  }
  if (sooner) timer_cv_.notify_one();
  return true;
}

size_t TimerService::pending() const {
  std::lock_guard lock(mu_);
  return scheduled_.size() + waiting_.size() + due_.size();
}

void TimerService::Stop() {
  std::map<std::uint64_t, std::uint64_t> timers;
  std::map<std::uint64_t, std::function<void()>> waiting;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !timer_.joinable() && !lane_) return;
    stopping_ = true;
    timers.swap(loopTimers_);
    waiting.swap(waiting_);
  }
  if (loop_ != nullptr) {
    for (const auto& [key, timer] : timers) loop_->Cancel(timer);
    // A timer already under way on the network thread has finished once this has run.
    loop_->Run([] {});
  }
  timer_cv_.notify_all();
  work_cv_.notify_all();
  if (timer_.joinable()) timer_.join();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  if (lane_) {
    lane_->Close();
    lane_.reset();
  }
  // Dropped outside the lock: a task may own what schedules further tasks.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> scheduled;
  std::deque<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    scheduled.swap(scheduled_);
    due.swap(due_);
  }
}

void TimerService::Timer() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (scheduled_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    const auto when = scheduled_.top().when;
    if (Clock::now() < when) {
      timer_cv_.wait_until(lock, when);
      continue;
    }
    bool moved = false;
    while (!scheduled_.empty() && scheduled_.top().when <= Clock::now()) {
      // The queue's top is const; the task is moved out before the pop discards it.
      due_.push_back(std::move(const_cast<Entry&>(scheduled_.top()).task));
      scheduled_.pop();
      moved = true;
    }
    if (moved) work_cv_.notify_all();
  }
}

void TimerService::Worker() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      work_cv_.wait(lock, [&] { return stopping_ || !due_.empty(); });
      if (stopping_) return;
      task = std::move(due_.front());
      due_.pop_front();
    }
    task();
  }
}

}  // namespace utils
