#pragma once
// The platform's JSON writer: the token-level rules (string escapes, number forms, Base64)
// that every document we send follows. Output goes straight into a caller-owned string with
// no blanks between tokens.

#include <cstdint>
#include <string>
#include <string_view>

namespace json {

class Writer {
 public:
  explicit Writer(std::string& out, bool escape_html = true)
      : out_(out), escape_html_(escape_html) {}

  void Null() { out_.append("null", 4); }
  void Bool(bool b) { b ? out_.append("true", 4) : out_.append("false", 5); }
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  // Shortest round-trip form; fails the document on NaN or an infinity.
  void Double(double v);
  void Float(float v);
  void String(std::string_view s);
  void Base64(const std::uint8_t* data, size_t size);
  void Raw(char c) { out_.push_back(c); }
  void Raw(std::string_view s) { out_.append(s); }
  // A key known to need no escaping (declared record keys).
  void PlainKey(std::string_view key) {
    out_.push_back('"');
    out_.append(key);
    out_.append("\":", 2);
  }

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  void Fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool escape_html_;
  std::string error_;
};

// Appends the escaped body of a JSON string (no quotes) with the writer's rules.
void AppendEscaped(std::string& out, std::string_view s, bool escape_html);

// The shortest decimal text that reads back as `v` (plain notation between 1e-6 and 1e21,
// exponent notation outside). Only for finite values.
void AppendDouble(std::string& out, double v);
void AppendFloat(std::string& out, float v);
// Always plain notation (no exponent), shortest digits; for finite values.
void AppendDoublePlain(std::string& out, double v);
void AppendFloatPlain(std::string& out, float v);

// The shortest decimal that reads back as the value: significand × 10^exponent, with no
// trailing zeros in the significand (0 is 0 × 10^0). For finite values.
struct ShortestDecimal {
  bool negative = false;
  std::uint64_t significand = 0;
  int exponent = 0;
};
ShortestDecimal Shortest(double v);
ShortestDecimal Shortest(float v);

}  // namespace json
