/*
 * Renders numbers, strings and bytes as JSON tokens appended to a caller's string. Writer's
 * methods add quotes or turn away non-finite values, then hand over to free functions that also
 * work without a Writer. Strings are copied in runs, with UTF-8 checked on the way; floating-point
 * values are split into digits and a power of ten, then laid out as text. An error is kept in the
 * Writer and leaves earlier output in place, so failed() has to be checked before the text is
 * used.
 */
#include "json/writer.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "json/base64.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that can be copied through unchanged; everything else takes the slow path.
struct SafeTable {
  bool plain[256];
  bool html[256];
  constexpr SafeTable() : plain(), html() {
    for (int c = 0; c < 256; ++c) {
      // Bytes from 0x80 up count as unsafe because they must first pass the UTF-8 check, even if
      // they are then copied unchanged.
      bool ok = c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
      plain[c] = ok;
      html[c] = ok && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr SafeTable kSafe;

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t ValidRuneLength(const unsigned char* s, size_t n, size_t i, std::uint32_t* rune) {
  unsigned char c = s[i];
  auto cont = [&](size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. Example: C3
  // A9 gives (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    *rune = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (i + 2 >= n) return 0;
    unsigned char c1 = s[i + 1];
    // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F would
    // encode a surrogate (U+D800 to U+DFFF).
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(2)) return 0;
    *rune = ((c & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (i + 3 >= n) return 0;
    unsigned char c1 = s[i + 1];
    // F0 needs at least 90 to reach U+10000, and F4 at most 8F to stay within U+10FFFF.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(2) || !cont(3)) return 0;
    *rune =
        ((c & 0x07u) << 18) | ((c1 & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
    return 4;
  }
  return 0;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view sv, bool escape_html) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  const size_t n = sv.size();
  const bool* safe = escape_html ? kSafe.html : kSafe.plain;
  // First byte not yet copied to out. A branch that writes an escape flushes from here up to i,
  // then moves start past the bytes it replaced.
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (safe[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(sv.data() + start, i - start);
      switch (c) {
        case '"':
          out.append("\\\"", 2);
          break;
        case '\\':
          out.append("\\\\", 2);
          break;
        case '\n':
          out.append("\\n", 2);
          break;
        case '\r':
          out.append("\\r", 2);
          break;
        case '\t':
          out.append("\\t", 2);
          break;
        default: {  // other control characters and, for HTML safety, < > &
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, 6);
        }
      }
      start = ++i;
      continue;
    }
    std::uint32_t rune = 0;
    size_t len = ValidRuneLength(s, n, i, &rune);
    if (len == 0) {
      out.append(sv.data() + start, i - start);
      out.append("\\ufffd", 6);
      start = ++i;
      continue;
    }
    // Escaped whatever escape_html says: JSON allows both separators raw, but older JavaScript
    // treats them as line ends inside a string literal.
    if (rune == 0x2028 || rune == 0x2029) {
      out.append(sv.data() + start, i - start);
      out.append(rune == 0x2028 ? "\\u2028" : "\\u2029", 6);
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(sv.data() + start, n - start);
}

namespace {

// Shortest round-trip digits by Dragonbox (fmt's implementation, several times faster than
// to_chars here), laid out in plain or exponent notation. `significand` has no trailing zeros.
template <class F>
void AppendShortest(std::string& out, F v, bool exponent) {
  // signbit also catches -0, which v < 0 would miss. With zero handled next, to_decimal sees only
  // positive, non-zero values.
  if (std::signbit(v)) {
    out.push_back('-');
    v = -v;
  }
  if (v == 0) {
    out.push_back('0');
    return;
  }
  auto dec = fmt::detail::dragonbox::to_decimal(v);
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, dec.significand);
  const int nd = static_cast<int>(res.ptr - digits);
  // 1.5 gives significand 15 and exponent -1, so nd is 2 and point is 1.
  const int point = dec.exponent + nd;  // digits before the decimal point
  if (exponent) {
    // d[.ddd]e(+|-)X: at least one exponent digit (1e-7, 1e+21).
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<size_t>(nd - 1));
    }
    int e = point - 1;
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    char ebuf[8];
    auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, e < 0 ? -e : e);
    // Positive exponents keep two digits (1e+21); negative ones drop a leading zero.
    if (e >= 0 && er.ptr - ebuf < 2) out.push_back('0');
    out.append(ebuf, static_cast<size_t>(er.ptr - ebuf));
    return;
  }
  // 0.05 (digit 5, point -1) gets one zero after the dot, 12000 (digits 12, point 5) gets three
  // zeros appended, and 1.25 is split after its first digit.
  if (point <= 0) {
    out.append("0.", 2);
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, static_cast<size_t>(nd));
  } else if (point >= nd) {
    out.append(digits, static_cast<size_t>(nd));
    out.append(static_cast<size_t>(point - nd), '0');
  } else {
    out.append(digits, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits + point, static_cast<size_t>(nd - point));
  }
}

}  // namespace

void AppendDouble(std::string& out, double v) {
  // Whole values below 2^53 print as their integer (most readings are); -0 keeps its sign.
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0 && !(v == 0 && std::signbit(v))) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
    out.append(buf, static_cast<size_t>(res.ptr - buf));
    return;
  }
  double a = std::fabs(v);
  AppendShortest(out, v, a != 0 && (a < 1e-6 || a >= 1e21));
}

void AppendDoublePlain(std::string& out, double v) {
  AppendShortest(out, v, false);
}

// Kept apart from the double version because 0.1f widened to double would print as
// 0.10000000149011612.
void AppendFloatPlain(std::string& out, float v) {
  AppendShortest(out, v, false);
}

namespace {
template <class F>
ShortestDecimal ShortestOf(F v) {
  ShortestDecimal d;
  // Set before the zero check so that -0 keeps its sign. Example: -2.5 gives negative, significand
  // 25 and exponent -1.
  d.negative = std::signbit(v);
  if (v == 0) return d;
  auto dec = fmt::detail::dragonbox::to_decimal(std::fabs(v));
  d.significand = dec.significand;
  d.exponent = dec.exponent;
  return d;
}
}  // namespace

ShortestDecimal Shortest(double v) {
  return ShortestOf(v);
}
ShortestDecimal Shortest(float v) {
  return ShortestOf(v);
}

void AppendFloat(std::string& out, float v) {
  float a = std::fabs(v);
  // The bounds are float literals on purpose: the float nearest to 1e-6 lies just below the double
  // 1e-6, so a double bound would push it into exponent notation.
  AppendShortest(out, v, a != 0 && (a < 1e-6f || a >= 1e21f));
}

void Writer::Int(std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(res.ptr - buf));
}

void Writer::Uint(std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(res.ptr - buf));
}

void Writer::Double(double v) {
  // Nothing is appended on this path, so the output lacks a value here and is not valid JSON once
  // Fail has been called.
  if (!std::isfinite(v)) {
    Fail(std::string("json: unsupported value: ") +
         (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
    return;
  }
  AppendDouble(out_, v);
}

void Writer::Float(float v) {
  if (!std::isfinite(v)) {
    Fail(std::string("json: unsupported value: ") +
         (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
    return;
  }
  AppendFloat(out_, v);
}

void Writer::String(std::string_view s) {
  out_.push_back('"');
  AppendEscaped(out_, s, escape_html_);
  out_.push_back('"');
}

void Writer::Base64(const std::uint8_t* data, size_t size) {
  out_.push_back('"');
  Base64Encode(out_, data, size);
  out_.push_back('"');
}

}  // namespace json
