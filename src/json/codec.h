#pragma once
// Binding of C++ types to JSON. Every type the writer and the reader know has a `Codec<T>`
// with four operations: Encode (the writer's rules), Decode (from a parsed `Value`), Empty
// (for omit-when-empty keys) and Print (the "{Field:value ...}" form of log messages).
//
// Records declare their fields once:
//
//   struct Driver {
//     std::string ID;
//     std::string Name;
//     static constexpr auto JsonFields() {
//       return std::make_tuple(JSON_FIELD(Driver, ID, "id"), JSON_FIELD_OMIT(Driver, Name,
//       "name"));
//     }
//   };
//
// and get encoding, decoding and printing from that declaration.

#include <fmt/format.h>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "json/base64.h"
#include "json/value.h"
#include "json/writer.h"

namespace json {

// ---- decoding state ---------------------------------------------------------------------

enum class DecodeMode {
  kJson,  // the JSON reader's rules: types must match, numbers into integers must be whole
  kWeak,  // configuration values: texts convert to numbers, booleans, lists and durations
};

class DecodeState {
 public:
  explicit DecodeState(DecodeMode mode) : mode_(mode) {}

  DecodeMode mode() const { return mode_; }
  bool weak() const { return mode_ == DecodeMode::kWeak; }

  void Push(std::string_view segment) { path_.push_back(segment); }
  void Pop() { path_.pop_back(); }
  std::string Path() const;

  // A value of kind `got` cannot go into a `type`.
  void TypeError(const Value& got, std::string_view type);
  // A text or number that does not read as `type`.
  void ParseError(std::string_view type, std::string_view detail);

  bool failed() const { return !errors_.empty(); }
  // The first error in JSON mode; every error in weak mode.
  std::string Message() const;

 private:
  DecodeMode mode_;
  std::vector<std::string_view> path_;
  std::vector<std::string> errors_;
};

template <class T, class Enable = void>
struct Codec;  // no binding: using such a type is a compile error

// ---- records ----------------------------------------------------------------------------

template <class C, class M>
struct FieldDesc {
  std::string_view name;  // the member's name, for printing
  std::string_view key;   // the JSON key
  M C::*member;
  bool omit_empty;
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view name, M C::*member, std::string_view key,
                                bool omit_empty = false) {
  return FieldDesc<C, M>{name, key, member, omit_empty};
}

#define JSON_FIELD(Type, member, key) ::json::Field(#member, &Type::member, key)
#define JSON_FIELD_OMIT(Type, member, key) ::json::Field(#member, &Type::member, key, true)

template <class T>
concept Record = requires {
  T::JsonFields();
};

template <class T>
concept Coded = requires {
  Codec<T>::Encode;
};

bool KeyEqualFold(std::string_view a, std::string_view b);

template <Record T>
struct Codec<T> {
  static void Encode(Writer& w, const T& v) {
    w.Raw('{');
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                using M = std::decay_t<decltype(m)>;
                if (f.omit_empty && Codec<M>::Empty(m)) return;
                if (!first) w.Raw(',');
                first = false;
                w.PlainKey(f.key);
                Codec<M>::Encode(w, m);
              }(),
              ...);
        },
        T::JsonFields());
    w.Raw('}');
  }

  static void Decode(const Value& in, T& out, DecodeState& st) {
    if (in.is_null()) return;
    if (!in.is_object()) {
      st.TypeError(in, "object");
      return;
    }
    constexpr auto fields = T::JsonFields();
    for (const auto& member : in.as_object()) {
      const std::string& key = member.first;
      const Value& value = member.second;
      // An exact key match wins over a match that ignores letter case.
      bool done = std::apply(
          [&](const auto&... f) { return (DecodeIf(f, key, value, out, st, false) || ...); },
          fields);
      if (!done) {
        std::apply(
            [&](const auto&... f) { return (DecodeIf(f, key, value, out, st, true) || ...); },
            fields);
      }
    }
  }

  static bool Empty(const T&) { return false; }

  static void Print(std::string& out, const T& v) {
    out.push_back('{');
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!first) out.push_back(' ');
                first = false;
                out.append(f.name);
                out.push_back(':');
                using M = std::decay_t<decltype(v.*(f.member))>;
                Codec<M>::Print(out, v.*(f.member));
              }(),
              ...);
        },
        T::JsonFields());
    out.push_back('}');
  }

 private:
  template <class F>
  static bool DecodeIf(const F& f, std::string_view key, const Value& value, T& out,
                       DecodeState& st, bool fold) {
    if (fold ? !KeyEqualFold(f.key, key) : f.key != key) return false;
    using M = std::decay_t<decltype(out.*(f.member))>;
    st.Push(f.key);
    Codec<M>::Decode(value, out.*(f.member), st);
    st.Pop();
    return true;
  }
};

// ---- scalars ----------------------------------------------------------------------------

