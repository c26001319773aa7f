#pragma once
// Runs tasks on threads of its own, growing as needed: a few long tasks never hold up the
// others. Idle threads wait a while for new work, then end. Every thread is joined by Stop.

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
  explicit TaskPool(std::chrono::milliseconds idle = std::chrono::seconds(30)) : idle_(idle) {}
  ~TaskPool() { Stop(); }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False once Stop has begun: the task is not run.
  bool Submit(std::function<void()> task);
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
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  std::list<Worker> workers_;
  size_t idle_count_ = 0;
  size_t running_ = 0;  // workers whose loop has not ended
  bool stopping_ = false;
};

}  // namespace utils
