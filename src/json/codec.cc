/*
 * Moves data between dynamic Value trees and typed C++ targets, and writes values as JSON or as
 * plain text. The decoders share a DecodeState that carries the path, the mode and the errors;
 * they return no error themselves, so the outcome has to be read from that state. Weak mode adds
 * conversions, such as text to number. Integer targets pass through one range check in 128 bits,
 * and the Value and Object codecs call each other to walk nested data.
 */
#include "json/codec.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace json {

// ---- decoding state ---------------------------------------------------------------------

std::string DecodeState::Path() const {
  std::string p;
  for (auto s : path_) {
    // Segments a and b give a.b; an empty path gives empty text, which JSON-mode messages replace
    // with the word value.
    if (!p.empty()) p.push_back('.');
    p.append(s);
  }
  return p;
}

// JSON mode keeps only the first error and ignores later ones. The other mode adds an entry per
// mismatch, so one decode can report several bad fields.
void DecodeState::TypeError(const Value& got, std::string_view type) {
  if (mode_ == DecodeMode::kJson) {
    if (!errors_.empty()) return;
    std::string path = Path();
    errors_.push_back(fmt::format("json: cannot unmarshal {} into {} of type {}", got.KindName(),
                                  path.empty() ? std::string("value") : "field " + path, type));
  } else {
    errors_.push_back(fmt::format("'{}' expected type '{}', got unconvertible type '{}'", Path(),
                                  type, got.KindName()));
  }
}

// For input whose kind is acceptable but whose content is not. In JSON mode the detail stands
// where TypeError puts the kind name: a detail of "number 300" reads "json: cannot unmarshal
// number 300 into field a of type uint8". The first-error rule is the same as in TypeError.
void DecodeState::ParseError(std::string_view type, std::string_view detail) {
  if (mode_ == DecodeMode::kJson) {
    if (!errors_.empty()) return;
    std::string path = Path();
    errors_.push_back(fmt::format("json: cannot unmarshal {} into {} of type {}", detail,
                                  path.empty() ? std::string("value") : "field " + path, type));
  } else {
    errors_.push_back(fmt::format("cannot parse '{}' as {}: {}", Path(), type, detail));
  }
}

// Empty when nothing failed and the bare text for a single error; the count prefix appears only
// from two errors on.
std::string DecodeState::Message() const {
  if (errors_.empty()) return std::string();
  if (errors_.size() == 1) return errors_[0];
  std::string m = fmt::format("{} errors decoding: ", errors_.size());
  for (size_t i = 0; i < errors_.size(); ++i) {
    if (i > 0) m += "; ";
    m += errors_[i];
  }
  return m;
}

// Folds ASCII letters only: A is 65 and becomes 97, while bytes of a multi-byte UTF-8 character
// must match exactly. Folding keeps the length, so unequal sizes settle the answer at once.
bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// ---- number helpers ---------------------------------------------------------------------

namespace detail {
namespace {

// Detail text for ParseError. A kind that is not a number yields just the word number, so text
// input needs a message of its own.
std::string NumberText(const Value& in) {
  std::string s;
  switch (in.kind()) {
    case Value::Kind::kInt:
      AppendInt(s, in.as_int());
      break;
    case Value::Kind::kUint:
      AppendUint(s, in.as_uint());
      break;
    case Value::Kind::kDouble:
      AppendDouble(s, in.as_double());
      break;
    case Value::Kind::kFloat:
      AppendFloat(s, in.as_float());
      break;
    default:
      break;
  }
  return "number " + s;
}

// Integer texts as a configuration gives them: optional sign, then decimal, 0x hex, 0o or
// leading-zero octal, or 0b binary; underscores allowed between digits after a prefix.
bool ParseMagnitude(std::string_view t, std::uint64_t* out) {
  // The prefix picks the base: 0x1F is 31, 0b101 is 5, 0o17 and 017 are both 15, and a lone 0
  // stays decimal. Because of the size tests, 0x with nothing after it lands in the octal branch
  // and fails there on the x.
  int base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'b' || t[1] == 'B')) {
    base = 2;
    t.remove_prefix(2);
  } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'O')) {
    base = 8;
    t.remove_prefix(2);
  } else if (t.size() > 1 && t[0] == '0') {
    base = 8;
    t.remove_prefix(1);
  }
  std::string digits;
  digits.reserve(t.size());
  for (char c : t) {
    // In base 10 the underscore is kept, so the parse stops at it: 0x1_0 is 16 but 1_000 is
    // refused.
    if (c == '_' && base != 10) continue;
    digits.push_back(c);
  }
  if (digits.empty()) return false;
  // from_chars is content with a valid beginning: 12x stores 12 and reports no error, and only the
  // comparison with the end refuses it. So *out may have been written when the result is false.
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out, base);
  return ec == std::errc() && p == digits.data() + digits.size();
}

}  // namespace

