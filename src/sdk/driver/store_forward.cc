/*
 * Sends points and warnings to the bus and writes them to the on-disk spool when the bus cannot
 * take them. The flag down_ steers both sides: publishing threads read it to skip the bus, and the
 * replay thread clears it, for example once a probe gets an answer. Threads that must not wait
 * leave their records in deferred_, which the replay thread writes out. The mutex mu_ guards
 * cause_, deferred_ and deferredBytes_ but does not serialise calls on spool_, which come from
 * publishers, the replay thread and the metrics collector alike.
 */
#include "sdk/driver/store_forward.h"

#include <pthread.h>

#include <algorithm>

#include "logger/logger.h"
#include "logger/no_wait.h"
#include "sdk/conn/mq/refused.h"
#include "sdk/metrics/registry.h"

namespace sdk::driver {

// A zero or negative timeout becomes 60 seconds, so every replayed publish has a limit. The replay
// thread starts in the body, when the members it uses are already built.
StoreAndForward::StoreAndForward(std::unique_ptr<conn::mq::Spool> spool, PublishFn publish,
                                 PublishAsyncFn publish_async, logger::Clock::duration timeout)
    : spool_(std::move(spool)),
      publish_(std::move(publish)),
      publishAsync_(std::move(publish_async)),
      timeout_(timeout > logger::Clock::duration::zero() ? timeout : std::chrono::seconds(60)),
      stop_(logger::Context().WithCancel()),
      written_(metrics::Registry::Default()
                   .AddCounter("mqtt_driver_spool_written_total",
                               "Points and warnings written to the spool while the bus could "
                               "not take them.")
                   .With({})),
      replayed_(metrics::Registry::Default()
                    .AddCounter("mqtt_driver_spool_replayed_total",
                                "Spooled points and warnings published once the bus was back.")
                    .With({})) {
  // The collector captures this and reads the spool when metrics are collected, so series_ must be
  // reset before the spool goes; Stop does that.
  series_ = metrics::Registry::Default().AddCollector([this](metrics::Exposition& out) {
    out.Family("mqtt_driver_spool_records", "Records in the spool waiting for the bus.", "gauge");
    out.Sample("mqtt_driver_spool_records", {}, spool_->pending());
    out.Family("mqtt_driver_spool_bytes", "Size of the spool's segments on disk.", "gauge");
    out.Sample("mqtt_driver_spool_bytes", {}, spool_->bytes());
    out.Family("mqtt_driver_spool_dropped_total",
               "Records the spool did not keep: the oldest dropped because it was full, or a "
               "record it could not write (a full file system).",
               "counter");
    out.Sample("mqtt_driver_spool_dropped_total", {}, spool_->dropped());
    out.Family("mqtt_driver_spool_damaged_total",
               "Spooled records skipped because their segment was damaged.", "counter");
    out.Sample("mqtt_driver_spool_damaged_total", {}, spool_->skipped());
    out.Family("mqtt_driver_spool_dead_letters_total",
               "Spooled records the bus refused for good, set aside in the dead-letter file.",
               "counter");
    out.Sample("mqtt_driver_spool_dead_letters_total", {}, spool_->dead_letters());
  });
  replay_ = std::thread([this] { Run(); });
  pthread_setname_np(replay_.native_handle(), "spool");
}

StoreAndForward::~StoreAndForward() {
  Stop();
}

// The order matters: cancelling ends the replay loop and its waits, the join leaves no other
// writer of deferred_ batches, and only then is the remainder written and synced. The destructor
// calls this again after an explicit Stop, hence the joinable test.
void StoreAndForward::Stop() {
  stop_.Cancel();
  cv_.notify_all();
  if (replay_.joinable()) replay_.join();
  StoreDeferred();
  series_.Reset();
  spool_->Sync();
}

// Decides by the first topic part alone, compared exactly; WriteWarning and WriteWarningRecovery
// use the last two names.
bool StoreAndForward::Spoolable(const std::vector<std::string>& parts) {
  if (parts.empty()) return false;
  return parts[0] == "data" || parts[0] == "warningStorage" || parts[0] == "warningUpdate";
}

errors::Error StoreAndForward::Publish(const logger::Context& ctx,
                                       const std::vector<std::string>& parts,
                                       std::string_view payload) {
  if (!Spoolable(parts)) return publish_(ctx, parts, payload);
  // The empty cause tells Store that this record never tried the bus, so a spool failure is
  // reported with cause_ instead.
  if (down_.load()) return Store(parts, payload, errors::Error());
  errors::Error err = publish_(ctx, parts, payload);
  if (!err) return err;
  MarkDown(err);
  return Store(parts, payload, err);
}

void StoreAndForward::PublishAsync(const logger::Context& ctx,
                                   const std::vector<std::string>& parts, std::string_view payload,
                                   Done done) {
  if (!Spoolable(parts)) return publishAsync_(ctx, parts, payload, std::move(done));
  if (down_.load()) return StoreOrDefer(parts, payload, errors::Error(), std::move(done));
  const size_t bytes = payload.size();
  if (inflight_.fetch_add(1) >= kWindow || inflightBytes_.fetch_add(bytes) + bytes > kWindowBytes) {
    // The bus is slow to acknowledge: what would wait goes to the spool, and the replay brings
    // it once the bus keeps up.
    inflight_.fetch_sub(1);
    inflightBytes_.fetch_sub(bytes);
    return StoreOrDefer(parts, payload, errors::New("too many publishes wait for the bus"),
                        std::move(done));
  }
  // Kept for the spool until the bus has it.
  auto kept = std::make_shared<std::pair<std::vector<std::string>, std::string>>(
      parts, std::string(payload));
  // The callback may run after the caller's parts and payload are gone, so it holds its own copies
  // through the shared pointer. It also gives back the record's place in the window, so it has to
  // run once per publish.
  publishAsync_(ctx, parts, payload,
                [this, kept, bytes, done = std::move(done)](const errors::Error& err) mutable {
                  inflight_.fetch_sub(1);
                  inflightBytes_.fetch_sub(bytes);
                  // A refusal goes to the caller and is not spooled: the bus did answer, so it is
                  // not down, and a replay would meet the same refusal.
                  if (!err || conn::mq::IsRefused(err)) return done(err);
                  MarkDown(err);
                  StoreOrDefer(kept->first, kept->second, err, std::move(done));
                });
}

void StoreAndForward::StoreOrDefer(const std::vector<std::string>& parts, std::string_view payload,
                                   const errors::Error& cause, Done done) {
  // Once stopped nothing takes the hand-over: the stop sequence writes it itself.
  if (!logger::MustNotWait() || stop_.Done()) return done(Store(parts, payload, cause));
  {
    std::unique_lock lock(mu_);
    // The payload size is counted before the record is queued, so the queue stays within
    // kDeferredBytes. Past that the record is dropped and done gets the error at once.
    if (deferredBytes_ + payload.size() <= kDeferredBytes) {
      deferredBytes_ += payload.size();
      deferred_.push_back(Deferred{parts, std::string(payload), cause, std::move(done)});
      lock.unlock();
      cv_.notify_one();
      return;
    }
  }
  done(errors::Errorf("spool: %d bytes of records wait to be written, record dropped",
                      kDeferredBytes));
}

// Takes the whole queue under the lock and works on it afterwards. Store locks mu_ itself when the
// spool fails, so calling it with the lock held would deadlock.
void StoreAndForward::StoreDeferred() {
  std::deque<Deferred> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(deferred_);
    deferredBytes_ = 0;
  }
  for (auto& d : batch) d.done(Store(d.parts, d.payload, d.cause));
}

