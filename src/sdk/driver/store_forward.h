#pragma once
// Store-and-forward of points and warnings: what the bus cannot take (it is down, or the
// publish deadline passed) goes to the on-disk spool, and is replayed in order once the bus is
// back. Live records go straight to the bus all the while: the replay runs on its own thread at
// a paced rate (at most kReplayPerSecond), so the spool never holds up fresh data.
//
// While the bus is known down, records go to the spool without trying the bus (no publish waits
// out its deadline); the replay thread probes the bus with the oldest spooled record, with a
// back-off from 1 s to 5 s, so live records reach the bus within 5 s of its return. Device log
// lines are never spooled. A spooled record the bus refuses for good is set aside in the
// spool's dead-letter file and the replay goes on; a spool that cannot be read never keeps
// live records from the bus.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "logger/context.h"
#include "sdk/conn/mq/spool.h"
#include "sdk/metrics/counter.h"
#include "sdk/metrics/registration.h"

namespace sdk::driver {

class StoreAndForward {
 public:
  static constexpr int kReplayPerSecond = 5000;
  static constexpr size_t kBatch = 100;

  // Publishes waiting for the bus's acknowledgement at most; past either bound a point or
  // warning goes to the spool rather than wait.
  static constexpr size_t kWindow = 10000;
  static constexpr size_t kWindowBytes = 64 << 20;
  // Records on their way to the spool from threads that must not write it themselves.
  static constexpr size_t kDeferredBytes = 64 << 20;

  using Done = std::function<void(const errors::Error&)>;
  using PublishFn = std::function<errors::Error(const logger::Context&,
                                                const std::vector<std::string>&, std::string_view)>;
  using PublishAsyncFn = std::function<void(const logger::Context&, const std::vector<std::string>&,
                                            std::string_view, Done)>;
  // `publish`: one publish on the bus, waited for; `publish_async`: the same, completing later;
  // `timeout`: the limit of each replayed publish.
  StoreAndForward(std::unique_ptr<conn::mq::Spool> spool, PublishFn publish,
                  PublishAsyncFn publish_async, logger::Clock::duration timeout);
  ~StoreAndForward();
  StoreAndForward(const StoreAndForward&) = delete;
  StoreAndForward& operator=(const StoreAndForward&) = delete;

  // Points and warnings: the bus's answer, or none when the record went to the spool instead.
  // Anything else goes to the bus as it is.
  errors::Error Publish(const logger::Context& ctx, const std::vector<std::string>& parts,
                        std::string_view payload);
  // The same without a waiting thread: `done` gets the outcome once, at once, on a network
  // thread when the bus acknowledges, or on the spool's thread when the record went there.
  // Within the window of unacknowledged publishes; past it, to the spool.
  void PublishAsync(const logger::Context& ctx, const std::vector<std::string>& parts,
                    std::string_view payload, Done done);
  // Ends the replay (a publish in flight is cancelled) and flushes the spool.
  void Stop();

  static bool Spoolable(const std::vector<std::string>& parts);
  const conn::mq::Spool& spool() const { return *spool_; }
  bool bus_down() const { return down_.load(); }

 private:
  // `cause`: why the bus failed this record; none when it was not tried (the bus is down).
  errors::Error Store(const std::vector<std::string>& parts, std::string_view payload,
                      const errors::Error& cause);
  // Store, or on a thread that must not touch the disk, handed to the spool's thread.
  void StoreOrDefer(const std::vector<std::string>& parts, std::string_view payload,
                    const errors::Error& cause, Done done);
  void StoreDeferred();
  void MarkDown(const errors::Error& cause);
  void Run();
  // Replays one batch; false when the bus failed.
  bool Replay();
  bool Probe();
  // A record the bus refused for good goes to the dead-letter file, and replay goes on.
  void SetAside(const conn::mq::SpooledRecord& r, const errors::Error& why);
  void BusBack();

  const std::unique_ptr<conn::mq::Spool> spool_;
  const PublishFn publish_;
  const PublishAsyncFn publishAsync_;
  const logger::Clock::duration timeout_;
  const logger::Context stop_;
  std::atomic<bool> down_{false};
  std::atomic<bool> store_failed_{false};  // the spool refused a record during this outage
  std::mutex mu_;
  std::condition_variable cv_;  // a record was spooled
  std::string cause_;           // guarded by mu_: why the bus is down
  struct Deferred {
    std::vector<std::string> parts;
    std::string payload;
    errors::Error cause;
    Done done;
  };
  std::deque<Deferred> deferred_;  // guarded by mu_
  size_t deferredBytes_ = 0;       // guarded by mu_
  std::atomic<size_t> inflight_{0};
  std::atomic<size_t> inflightBytes_{0};
  const std::shared_ptr<metrics::Counter> written_;
  const std::shared_ptr<metrics::Counter> replayed_;
  metrics::Registration series_;
  std::thread replay_;
};

}  // namespace sdk::driver
