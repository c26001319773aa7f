/*
 * Implements an insertion-ordered JSON object as a plain vector of members, plus numeric
 * conversion and kind names for `Value`. Lookups scan linearly from the back, so the last of
 * several equal keys is the one seen. Set and operator[] reuse an existing member, whereas Append
 * may create duplicates.
 */
#include "json/value.h"

namespace json {

Object::Object(std::initializer_list<Member> members) {
  for (const auto& m : members) Set(m.first, m.second);
}

// The reference is invalidated when a later insertion reallocates the vector.
Value& Object::operator[](std::string_view key) {
  if (Value* v = Find(key)) return *v;
  members_.push_back(Member{std::string(key), Value()});
  return members_.back().second;
}

void Object::Set(std::string key, Value value) {
  if (Value* v = Find(key)) {
    *v = std::move(value);
    return;
  }
  members_.push_back(Member{std::move(key), std::move(value)});
}

// After appending "a" twice, size() is 2 and Find returns the second value.
void Object::Append(std::string key, Value value) {
  members_.push_back(Member{std::move(key), std::move(value)});
}

const Value* Object::Find(std::string_view key) const {
  // Last wins, matching what a reader does with duplicate keys.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Value* Object::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->Find(key));
}

// Removes every duplicate; dropping only the last would bring an earlier value back into view.
bool Object::Erase(std::string_view key) {
  bool erased = false;
  for (auto it = members_.begin(); it != members_.end();) {
    if (it->first == key) {
      it = members_.erase(it);
      erased = true;
    } else {
      ++it;
    }
  }
  return erased;
}

// Objects are maps: equal when they hold the same keys with equal values, in any order.
bool Object::operator==(const Object& other) const {
  if (members_.size() != other.members_.size()) return false;
  for (const auto& m : members_) {
    const Value* v = other.Find(m.first);
    // Uses Find on this side too, so a shadowed duplicate is compared by its last value. Kinds
    // must match as well: integer 1 differs from double 1.0.
    if (v == nullptr || !(*v == *Find(m.first))) return false;
  }
  return true;
}

// Integers beyond 2^53 may be rounded. Non-numbers give 0, so check is_number() where that
// matters.
double Value::number() const {
  switch (kind()) {
    case Kind::kInt:
      return static_cast<double>(as_int());
    case Kind::kUint:
      return static_cast<double>(as_uint());
    case Kind::kDouble:
      return as_double();
    case Kind::kFloat:
      return as_float();
    default:
      return 0;
  }
}

std::string_view Value::KindName() const {
  switch (kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kDouble:
    case Kind::kFloat:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kBytes:
      return "bytes";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

}  // namespace json
