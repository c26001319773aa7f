/*
 * Turns JSON text into a `Value` tree by handling the events of nlohmann's SAX parser. Scalars are
 * inserted into the innermost open container, while containers are inserted empty and then filled
 * in place through a stack of pointers. A handler that returns false stops the parse, and the
 * message it left behind becomes the error result.
 */
#include "json/reader.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace json {
namespace {

// Builds our own DOM from the SAX events so that numbers keep their exact kind and objects
// keep every member in document order.
class DomBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return Put(Value()); }
  bool boolean(bool b) { return Put(Value(b)); }
  bool number_integer(number_integer_t v) { return Put(Value(std::int64_t{v})); }
  // Non-negative integers arrive here; keep int64 as the one kind for what fits it.
  bool number_unsigned(number_unsigned_t v) {
    // 9223372036854775807 becomes kInt, while 9223372036854775808 becomes kUint.
    if (v <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return Put(Value(static_cast<std::int64_t>(v)));
    }
    return Put(Value(std::uint64_t{v}));
  }
  bool number_float(number_float_t v, const string_t& /*raw*/) {
    if (!std::isfinite(v)) {
      error_ = "number out of range";
      return false;
    }
    return Put(Value(v));
  }
  bool string(string_t& s) { return Put(Value(std::move(s))); }
  // JSON text has no binary values; a refusal here leaves no message, so Parse would use its
  // fallback text.
  bool binary(binary_t& /*b*/) { return false; }
  bool start_object(std::size_t /*n*/) { return Open(Value(Object())); }
  // The key waits here until its value arrives. Insert consumes it before a nested object can
  // overwrite it.
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t /*n*/) { return Open(Value(Array())); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t /*pos*/, const std::string& /*token*/,
                   const nlohmann::json::exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what[0] == '[') {
      auto close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    error_ = what;
    return false;
  }

  Value TakeRoot() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Returns the value's address inside the tree, which Open keeps on the stack. A container grows
  // only while it is on top, so reallocation moves finished children and never an open one.
  Value* Insert(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* parent = stack_.back();
    if (parent->is_array()) {
      auto& a = parent->as_array();
      a.push_back(std::move(v));
      return &a.back();
    }
    auto& o = parent->as_object();
    o.Append(std::move(key_), std::move(v));
    // Append adds at the end even for a duplicate key, so the last member is the new one.
    return &(o.end() - 1)->second;
  }
  bool Put(Value v) {
    Insert(std::move(v));
    return true;
  }
  bool Open(Value v) {
    // Counts open containers only: the 1000th nested level is accepted and the 1001st refused.
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    stack_.push_back(Insert(std::move(v)));
    return true;
  }
  bool Close() {
    // The container already sits in its parent, so closing it only drops the pointer.
    stack_.pop_back();
    return true;
  }

  Value root_;
  // Points into `root_`, so the builder must stay where it is during a parse.
  std::vector<Value*> stack_;
  std::string key_;
  std::string error_;
};

}  // namespace

errors::Result<Value> Parse(std::string_view text) {
  DomBuilder builder;
  bool ok = false;
  // Syntax errors arrive through parse_error, not as exceptions; the catch turns other standard
  // exceptions into an error result.
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                   nlohmann::json::input_format_t::json, /*strict=*/true,
                                   /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return errors::New(std::string("json: ") + e.what());
  }
  if (!ok) {
    return errors::New(
        "json: " + (builder.error().empty() ? std::string("invalid document") : builder.error()));
  }
  return builder.TakeRoot();
}

}  // namespace json
