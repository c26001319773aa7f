#pragma once
// The log collector of one debug request: what the script wrote to its console and logger,
// in call order, to be returned with the result.

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/debug.h"
#include "json/value.h"

namespace internal::utils {

class Log {
 public:
  // Each appends one line: the values in their default text form, joined by single spaces.
  void Debug(std::span<const json::Value> values) { Append("DEBUG", values); }
  void Info(std::span<const json::Value> values) { Append("INFO", values); }
  void Warn(std::span<const json::Value> values) { Append("WARN", values); }
  void Error(std::span<const json::Value> values) { Append("ERROR", values); }
  void Append(std::string_view level, std::span<const json::Value> values);

  // A copy of the lines so far.
  std::vector<model::Syslog> Logs() const;

  // What one run may write: past it, one last line says the rest was left out.
  static constexpr size_t kMaxBytes = size_t{1} << 20;

 private:
  mutable std::mutex mu_;
  std::vector<model::Syslog> logs_;  // guarded by mu_
  size_t bytes_ = 0;                 // guarded by mu_: the messages' bytes
  bool truncated_ = false;           // guarded by mu_
};

// The default text form of one value: texts as they are, numbers in their shortest form,
// "<nil>" for a missing value, "map[k:v ...]" with sorted keys, "[a b]".
std::string TextForm(const json::Value& v);

}  // namespace internal::utils
