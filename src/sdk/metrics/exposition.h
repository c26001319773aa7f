#pragma once
// The Prometheus text exposition format, version 0.0.4: one "# HELP" and one "# TYPE" line per
// family, then its samples. Label values and help texts are escaped as the format requires.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/metrics/histogram.h"

namespace sdk::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

class Exposition {
 public:
  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

  // Starts a family: `type` is counter, gauge or histogram.
  void Family(std::string_view name, std::string_view help, std::string_view type);
  void Sample(std::string_view name, const Labels& labels, std::uint64_t value);
  void Sample(std::string_view name, const Labels& labels, std::int64_t value);
  void Sample(std::string_view name, const Labels& labels, double value);
  // The _bucket, _sum and _count series of one histogram.
  void Histogram(std::string_view name, const Labels& labels, const std::vector<double>& bounds,
                 const Histogram::Reading& reading);

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Name(std::string_view name, const Labels& labels,
            const std::pair<std::string, std::string>* extra);

  std::string out_;
};

// A value as the format writes it: shortest round-trip form, "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

}  // namespace sdk::metrics
