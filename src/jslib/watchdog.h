#pragma once
// Interrupts scripts that outlive their deadline.

#include <v8.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "logger/context.h"
#include "logger/no_wait.h"

namespace jslib::detail {

// Interrupts scripts that outlive their deadline. One thread for the process.
class Watchdog {
 public:
  Watchdog();
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Watches a run on `isolate` until Disarm; returns its ticket. With `shared`, the run has no
  // time limit of its own and holds a thread of that set: at `deadline` it is interrupted only
  // if others' work waits for the set, and looked at again a little later otherwise.
  std::uint64_t Arm(v8::Isolate* isolate, logger::Clock::time_point deadline,
                    const logger::SharedSet* shared = nullptr, const void* work = nullptr);
  // Ends the watch; true when the watchdog had already interrupted the run (`by_share`: for
  // holding its shared thread).
  bool Disarm(std::uint64_t ticket, bool* by_share = nullptr);

 private:
  struct Entry {
    v8::Isolate* isolate;
    logger::Clock::time_point deadline;
    const logger::SharedSet* shared = nullptr;
    const void* work = nullptr;  // what the run works for in `shared`
    bool fired = false;
  };
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ = 1;
  // When the thread will next look (max: only when woken); min while it is looking.
  logger::Clock::time_point wake_at_ = logger::Clock::time_point::min();
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace jslib::detail