void AppendInt(std::string& out, std::int64_t v) {
  // A 64-bit integer takes at most 20 characters, sign included, so to_chars has room. It writes
  // no terminator, hence the length taken from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

bool ParseIntText(std::string_view t, std::int64_t* out) {
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  std::uint64_t mag;
  if (!ParseMagnitude(t, &mag)) return false;
  if (neg) {
    // The negative side reaches one further than the positive. A magnitude of exactly 2^63 is
    // valid but cannot be negated as an int64, so the minimum is given directly below.
    if (mag > std::uint64_t{1} << 63) return false;
    *out = mag == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(mag);
  } else {
    if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    *out = static_cast<std::int64_t>(mag);
  }
  return true;
}

bool ParseUintText(std::string_view t, std::uint64_t* out) {
  // Only a plus is removed. A minus reaches from_chars, which does not take one for an unsigned
  // type, so -1 is refused.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  return ParseMagnitude(t, out);
}

bool ParseFloatText(std::string_view t, double* out) {
  // strtod would skip leading whitespace, so it has to be refused before the call.
  if (t.empty() || std::isspace(static_cast<unsigned char>(t[0]))) return false;
  std::string s(t);
  // Accept what a float literal or "inf"/"nan" spells; refuse hex floats' and trailing junk.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it cannot use, so 1.5x ends early, as does text with a NUL
  // inside.
  if (end != s.c_str() + s.size()) return false;
  // Overflow such as 1e999 is refused. An underflow passes with its tiny or zero result, and a
  // spelled-out inf passes because it is not a range error.
  if (errno == ERANGE && std::isinf(v)) return false;
  *out = v;
  return true;
}

namespace {

using Wide = __int128;

// Any number kind, or (weak mode) a text or boolean, as an integer within [lo, hi].
bool DecodeInteger(const Value& in, Wide lo, Wide hi, std::string_view type, DecodeState& st,
                   Wide* out) {
  // 128 bits hold the int64 and uint64 ranges together, so one comparison with lo and hi serves
  // signed and unsigned targets without wrapping.
  Wide v = 0;
  switch (in.kind()) {
    case Value::Kind::kNull:
      // False with no error recorded: null leaves the caller's target as it was.
      return false;
    case Value::Kind::kInt:
      v = in.as_int();
      break;
    case Value::Kind::kUint:
      v = in.as_uint();
      break;
    case Value::Kind::kDouble:
    case Value::Kind::kFloat: {
      double d = in.number();
      // Weak mode cuts toward zero, 3.9 to 3 and -3.9 to -3. Otherwise the next test refuses any
      // fraction.
      if (st.weak()) d = std::trunc(d);
      // Whole and inside the 64-bit range; the exact bounds are checked below.
      if (d != std::trunc(d) || d < -9223372036854775808.0 || d >= 18446744073709551616.0) {
        st.ParseError(type, st.weak() ? NumberText(in) + " out of range" : NumberText(in));
        return false;
      }
      // NaN and the infinities are gone by now, since NaN differs from itself and infinities miss
      // the bounds. Those bounds, -2^63 and 2^64, are exact as doubles, so the cast is well
      // defined.
      v = static_cast<Wide>(d);
      break;
    }
    case Value::Kind::kString: {
      if (!st.weak()) {
        st.TypeError(in, type);
        return false;
      }
      const std::string& s = in.as_string();
      std::int64_t i;
      std::uint64_t u;
      // Empty text counts as zero. The signed parse goes first, which leaves ParseUintText only
      // the values above the int64 maximum, such as 9223372036854775808.
      if (s.empty()) {
        v = 0;
      } else if (ParseIntText(s, &i)) {
        v = i;
      } else if (ParseUintText(s, &u)) {
        v = u;
      } else {
        st.ParseError(type, fmt::format("invalid syntax or out of range \"{}\"", s));
        return false;
      }
      // Checked here and not by the shared test at the end, because that one describes the input
      // with NumberText, which has no digits for a text.
      if (v < lo || v > hi) {
        st.ParseError(type, fmt::format("invalid syntax or out of range \"{}\"", s));
        return false;
      }
      *out = v;
      return true;
    }
    case Value::Kind::kBool:
      if (st.weak()) {
        *out = in.as_bool() ? 1 : 0;
        return true;
      }
      st.TypeError(in, type);
      return false;
    default:
      st.TypeError(in, type);
      return false;
  }
  if (v < lo || v > hi) {
    st.ParseError(type, st.weak() ? NumberText(in) + " out of range" : NumberText(in));
    return false;
  }
  *out = v;
  return true;
}

}  // namespace

// The range check in DecodeInteger comes before the narrowing, so the cast loses nothing. On
// false, *out is untouched.
bool DecodeSigned(const Value& in, std::int64_t lo, std::int64_t hi, std::string_view type,
                  DecodeState& st, std::int64_t* out) {
  Wide v;
  if (!DecodeInteger(in, lo, hi, type, st, &v)) return false;
  *out = static_cast<std::int64_t>(v);
  return true;
}

bool DecodeUnsigned(const Value& in, std::uint64_t hi, std::string_view type, DecodeState& st,
                    std::uint64_t* out) {
  Wide v;
  // The lower bound of 0 turns a negative input into an error: -1 stays -1 in 128 bits and does
  // not wrap to a huge value.
  if (!DecodeInteger(in, 0, hi, type, st, &v)) return false;
  *out = static_cast<std::uint64_t>(v);
  return true;
}

// A false result has two meanings: for null no error is recorded and the target keeps its value,
// for anything else the reason is in st.
bool DecodeDouble(const Value& in, std::string_view type, DecodeState& st, double* out) {
  if (in.is_null()) return false;
  if (in.is_number()) {
    *out = in.number();
    return true;
  }
  if (st.weak()) {
    if (in.is_string()) {
      const std::string& s = in.as_string();
      if (s.empty()) {
        *out = 0;
        return true;
      }
      if (!ParseFloatText(s, out)) {
        st.ParseError(type, fmt::format("invalid syntax \"{}\"", s));
        return false;
      }
      return true;
    }
    if (in.is_bool()) {
      *out = in.as_bool() ? 1 : 0;
      return true;
    }
  }
  st.TypeError(in, type);
  return false;
}

// Keeps empty parts and does not trim: "a,,b" gives a, an empty part and b, and "a," ends with an
// empty part. Empty text gives no parts at all.
std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // For the last part comma is npos, and substr cuts the oversized count down to the rest of the
    // text.
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

}  // namespace detail

