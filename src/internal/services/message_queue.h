#pragma once
// The messages of one table waiting for its parse work or its answer handling. Add never
// waits (it runs on a network thread). Up to `capacity` messages wait in the queue proper and
// up to `overflow` more beyond it; past that the oldest beyond the capacity is dropped. Past the
// table's share of the process's queue memory, once that is spent, the oldest of all is
// dropped. Drops are counted; the newest message is always kept.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sdk/conn/mq/mqtt_properties.h"
#include "utils/byte_budget.h"
#include "utils/every.h"

namespace internal::services {

struct BrokerMessage {
  std::string topic;
  std::string payload;
  std::chrono::steady_clock::time_point received{};
  // Its place among the messages taken from its queue, from 1 (0: not taken from a queue).
  std::uint64_t seq = 0;
  sdk::conn::mq::MessageProps props;  // MQTT 5 only; null when it came with none
  // What it holds of the queue memory: its texts, properties and the queue's own entry.
  size_t bytes() const {
    return topic.capacity() + payload.capacity() + sizeof(BrokerMessage) +
           (props ? props->Bytes() : 0);
  }
};

class MessageQueue {
 public:
  MessageQueue(size_t capacity, size_t overflow, utils::ByteBudget* budget)
      : capacity_(capacity == 0 ? 1 : capacity),
        overflow_(overflow),
        maxCount_(capacity_ + overflow),
        account_(budget) {}

  // The table's device count changed: so does the queue proper.
  void SetCapacity(size_t capacity) {
    std::lock_guard lock(mu_);
    capacity_ = capacity == 0 ? 1 : capacity;
    maxCount_ = capacity_ + overflow_;
  }

  struct Put {
    size_t dropped = 0;      // by this put
    bool by_memory = false;  // some of them for the queue memory, not the count
    bool refused = false;    // the queue is closed
    // Places of dropped messages that had been taken and put back (see Take).
    std::vector<std::uint64_t> places;
  };
  Put Add(BrokerMessage msg) {
    Put r;
    std::lock_guard lock(mu_);
    if (closed_) {
      r.refused = true;
      return r;
    }
    account_.Add(msg.bytes());
    items_.push_back(std::move(msg));
    while (items_.size() > 1) {
      auto oldest = items_.begin();
      if (items_.size() > maxCount_) {
        oldest += static_cast<std::ptrdiff_t>(capacity_ < items_.size() - 1 ? capacity_ : 0);
      } else if (account_.OverShare()) {
        r.by_memory = true;
      } else {
        break;
      }
      account_.Sub(oldest->bytes());
      if (oldest->seq != 0) r.places.push_back(oldest->seq);
      items_.erase(oldest);
      ++r.dropped;
    }
    dropped_ += r.dropped;
    return r;
  }

  std::optional<BrokerMessage> Take() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    BrokerMessage msg = std::move(items_.front());
    items_.pop_front();
    account_.Sub(msg.bytes());
    // One put back keeps its place.
    if (msg.seq == 0) msg.seq = ++taken_;
    return msg;
  }

  // A message taken that could not be handled where it was taken: first again, in its place
  // among those taken. Dropped once the queue is closed.
  void PutBack(BrokerMessage msg) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    account_.Add(msg.bytes());
    items_.push_front(std::move(msg));
  }

  // Drops what waits; later puts are refused.
  // Refuses every later message and drops those queued; how many were dropped.
  size_t Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const auto& m : items_) account_.Sub(m.bytes());
    const size_t n = items_.size();
    items_.clear();
    return n;
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  // The place of the last message taken (0: none yet).
  std::uint64_t taken() const {
    std::lock_guard lock(mu_);
    return taken_;
  }
  size_t bytes() const {
    std::lock_guard lock(mu_);
    return account_.held();
  }
  std::uint64_t dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }
  size_t max_count() const {
    std::lock_guard lock(mu_);
    return maxCount_;
  }
  // Whether drops are to be logged now: at most once per 10 s.
  bool DropWarningDue() { return dropWarning_.Due(); }

 private:
  mutable std::mutex mu_;
  size_t capacity_;  // guarded by mu_
  const size_t overflow_;
  size_t maxCount_;                     // guarded by mu_
  std::deque<BrokerMessage> items_;     // guarded by mu_
  utils::ByteBudget::Account account_;  // guarded by mu_
  std::uint64_t dropped_ = 0;           // guarded by mu_
  std::uint64_t taken_ = 0;             // guarded by mu_
  bool closed_ = false;                 // guarded by mu_
  utils::Every dropWarning_{std::chrono::seconds(10)};
};

}  // namespace internal::services
