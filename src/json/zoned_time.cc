/*
 * Converts between RFC 3339 text and an instant paired with a UTC offset. The instant is held in
 * UTC: formatting adds the offset to get wall-clock fields, and parsing subtracts it again, so the
 * offset affects how a time is shown but not which moment it is.
 */
#include "json/zoned_time.h"

#include <ctime>

namespace json {

ZonedTime ZonedTime::Now() {
  ZonedTime t;
  t.time = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // The offset is looked up for the very instant stored in t, so the two agree even around a
  // daylight-saving change.
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t.time));
  std::tm tm{};
  localtime_r(&secs, &tm);
  t.offset_seconds = static_cast<int>(tm.tm_gmtoff);
  return t;
}

std::string FormatRfc3339(const ZonedTime& t, bool nanos) {
  using namespace std::chrono;
  auto local = t.time + seconds(t.offset_seconds);
  // floor rounds towards the past, so one second before the epoch falls on 1969-12-31 at 23:59:59
  // instead of giving a negative time of day.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss hms{floor<nanoseconds>(local - day)};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos) {
    auto frac = hms.subseconds().count();
    if (frac != 0) {
      // Padding to nine digits keeps leading zeros: 5 ms is 005000000, trimmed to .005.
      std::string f = fmt::format("{:09}", frac);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
  }
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    // The sign is split off first so that both divisions work on a positive number: -19800 gives
    // -05:30.
    int off = t.offset_seconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

errors::Result<ZonedTime> ParseRfc3339(std::string_view s) {
  auto bad = [&] {
    return errors::Errorf("parsing time %q as RFC 3339: bad format", std::string(s));
  };
  auto num = [&](size_t pos, size_t len, int* out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, sec;
  // Twenty characters are the 19 up to the seconds plus at least a Z, which keeps the fixed
  // indexes below in range.
  if (s.size() < 20 || !num(0, 4, &y) || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' ||
      !num(8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, &h) || s[13] != ':' ||
      !num(14, 2, &mi) || s[16] != ':' || !num(17, 2, &sec)) {
    return bad();
  }
  size_t i = 19;
  std::int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, not rounded. Shorter fractions are scaled up
      // below: .5 becomes 500000000.
      if (digits < 9) {
        frac = frac * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return bad();
    for (; digits < 9; ++digits) frac *= 10;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, &om)) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() rejects dates such as February 30. A leap second written as 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  ZonedTime t;
  t.time =
      sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{frac} - seconds{offset};
  t.offset_seconds = offset;
  return t;
}

void Codec<ZonedTime>::Decode(const Value& in, ZonedTime& out, DecodeState& st) {
  // A null leaves out as it was, and so do the two error paths, since out is assigned only after a
  // successful parse.
  if (in.is_null()) return;
  if (!in.is_string()) {
    st.TypeError(in, "time");
    return;
  }
  auto t = ParseRfc3339(in.as_string());
  if (!t.ok()) {
    st.ParseError("time", t.error().Text());
    return;
  }
  out = *t;
}

}  // namespace json
