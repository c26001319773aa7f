/*
 * Turns YAML text, environment variables, flags and defaults into one nested settings value. Each
 * source except the environment is kept as a flat map of lower-case dotted keys; the environment
 * is asked afresh at each lookup. File text passes through ParseYaml, which converts the parsed
 * nodes to JSON values, and Flatten, which splits them into leaf keys. Get picks the winning
 * source for one key, and AllSettings repeats that for the known keys and lets Tree nest the
 * answers again. Defaults, flags and the file must therefore be loaded before the first lookup
 * that relies on them.
 */
#include "sdk/driver/config_reader.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "utils/regular_file.h"

namespace sdk::driver {
namespace {

// The cast to unsigned char is needed because tolower is undefined for negative char values, which
// bytes of non-ASCII text can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Flattens nested objects into dotted lower-case leaf keys. Empty objects are leaves too.
void Flatten(const json::Value& v, const std::string& prefix,
             std::map<std::string, json::Value>& out) {
  // Arrays are not descended into, so a list is stored whole under its key. Spellings that differ
  // only in case meet on one key, where the leaf visited later replaces the earlier one.
  if (v.is_object() && !v.as_object().empty()) {
    for (const auto& [k, x] : v.as_object()) {
      Flatten(x, prefix.empty() ? Lower(k) : prefix + "." + Lower(k), out);
    }
    return;
  }
  // The prefix is empty only for the document itself, so a null or empty document adds no key.
  if (!prefix.empty()) out[prefix] = v;
}

// Settings by dotted key, nested as the keys say: a key with deeper keys below it is an object
// (a value set on it gives way). Lookups by name keep it linear in the number of keys.
class Tree {
 public:
  // Walks the key part by part, creating missing nodes: "log.level" makes or finds "log" under the
  // root, then "level" under that, and puts the value on the last one. Setting the same key again
  // replaces its value.
  void Set(std::string_view key, json::Value value) {
    Node* cur = &root_;
    size_t start = 0;
    while (true) {
      const size_t dot = key.find('.', start);
      const std::string_view part =
          key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      auto it = cur->children.find(part);
      if (it == cur->children.end()) {
        cur->order.emplace_back(part);
        it = cur->children.emplace(cur->order.back(), std::make_unique<Node>()).first;
      }
      cur = it->second.get();
      if (dot == std::string_view::npos) {
        cur->leaf = std::move(value);
        return;
      }
      start = dot + 1;
    }
  }
  // Moves the values out of the nodes, so a tree can be taken once and is spent afterwards.
  json::Value Take() { return Build(root_); }

