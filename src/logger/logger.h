#pragma once
// The process's structured logger. Records are one line each, JSON or key=value text, written
// whole by the back end to stdout, stderr or a rotated file. A `Logger` is an immutable handle
// (back end, shared level, attached fields); adding fields makes a new one. Every logger
// derived from the default one shares its level, so SetLevel reaches all of them at once.
// All functions may be called from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "errors/error.h"
#include "json/codec.h"
#include "logger/context.h"
#include "strfmt/printf.h"

namespace spdlog::sinks {
class sink;
}  // namespace spdlog::sinks

namespace logger {

enum LogLevel : std::uint32_t {
  PanicLevel = 0,
  FatalLevel = 1,
  ErrorLevel = 2,
  WarnLevel = 3,
  InfoLevel = 4,
  DebugLevel = 5,
};

// Back-end severities, ordered.
enum class Severity : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// Panic, Fatal and Error map to ERROR, Warn to WARN, Debug to DEBUG, anything else to INFO.
Severity getLevel(LogLevel level);

struct Syslog {
  std::string ServiceName;
  std::string ProjectId;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Syslog, ServiceName, "serviceName"),
                           JSON_FIELD(Syslog, ProjectId, "projectId"));
  }
};

struct Config {
  LogLevel Level = InfoLevel;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  std::int64_t MaxAge = 0;          // days; 0 keeps rotated files whatever their age
  std::int64_t RotationTime = 0;    // accepted and ignored
  std::int64_t RotationSize = 0;    // MiB; 0 means 100
  std::uint64_t RotationCount = 0;  // rotated files kept; 0 keeps all
  logger::Syslog Syslog;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        JSON_FIELD(Config, Level, "level"), JSON_FIELD(Config, Format, "format"),
        JSON_FIELD(Config, Output, "output"), JSON_FIELD(Config, OutputFile, "outputFile"),
        JSON_FIELD(Config, MaxAge, "maxAge"), JSON_FIELD(Config, RotationTime, "rotationTime"),
        JSON_FIELD(Config, RotationSize, "rotationSize"),
        JSON_FIELD(Config, RotationCount, "rotationCount"), JSON_FIELD(Config, Syslog, "syslog"));
  }
};

class Backend;

namespace detail {
enum class Format { kJson, kText, kPlain };
// Appends `, "key": value` (JSON) or ` key=value` (text) for one attribute.
void AppendKey(std::string& out, Format f, std::string_view key);
void AppendString(std::string& out, Format f, std::string_view v);
void AppendRawJson(std::string& out, Format f, std::string_view json);
void AppendNumberText(std::string& out, Format f, std::string_view digits);

template <class T>
void AppendValue(std::string& out, Format f, const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    AppendNumberText(out, f, v ? "true" : "false");
  } else if constexpr (std::is_integral_v<D> || std::is_enum_v<D>) {
    AppendNumberText(out, f, fmt::format("{}", static_cast<std::int64_t>(v)));
  } else if constexpr (std::is_floating_point_v<D>) {
    if (std::isfinite(v)) {
      std::string s;
      json::AppendDouble(s, static_cast<double>(v));
      AppendNumberText(out, f, s);
    } else {
      AppendString(out, f, fmt::format("{}", v));
    }
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    AppendString(out, f, std::string_view(v));
  } else if constexpr (std::is_same_v<D, errors::Error>) {
    AppendString(out, f, v.Text());
  } else if constexpr (json::Coded<D>) {
    std::string doc;
    json::Writer w(doc, false);
    json::EncodeTo(w, v);
    if (w.failed()) {
      AppendString(out, f, json::PrintValue(v));
    } else {
      AppendRawJson(out, f, doc);
    }
  } else {
    AppendString(out, f, fmt::format("{}", v));
  }
}

template <class K, class V, class... Rest>
void AppendPairs(std::string& out, Format f, const K& key, const V& value, const Rest&... rest) {
  AppendKey(out, f, std::string_view(key));
  AppendValue(out, f, value);
  if constexpr (sizeof...(Rest) >= 2) AppendPairs(out, f, rest...);
}

std::string JoinLn(fmt::format_args args, size_t count);
}  // namespace detail

class Logger {
 public:
  // Every value printed into a message is cut at this many bytes ("…(N bytes)" follows), and
  // every field value (detail, stack, …) at kFieldLimit: a payload or script result of
  // megabytes never becomes a line of megabytes.
  static constexpr size_t kValueLimit = 1024;
  static constexpr size_t kFieldLimit = 4096;

  // Before InitLogger: plain text lines on stderr, INFO and above.
  Logger();

  template <class... Args>
  void Debugf(std::string_view format, const Args&... args) const {
    if (Enabled(Severity::kDebug))
      Write(Severity::kDebug, strfmt::SprintfCut(kValueLimit, format, args...));
  }
  template <class... Args>
  void Infof(std::string_view format, const Args&... args) const {
    if (Enabled(Severity::kInfo))
      Write(Severity::kInfo, strfmt::SprintfCut(kValueLimit, format, args...));
  }
  template <class... Args>
  void Warnf(std::string_view format, const Args&... args) const {
    if (Enabled(Severity::kWarn))
      Write(Severity::kWarn, strfmt::SprintfCut(kValueLimit, format, args...));
  }
  template <class... Args>
  void Errorf(std::string_view format, const Args&... args) const {
    if (Enabled(Severity::kError))
      Write(Severity::kError, strfmt::SprintfCut(kValueLimit, format, args...));
  }
  template <class... Args>
  void Printf(std::string_view format, const Args&... args) const {
    Infof(format, args...);
  }
  // Writes an ERROR record and ends the process with status 1; nothing else is cleaned up.
  template <class... Args>
  [[noreturn]] void Fatalf(std::string_view format, const Args&... args) const {
    Exit(strfmt::SprintfCut(kValueLimit, format, args...));
  }