template <>
struct Codec<bool> {
  static void Encode(Writer& w, bool v) { w.Bool(v); }
  static void Decode(const Value& in, bool& out, DecodeState& st);
  static bool Empty(bool v) { return !v; }
  static void Print(std::string& out, bool v) { out += v ? "true" : "false"; }
};

namespace detail {
bool ParseIntText(std::string_view text, std::int64_t* out);
bool ParseUintText(std::string_view text, std::uint64_t* out);
bool ParseFloatText(std::string_view text, double* out);
// Reads any number kind, or (weak mode) a text or boolean, as a signed or unsigned integer
// within [lo, hi]. Reports into `st` and returns false when it cannot.
bool DecodeSigned(const Value& in, std::int64_t lo, std::int64_t hi, std::string_view type,
                  DecodeState& st, std::int64_t* out);
bool DecodeUnsigned(const Value& in, std::uint64_t hi, std::string_view type, DecodeState& st,
                    std::uint64_t* out);
bool DecodeDouble(const Value& in, std::string_view type, DecodeState& st, double* out);
void AppendInt(std::string& out, std::int64_t v);
void AppendUint(std::string& out, std::uint64_t v);

template <class T>
constexpr std::string_view IntName() {
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1:
        return "int8";
      case 2:
        return "int16";
      case 4:
        return "int32";
      default:
        return "int64";
    }
  } else {
    switch (sizeof(T)) {
      case 1:
        return "uint8";
      case 2:
        return "uint16";
      case 4:
        return "uint32";
      default:
        return "uint64";
    }
  }
}
}  // namespace detail

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <Integer T>
struct Codec<T> {
  static void Encode(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  }
  static void Decode(const Value& in, T& out, DecodeState& st) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v;
      if (detail::DecodeSigned(in, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                               detail::IntName<T>(), st, &v)) {
        out = static_cast<T>(v);
      }
    } else {
      std::uint64_t v;
      if (detail::DecodeUnsigned(in, std::numeric_limits<T>::max(), detail::IntName<T>(), st, &v)) {
        out = static_cast<T>(v);
      }
    }
  }
  static bool Empty(T v) { return v == 0; }
  static void Print(std::string& out, T v) {
    if constexpr (std::is_signed_v<T>) {
      detail::AppendInt(out, v);
    } else {
      detail::AppendUint(out, v);
    }
  }
};

template <class T>
requires std::is_enum_v<T>
struct Codec<T> {
  using U = std::underlying_type_t<T>;
  static void Encode(Writer& w, T v) { Codec<U>::Encode(w, static_cast<U>(v)); }
  static void Decode(const Value& in, T& out, DecodeState& st) {
    U u = static_cast<U>(out);
    Codec<U>::Decode(in, u, st);
    out = static_cast<T>(u);
  }
  static bool Empty(T v) { return static_cast<U>(v) == 0; }
  static void Print(std::string& out, T v) { Codec<U>::Print(out, static_cast<U>(v)); }
};

template <>
struct Codec<double> {
  static void Encode(Writer& w, double v) { w.Double(v); }
  static void Decode(const Value& in, double& out, DecodeState& st) {
    double v;
    if (detail::DecodeDouble(in, "float64", st, &v)) out = v;
  }
  static bool Empty(double v) { return v == 0; }
  static void Print(std::string& out, double v);
};

template <>
struct Codec<float> {
  static void Encode(Writer& w, float v) { w.Float(v); }
  static void Decode(const Value& in, float& out, DecodeState& st);
  static bool Empty(float v) { return v == 0; }
  static void Print(std::string& out, float v);
};

template <>
struct Codec<std::string> {
  static void Encode(Writer& w, const std::string& v) { w.String(v); }
  static void Decode(const Value& in, std::string& out, DecodeState& st);
  static bool Empty(const std::string& v) { return v.empty(); }
  static void Print(std::string& out, const std::string& v) { out += v; }
};

// Byte sequences travel as Base64 text.
template <>
struct Codec<Bytes> {
  static void Encode(Writer& w, const Bytes& v) { w.Base64(v.data(), v.size()); }
  static void Decode(const Value& in, Bytes& out, DecodeState& st);
  static bool Empty(const Bytes& v) { return v.empty(); }
  static void Print(std::string& out, const Bytes& v);
};

template <>
struct Codec<Value> {
  static void Encode(Writer& w, const Value& v);
  // In JSON mode every number becomes a double, as an any-typed target takes it.
  static void Decode(const Value& in, Value& out, DecodeState& st);
  static bool Empty(const Value& v) { return v.is_null(); }
  static void Print(std::string& out, const Value& v);
};

template <>
struct Codec<Object> {
  static void Encode(Writer& w, const Object& v);
  static void Decode(const Value& in, Object& out, DecodeState& st);
  static bool Empty(const Object& v) { return v.empty(); }
  static void Print(std::string& out, const Object& v);
};

// ---- containers -------------------------------------------------------------------------

namespace detail {
// Weak mode: a text goes into a list as its comma-separated parts.
std::vector<std::string> SplitComma(const std::string& text);
}  // namespace detail

