#pragma once
// A distribution over fixed buckets. Observe takes no lock: one atomic add for the bucket and
// one for the sum. A reading is taken bucket by bucket, and its count is the sum of the buckets
// it read, so a scrape is always self-consistent (count = the +Inf bucket).

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace sdk::metrics {

class Histogram {
 public:
  // `bounds`: upper bounds of the buckets, ascending; +Inf is implied.
  explicit Histogram(std::vector<double> bounds);

  void Observe(double value);

  struct Reading {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf
    std::uint64_t count = 0;
    double sum = 0;
  };
  Reading Read() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  const std::vector<double> bounds_;
  const std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // per bucket, not cumulative
  std::atomic<double> sum_{0};
};

// Seconds from 0.5 ms to 10 s: message latencies, publishes, script set-up.
std::vector<double> LatencyBuckets();

}  // namespace sdk::metrics
