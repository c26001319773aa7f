#pragma once
// Threads that must never wait: the network threads, which serve every connection of theirs
// in turn. A wait there (for an acknowledgement only that thread can read, an engine instance,
// a lock another thread holds for long, a name lookup) stalls every connection of the thread,
// and may never end. Every waiting primitive asks CheckMayWait before it blocks.
//
// Debug and sanitizer builds stop the process at such a wait, naming it: the tests find the
// fault. Release builds log it (at most once per 10 s) and wait, bounded as the wait is.

#include <atomic>
#include <chrono>

namespace logger {

// Marks the calling thread as one that must never wait, for the rest of its life.
void MarkNoWaitThread();
// Whether the calling thread must never wait.
bool MustNotWait();
// Called by a waiting primitive just before it blocks; `what` names the wait.
void CheckMayWait(const char* what);

// Where a thread of a fixed set (an executor's) says it waits, and until when: a watchdog that
// finds every thread of the set waiting within a bound knows the set is waiting, not stuck.
struct WaitSlot {
  std::atomic<std::chrono::steady_clock::rep> until{0};  // 0: not in a declared wait
  std::atomic<const char*> what{nullptr};
};
// The calling thread's slot, for the rest of its life (null: none).
void SetWaitSlot(WaitSlot* slot);

// A fixed set of threads that many tables share (an executor's). A call without a time limit
// on one of its threads may run long while nobody else needs the thread; once others' work
// waits for one, it has had its share.
class SharedSet {
 public:
  // What the calling thread of the set works for now (a table's work), opaque.
  virtual const void* CurrentWork() const = 0;
  // Whether work other than `besides` waits for a thread of the set now.
  virtual bool Contended(const void* besides) const = 0;

 protected:
  ~SharedSet() = default;
};
// The set the calling thread belongs to, for the rest of its life (null: none).
void SetSharedSet(const SharedSet* set);
const SharedSet* CurrentSharedSet();

// A wait that ends by `until` whatever happens (a publish's deadline, a script's time limit),
// declared for its scope on the calling thread's slot, if it has one. Nested ones keep the
// outer declaration's end when it is later.
class BoundedWait {
 public:
  BoundedWait(const char* what, std::chrono::steady_clock::time_point until);
  ~BoundedWait();
  BoundedWait(const BoundedWait&) = delete;
  BoundedWait& operator=(const BoundedWait&) = delete;

 private:
  WaitSlot* slot_;
  std::chrono::steady_clock::rep until_ = 0;
  const char* what_ = nullptr;
};

// Lifts the rule on this thread for its scope: for the tests that show the rule is enforced,
// and nothing else.
class AllowWaitForTest {
 public:
  AllowWaitForTest();
  ~AllowWaitForTest();
  AllowWaitForTest(const AllowWaitForTest&) = delete;
  AllowWaitForTest& operator=(const AllowWaitForTest&) = delete;

 private:
  bool was_;
};

}  // namespace logger
