// The thread that interrupts scripts past their deadline.
#include "jslib/watchdog.h"

#include <pthread.h>

#include "jslib/engine.h"
#include "logger/no_wait.h"

namespace jslib::detail {

namespace {
constexpr auto kSharedRecheck = std::chrono::seconds(1);
}  // namespace

Watchdog::Watchdog() : thread_([this] { Loop(); }) {
  pthread_setname_np(thread_.native_handle(), "js-watchdog");
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

std::uint64_t Watchdog::Arm(v8::Isolate* isolate, logger::Clock::time_point deadline,
                            const logger::SharedSet* shared, const void* work) {
  std::uint64_t ticket;
  bool sooner;
  {
    std::lock_guard lock(mu_);
    ticket = next_++;
    entries_.emplace(ticket, Entry{isolate, deadline, shared, work});
    // The thread only needs waking when it sleeps past this deadline: calls with the usual
    // limit arm later deadlines than the one it waits for, and cost no wake-up.
    sooner = deadline < wake_at_;
  }
  if (sooner) cv_.notify_all();
  return ticket;
}

bool Watchdog::Disarm(std::uint64_t ticket, bool* by_share) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(ticket);
  if (it == entries_.end()) return false;
  const bool fired = it->second.fired;
  if (by_share != nullptr) *by_share = fired && it->second.shared != nullptr;
  entries_.erase(it);
  return fired;
}

void Watchdog::Loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    auto next = logger::Clock::time_point::max();
    const auto now = logger::Clock::now();
    for (auto& [ticket, e] : entries_) {
      if (e.fired) continue;
      if (e.deadline <= now && e.shared != nullptr && !e.shared->Contended(e.work)) {
        // Nobody needs the thread yet: looked at again soon, so that a waiter does not wait
        // much past the slice.
        e.deadline = now + kSharedRecheck;
      }
      if (e.deadline <= now) {
        // Under the lock, so that Disarm knows whether this happened.
        e.fired = true;
        e.isolate->TerminateExecution();
      } else {
        next = std::min(next, e.deadline);
      }
    }
    wake_at_ = next;
    if (next == logger::Clock::time_point::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, next);
    }
    wake_at_ = logger::Clock::time_point::min();  // awake: Arm need not wake it
  }
}

}  // namespace jslib::detail
