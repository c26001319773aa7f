/*
 * Converts durations between text and a signed 64-bit nanosecond count, and binds them to the
 * decoder. Parsing adds up number-and-unit groups as an unsigned magnitude and applies the sign
 * last; formatting takes the sign off first and works on the magnitude. Weak-mode text goes
 * through the parser, whose error is recorded in the decode state, while other non-null input goes
 * to the integer codec.
 */
#include "json/duration.h"

#include <cstdint>
#include <limits>

namespace json {
namespace {

struct Unit {
  std::string_view name;
  std::uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},                                          // U+03BC Greek mu
    {"ms", 1000000},     {"s", 1000000000}, {"m", 60ull * 1000000000}, {"h", 3600ull * 1000000000},
};

errors::Error Invalid(std::string_view text) {
  return errors::Errorf("time: invalid duration \"%s\"", std::string(text));
}

}  // namespace

errors::Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already stripped, so "-0" passes too; any other number needs a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return Invalid(text);
  constexpr std::uint64_t kMax = std::uint64_t{1} << 63;
  std::uint64_t total = 0;
  while (!s.empty()) {
    // Whole part.
    std::uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The flag stays set because `whole` may wrap on later digits; the group is refused once its
      // digits are read.
      if (whole > (kMax - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      ++i;
    }
    bool had_whole = i > 0;
    // Fraction.
    std::uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits that no longer fit are skipped without raising `scale`, so frac / scale stays
        // correct and only precision is lost.
        if (frac <= (kMax - 9) / 10) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      had_frac = i > start;
    }
    if (!had_whole && !had_frac) return Invalid(text);
    if (overflow) return Invalid(text);
    // Unit.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    // The unit runs to the next digit or dot, so "1h30m" yields "h", then "m". It is compared
    // whole, so "ms" never matches "m".
    std::string_view unit_name = s.substr(i, u - i);
    if (unit_name.empty()) {
      return errors::Errorf("time: missing unit in duration \"%s\"", std::string(text));
    }
    const Unit* unit = nullptr;
    for (const auto& candidate : kUnits) {
      if (candidate.name == unit_name) unit = &candidate;
    }
    if (unit == nullptr) {
      return errors::Errorf("time: unknown unit \"%s\" in duration \"%s\"", std::string(unit_name),
                            std::string(text));
    }
    // Checked by division, since the product itself could wrap.
    if (whole > kMax / unit->ns) return Invalid(text);
    std::uint64_t v = whole * unit->ns;
    if (frac > 0) {
      // For "1.5h", 5 * (3600000000000 / 10) adds 1800000000000 ns; the cast drops parts of a
      // nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                      (static_cast<double>(unit->ns) / scale));
      if (v > kMax) return Invalid(text);
    }
    total += v;
    if (total > kMax) return Invalid(text);
    s.remove_prefix(u);
  }
  // A magnitude of 2^63 exists only as a negative count. It maps straight to the minimum, because
  // negating that would overflow.
  if (!neg && total > kMax - 1) return Invalid(text);
  std::int64_t out =
      total == kMax ? std::numeric_limits<std::int64_t>::min() : static_cast<std::int64_t>(total);
  return Duration(neg && total != kMax ? -out : out);
}

std::string FormatDuration(Duration d) {
  std::int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Adding 1 before negating keeps the minimum int64 in range: -(v + 1) is 2^63 - 1, and the final
  // + 1 is unsigned.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
  std::string out;
  // Needs value < 10^digits, or the padding length underflows. With 3 digits, 50 becomes "050",
  // then "05"; zero becomes empty, so callers omit the dot.
  auto frac = [](std::uint64_t value, int digits) {
    // value has `digits` fractional digits; drop trailing zeros.
    std::string f = std::to_string(value);
    f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f;
  };
  if (u < 1000000000) {
    // Below a second: ns, µs or ms with a fraction.
    const char* unit;
    std::uint64_t div;
    int digits;
    if (u < 1000) {
      unit = "ns";
      div = 1;
      digits = 0;
    } else if (u < 1000000) {
      unit = "\xC2\xB5s";
      div = 1000;
      digits = 3;
    } else {
      unit = "ms";
      div = 1000000;
      digits = 6;
    }
    out = std::to_string(u / div);
    if (digits > 0) {
      std::string f = frac(u % div, digits);
      if (!f.empty()) out += "." + f;
    }
    out += unit;
  } else {
    std::uint64_t secs = u / 1000000000;
    std::uint64_t nanos = u % 1000000000;
    std::uint64_t h = secs / 3600;
    std::uint64_t m = (secs / 60) % 60;
    std::uint64_t s = secs % 60;
    if (h > 0) out += std::to_string(h) + "h";
    // Minutes appear after hours even when zero: one hour prints as "1h0m0s".
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += std::to_string(s);
    std::string f = frac(nanos, 9);
    if (!f.empty()) out += "." + f;
    out += "s";
  }
  return neg ? "-" + out : out;
}

void Codec<Duration>::Decode(const Value& in, Duration& out, DecodeState& st) {
  if (in.is_null()) return;
  if (in.is_string() && st.weak()) {
    auto d = ParseDuration(in.as_string());
    if (!d.ok()) {
      st.ParseError("duration", d.error().Text());
      return;
    }
    out = *d;
    return;
  }
  // Starting from the current count leaves `out` unchanged when the integer codec reports an
  // error.
  std::int64_t n = out.count();
  Codec<std::int64_t>::Decode(in, n, st);
  out = Duration(n);
}

}  // namespace json
