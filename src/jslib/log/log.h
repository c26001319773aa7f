#pragma once
// The script logger: `Debug`, `Info`, `Warn`, `Error` of the script object `logger`. Each line
// carries the logger's table, group, module and project values when they are set.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "logger/context.h"

namespace jslib::log {

struct Options {
  std::string Project;
  std::string Module;
  std::string Group;
  std::string Key;  // table (model) id
};

class Log {
 public:
  Options options;

  // The call context its lines are logged with.
  logger::Context Context() const;
  void Debug(std::string_view line) const;
  void Info(std::string_view line) const;
  void Warn(std::string_view line) const;
  void Error(std::string_view line) const;
};

// An option setter of NewLogger.
using Setter = std::function<void(Options&)>;
Setter SetModule(std::string module);
Setter SetKey(std::string key);

// Empty options, then each setter in order.
Log NewLogger(std::initializer_list<Setter> setters = {});

}  // namespace jslib::log
