#pragma once
// A point in time with the UTC offset of its zone; JSON form RFC 3339 with up to nine
// fraction digits ("2026-01-02T10:00:00.5+08:00", "...Z" for offset 0).

#include <chrono>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "json/codec.h"

namespace json {

struct ZonedTime {
  std::chrono::sys_time<std::chrono::nanoseconds> time{};
  int offset_seconds = 0;  // east of UTC

  // The current time in the process's local zone.
  static ZonedTime Now();
  bool operator==(const ZonedTime&) const = default;
};

// RFC 3339: with whole seconds only (fraction dropped), or with up to nine fraction digits.
std::string FormatRfc3339(const ZonedTime& t, bool nanos);
errors::Result<ZonedTime> ParseRfc3339(std::string_view text);

template <>
struct Codec<ZonedTime> {
  static void Encode(Writer& w, const ZonedTime& v) { w.String(FormatRfc3339(v, true)); }
  static void Decode(const Value& in, ZonedTime& out, DecodeState& st);
  static bool Empty(const ZonedTime&) { return false; }
  static void Print(std::string& out, const ZonedTime& v) { out += FormatRfc3339(v, true); }
};

}  // namespace json
