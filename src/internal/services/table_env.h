#pragma once
// What every table client of a start shares: the settings read at the start and the process's
// fixed thread sets the clients run their work on.

#include <cstddef>
#include <cstdint>

#include "internal/services/script_limits.h"

namespace sdk::driver {
class App;
}
namespace utils {
class ByteBudget;
class FairExecutor;
class TimerService;
}  // namespace utils

namespace internal::services {

// The process's queue memory for device messages and answers by default, MiB.
inline constexpr std::size_t kDefaultQueueMemoryMiB = 256;

struct TableEnv {
  sdk::driver::App* app = nullptr;
  ScriptLimits limits;
  size_t overflow = 100000;  // messages per table waiting beyond the queue's capacity
  std::int64_t devices_per_worker = 200;
  size_t queue_memory_mib = kDefaultQueueMemoryMiB;
  // A start keeps unchanged tables and updates changed devices in place (else rebuilds all).
  bool keep_unchanged = true;
  // The process's, outliving every client. Without them (tools, tests of one piece) a client
  // connects to no broker and runs no background work.
  utils::TimerService* timers = nullptr;      // command waits, connect retries
  utils::FairExecutor* parse = nullptr;       // parse work of every table
  utils::FairExecutor* events = nullptr;      // connection events of every table, each in order
  utils::FairExecutor* responses = nullptr;   // device answers of every table
  utils::ByteBudget* queue_budget = nullptr;  // bytes of queued messages and answers
};

}  // namespace internal::services