// ---- scalars ----------------------------------------------------------------------------

void Codec<bool>::Decode(const Value& in, bool& out, DecodeState& st) {
  if (in.is_null()) return;
  if (in.is_bool()) {
    out = in.as_bool();
    return;
  }
  if (st.weak()) {
    if (in.is_string()) {
      const std::string& s = in.as_string();
      // Spellings are matched exactly, so "tRUE" is a syntax error. Empty text means false, in
      // line with zero for numbers.
      if (s.empty() || s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" ||
          s == "False") {
        out = false;
        return;
      }
      if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
        out = true;
        return;
      }
      st.ParseError("bool", fmt::format("invalid syntax \"{}\"", s));
      return;
    }
    if (in.is_number()) {
      out = in.number() != 0;
      return;
    }
  }
  st.TypeError(in, "bool");
}

void Codec<float>::Decode(const Value& in, float& out, DecodeState& st) {
  double v;
  if (!detail::DecodeDouble(in, "float32", st, &v)) return;
  // A finite value beyond the float range, such as 1e39, must be caught before the cast.
  // Infinities and NaN have float forms and pass.
  if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) {
    st.ParseError("float32", "number out of range");
    return;
  }
  out = static_cast<float>(v);
}

namespace {

// The default text of a number: shortest round-trip form; NaN, +Inf and -Inf as the platform
// prints them.
template <class F>
void PrintFloating(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

}  // namespace

void Codec<double>::Print(std::string& out, double v) {
  PrintFloating(out, v);
}

void Codec<float>::Print(std::string& out, float v) {
  PrintFloating(out, v);
}

void Codec<std::string>::Decode(const Value& in, std::string& out, DecodeState& st) {
  switch (in.kind()) {
    case Value::Kind::kNull:
      return;
    case Value::Kind::kString:
      out = in.as_string();
      return;
    default:
      break;
  }
  if (st.weak()) {
    switch (in.kind()) {
      case Value::Kind::kBool:
        out = in.as_bool() ? "1" : "0";
        return;
      case Value::Kind::kInt:
        // The append helpers add to what is there, so the old text must go first.
        out.clear();
        detail::AppendInt(out, in.as_int());
        return;
      case Value::Kind::kUint:
        out.clear();
        detail::AppendUint(out, in.as_uint());
        return;
      case Value::Kind::kDouble:
        if (std::isfinite(in.as_double())) {
          out.clear();
          AppendDouble(out, in.as_double());
          return;
        }
        // NaN and the infinities get no text: they leave the switch and end in the type error
        // below, with out unchanged.
        break;
      case Value::Kind::kFloat:
        if (std::isfinite(in.as_float())) {
          out.clear();
          AppendFloat(out, in.as_float());
          return;
        }
        break;
      default:
        break;
    }
  }
  st.TypeError(in, "string");
}

void Codec<Bytes>::Decode(const Value& in, Bytes& out, DecodeState& st) {
  switch (in.kind()) {
    case Value::Kind::kNull:
      // Null empties the target here, whereas the scalar codecs leave theirs alone.
      out.clear();
      return;
    case Value::Kind::kBytes:
      out = in.as_bytes();
      return;
    case Value::Kind::kString: {
      if (st.weak()) {
        // Weak mode takes the characters themselves as the bytes: "TQ==" gives four bytes here and
        // one byte through Base64 below.
        const auto& s = in.as_string();
        out.assign(s.begin(), s.end());
        return;
      }
      // Base64Decode clears its output and may leave part of the data in it on failure, so it
      // works on a local and out changes only on success.
      Bytes b;
      if (!Base64Decode(in.as_string(), b)) {
        st.ParseError("[]byte", "illegal base64 data");
        return;
      }
      out = std::move(b);
      return;
    }
    case Value::Kind::kArray: {
      const auto& a = in.as_array();
      Bytes b(a.size());
      // Element errors go to st and do not end the loop; out is replaced afterwards either way.
      for (size_t i = 0; i < a.size(); ++i) Codec<std::uint8_t>::Decode(a[i], b[i], st);
      out = std::move(b);
      return;
    }
    default:
      st.TypeError(in, "[]byte");
  }
}

// Decimal values in brackets: the bytes 1, 2 and 255 print as [1 2 255].
void Codec<Bytes>::Print(std::string& out, const Bytes& v) {
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(' ');
    detail::AppendUint(out, v[i]);
  }
  out.push_back(']');
}

