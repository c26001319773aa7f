/*
 * Keeps per-thread state about waiting: whether the thread may block, the slot in which it
 * declares bounded waits, and the thread set it belongs to. The setters affect only their caller,
 * so a thread must call them itself before it runs work that relies on them. BoundedWait saves the
 * slot's contents on entry and puts them back on exit, so nested declarations must end in reverse
 * order, as scopes do.
 */
#include "logger/no_wait.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "logger/logger.h"

namespace logger {
namespace {

thread_local bool no_wait = false;
thread_local WaitSlot* wait_slot = nullptr;
thread_local const SharedSet* shared_set = nullptr;

}  // namespace

void MarkNoWaitThread() {
  no_wait = true;
}

bool MustNotWait() {
  return no_wait;
}

void CheckMayWait(const char* what) {
  if (!no_wait) return;
#ifndef NDEBUG
  std::fprintf(stderr, "FATAL: a network thread must never wait, and was about to wait for %s\n",
               what);
  std::fflush(stderr);
  std::abort();
#else
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t was = last.load(std::memory_order_relaxed);
  // 0 means nothing was logged yet. With `last` at 5000, a call at 14999 stays silent and one at
  // 15000 goes on; of threads racing past this line, the one that wins the exchange logs.
  if (was != 0 && now - was < 10000) return;
  if (!last.compare_exchange_strong(was, now)) return;
  Errorf("网络线程不应等待, 却在等待%s: 同一线程上的其他连接将被拖慢", what);
#endif
}

void SetWaitSlot(WaitSlot* slot) {
  wait_slot = slot;
}

void SetSharedSet(const SharedSet* set) {
  shared_set = set;
}

const SharedSet* CurrentSharedSet() {
  return shared_set;
}

BoundedWait::BoundedWait(const char* what, std::chrono::steady_clock::time_point until)
    : slot_(wait_slot) {
  if (slot_ == nullptr) return;
  until_ = slot_->until.load(std::memory_order_relaxed);
  what_ = slot_->what.load(std::memory_order_relaxed);
  const auto mine = until.time_since_epoch().count();
  if (until_ != 0 && until_ >= mine) return;  // an outer wait ends later
  slot_->what.store(what, std::memory_order_relaxed);
  // Stored after `what` and with release order, so a reader that acquires this `until` also sees
  // the matching name.
  slot_->until.store(mine, std::memory_order_release);
}

BoundedWait::~BoundedWait() {
  if (slot_ == nullptr) return;
  slot_->what.store(what_, std::memory_order_relaxed);
  slot_->until.store(until_, std::memory_order_release);
}

AllowWaitForTest::AllowWaitForTest() : was_(no_wait) {
  no_wait = false;
}

AllowWaitForTest::~AllowWaitForTest() {
  no_wait = was_;
}

}  // namespace logger