errors::Error StoreAndForward::Store(const std::vector<std::string>& parts,
                                     std::string_view payload, const errors::Error& cause) {
  if (auto err = spool_->Append(parts, payload)) {
    // Once per outage: a full disk would otherwise write a line per point.
    if (!store_failed_.exchange(true)) {
      logger::Errorf(
          "%v: records are dropped (counted in mqtt_driver_spool_dropped_total) until "
          "the bus is back",
          err);
    }
    // The caller sees both failures, the bus first and the spool in brackets.
    if (cause) return errors::Errorf("%v (%v)", cause, err);
    // Spooled without trying the bus: its last failure is the cause.
    std::lock_guard lock(mu_);
    return errors::Errorf("%s (%v)", cause_, err);
  }
  written_->Inc();
  cv_.notify_one();
  return errors::Error();
}

void StoreAndForward::MarkDown(const errors::Error& cause) {
  {
    // The cause is set before down_ turns true, so a thread that sees the bus down finds a reason
    // to report.
    std::lock_guard lock(mu_);
    cause_ = cause.Text();
  }
  // The exchange lets only the thread that flips the flag log, so many publishes failing together
  // give one warning per outage.
  if (!down_.exchange(true)) {
    logger::Warnf("bus unavailable (%v): points and warnings go to the spool %s until it is back",
                  cause, spool_->dir());
  }
}