// ---- dynamic values ---------------------------------------------------------------------

void Codec<Object>::Encode(Writer& w, const Object& v) {
  // Members go out as they are stored, with no sorting and no skipping of repeated keys.
  if (v.keeps_order()) {
    w.Raw('{');
    bool first = true;
    for (const auto& m : v) {
      if (!first) w.Raw(',');
      first = false;
      w.String(m.first);
      w.Raw(':');
      Codec<Value>::Encode(w, m.second);
    }
    w.Raw('}');
    return;
  }
  // Keys in ascending byte order, as for any map; of repeated keys (a document read with
  // duplicates) the last one stands, as it does for the reader.
  std::vector<const Object::Member*> sorted;
  sorted.reserve(v.size());
  for (const auto& m : v) sorted.push_back(&m);
  // The sort must be stable for the last repeated key to win: a:1, b:2, a:3 becomes a:1, a:3, b:2,
  // and the loop skips an entry whose successor has the same key, leaving a:3 and b:2.
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const Object::Member* a, const Object::Member* b) { return a->first < b->first; });
  w.Raw('{');
  bool first = true;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i + 1 < sorted.size() && sorted[i + 1]->first == sorted[i]->first) continue;
    // The index cannot tell when a comma is due, because entry 0 may have been skipped.
    if (!first) w.Raw(',');
    first = false;
    w.String(sorted[i]->first);
    w.Raw(':');
    Codec<Value>::Encode(w, sorted[i]->second);
  }
  w.Raw('}');
}

