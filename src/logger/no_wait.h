#pragma once
// Threads that must never wait: the network threads, which serve every connection of theirs
// in turn. A wait there (for an acknowledgement only that thread can read, an engine instance,
// a lock another thread holds for long, a name lookup) stalls every connection of the thread,
// and may never end. Every waiting primitive asks CheckMayWait before it blocks.
//
// Debug and sanitizer builds stop the process at such a wait, naming it: the tests find the
// fault. Release builds log it (at most once per 10 s) and wait, bounded as the wait is.

namespace logger {

// Marks the calling thread as one that must never wait, for the rest of its life.
void MarkNoWaitThread();
// Whether the calling thread must never wait.
bool MustNotWait();
// Called by a waiting primitive just before it blocks; `what` names the wait.
void CheckMayWait(const char* what);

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