 private:
  struct Node {
    std::optional<json::Value> leaf;
    std::deque<std::string> order;  // children's names in the order they came
    // The transparent comparator lets Set search with a string_view without building a string for
    // each part.
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
  };
  static json::Value Build(Node& n) {
    // A node without children yields its own value; a tree that was never filled yields an empty
    // object, not null.
    if (n.children.empty()) return n.leaf ? std::move(*n.leaf) : json::Value(json::Object());
    json::Object o;
    // An object set on the key itself (an empty mapping in the file) keeps its members.
    if (n.leaf && n.leaf->is_object()) o = std::move(n.leaf->as_object());
    // With no members taken over from the leaf, a child's name cannot already be present, so the
    // cheaper Append will do. Otherwise a child may share a name with such a member and has to go
    // through Set.
    const bool fresh = o.empty();
    o.reserve(o.size() + n.order.size());
    for (const auto& name : n.order) {
      json::Value v = Build(*n.children.find(name)->second);
      if (fresh) {
        o.Append(name, std::move(v));  // names in a node are distinct
      } else {
        o.Set(name, std::move(v));
      }
    }
    return json::Value(std::move(o));
  }
  Node root_;
};

// Plain-scalar resolution as YAML 1.2's core schema reads it.
json::Value ResolvePlain(const std::string& s) {
  // The order of the tests matters: integers are tried before floats, so "10" becomes an integer
  // while "1.5" falls through to the float test. Whatever matches nothing, such as "yes", stays
  // text.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return json::Value();
  if (s == "true" || s == "True" || s == "TRUE") return json::Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return json::Value(false);
  // Integers in base 10, 0x, 0o, 0b or leading-zero octal; underscores are ignored.
  if (std::isdigit(static_cast<unsigned char>(s[0])) ||
      ((s[0] == '-' || s[0] == '+') && s.size() > 1 &&
       std::isdigit(static_cast<unsigned char>(s[1])))) {
    std::string digits;
    for (char c : s) {
      if (c != '_') digits.push_back(c);
    }
    std::int64_t i;
    if (json::detail::ParseIntText(digits, &i)) return json::Value(i);
    // Reached when the signed parse fails: 18446744073709551615 is above the signed 64-bit maximum
    // but still fits here. Larger numbers go on to the float test.
    std::uint64_t u;
    if (json::detail::ParseUintText(digits, &u)) return json::Value(u);
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return json::Value(std::numeric_limits<double>::infinity());
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    return json::Value(-std::numeric_limits<double>::infinity());
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return json::Value(std::numeric_limits<double>::quiet_NaN());
  }
  // Floats: digits with a point and/or exponent, nothing else.
  if (s.find_first_not_of("+-0123456789.eE") == std::string::npos &&
      s.find_first_of("0123456789") != std::string::npos) {
    // The character filter alone would let "-" or "e" through, hence the demand for at least one
    // digit. Underscores are not stripped here, so "1_000.5" stays text though "1_000" is the
    // integer 1000.
    double d;
    if (json::detail::ParseFloatText(s, &d)) return json::Value(d);
  }
  return json::Value(s);
}

// These limits bound the work one file can cause: a million converted values, 16 MiB of text (16 ×
// 1,048,576 bytes) and nesting down to depth 200, with the root at depth 0.
constexpr size_t kMaxYamlNodes = 1000000;
constexpr size_t kMaxConfigBytes = 16u << 20;
constexpr int kMaxYamlDepth = 200;

// The budget is shared by reference through the whole recursion and drops by one per value
// visited. An aliased node counts again each time it is reached, so a short text whose aliases
// multiply still hits the limit, and the depth check ends an alias that leads back to itself.
errors::Error Convert(const YAML::Node& n, json::Value& out, size_t& budget, int depth) {
  if (depth > kMaxYamlDepth) return errors::New("yaml: nesting too deep");
  if (budget == 0) return errors::New("yaml: document too large");
  --budget;
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      out = json::Value();
      return errors::Error();
    case YAML::NodeType::Scalar:
      // yaml-cpp tags quoted scalars "!", so a quoted "123" or "true" skips resolution and remains
      // text.
      out = n.Tag() == "!" ? json::Value(n.Scalar()) : ResolvePlain(n.Scalar());
      return errors::Error();
    case YAML::NodeType::Sequence: {
      json::Array a;
      for (const auto& item : n) {
        json::Value v;
        if (auto err = Convert(item, v, budget, depth + 1)) return err;
        a.push_back(std::move(v));
      }
      out = json::Value(std::move(a));
      return errors::Error();
    }
    case YAML::NodeType::Map: {
      // A repeated key keeps its first place and takes its last value; the index keeps large
      // mappings linear.
      json::Object o;
      // Maps each key to its position in the object, which stays valid because members are only
      // appended. For a: 1, b: 2, a: 3 the second a overwrites position 0, giving a: 3, b: 2.
      std::unordered_map<std::string, size_t> index;
      for (const auto& kv : n) {
        if (!kv.first.IsScalar()) return errors::New("yaml: mapping keys must be scalars");
        json::Value v;
        if (auto err = Convert(kv.second, v, budget, depth + 1)) return err;
        const std::string& key = kv.first.Scalar();
        if (auto it = index.find(key); it != index.end()) {
          (o.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(v);
        } else {
          index.emplace(key, o.size());
          o.Append(key, std::move(v));
        }
      }
      out = json::Value(std::move(o));
      return errors::Error();
    }
  }
  return errors::Error();
}

// The order is the search order: with both config.json and config.yaml present, config.json is
// taken.
constexpr const char* kExtensions[] = {"json", "toml", "yaml",   "yml",    "properties", "props",
                                       "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};

}  // namespace

// yaml-cpp reports syntax errors by throwing; catching here keeps exceptions from callers, who
// expect an error result. Empty text gives null, not an error.
errors::Result<json::Value> ParseYaml(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    json::Value v;
    size_t budget = kMaxYamlNodes;
    if (auto err = Convert(root, v, budget, 0)) return err;
    return v;
  } catch (const YAML::Exception& e) {
    return errors::Errorf("yaml: %s", e.what());
  } catch (const std::exception& e) {
    return errors::Errorf("yaml: %s", e.what());
  }
}

std::string ExpandConfigDir(std::string_view dir) {
  std::string in(dir);
  if (in.rfind("$HOME", 0) == 0) {
    const char* home = std::getenv("HOME");
    in = std::string(home != nullptr ? home : "") + in.substr(5);
  }
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    // A "$" as the last character starts no name and is kept as it is.
    if (in[i] != '$' || i + 1 >= in.size()) {
      out.push_back(in[i]);
      continue;
    }
    std::string name;
    size_t j = i + 1;
    if (in[j] == '{') {
      size_t close = in.find('}', j);
      if (close == std::string::npos) {
        out.push_back(in[i]);
        continue;
      }
      name = in.substr(j + 1, close - j - 1);
      // Leaves i on the closing brace so that the loop's increment resumes just after it. The
      // unbraced branch does the same by stepping back to the last character of the name.
      i = close;
    } else {
      while (j < in.size() && (std::isalnum(static_cast<unsigned char>(in[j])) || in[j] == '_')) {
        name.push_back(in[j++]);
      }
      if (name.empty()) {
        out.push_back(in[i]);
        continue;
      }
      i = j - 1;
    }
    // An unset variable expands to nothing.
    const char* v = std::getenv(name.c_str());
    if (v != nullptr) out += v;
  }
  std::error_code ec;
  // An empty result means the working directory. Normalising is purely textual: "/a/b/../c"
  // becomes "/a/c" without resolving symbolic links. If no absolute path can be formed, the
  // expanded text is returned unchanged.
  auto abs = std::filesystem::absolute(out.empty() ? "." : out, ec);
  return ec ? out : abs.lexically_normal().string();
}

