#include "utils/fair_executor.h"

#include <pthread.h>

#include <algorithm>

namespace utils {
namespace {

// Units one turn takes before the lane goes to the back of the line, and the time after which
// it goes there sooner when other lanes wait.
constexpr size_t kUnitsPerTurn = 4;
constexpr auto kTurnTime = std::chrono::milliseconds(10);

thread_local const FairExecutor::Lane* current_lane = nullptr;

}  // namespace

FairExecutor::FairExecutor(size_t threads, const std::string& name)
    : slots_(new logger::WaitSlot[std::max<size_t>(1, threads)]) {
  for (size_t i = 0; i < std::max<size_t>(1, threads); ++i) {
    threads_.emplace_back([this, slot = &slots_[i]] {
      logger::SetWaitSlot(slot);
      logger::SetSharedSet(this);
      Run();
    });
    pthread_setname_np(threads_.back().native_handle(),
                       (name + "-" + std::to_string(i)).substr(0, 15).c_str());
  }
}

std::optional<FairExecutor::Waiting> FairExecutor::AllWaiting(
    std::chrono::steady_clock::time_point now) const {
  constexpr auto kProgress = std::chrono::seconds(1);
  const std::chrono::steady_clock::time_point last_end{
      std::chrono::steady_clock::duration(lastUnitEnd_.load(std::memory_order_relaxed))};
  const std::optional<Waiting> moving =
      now - last_end < kProgress
          ? std::optional<Waiting>(Waiting{last_end + kProgress, "turns that keep ending"})
          : std::nullopt;
  std::optional<Waiting> all;
  for (size_t i = 0; i < threads_.size(); ++i) {
    const auto until = slots_[i].until.load(std::memory_order_acquire);
    const std::chrono::steady_clock::time_point end{std::chrono::steady_clock::duration(until)};
    if (until == 0 || end <= now) return moving;
    if (!all || end < all->until) {
      all = Waiting{end, slots_[i].what.load(std::memory_order_relaxed)};
    }
  }
  return all;
}

const void* FairExecutor::CurrentWork() const {
  return current_lane;
}

bool FairExecutor::Contended(const void* besides) const {
  std::lock_guard lock(mu_);
  return std::any_of(ready_.begin(), ready_.end(), [&](const Lane* l) { return l != besides; });
}

FairExecutor::~FairExecutor() {
  Stop();
}

std::unique_ptr<FairExecutor::Lane> FairExecutor::NewLane(size_t parallel,
                                                          std::function<void()> fn) {
  return std::unique_ptr<Lane>(new Lane(*this, parallel, std::move(fn)));
}

bool FairExecutor::Lane::Notify(size_t n) {
  std::lock_guard lock(ex_.mu_);
  if (closed_) return false;
  if (n == 0) return true;
  pending_ += n;
  ex_.ScheduleLocked(*this);
  return true;
}

bool FairExecutor::Lane::Idle() const {
  std::lock_guard lock(ex_.mu_);
  // pending_ is already 0 while the last unit runs; slots_ still counts its turn.
  return pending_ == 0 && slots_ == 0;
}

void FairExecutor::Lane::SetParallel(size_t parallel) {
  std::lock_guard lock(ex_.mu_);
  parallel_ = parallel == 0 ? 1 : parallel;
  ex_.ScheduleLocked(*this);
}

void FairExecutor::Lane::Close() {
  std::unique_lock lock(ex_.mu_);
  if (!closed_) {
    closed_ = true;
    pending_ = 0;
    const auto before = ex_.ready_.size();
    std::erase(ex_.ready_, this);
    slots_ -= before - ex_.ready_.size();
  }
  // Called from the lane's own function, the caller's turn counts in running_ and would be waited
  // for forever. The lane must outlive that turn, since Run still updates its counters.
  const size_t own = current_lane == this ? 1 : 0;
  ex_.idle_cv_.wait(lock, [&] { return running_ <= own; });
}

void FairExecutor::ScheduleLocked(Lane& lane) {
  bool queued = false;
  // A turn under way is busy with its unit, which may take long: units beyond the turns not yet
  // under way get turns of their own while the lane has room.
  while (!lane.closed_ && lane.slots_ < lane.parallel_ &&
         lane.slots_ - lane.running_ < lane.pending_) {
    ++lane.slots_;
    ready_.push_back(&lane);
    queued = true;
  }
  if (queued) work_cv_.notify_one();
}

void FairExecutor::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    work_cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
    if (ready_.empty()) return;  // stopping
    Lane* lane = ready_.front();
    ready_.pop_front();
    // More turns wait: another thread takes the next one.
    if (!ready_.empty()) work_cv_.notify_one();
    ++lane->running_;
    const auto turn = std::chrono::steady_clock::now();
    for (size_t n = 0; n < kUnitsPerTurn && lane->pending_ > 0 && !lane->closed_; ++n) {
      if (n > 0 && !ready_.empty() && std::chrono::steady_clock::now() - turn >= kTurnTime) break;
      // The units that the lane's queued turns were made for are theirs: taken here, those
      // turns would wake a thread for nothing.
      if (n > 0 && lane->pending_ <= lane->slots_ - lane->running_) break;
      --lane->pending_;
      lock.unlock();
      current_lane = lane;
      lane->fn_();
      current_lane = nullptr;
      lastUnitEnd_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                         std::memory_order_relaxed);
      lock.lock();
    }
    --lane->running_;
    --lane->slots_;
    if (lane->closed_) {
      idle_cv_.notify_all();
    } else {
      ScheduleLocked(*lane);
    }
  }
}

void FairExecutor::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

}  // namespace utils
