#pragma once
// Publishes handed over by threads that must not wait (the network threads) to a thread of the
// bus's own, for a backend whose publish waits for the broker (Kafka's delivery report,
// RabbitMQ's channel round trip). Other threads publish themselves, as before: no hop on the
// usual path. Bounded in bytes; past it a publish fails at once (a spool, when there is one,
// takes it).

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "logger/context.h"
#include "logger/no_wait.h"

namespace sdk::conn::mq {

class PublishQueue {
 public:
  static constexpr size_t kMaxBytes = 64 << 20;
  // What a publish without a deadline is given by the backends.
  static constexpr auto kNoDeadline = std::chrono::seconds(30);
  using PublishFn = std::function<errors::Error(const logger::Context&,
                                                const std::vector<std::string>&, std::string_view)>;
  using Done = std::function<void(const errors::Error&)>;

  // `publish` waits for the broker; it runs on the queue's thread for what is handed over.
  explicit PublishQueue(PublishFn publish) : publish_(std::move(publish)) {}
  ~PublishQueue() { Stop(); }
  PublishQueue(const PublishQueue&) = delete;
  PublishQueue& operator=(const PublishQueue&) = delete;

  void Publish(const logger::Context& ctx, const std::vector<std::string>& parts,
               std::string_view payload, Done done) {
    if (!logger::MustNotWait()) {
      // Bounded by the publish's deadline: the thread waits, it is not stuck.
      const logger::BoundedWait bounded(
          "the bus", ctx.Deadline().value_or(std::chrono::steady_clock::now() + kNoDeadline));
      return done(publish_(ctx, parts, payload));
    }
    errors::Error refused;
    {
      std::lock_guard lock(mu_);
      if (stopped_) {
        refused = errors::New("消息队列已关闭");
      } else if (bytes_ + payload.size() > kMaxBytes) {
        refused = errors::Errorf("消息队列发送积压超过%dMiB", kMaxBytes >> 20);
      } else {
        if (!thread_.joinable()) {
          thread_ = std::thread([this] { Run(); });
          pthread_setname_np(thread_.native_handle(), "bus-publish");
        }
        bytes_ += payload.size();
        items_.push_back(Item{ctx, parts, std::string(payload), std::exchange(done, nullptr)});
      }
    }
    if (refused) return done(refused);  // not queued: `done` is still ours
    cv_.notify_one();
  }

  // Publishes what is queued, then ends the thread. Before the connection closes.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Item {
    logger::Context ctx;
    std::vector<std::string> parts;
    std::string payload;
    Done done;
  };

  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stopped_ || !items_.empty(); });
      if (items_.empty()) return;
      Item item = std::move(items_.front());
      items_.pop_front();
      bytes_ -= item.payload.size();
      lock.unlock();
      item.done(publish_(item.ctx, item.parts, item.payload));
      lock.lock();
    }
  }

  const PublishFn publish_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;  // guarded by mu_
  size_t bytes_ = 0;        // guarded by mu_
  bool stopped_ = false;    // guarded by mu_
  std::thread thread_;      // started at the first hand-over
};

}  // namespace sdk::conn::mq
