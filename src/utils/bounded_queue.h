#pragma once
// A queue between a producer that must never wait (a library's delivery thread) and a fixed
// set of consumers. Put never blocks: up to `capacity` items are queued; past it items wait in
// an overflow list of up to `overflow` more; past that the oldest waiting item is dropped and
// counted. Take waits for an item until the context ends or the queue is closed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "logger/context.h"

namespace utils {

template <class T>
class BoundedQueue {
 public:
  enum class PutResult { kQueued, kOverflowed, kDroppedOldest };

  BoundedQueue(size_t capacity, size_t overflow)
      : capacity_(capacity == 0 ? 1 : capacity), overflow_(overflow) {}

  PutResult Put(T item) {
    PutResult r = PutResult::kQueued;
    {
      std::lock_guard lock(mu_);
      if (closed_) return PutResult::kDroppedOldest;
      if (items_.size() >= capacity_) r = PutResult::kOverflowed;
      if (items_.size() >= capacity_ + overflow_) {
        if (items_.empty()) return PutResult::kDroppedOldest;  // no room at all: drop this one
        // The oldest waiting item is the first beyond the queue's own capacity.
        items_.erase(items_.begin() +
                     static_cast<std::ptrdiff_t>(capacity_ < items_.size() ? capacity_ : 0));
        dropped_.fetch_add(1, std::memory_order_relaxed);
        r = PutResult::kDroppedOldest;
      }
      items_.push_back(std::move(item));
      size_.store(items_.size(), std::memory_order_relaxed);
    }
    cv_.notify_one();
    return r;
  }

  // Empty when `ctx` ended or the queue was closed.
  std::optional<T> Take(const logger::Context& ctx) {
    // The context has no wake-up hook: a short timed wait notices its end.
    constexpr auto kPoll = std::chrono::milliseconds(100);
    std::unique_lock lock(mu_);
    while (true) {
      if (closed_ || ctx.Done()) return std::nullopt;
      if (!items_.empty()) {
        T item = std::move(items_.front());
        items_.pop_front();
        size_.store(items_.size(), std::memory_order_relaxed);
        return item;
      }
      cv_.wait_for(lock, kPoll);
    }
  }

  // Wakes every consumer; later puts are refused and takes return empty.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      items_.clear();
      size_.store(0, std::memory_order_relaxed);
    }
    cv_.notify_all();
  }

  size_t size() const { return size_.load(std::memory_order_relaxed); }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  const size_t overflow_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  std::atomic<size_t> size_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace utils
