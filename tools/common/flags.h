#pragma once
// Command-line flags of the tools and load programs: "--name value" pairs. `-h`/`--help`, a
// flag it does not know, a flag without its value or a value that does not read as the number
// it must be: the usage on standard error and exit status 2, before any work starts.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tools {

class Flags {
 public:
  // Reads argv[first..]; `names` are the flags it takes (with their dashes), `usage` the whole
  // usage text.
  Flags(int argc, char** argv, int first, std::string usage, std::set<std::string> names)
      : usage_(std::move(usage)) {
    for (int i = first; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "-h" || a == "--help" || names.count(a) == 0 || i + 1 >= argc) Usage();
      values_[a] = argv[++i];
    }
  }

  [[noreturn]] void Usage() const {
    std::fputs(usage_.c_str(), stderr);
    if (usage_.empty() || usage_.back() != '\n') std::fputc('\n', stderr);
    std::exit(2);
  }

  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  std::string Text(const std::string& name, std::string fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
  }
  double Number(const std::string& name, double fallback) const {
    auto it = values_.find(name);
    if (it == values_.end()) return fallback;
    char* end = nullptr;
    const double v = std::strtod(it->second.c_str(), &end);
    if (end == it->second.c_str() || *end != '\0') Usage();
    return v;
  }
  int Int(const std::string& name, int fallback) const {
    const double v = Number(name, fallback);
    if (v != static_cast<double>(static_cast<int>(v))) Usage();
    return static_cast<int>(v);
  }
  // A comma-separated list of whole numbers.
  std::vector<int> Ints(const std::string& name, std::vector<int> fallback) const {
    auto it = values_.find(name);
    if (it == values_.end()) return fallback;
    std::vector<int> out;
    size_t start = 0;
    const std::string& s = it->second;
    while (start <= s.size()) {
      const size_t comma = std::min(s.find(',', start), s.size());
      const std::string item = s.substr(start, comma - start);
      char* end = nullptr;
      const long v = std::strtol(item.c_str(), &end, 10);
      if (item.empty() || *end != '\0') Usage();
      out.push_back(static_cast<int>(v));
      start = comma + 1;
    }
    return out;
  }

 private:
  std::string usage_;
  std::map<std::string, std::string> values_;
};

}  // namespace tools
