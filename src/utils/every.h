#pragma once
// Says yes at most once per period, from any thread without a lock: for warnings about events
// that may come by the thousand a second.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace utils {

class Every {
 public:
  explicit Every(std::chrono::steady_clock::duration period) : period_(period.count()) {}
  // True for the first call, then for the first one a period after the last true.
  bool Due() {
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::int64_t last = last_.load(std::memory_order_relaxed);
    if (last != kNever && now - last < period_) return false;
    return last_.compare_exchange_strong(last, now);
  }

 private:
  static constexpr std::int64_t kNever = INT64_MIN;
  const std::int64_t period_;
  std::atomic<std::int64_t> last_{kNever};
};

}  // namespace utils
