#pragma once
// Runs tasks on threads of its own, growing as needed up to a bound: a few long tasks never hold
// up the others while threads are left; past the bound tasks wait in a bounded queue, and past
// that they are refused. Idle threads wait a while for new work, then end. Every thread is joined
// by Stop.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace utils {

class TaskPool {
 public:
  // `max_threads` 0: no bound on threads; `max_queued` 0: no bound on waiting tasks.
  explicit TaskPool(std::chrono::milliseconds idle = std::chrono::seconds(30),
                    size_t max_threads = 0, size_t max_queued = 0)
      : idle_(idle), max_threads_(max_threads), max_queued_(max_queued) {}
  ~TaskPool() { Stop(); }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  enum class Submitted { kAccepted, kFull, kStopped };
  // kStopped once Stop has begun, kFull when every thread is busy and the queue is full: the
  // task is not run.
  Submitted TrySubmit(std::function<void()> task);
  bool Submit(std::function<void()> task) {
    return TrySubmit(std::move(task)) == Submitted::kAccepted;
  }
  // Refuses new tasks, lets queued and running ones finish and joins every thread.
  void Stop();
  // Like Stop, but gives up waiting after `limit`; threads still busy are joined later by
  // Stop or the destructor. True when every thread ended.
  bool StopFor(std::chrono::milliseconds limit);
  // Threads whose loop has not ended (busy or idle).
  size_t Threads();

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void Run(Worker* self);
  void ReapLocked();

  const std::chrono::milliseconds idle_;
  const size_t max_threads_;
  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  std::list<Worker> workers_;
  size_t idle_count_ = 0;
  size_t running_ = 0;    // workers whose loop has not ended
  size_t unclaimed_ = 0;  // workers started that have not taken their first task
  bool stopping_ = false;
};

}  // namespace utils
