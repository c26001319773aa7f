#pragma once

#include <chrono>

namespace internal::services {

// How long one handler call may run; zero: no limit.
struct ScriptLimits {
  std::chrono::milliseconds timeout{0};
};

}  // namespace internal::services
