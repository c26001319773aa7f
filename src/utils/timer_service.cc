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

TimerService::TimerService(FairExecutor& executor, size_t parallel, const std::string& name) {
  lane_ = executor.NewLane(parallel, [this] { RunOneDue(); });
  timer_ = std::thread([this] { Timer(); });
  Name(timer_, name);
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
  return scheduled_.size() + due_.size();
}

void TimerService::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !timer_.joinable()) return;
    stopping_ = true;
  }
  timer_cv_.notify_all();
  work_cv_.notify_all();
  if (timer_.joinable()) timer_.join();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  if (lane_) lane_->Close();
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
    size_t moved = 0;
    while (!scheduled_.empty() && scheduled_.top().when <= Clock::now()) {
      // The queue's top is const; the task is moved out before the pop discards it.
      due_.push_back(std::move(const_cast<Entry&>(scheduled_.top()).task));
      scheduled_.pop();
      ++moved;
    }
    if (moved != 0 && lane_) {
      for (size_t i = 0; i < moved; ++i) lane_->Notify();
    } else if (moved != 0) {
      work_cv_.notify_all();
    }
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
