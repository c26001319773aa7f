#pragma once
// A dynamic JSON value: what an any-typed field holds, what a script returns and what the
// reader produces before a document is bound to records. Objects keep their insertion order
// (setting an existing key replaces its value in place); the writer sorts keys as a map's,
// unless the object is marked to keep its order (a record read back from its own JSON).

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace json {

class Value;

// One key and its value. A plain struct rather than std::pair: Value is still incomplete here,
// and pair's constructor constraints trip some compilers on recursive types.
struct Member;

class Object {
 public:
  using Member = json::Member;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);

  Value& operator[](std::string_view key);  // inserts null when missing
  void Set(std::string key, Value value);
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  bool Erase(std::string_view key);

  // Defined below, once Member is complete.
  size_t size() const;
  bool empty() const;
  void reserve(size_t n);
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();
  // Appends without looking for an existing key (the reader keeps duplicate keys in order).
  void Append(std::string key, Value value);

  bool operator==(const Object& other) const;

  // Written in insertion order rather than sorted: the object stands for a record, whose
  // fields keep the order of their declaration.
  void KeepOrder(bool keep = true) { keep_order_ = keep; }
  bool keeps_order() const { return keep_order_; }

 private:
  std::vector<Member> members_;
  bool keep_order_ = false;
};

using Array = std::vector<Value>;
using Bytes = std::vector<std::uint8_t>;

class Value {
 public:
  // kFloat is a 32-bit float a driver hands over; it is written at its own width. The reader
  // never makes one.
  enum class Kind { kNull, kBool, kInt, kUint, kDouble, kString, kBytes, kArray, kObject, kFloat };

  // Constructors are defined below, once every alternative is a complete type.
  Value();
  Value(std::nullptr_t);        // NOLINT(google-explicit-constructor)
  Value(bool b);                // NOLINT(google-explicit-constructor)
  Value(int i);                 // NOLINT(google-explicit-constructor)
  Value(long i);                // NOLINT(google-explicit-constructor)
  Value(long long i);           // NOLINT(google-explicit-constructor)
  Value(unsigned i);            // NOLINT(google-explicit-constructor)
  Value(unsigned long i);       // NOLINT(google-explicit-constructor)
  Value(unsigned long long i);  // NOLINT(google-explicit-constructor)
  Value(float f);               // NOLINT(google-explicit-constructor)
  Value(double d);              // NOLINT(google-explicit-constructor)
  Value(const char* s);         // NOLINT(google-explicit-constructor)
  Value(std::string s);         // NOLINT(google-explicit-constructor)
  Value(std::string_view s);    // NOLINT(google-explicit-constructor)
  Value(Bytes b);               // NOLINT(google-explicit-constructor)
  Value(Array a);               // NOLINT(google-explicit-constructor)
  Value(Object o);              // NOLINT(google-explicit-constructor)

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const {
    return kind() == Kind::kInt || kind() == Kind::kUint || kind() == Kind::kDouble ||
           kind() == Kind::kFloat;
  }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  float as_float() const { return std::get<float>(v_); }
  // Any number as a double.
  double number() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Bytes& as_bytes() const { return std::get<Bytes>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Name of the kind as the reader's error texts use it.
  std::string_view KindName() const;

  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Bytes, Array,
               Object, float>
      v_;
};

struct Member {
  std::string first;
  Value second;
  bool operator==(const Member& other) const = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(int i) : v_(std::int64_t{i}) {}
inline Value::Value(long i) : v_(std::int64_t{i}) {}
inline Value::Value(long long i) : v_(std::int64_t(i)) {}
inline Value::Value(unsigned i) : v_(std::uint64_t{i}) {}
inline Value::Value(unsigned long i) : v_(std::uint64_t{i}) {}
inline Value::Value(unsigned long long i) : v_(std::uint64_t(i)) {}
inline Value::Value(float f) : v_(f) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(Bytes b) : v_(std::move(b)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}
inline size_t Object::size() const {
  return members_.size();
}
inline bool Object::empty() const {
  return members_.empty();
}
inline void Object::reserve(size_t n) {
  members_.reserve(n);
}
inline Object::const_iterator Object::begin() const {
  return members_.begin();
}
inline Object::const_iterator Object::end() const {
  return members_.end();
}
inline Object::iterator Object::begin() {
  return members_.begin();
}
inline Object::iterator Object::end() {
  return members_.end();
}

}  // namespace json
