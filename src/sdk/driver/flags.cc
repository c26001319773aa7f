/*
 * Declares, parses and lists command-line flags kept in one map keyed by name. String and Bool
 * have to run before Parse, which rejects names it does not find in the map. Parse writes the
 * values into the same entries, and On and Lookup read them back. Usage walks the map, so flags
 * are listed in name order.
 */
#include "sdk/driver/flags.h"

#include <fmt/format.h>

namespace sdk::driver {

const errors::Error& FlagSet::ErrHelp() {
  static const errors::Error e = errors::New("help requested");
  return e;
}

void FlagSet::String(const std::string& name, const std::string& default_value,
                     const std::string& usage) {
  // Declaring a name again replaces the whole entry, including a value already parsed.
  flags_[name] = Flag{name, default_value, usage, default_value, false};
}

void FlagSet::Bool(const std::string& name, const std::string& usage) {
  flags_[name] = Flag{name, "false", usage, "false", false, true};
}

bool FlagSet::On(const std::string& name) const {
  const Flag* f = Lookup(name);
  // An undeclared name gives false, and so does a string flag whose text happens to be "true".
  return f != nullptr && f->is_bool && f->value == "true";
}

const FlagSet::Flag* FlagSet::Lookup(const std::string& name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

errors::Error FlagSet::Parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or an empty argument counts as positional too.
    if (a.size() < 2 || a[0] != '-') continue;  // positional, ignored
    if (a == "--") break;
    if (a[1] != '-') {
      // Single dash: only -h is known.
      if (a[1] == 'h') return ErrHelp();
      return errors::Errorf("unknown shorthand flag: '%c' in %s", a[1], a);
    }
    std::string body = a.substr(2);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return errors::Errorf("bad flag syntax: %s", a);
    }
    std::string name = body;
    std::string value;
    bool has_value = false;
    // Only the first '=' splits: --a=b=c gives the name a and the value b=c.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only if no flag called help was declared; a declared one takes precedence.
      if (name == "help") return ErrHelp();
      return errors::Errorf("unknown flag: --%s", name);
    }
    if (it->second.is_bool) {
      // A switch does not take the next argument: in "--x false" x becomes true and "false" is
      // skipped as positional.
      if (!has_value) value = "true";
      if (value != "true" && value != "false") {
        return errors::Errorf("invalid argument \"%s\" for \"--%s\" flag: not true or false", value,
                              name);
      }
    } else if (!has_value) {
      if (i + 1 >= args.size()) return errors::Errorf("flag needs an argument: --%s", name);
      // Taken as it stands, even if it starts with a dash; advancing i keeps it from being parsed
      // as a flag.
      value = args[++i];
    }
    // The last occurrence wins, and values stored before a later error stay set.
    it->second.value = value;
    it->second.changed = true;
  }
  return errors::Error();
}

std::string FlagSet::Usage() const {
  std::vector<std::pair<std::string, const Flag*>> lines;
  size_t width = 0;
  for (const auto& [name, f] : flags_) {
    std::string left =
        f.is_bool ? fmt::format("      --{}", name) : fmt::format("      --{} string", name);
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), &f);
  }
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [left, f] : lines) {
    out += left;
    // Pads to the widest left part plus three: with a width of 16, a 9-character entry gets 10
    // spaces, so both help texts start at column 19.
    out.append(width - left.size() + 3, ' ');
    out += f->usage;
    if (!f->default_value.empty() && !f->is_bool)
      out += fmt::format(" (default \"{}\")", f->default_value);
    out += '\n';
  }
  return out;
}

}  // namespace sdk::driver
