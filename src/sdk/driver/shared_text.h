#pragma once
// A text that one task may replace while others read it: readers always get a whole value.

#include <memory>
#include <mutex>
#include <string>

#include "json/codec.h"

namespace sdk::driver {

class SharedText {
 public:
  SharedText() = default;
  SharedText(const SharedText& other) : value_(other.Get()) {}
  SharedText& operator=(const SharedText& other) {
    if (this != &other) Set(other.Get());
    return *this;
  }

  std::string Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Set(std::string value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  std::string value_;  // guarded by mu_
};

}  // namespace sdk::driver

template <>
struct json::Codec<sdk::driver::SharedText> {
  static void Encode(Writer& w, const sdk::driver::SharedText& v) { w.String(v.Get()); }
  static void Decode(const Value& in, sdk::driver::SharedText& out, DecodeState& st) {
    std::string s = out.Get();
    Codec<std::string>::Decode(in, s, st);
    out.Set(std::move(s));
  }
  static bool Empty(const sdk::driver::SharedText& v) { return v.Get().empty(); }
  static void Print(std::string& out, const sdk::driver::SharedText& v) { out += v.Get(); }
};