template <class T>
requires(!std::same_as<T, std::uint8_t>) struct Codec<std::vector<T>> {
  static void Encode(Writer& w, const std::vector<T>& v) {
    w.Raw('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) w.Raw(',');
      Codec<T>::Encode(w, v[i]);
    }
    w.Raw(']');
  }
  static void Decode(const Value& in, std::vector<T>& out, DecodeState& st) {
    if (in.is_null()) {
      out.clear();
      return;
    }
    if (in.is_array()) {
      const auto& a = in.as_array();
      out.clear();
      out.resize(a.size());
      for (size_t i = 0; i < a.size(); ++i) Codec<T>::Decode(a[i], out[i], st);
      return;
    }
    if (st.weak()) {
      if (in.is_string()) {
        out.clear();
        for (auto& part : detail::SplitComma(in.as_string())) {
          out.emplace_back();
          Codec<T>::Decode(Value(std::move(part)), out.back(), st);
        }
        return;
      }
      if (!in.is_object()) {  // a single value stands for a list of one
        out.assign(1, T{});
        Codec<T>::Decode(in, out[0], st);
        return;
      }
    }
    st.TypeError(in, "array");
  }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static void Print(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(' ');
      Codec<T>::Print(out, v[i]);
    }
    out.push_back(']');
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static void Encode(Writer& w, const std::map<std::string, T>& v) {
    w.Raw('{');
    bool first = true;
    for (const auto& [k, x] : v) {  // std::map is already in ascending byte order
      if (!first) w.Raw(',');
      first = false;
      w.String(k);
      w.Raw(':');
      Codec<T>::Encode(w, x);
    }
    w.Raw('}');
  }
  static void Decode(const Value& in, std::map<std::string, T>& out, DecodeState& st) {
    if (in.is_null()) {
      out.clear();
      return;
    }
    if (!in.is_object()) {
      st.TypeError(in, "object");
      return;
    }
    for (const auto& [k, x] : in.as_object()) {
      st.Push(k);
      T item{};
      Codec<T>::Decode(x, item, st);
      out[k] = std::move(item);
      st.Pop();
    }
  }
  static bool Empty(const std::map<std::string, T>& v) { return v.empty(); }
  static void Print(std::string& out, const std::map<std::string, T>& v) {
    out += "map[";
    bool first = true;
    for (const auto& [k, x] : v) {
      if (!first) out.push_back(' ');
      first = false;
      out += k;
      out.push_back(':');
      Codec<T>::Print(out, x);
    }
    out.push_back(']');
  }
};

// An optional value is null when absent: a nullable list, map, record or scalar.
template <class T>
struct Codec<std::optional<T>> {
  static void Encode(Writer& w, const std::optional<T>& v) {
    if (!v) {
      w.Null();
    } else {
      Codec<T>::Encode(w, *v);
    }
  }
  static void Decode(const Value& in, std::optional<T>& out, DecodeState& st) {
    if (in.is_null()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    Codec<T>::Decode(in, *out, st);
  }
  static bool Empty(const std::optional<T>& v) {
    if (!v) return true;
    if constexpr (requires { v->empty(); }) {
      return v->empty();  // an empty list or map is left out like an absent one
    } else {
      return false;
    }
  }
  static void Print(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "<nil>";
    } else {
      Codec<T>::Print(out, *v);
    }
  }
};

template <class T>
struct Codec<std::shared_ptr<T>> {
  static void Encode(Writer& w, const std::shared_ptr<T>& v) {
    if (!v) {
      w.Null();
    } else {
      Codec<std::remove_const_t<T>>::Encode(w, *v);
    }
  }
  static void Decode(const Value& in, std::shared_ptr<T>& out, DecodeState& st) {
    if (in.is_null()) {
      out.reset();
      return;
    }
    auto fresh = out ? std::make_shared<std::remove_const_t<T>>(*out)
                     : std::make_shared<std::remove_const_t<T>>();
    Codec<std::remove_const_t<T>>::Decode(in, *fresh, st);
    out = std::move(fresh);
  }
  static bool Empty(const std::shared_ptr<T>& v) { return !v; }
  static void Print(std::string& out, const std::shared_ptr<T>& v) {
    if (!v) {
      out += "<nil>";
    } else {
      Codec<std::remove_const_t<T>>::Print(out, *v);
    }
  }
};

// ---- entry points -----------------------------------------------------------------------

// Encodes `v`; `w.failed()` tells whether a value could not be written.
template <class T>
void EncodeTo(Writer& w, const T& v) {
  Codec<T>::Encode(w, v);
}

template <class T>
void DecodeFrom(const Value& in, T& out, DecodeState& st) {
  Codec<T>::Decode(in, out, st);
}

// The "{Field:value ...}" form used for records in log messages.
template <class T>
std::string PrintValue(const T& v) {
  std::string out;
  Codec<T>::Print(out, v);
  return out;
}

}  // namespace json

// Records print with their field names through the logger's and errors' formatting.
template <json::Record T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const T& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(json::PrintValue(v), ctx);
  }
};
