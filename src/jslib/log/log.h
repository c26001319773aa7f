#pragma once
// The script logger: `Debug`, `Info`, `Warn`, `Error` of the script object `logger`. Each line
// carries the logger's table, group, module and project values when they are set.

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "logger/context.h"

namespace jslib::log {

// Where a logger's lines go instead of the process log (a debug request collects them).
class Sink {
 public:
  virtual ~Sink() = default;
  // `level`: "debug", "info", "warn" or "error".
  virtual void Write(std::string_view level, std::string_view line) = 0;
};

struct Options {
  std::string Project;
  std::string Module;
  std::string Group;
  std::string Key;                  // table (model) id
  std::shared_ptr<log::Sink> Sink;  // empty: the process log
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
Setter SetSink(std::shared_ptr<Sink> sink);

// Empty options, then each setter in order.
Log NewLogger(std::initializer_list<Setter> setters = {});

}  // namespace jslib::log