// Both callers commit the record afterwards whatever DeadLetter returns, so one refused record
// cannot hold up the replay.
void StoreAndForward::SetAside(const conn::mq::SpooledRecord& r, const errors::Error& why) {
  auto err = spool_->DeadLetter(r);
  logger::Errorf("spool: the bus refused a record for good (%v), set aside in %s/deadletter%s", why,
                 spool_->dir(), err ? " failed: " + err.Text() : std::string());
}

void StoreAndForward::BusBack() {
  down_ = false;
  store_failed_ = false;
}

// Tests the bus with the oldest spooled record itself, so a success also removes that record from
// the spool. True means that Run need not back off, not that the bus was reached.
bool StoreAndForward::Probe() {
  auto records = spool_->Peek(1);
  if (!records.ok()) {
    // The spool cannot tell: live records try the bus themselves.
    logger::Errorf("%v", records.error());
    BusBack();
    return true;
  }
  // With nothing to send, down_ stays as it is; the idle branch of Run deals with it.
  if (records->empty()) return true;
  const auto& r = records->front();
  if (auto err = publish_(stop_.WithTimeout(timeout_), r.parts, r.payload)) {
    if (!conn::mq::IsRefused(err)) {
      MarkDown(err);
      return false;
    }
    SetAside(r, err);  // the bus answered: it is up
  } else {
    replayed_->Inc();
  }
  (void)spool_->Commit(1);
  BusBack();
  logger::Infof("bus is back: replaying %d spooled records from %s", spool_->pending(),
                spool_->dir());
  return true;
}

bool StoreAndForward::Replay() {
  auto records = spool_->Peek(kBatch);
  if (!records.ok()) {
    logger::Errorf("%v", records.error());
    stop_.WaitFor(std::chrono::seconds(1));
    return true;
  }
  const auto begin = logger::Clock::now();
  size_t sent = 0;
  bool ok = true;
  size_t set_aside = 0;
  for (const auto& r : *records) {
    // A stop between records leaves the loop but still commits what was published before it.
    if (stop_.Done()) break;
    if (auto err = publish_(stop_.WithTimeout(timeout_), r.parts, r.payload)) {
      if (conn::mq::IsRefused(err)) {
        SetAside(r, err);
        ++set_aside;
        continue;
      }
      // A publish cut short by Stop says nothing about the bus, so it does not mark it down.
      if (!stop_.Done()) MarkDown(err);
      ok = false;
      break;
    }
    ++sent;
  }
  // The loop ends at the first record that is neither sent nor set aside, so the two counts
  // together cover an unbroken run from the front. With 40 sent and 2 refused before a failure, 42
  // are committed and the failed record is the next to go.
  if (auto err = spool_->Commit(sent + set_aside)) logger::Errorf("%v", err);
  replayed_->Inc(sent);
  if (ok && spool_->pending() == 0) logger::Infof("spool: every spooled record is published");
  // The pace: live records share the bus.
  const auto budget =
      std::chrono::microseconds(1000000LL * static_cast<long long>(sent) / kReplayPerSecond);
  // A full batch of 100 at 5000 per second has a budget of 20 ms, counted from the start of the
  // batch. Time spent publishing is part of it, so a slow batch adds no extra wait.
  stop_.WaitUntil(begin + budget);
  return ok;
}

void StoreAndForward::Run() {
  auto backoff = std::chrono::seconds(1);
  auto last_sync = logger::Clock::now();
  while (!stop_.Done()) {
    // Comes before the pending test, so records handed over by other threads count in the same
    // turn.
    StoreDeferred();
    if (logger::Clock::now() - last_sync >= std::chrono::seconds(1)) {
      spool_->Sync();
      last_sync = logger::Clock::now();
    }
    if (spool_->pending() == 0) {
      {
        std::unique_lock lock(mu_);
        // Deferred records are not yet in pending(), so the predicate has to look at the queue as
        // well.
        cv_.wait_for(lock, std::chrono::seconds(1),
                     [&] { return stop_.Done() || spool_->pending() > 0 || !deferred_.empty(); });
      }
      // Down with nothing to probe with for a whole second (the spool refused the records):
      // the next live record tries the bus itself.
      if (!stop_.Done() && spool_->pending() == 0) BusBack();
      continue;
    }
    if (down_.load()) {
      if (Probe()) {
        backoff = std::chrono::seconds(1);
      } else {
        stop_.WaitFor(backoff);
        // Failed probes wait 1, 2, 4, then 5 seconds each time; a successful one starts the series
        // again.
        backoff = std::min<std::chrono::seconds>(backoff * 2, std::chrono::seconds(5));
      }
      continue;
    }
    // After a failed batch the next turn probes without waiting, and the back-off begins at its
    // shortest.
    if (!Replay()) backoff = std::chrono::seconds(1);
  }
}

}  // namespace sdk::driver
