/*
 * Counts values into buckets with atomics and no lock, and sums the buckets up only when read.
 * There is one slot more than there are bounds, for values above the last.
 */
#include "sdk/metrics/histogram.h"

#include <algorithm>

namespace sdk::metrics {

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {}

// The bounds must be ascending for the binary search. With LatencyBuckets, 0.001 falls in slot 1,
// 0.0011 in slot 2 and 20 in the extra slot 14.
void Histogram::Observe(double value) {
  // Buckets hold values up to and including their bound.
  const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  counts_[static_cast<size_t>(at)].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Reading Histogram::Read() const {
  Reading r;
  r.cumulative.reserve(bounds_.size() + 1);
  std::uint64_t total = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    r.cumulative.push_back(total);
  }
  // Taking the count from the buckets keeps it equal to the last cumulative entry even while
  // Observe runs; the sum may differ by a value in progress.
  r.count = total;
  r.sum = sum_.load(std::memory_order_relaxed);
  return r;
}

std::vector<double> LatencyBuckets() {
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

}  // namespace sdk::metrics