  template <class... Args>
  void Debugln(const Args&... args) const {
    if (Enabled(Severity::kDebug)) Write(Severity::kDebug, Ln(args...));
  }
  template <class... Args>
  void Infoln(const Args&... args) const {
    if (Enabled(Severity::kInfo)) Write(Severity::kInfo, Ln(args...));
  }
  template <class... Args>
  void Warnln(const Args&... args) const {
    if (Enabled(Severity::kWarn)) Write(Severity::kWarn, Ln(args...));
  }
  template <class... Args>
  void Errorln(const Args&... args) const {
    if (Enabled(Severity::kError)) Write(Severity::kError, Ln(args...));
  }
  template <class... Args>
  void Println(const Args&... args) const {
    Infoln(args...);
  }
  template <class... Args>
  [[noreturn]] void Fatalln(const Args&... args) const {
    Exit(Ln(args...));
  }

  template <class... Args>
  void DebugContext(const Context& ctx, std::string_view format, const Args&... args) const {
    if (Enabled(Severity::kDebug)) WithContext(ctx).Debugf(format, args...);
  }
  template <class... Args>
  void InfoContext(const Context& ctx, std::string_view format, const Args&... args) const {
    if (Enabled(Severity::kInfo)) WithContext(ctx).Infof(format, args...);
  }
  template <class... Args>
  void WarnContext(const Context& ctx, std::string_view format, const Args&... args) const {
    if (Enabled(Severity::kWarn)) WithContext(ctx).Warnf(format, args...);
  }
  template <class... Args>
  void ErrorContext(const Context& ctx, std::string_view format, const Args&... args) const {
    if (Enabled(Severity::kError)) WithContext(ctx).Errorf(format, args...);
  }

  // A copy with the alternating key/value arguments attached.
  template <class... Args>
  Logger WithField(const Args&... args) const {
    static_assert(sizeof...(Args) % 2 == 0, "WithField takes key/value pairs");
    if constexpr (sizeof...(Args) == 0) {
      return *this;
    } else {
      std::string extra;
      detail::AppendPairs(extra, format(), args...);
      return Attach(extra);
    }
  }
  // A copy with "data" = value attached (JSON in the JSON form).
  template <class T>
  Logger NewData(const T& value) const {
    return WithField("data", value);
  }
  // A copy with the fields of the context attached.
  Logger WithContext(const Context& ctx) const;

  void SetLevel(LogLevel level) const;
  bool IsLevelEnabled(LogLevel level) const { return Enabled(getLevel(level)); }
  bool Enabled(Severity s) const {
    return static_cast<int>(s) >= level_->load(std::memory_order_relaxed);
  }

  const logger::Syslog& syslog() const { return *syslog_; }

  // Writes one record at `s` regardless of the level.
  void Write(Severity s, std::string_view message) const;

 private:
  friend void InitLoggerToSink(const Config& config, std::shared_ptr<spdlog::sinks::sink> sink);
  friend class LoggerTestPeer;
  Logger(std::shared_ptr<const Backend> backend, std::shared_ptr<std::atomic<int>> level,
         std::shared_ptr<const logger::Syslog> syslog);

  detail::Format format() const;
  Logger Attach(std::string_view extra) const;
  [[noreturn]] void Exit(std::string_view message) const;

  template <class... Args>
  static std::string Ln(const Args&... args) {
    return detail::JoinLn(fmt::make_format_args(args...), sizeof...(Args));
  }

  std::shared_ptr<const Backend> backend_;
  std::shared_ptr<std::atomic<int>> level_;
  std::shared_ptr<const logger::Syslog> syslog_;
  std::shared_ptr<const std::string> fields_;  // rendered in the back end's form
};

// Builds the back end from `config` and installs it, with a fresh level, as the default.
void InitLogger(const Config& config);
// Likewise, writing every line to `sink` whatever the config's output says (--check-start
// collects what a start would log).
void InitLoggerToSink(const Config& config, std::shared_ptr<spdlog::sinks::sink> sink);
// The current default logger.
Logger Default();
void SetLevel(LogLevel level);
bool IsLevelEnabled(LogLevel level);

Logger WithContext(const Context& ctx);
template <class... Args>
Logger WithField(const Args&... args) {
  return Default().WithField(args...);
}
template <class T>
Logger NewDataContext(const Context& ctx, const T& data) {
  return Default().WithContext(ctx).NewData(data);
}

namespace detail {
// Whether the default logger writes at `s`; lock-free, for the package-level shortcuts.
bool DefaultEnabled(Severity s);
}  // namespace detail

template <class... Args>
void Debugf(std::string_view format, const Args&... args) {
  if (detail::DefaultEnabled(Severity::kDebug)) Default().Debugf(format, args...);
}
template <class... Args>
void Infof(std::string_view format, const Args&... args) {
  if (detail::DefaultEnabled(Severity::kInfo)) Default().Infof(format, args...);
}
template <class... Args>
void Warnf(std::string_view format, const Args&... args) {
  if (detail::DefaultEnabled(Severity::kWarn)) Default().Warnf(format, args...);
}
template <class... Args>
void Errorf(std::string_view format, const Args&... args) {
  if (detail::DefaultEnabled(Severity::kError)) Default().Errorf(format, args...);
}
template <class... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  Default().Fatalf(format, args...);
}

// Plain, unstructured output of other components, written as an INFO record.
void Plain(std::string_view message);

}  // namespace logger
