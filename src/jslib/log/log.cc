/*
 * Builds script loggers from option setters and sends their lines to one of two places. NewLogger
 * applies the setters in order to empty options, so a later setter for the same field wins. Each
 * level method then looks at the options when it is called: with a sink set, the line goes there
 * with the level's name and no context is built; without one, Context() wraps the non-empty
 * options into a logger context for the process log.
 */
#include "jslib/log/log.h"

#include "logger/context_values.h"
#include "logger/logger.h"

namespace jslib::log {

Setter SetModule(std::string module) {
  return [module = std::move(module)](Options& o) { o.Module = module; };
}
Setter SetKey(std::string key) {
  return [key = std::move(key)](Options& o) { o.Key = key; };
}

// The setter and the options it fills share ownership, so a sink lives at least as long as a Log
// that uses it.
Setter SetSink(std::shared_ptr<Sink> sink) {
  return [sink = std::move(sink)](Options& o) { o.Sink = sink; };
}

Log NewLogger(std::initializer_list<Setter> setters) {
  Log l;
  for (const auto& set : setters) set(l.options);
  return l;
}

logger::Context Log::Context() const {
  logger::Context ctx;
  if (!options.Key.empty()) ctx = logger::NewTableContext(ctx, options.Key);
  if (!options.Group.empty()) ctx = logger::NewGroupContext(ctx, options.Group);
  if (!options.Module.empty()) ctx = logger::NewModuleContext(ctx, options.Module);
  if (!options.Project.empty()) ctx = logger::NewProjectContext(ctx, options.Project);
  return ctx;
}

void Log::Debug(std::string_view line) const {
  if (options.Sink) return options.Sink->Write("debug", line);
  logger::WithContext(Context()).Debugln(line);
}
void Log::Info(std::string_view line) const {
  if (options.Sink) return options.Sink->Write("info", line);
  logger::WithContext(Context()).Infoln(line);
}
void Log::Warn(std::string_view line) const {
  if (options.Sink) return options.Sink->Write("warn", line);
  logger::WithContext(Context()).Warnln(line);
}
void Log::Error(std::string_view line) const {
  if (options.Sink) return options.Sink->Write("error", line);
  logger::WithContext(Context()).Errorln(line);
}

}  // namespace jslib::log
