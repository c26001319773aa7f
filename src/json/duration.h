#pragma once
// Durations: a signed 64-bit count of nanoseconds. In JSON a plain integer; in configuration
// either a number of nanoseconds or a text such as "1h30m", "600s", "1.5ms".

#include <chrono>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "json/codec.h"

namespace json {

using Duration = std::chrono::nanoseconds;

// Parses "[-+]?([0-9]*(\.[0-9]*)?(ns|us|µs|μs|ms|s|m|h))+"; a bare "0" is accepted.
errors::Result<Duration> ParseDuration(std::string_view text);

// "1h2m3.5s", "1.5ms", "0s": the shortest form that reads back with ParseDuration.
std::string FormatDuration(Duration d);

template <>
struct Codec<Duration> {
  static void Encode(Writer& w, Duration v) { w.Int(v.count()); }
  static void Decode(const Value& in, Duration& out, DecodeState& st);
  static bool Empty(Duration v) { return v.count() == 0; }
  static void Print(std::string& out, Duration v) { out += FormatDuration(v); }
};

}  // namespace json
