#include "internal/utils/log.h"

#include "json/codec.h"
#include "json/zoned_time.h"

namespace internal::utils {

std::string TextForm(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  return json::PrintValue(v);
}

void Log::Append(std::string_view level, std::span<const json::Value> values) {
  model::Syslog line;
  line.Level = std::string(level);
  line.Time = json::FormatRfc3339(json::ZonedTime::Now(), true);
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) line.Msg += ' ';
    line.Msg += TextForm(values[i]);
  }
  std::lock_guard lock(mu_);
  logs_.push_back(std::move(line));
}

std::vector<model::Syslog> Log::Logs() const {
  std::lock_guard lock(mu_);
  return logs_;
}

}  // namespace internal::utils
