#pragma once
// The writing side of the logger: renders a record in its form and hands the whole line to
// the spdlog sink, which serialises writes so lines never interleave.

#include <spdlog/sinks/sink.h>

#include <memory>
#include <string_view>

#include "logger/logger.h"

namespace logger {

class Backend {
 public:
  Backend(detail::Format format, std::shared_ptr<spdlog::sinks::sink> sink)
      : format_(format), sink_(std::move(sink)) {}

  detail::Format format() const { return format_; }
  // One record: time, level, message, then the pre-rendered attached fields.
  void Write(Severity s, std::string_view message, std::string_view fields) const;
  void Flush() const;

 private:
  detail::Format format_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

// RFC 3339 local time: with nanoseconds and trailing zeros dropped (`nanos`), or with
// exactly three fraction digits.
void AppendRfc3339(std::string& out, std::int64_t unix_nanos, bool nanos);

}  // namespace logger
