#pragma once
// Command-line flags in long form: --name value or --name=value. -h and --help ask for the
// usage listing; anything else that starts with a dash and is not a declared flag is an
// error. Arguments that are not flags are accepted and ignored; "--" ends the flags.

#include <map>
#include <string>
#include <vector>

#include "errors/error.h"

namespace sdk::driver {

class FlagSet {
 public:
  struct Flag {
    std::string name;
    std::string default_value;
    std::string usage;
    std::string value;
    bool changed = false;
    bool is_bool = false;  // takes no argument: present means "true"
  };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(const std::string& name, const std::string& default_value, const std::string& usage);
  // A switch: --name alone is true, --name=false turns it off again.
  void Bool(const std::string& name, const std::string& usage);
  // Whether the switch `name` is on.
  bool On(const std::string& name) const;

  // Parses the arguments after the program name. On -h/--help returns ErrHelp().
  errors::Error Parse(const std::vector<std::string>& args);

  const Flag* Lookup(const std::string& name) const;
  const std::map<std::string, Flag>& flags() const { return flags_; }

  // "Usage of <program>:" and one line per flag with its help text and default.
  std::string Usage() const;

  static const errors::Error& ErrHelp();

 private:
  std::string program_;
  std::map<std::string, Flag> flags_;
};

}  // namespace sdk::driver
