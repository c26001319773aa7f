#pragma once

#include <chrono>

#include "logger/context.h"

namespace internal::services {

// A script's top level runs no longer than its table's time limit, or this without one: a
// looping top level would otherwise hold a start, and the stop behind it, for ever.
inline constexpr std::chrono::seconds kTopLevelLimit{10};

// How long one handler call may run; zero: no limit.
struct ScriptLimits {
  std::chrono::milliseconds timeout{0};
  // Done when the tables of the start that makes these VMs stop: ends a top level under way.
  logger::Context stop;
};

}  // namespace internal::services