// Arrays recurse directly and objects go through Codec<Object>::Encode, which comes back here for
// each member, so stack use grows with the nesting depth.
void Codec<Value>::Encode(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      w.Null();
      return;
    case Value::Kind::kBool:
      w.Bool(v.as_bool());
      return;
    case Value::Kind::kInt:
      w.Int(v.as_int());
      return;
    case Value::Kind::kUint:
      w.Uint(v.as_uint());
      return;
    case Value::Kind::kDouble:
      w.Double(v.as_double());
      return;
    case Value::Kind::kFloat:
      w.Float(v.as_float());
      return;
    case Value::Kind::kString:
      w.String(v.as_string());
      return;
    case Value::Kind::kBytes:
      w.Base64(v.as_bytes().data(), v.as_bytes().size());
      return;
    case Value::Kind::kArray: {
      const auto& a = v.as_array();
      w.Raw('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i > 0) w.Raw(',');
        Encode(w, a[i]);
      }
      w.Raw(']');
      return;
    }
    case Value::Kind::kObject:
      Codec<Object>::Encode(w, v.as_object());
      return;
  }
}

namespace {

// JSON mode: an any-typed target holds every number as a double.
Value Normalized(const Value& in) {
  switch (in.kind()) {
    case Value::Kind::kInt:
    case Value::Kind::kUint:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return Value(in.number());
    case Value::Kind::kArray: {
      Array a;
      a.reserve(in.as_array().size());
      for (const auto& x : in.as_array()) a.push_back(Normalized(x));
      return Value(std::move(a));
    }
    case Value::Kind::kObject: {
      Object o;
      o.reserve(in.as_object().size());
      for (const auto& [k, x] : in.as_object()) o.Set(k, Normalized(x));
      return Value(std::move(o));
    }
    default:
      return in;
  }
}

}  // namespace

void Codec<Value>::Decode(const Value& in, Value& out, DecodeState& st) {
  // The old value is replaced whatever the input kind, so null is stored as null and not skipped.
  // Weak mode keeps integers as integers.
  out = st.weak() ? in : Normalized(in);
}

void Codec<Object>::Decode(const Value& in, Object& out, DecodeState& st) {
  if (in.is_null()) {
    out = Object();
    return;
  }
  if (!in.is_object()) {
    st.TypeError(in, "object");
    return;
  }
  // out is not cleared first, so members under keys the input does not name stay in place. Values
  // go through Codec<Value> and thus follow the mode's number rule.
  for (const auto& [k, x] : in.as_object()) {
    Value v;
    Codec<Value>::Decode(x, v, st);
    out.Set(k, std::move(v));
  }
}

void Codec<Value>::Print(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "<nil>";
      return;
    case Value::Kind::kString:
      // Strings go out bare at every depth, so an array of the text a and a null prints as [a
      // <nil>] and cannot be parsed back.
      out += v.as_string();
      return;
    case Value::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const auto& x : v.as_array()) {
        if (!first) out.push_back(' ');
        first = false;
        Print(out, x);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kObject:
      Codec<Object>::Print(out, v.as_object());
      return;
    case Value::Kind::kDouble:
      Codec<double>::Print(out, v.as_double());
      return;
    case Value::Kind::kFloat:
      Codec<float>::Print(out, v.as_float());
      return;
    case Value::Kind::kBytes:
      Codec<Bytes>::Print(out, v.as_bytes());
      return;
    // Booleans and integers end up here and borrow their JSON form; the writer works directly on
    // out.
    default: {
      Writer w(out, false);
      Encode(w, v);
    }
  }
}

// Sorted by key so that the text does not depend on stored order: b:2, a:1 prints as map[a:1 b:2].
// Unlike Encode, it sorts even an object that keeps its order, and it skips no repeated key.
void Codec<Object>::Print(std::string& out, const Object& v) {
  std::vector<const Object::Member*> sorted;
  for (const auto& m : v) sorted.push_back(&m);
  std::sort(sorted.begin(), sorted.end(),
            [](const Object::Member* a, const Object::Member* b) { return a->first < b->first; });
  out += "map[";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += sorted[i]->first;
    out.push_back(':');
    Codec<Value>::Print(out, sorted[i]->second);
  }
  out.push_back(']');
}

}  // namespace json