ConfigReader::ConfigReader()
    : env_([](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (v == nullptr) return std::nullopt;
        // Copied at once, since a later change to the environment may invalidate the pointer from
        // getenv.
        return std::string(v);
      }) {}

void ConfigReader::SetDefault(std::string_view key, json::Value value) {
  defaults_[Lower(key)] = std::move(value);
}

errors::Error ConfigReader::BindFlag(std::string_view key, const FlagSet& flags,
                                     const std::string& name) {
  const FlagSet::Flag* f = flags.Lookup(name);
  if (f == nullptr) return errors::Errorf("flag %q does not exist", name);
  // The flag is copied, so binding must follow command-line parsing; a value set in the FlagSet
  // later is not seen here.
  flags_[Lower(key)] = *f;
  return errors::Error();
}

errors::Error ConfigReader::ReadConfigFile(std::string_view dir) {
  std::string abs = ExpandConfigDir(dir);
  std::string found;
  std::vector<std::string> candidates;
  for (const char* ext : kExtensions) {
    candidates.push_back((std::filesystem::path(abs) / (std::string("config.") + ext)).string());
  }
  candidates.push_back((std::filesystem::path(abs) / "config").string());
  for (const auto& candidate : candidates) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      // A directory named like a candidate does not end the search; the next extension is tried.
      if (S_ISDIR(st.st_mode)) continue;
      found = candidate;
      break;
    }
    // A directory we may not search hides what is in it: say so rather than "not found".
    if (errno == EACCES) return errors::Errorf("stat %s: permission denied", candidate);
  }
  if (found.empty()) {
    return errors::Errorf("Config File \"config\" Not Found in \"[%s]\"", abs);
  }
  auto text = utils::ReadRegularFile(found, kMaxConfigBytes);
  if (!text.ok()) return text.error();
  if (auto err = ReadConfigText(*text)) {
    return errors::Errorf("While parsing config: %s", err);
  }
  // Recorded only after a successful read, so a failure leaves the previous path in place.
  config_file_ = found;
  return errors::Error();
}

