/*
 * Hands a positive delay to the standard sleep, which may overrun it.
 */
#include "jslib/api/api.h"

#include <chrono>
#include <thread>

namespace jslib::api {

void Lib::SleepMill(std::int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace jslib::api
