#pragma once
// A process-wide budget of bytes for queued work (device messages, device answers), shared by
// many queues. A queue may borrow beyond its share while the budget has room; once the budget
// is spent, a queue over its share (the budget split evenly between the queues) sheds its
// oldest items, so that a flooded queue cannot take the room of the quiet ones.

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace utils {

class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}
  void SetLimit(size_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  size_t limit() const { return limit_.load(std::memory_order_relaxed); }
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t share() const {
    return limit() / std::max<size_t>(1, accounts_.load(std::memory_order_relaxed));
  }

  // One queue's part of the budget; its owner serialises Add and Sub.
  class Account {
   public:
    explicit Account(ByteBudget* budget) : budget_(budget) {
      if (budget_ != nullptr) budget_->accounts_.fetch_add(1, std::memory_order_relaxed);
    }
    ~Account() {
      if (budget_ == nullptr) return;
      budget_->used_.fetch_sub(held_, std::memory_order_relaxed);
      budget_->accounts_.fetch_sub(1, std::memory_order_relaxed);
    }
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    void Add(size_t n) {
      held_ += n;
      if (budget_ != nullptr) budget_->used_.fetch_add(n, std::memory_order_relaxed);
    }
    void Sub(size_t n) {
      n = std::min(n, held_);
      held_ -= n;
      if (budget_ != nullptr) budget_->used_.fetch_sub(n, std::memory_order_relaxed);
    }
    size_t held() const { return held_; }
    // The budget is spent and this queue holds more than its share.
    bool OverShare() const {
      return budget_ != nullptr && budget_->used() > budget_->limit() && held_ > budget_->share();
    }

   private:
    ByteBudget* const budget_;
    size_t held_ = 0;
  };

 private:
  std::atomic<size_t> limit_;
  std::atomic<size_t> used_{0};
  std::atomic<size_t> accounts_{0};
};

}  // namespace utils