errors::Error ConfigReader::ReadConfigText(std::string_view yaml) {
  auto doc = ParseYaml(yaml);
  if (!doc.ok()) return doc.error();
  if (!doc->is_null() && !doc->is_object()) {
    return errors::New("yaml: the document is not a mapping of keys to values");
  }
  // Cleared only once the new text has parsed and proved to be a mapping or empty, so bad text
  // leaves the earlier settings intact. New text replaces the old content rather than merging with
  // it.
  file_.clear();
  Flatten(*doc, "", file_);
  return errors::Error();
}

std::vector<std::string> ConfigReader::KnownKeys() const {
  std::vector<std::string> keys;
  for (const auto& [k, v] : defaults_) keys.push_back(k);
  for (const auto& [k, v] : file_) keys.push_back(k);
  for (const auto& [k, v] : flags_) keys.push_back(k);
  // A key may occur in several sources; sorting brings the repeats together, as unique removes
  // only neighbours.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::optional<json::Value> ConfigReader::Get(std::string_view key_in) const {
  std::string key = Lower(key_in);
  auto flag = flags_.find(key);
  // An unchanged flag must not win here, or its default would hide the file and the environment;
  // it is consulted last instead.
  if (flag != flags_.end() && flag->second.changed) return json::Value(flag->second.value);
  bool known = flag != flags_.end() || defaults_.count(key) > 0 || file_.count(key) > 0;
  if (known) {
    // For "log.level" the variable asked for is "LOG.LEVEL". The value is returned as text, and
    // the weak decoding in Unmarshal converts it to the field's type.
    if (auto v = env_(Upper(key)); v && !v->empty()) return json::Value(*v);
  }
  if (auto it = file_.find(key); it != file_.end()) return it->second;
  if (auto it = defaults_.find(key); it != defaults_.end()) return it->second;
  if (flag != flags_.end()) return json::Value(flag->second.default_value);
  // A whole section: gather the known keys below it.
  std::string prefix = key + ".";
  // Reached when no source holds the key itself. Get("log") with "log.level" and "log.format"
  // known returns an object with level and format; the dot in the prefix keeps "logger.x" out.
  // Each inner Get names a known key and so returns before this point, which limits the recursion
  // to one level.
  Tree section;
  bool any = false;
  for (const auto& k : KnownKeys()) {
    if (k.rfind(prefix, 0) != 0) continue;
    if (auto v = Get(k)) {
      section.Set(std::string_view(k).substr(prefix.size()), std::move(*v));
      any = true;
    }
  }
  if (any) return section.Take();
  return std::nullopt;
}

// Each key is resolved separately, so one section can mix sources, say a level from the
// environment beside a format from the file. Where both a key and a deeper one are known, Tree
// settles which form remains.
json::Value ConfigReader::AllSettings() const {
  Tree root;
  for (const auto& k : KnownKeys()) {
    if (auto v = Get(k)) root.Set(k, std::move(*v));
  }
  return root.Take();
}

}  // namespace sdk::driver
