#pragma once
// Network threads shared by every connection of the process: each runs an epoll loop over the
// sockets given to it, its own timers (keep-alive, reconnect, connect time-outs) and tasks
// posted from other threads. A connection costs a descriptor and a few entries, never a thread.
//
// Everything a loop calls (watchers, timers, tasks) runs on its thread and must not block:
// it holds up every other connection of the loop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

namespace utils {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  class Watcher {
   public:
    // EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP as epoll reports them.
    virtual void OnEvents(std::uint32_t events) = 0;

   protected:
    ~Watcher() = default;
  };

  explicit EventLoop(const std::string& name);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // From any thread. False once the loop has stopped: the task is dropped.
  bool Post(Task task);
  // Runs `task` on the loop thread and returns when it has run (at once when called there).
  // False when the loop has stopped.
  bool Run(const Task& task);
  // A timer on the loop thread; its id (never 0) cancels it. From any thread.
  std::uint64_t At(Clock::time_point when, Task task);
  std::uint64_t After(Clock::duration delay, Task task) {
    return At(Clock::now() + delay, std::move(task));
  }
  void Cancel(std::uint64_t timer);

  // Loop thread only. A watcher is called for its descriptor until Unwatch; one unwatched
  // while events of this round are still to be handled is not called for them.
  bool Watch(int fd, std::uint32_t events, Watcher* watcher);
  bool Modify(int fd, std::uint32_t events);
  void Unwatch(int fd);
  // As Unwatch, for a descriptor `watcher` has closed already (the kernel dropped its watch
  // then): its number may be another file's by now, whose watch, if any, stays.
  void Forget(int fd, const Watcher* watcher);

  bool InLoop() const { return std::this_thread::get_id() == thread_.get_id(); }
  // The loop whose thread this is; null on any other thread.
  static EventLoop* Current();
  // Ends the thread; tasks and timers not yet run are dropped.
  void Stop();
  // Descriptors watched now.
  size_t watched() const { return watchedCount_.load(std::memory_order_relaxed); }

 private:
  struct Timer {
    Clock::time_point when;
    std::uint64_t id;
    bool operator>(const Timer& o) const { return when != o.when ? when > o.when : id > o.id; }
  };
  void Loop();
  void Wake();
  void RunDue();

  int epoll_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::deque<Task> tasks_;                                                 // guarded by mu_
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;  // guarded by mu_
  std::map<std::uint64_t, Task> timerTasks_;                               // guarded by mu_
  std::uint64_t lastTimer_ = 0;                                            // guarded by mu_
  bool stopped_ = false;                                                   // guarded by mu_
  bool finished_ = false;  // guarded by mu_: the thread has left its loop
  std::once_flag joined_;
  std::atomic<bool> sleeping_{false};
  // Loop thread only: descriptor → watcher and its generation, so that an event of a round for
  // a descriptor unwatched (or reused) since is not delivered.
  struct Entry {
    Watcher* watcher;
    std::uint64_t generation;
  };
  std::map<int, Entry> watchers_;
  std::uint64_t generation_ = 0;
  std::atomic<size_t> watchedCount_{0};
};

// The process's network threads: one per core (at least two), started on first use.
class EventLoops {
 public:
  static EventLoops& Shared();
  explicit EventLoops(size_t count, const std::string& name);
  // The loop for a new connection, in turn.
  EventLoop& Pick();
  EventLoop& at(size_t i) { return *loops_[i]; }
  size_t size() const { return loops_.size(); }
  void Stop();

 private:
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::atomic<size_t> next_{0};
};

}  // namespace utils
