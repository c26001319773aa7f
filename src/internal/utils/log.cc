/*
 * Turns one script log call into a line of text and keeps it until the collected messages reach a
 * byte limit.
 */
#include "internal/utils/log.h"

#include "json/codec.h"
#include "json/zoned_time.h"

namespace internal::utils {

std::string TextForm(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  return json::PrintValue(v);
}

void Log::Append(std::string_view level, std::span<const json::Value> values) {
  {
    // Saves building text that would be dropped; the second check is still needed because the lock
    // is released while the line is built.
    std::lock_guard lock(mu_);
    if (truncated_) return;
  }
  model::Syslog line;
  line.Level = std::string(level);
  line.Time = json::FormatRfc3339(json::ZonedTime::Now(), true);
  for (size_t i = 0; i < values.size() && line.Msg.size() <= kMaxBytes; ++i) {
    if (i > 0) line.Msg += ' ';
    line.Msg += TextForm(values[i]);
  }
  std::lock_guard lock(mu_);
  if (truncated_) return;
  // bytes_ never exceeds kMaxBytes, so the subtraction cannot wrap: with 6 bytes left, a 10-byte
  // message ends the log.
  if (line.Msg.size() > kMaxBytes - bytes_) {
    // The answer carries what fits and says that the rest was left out.
    truncated_ = true;
    line.Level = "WARN";
    line.Msg = "… truncated: the script's log lines passed 1 MiB, the rest were not kept";
  }
  bytes_ += line.Msg.size();
  logs_.push_back(std::move(line));
}

std::vector<model::Syslog> Log::Logs() const {
  std::lock_guard lock(mu_);
  return logs_;
}

}  // namespace internal::utils
