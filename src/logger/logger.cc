/*
 * Turns log calls into one-line records, hands them to an spdlog sink and keeps the process's
 * default logger. Attributes are rendered in the back end's format when they are attached, so
 * writing a record only joins time, level, message and that ready string. InitLoggerToSink swaps
 * the default under a mutex and publishes its level through an atomic pointer, which lets disabled
 * package-level calls return without locking. Until then a plain stderr logger serves. Output sent
 * to spdlog's own default logger is routed here after the first installation.
 */
#include "logger/logger.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "logger/backend.h"
#include "logger/context_values.h"
#include "logger/rotating_file_sink.h"

namespace logger {

Severity getLevel(LogLevel level) {
  switch (level) {
    case PanicLevel:
    case FatalLevel:
    case ErrorLevel:
      return Severity::kError;
    case WarnLevel:
      return Severity::kWarn;
    case DebugLevel:
      return Severity::kDebug;
    default:
      return Severity::kInfo;
  }
}

namespace {

std::string_view LevelName(Severity s) {
  switch (s) {
    case Severity::kDebug:
      return "DEBUG";
    case Severity::kInfo:
      return "INFO";
    case Severity::kWarn:
      return "WARN";
    case Severity::kError:
      return "ERROR";
  }
  // Reached only for a value outside the four enumerators, which a cast could produce.
  return "INFO";
}

// An empty value is quoted so that it stays visible after the equals sign. The bytes are read as
// unsigned so that UTF-8 bytes from 0x80 up do not compare as negative and count as control
// characters; they pass unquoted.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

// Escaping line breaks keeps a text record on one line. Control bytes without a short form become
// hex, so byte 0x1b is written as \x1b.
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void AppendTextValue(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

// All the texts belong to the one second stored beside them. prefix and zone are used with their
// lengths, as a lone 'Z' is stored without a terminator; plain is read as a C string.
struct TimeCache {
  std::time_t second = -1;
  char prefix[32];  // "2006-01-02T15:04:05"
  size_t prefix_len = 0;
  char zone[8];  // "Z" or "+08:00"
  size_t zone_len = 0;
  char plain[24];  // "2006/01/02 15:04:05"
};

// Each thread has its own cache, so no lock is needed and the calendar conversion is repeated only
// when the second changes. The returned reference shows new contents after a later call on the
// same thread with another second.
const TimeCache& CachedLocalTime(std::time_t sec) {
  thread_local TimeCache cache;
  if (cache.second != sec) {
    std::tm tm{};
    localtime_r(&sec, &tm);
    cache.second = sec;
    cache.prefix_len = std::strftime(cache.prefix, sizeof cache.prefix, "%Y-%m-%dT%H:%M:%S", &tm);
    std::strftime(cache.plain, sizeof cache.plain, "%Y/%m/%d %H:%M:%S", &tm);
    // tm_gmtoff is in seconds east of UTC. For example, 28800 gives +08:00, and -12600 gives
    // -03:30 after the sign is taken off so that it does not reach the digits.
    long off = tm.tm_gmtoff;
    if (off == 0) {
      cache.zone[0] = 'Z';
      cache.zone_len = 1;
    } else {
      char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      cache.zone_len = static_cast<size_t>(std::snprintf(
          cache.zone, sizeof cache.zone, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60));
    }
  }
  return cache;
}

std::int64_t NowNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace

// Expects a time at or after 1970, since a negative remainder would not fit the unsigned fraction.
// With nanos the fraction loses its trailing zeros and vanishes when zero; without it there are
// exactly three digits, truncated and not rounded.
void AppendRfc3339(std::string& out, std::int64_t unix_nanos, bool nanos) {
  std::time_t sec = static_cast<std::time_t>(unix_nanos / 1000000000);
  auto frac = static_cast<std::uint32_t>(unix_nanos % 1000000000);
  const TimeCache& t = CachedLocalTime(sec);
  out.append(t.prefix, t.prefix_len);
  char buf[10];
  if (nanos) {
    if (frac != 0) {
      // digits counts the places left after trimming, which preserves leading zeros: 5000000 ns
      // shrinks to 5 with digits 3 and prints as .005, while 120000000 ns prints as .12. The loop
      // ends because frac is not zero here.
      int digits = 9;
      while (frac % 10 == 0) {
        frac /= 10;
        --digits;
      }
      for (int i = digits - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
      }
      out.push_back('.');
      out.append(buf, static_cast<size_t>(digits));
    }
  } else {
    std::uint32_t ms = frac / 1000000;
    buf[0] = '.';
    buf[1] = static_cast<char>('0' + ms / 100);
    buf[2] = static_cast<char>('0' + (ms / 10) % 10);
    buf[3] = static_cast<char>('0' + ms % 10);
    out.append(buf, 4);
  }
  out.append(t.zone, t.zone_len);
}

// ---- record rendering -------------------------------------------------------------------

namespace detail {

// The separator comes first because attributes always follow the message, so rendered pieces can
// be joined without checking whether one is the first.
void AppendKey(std::string& out, Format f, std::string_view key) {
  if (f == Format::kJson) {
    out.push_back(',');
    out.push_back('"');
    json::AppendEscaped(out, key, false);
    out.append("\":", 2);
  } else {
    out.push_back(' ');
    AppendTextValue(out, key);
    out.push_back('=');
  }
}

void AppendString(std::string& out, Format f, std::string_view v) {
  if (f == Format::kJson) {
    out.push_back('"');
    json::AppendEscaped(out, v, false);
    out.push_back('"');
  } else {
    AppendTextValue(out, v);
  }
}

// In JSON the document is inserted unescaped, so it must be one complete JSON value. In text form
// it is an ordinary string: {"a":1} contains quotes and is therefore quoted and escaped.
void AppendRawJson(std::string& out, Format f, std::string_view json) {
  if (f == Format::kJson) {
    out.append(json);
  } else {
    AppendTextValue(out, json);
  }
}

// Nothing is quoted or escaped, so callers must pass a bare literal such as 42 or true, which
// reads the same in each format.
void AppendNumberText(std::string& out, Format, std::string_view digits) {
  out.append(digits);
}

// Builds one "{}" per argument, so count must match the number in args. A value whose formatting
// throws replaces the whole line with a marker, and the exception does not reach the caller.
std::string JoinLn(fmt::format_args args, size_t count) {
  std::string format;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) format.push_back(' ');
    format += "{}";
  }
  std::string line;
  try {
    line = fmt::vformat(format, args);
  } catch (const std::exception&) {
    return "%!(BADARGS)";
  }
  // A line within the limit cannot hold a value above it. Otherwise each value is formatted again
  // by index and cut alone, so the joined line may still exceed the limit: two values of 800 bytes
  // both stay whole.
  if (line.size() <= Logger::kValueLimit) return line;
  // Each value on its own, cut.
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back(' ');
    try {
      out += strfmt::Cut(fmt::vformat("{" + std::to_string(i) + "}", args), Logger::kValueLimit);
    } catch (const std::exception&) {
      return "%!(BADARGS)";
    }
  }
  return out;
}

}  // namespace detail

// fields must already be rendered in this back end's format, as it is appended verbatim. The
// record is completed in a local string and passed to the sink in one call, so records from
// several threads are not mixed while being built.
void Backend::Write(Severity s, std::string_view message, std::string_view fields) const {
  // The start-up back end writes INFO and above whatever the level says.
  if (format_ == detail::Format::kPlain && s < Severity::kInfo) return;
  std::string line;
  line.reserve(64 + message.size() + fields.size());
  std::int64_t now = NowNanos();
  switch (format_) {
    case detail::Format::kJson:
      line.append("{\"time\":\"", 9);
      AppendRfc3339(line, now, true);
      line.append("\",\"level\":\"", 11);
      line.append(LevelName(s));
      line.append("\",\"msg\":\"", 9);
      json::AppendEscaped(line, message, false);
      line.push_back('"');
      line.append(fields);
      line.push_back('}');
      break;
    case detail::Format::kText:
      line.append("time=", 5);
      AppendRfc3339(line, now, false);
      line.append(" level=", 7);
      line.append(LevelName(s));
      line.append(" msg=", 5);
      AppendTextValue(line, message);
      line.append(fields);
      break;
    case detail::Format::kPlain: {
      const TimeCache& t = CachedLocalTime(static_cast<std::time_t>(now / 1000000000));
      line.append(t.plain);
      line.push_back(' ');
      line.append(LevelName(s));
      line.push_back(' ');
      line.append(message);
      line.append(fields);
      break;
    }
  }
  // The severity is already part of the text, so the spdlog level is a fixed one. msg only views
  // line, which must stay alive until the sink returns.
  spdlog::details::log_msg msg(spdlog::string_view_t(), spdlog::level::info,
                               spdlog::string_view_t(line.data(), line.size()));
  try {
    sink_->log(msg);
  } catch (...) {
    // A record that cannot be written is dropped; logging never fails its caller.
  }
}

void Backend::Flush() const {
  try {
    sink_->flush();
  } catch (...) {
  }
}

// ---- default logger ---------------------------------------------------------------------

namespace {

// The "%v" pattern prints the payload alone; spdlog's default pattern would add a second time and
// level in front of it.
std::shared_ptr<spdlog::sinks::sink> MakeStreamSink(bool to_stderr) {
  std::shared_ptr<spdlog::sinks::sink> sink;
  if (to_stderr) {
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  } else {
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  }
  sink->set_pattern("%v");
  return sink;
}

// spdlog's process-wide default logger, as other components use it, writes through ours.
class RouteSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  // The sink keeps no state, so the null mutex is enough. Back ends write to their sink directly
  // and not through spdlog's default logger, so a routed message does not come back here.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Plain(std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

struct DefaultHolder {
  std::mutex mu;
  std::shared_ptr<const Logger> current;  // guarded by mu
  // The level of the current default, read without the lock. Every level ever installed is
  // kept alive here, so a reader holding an old pointer stays valid.
  std::atomic<const std::atomic<int>*> level{nullptr};
  std::vector<std::shared_ptr<std::atomic<int>>> levels;  // guarded by mu
};

// The static is initialised once even if threads race, so current can be set without the lock.
// level stays null, which tells DefaultEnabled that nothing has been installed yet.
DefaultHolder& Holder() {
  static DefaultHolder* h = [] {
    auto* holder = new DefaultHolder();  // never destroyed: logging works until _exit
    auto lg = std::make_shared<const Logger>();
    holder->current = lg;
    return holder;
  }();
  return *h;
}

}  // namespace

// Each logger built this way has its own back end and level, so it does not follow the default
// logger's SetLevel.
Logger::Logger()
    : Logger(std::make_shared<const Backend>(detail::Format::kPlain, MakeStreamSink(true)),
             std::make_shared<std::atomic<int>>(static_cast<int>(Severity::kInfo)),
             std::make_shared<const logger::Syslog>()) {}

// fields_ starts as an empty string and not as null because Attach and Write dereference it
// unchecked; the three arguments must be non-null too.
Logger::Logger(std::shared_ptr<const Backend> backend, std::shared_ptr<std::atomic<int>> level,
               std::shared_ptr<const logger::Syslog> syslog)
    : backend_(std::move(backend)),
      level_(std::move(level)),
      syslog_(std::move(syslog)),
      fields_(std::make_shared<const std::string>()) {}

detail::Format Logger::format() const {
  return backend_->format();
}

// extra must come rendered in format(), with its leading separators. The copy shares back end,
// level and syslog, and this logger's own fields stay unchanged. Keys are not merged: attaching
// the same key twice writes it twice.
Logger Logger::Attach(std::string_view extra) const {
  Logger copy = *this;
  copy.fields_ = std::make_shared<const std::string>(*fields_ + std::string(extra));
  return copy;
}

void Logger::Write(Severity s, std::string_view message) const {
  backend_->Write(s, message, *fields_);
}

// The level is not consulted. Both flushes must precede _Exit, which runs no destructors or exit
// handlers and may leave buffered output unwritten.
void Logger::Exit(std::string_view message) const {
  Write(Severity::kError, message);
  backend_->Flush();
  std::fflush(nullptr);
  std::_Exit(1);
}

// Can be const because it changes the shared atomic, not the handle. Relaxed order suffices as no
// other data is published through the level.
void Logger::SetLevel(LogLevel level) const {
  level_->store(static_cast<int>(getLevel(level)), std::memory_order_relaxed);
}

// Fetches the values in one call, indexed by ContextKey. The views taken from them point into the
// context and are rendered before this returns, so the new logger keeps no reference to it.
Logger Logger::WithContext(const Context& ctx) const {
  const ContextValue* v[kContextKeyCount];
  ctx.Values(v);
  auto text = [&](ContextKey k) -> std::string_view {
    const ContextValue* x = v[static_cast<int>(k)];
    if (x == nullptr) return {};
    const auto* s = std::get_if<std::string>(x);
    return s != nullptr ? std::string_view(*s) : std::string_view();
  };
  detail::Format f = format();
  std::string extra;
  // Empty values leave no trace in the record. Exactly kFieldLimit bytes still pass whole; one
  // more byte causes a cut.
  auto add = [&](std::string_view key, std::string_view value) {
    if (value.empty()) return;
    detail::AppendKey(extra, f, key);
    if (value.size() > kFieldLimit) {
      detail::AppendString(extra, f, strfmt::Cut(value, kFieldLimit));
    } else {
      detail::AppendString(extra, f, value);
    }
  };
  add("trace_id", text(ContextKey::kTraceID));
  add("user_id", text(ContextKey::kUserID));
  add("tag", text(ContextKey::kTag));
  if (const ContextValue* st = v[static_cast<int>(ContextKey::kStack)]) {
    if (const auto* e = std::get_if<errors::Error>(st); e != nullptr && *e) {
      add("stack", e->Text());
    }
  }
  std::string_view service = text(ContextKey::kService);
  // The fallback is this logger's own syslog, whereas FromServiceContext asks the current default
  // logger.
  if (service.empty()) service = syslog_->ServiceName;
  if (!service.empty()) {
    add("logType", "__syslog__");
    add("service", service);
  }
  add("module", text(ContextKey::kModule));
  std::string_view project = text(ContextKey::kProject);
  add("projectId", project.empty() ? std::string_view(syslog_->ProjectId) : project);
  add("table", text(ContextKey::kTable));
  add("group", text(ContextKey::kGroup));
  add("suggest", text(ContextKey::kSuggest));
  if (const ContextValue* fc = v[static_cast<int>(ContextKey::kFocus)]) {
    if (const auto* n = std::get_if<std::int64_t>(fc); n != nullptr && *n > 0) {
      detail::AppendKey(extra, f, "focus");
      detail::AppendValue(extra, f, *n);
    }
  }
  add("tableData", text(ContextKey::kTableData));
  add("flow", text(ContextKey::kFlow));
  add("detail", text(ContextKey::kDetail));
  return extra.empty() ? *this : Attach(extra);
}

void InitLogger(const Config& config) {
  std::shared_ptr<spdlog::sinks::sink> sink;
  // "file" without a path falls through to the stream branch and ends on stdout, as does any other
  // output name except "stderr".
  if (config.Output == "file" && !config.OutputFile.empty()) {
    RotatingFileSink::Options o;
    o.filename = config.OutputFile;
    std::int64_t mib = config.RotationSize > 0 ? config.RotationSize : 100;
    // The default of 100 MiB becomes 104857600 bytes. mib is positive here, so the cast to
    // unsigned keeps its value.
    o.max_bytes = static_cast<std::uint64_t>(mib) * 1024 * 1024;
    o.max_backups = config.RotationCount;
    o.max_age_days = config.MaxAge > 0 ? config.MaxAge : 0;
    o.compress = true;
    sink = std::make_shared<RotatingFileSink>(o);
    sink->set_pattern("%v");
  } else {
    sink = MakeStreamSink(config.Output == "stderr");
  }
  InitLoggerToSink(config, std::move(sink));
}

// Any format other than exactly "json" selects text. Loggers copied from the earlier default keep
// their old back end and level.
void InitLoggerToSink(const Config& config, std::shared_ptr<spdlog::sinks::sink> sink) {
  auto format = config.Format == "json" ? detail::Format::kJson : detail::Format::kText;
  auto level = std::make_shared<std::atomic<int>>(static_cast<int>(getLevel(config.Level)));
  // The inner Logger is built here because the constructor is private and make_shared is no
  // friend; make_shared then moves it into place.
  auto lg =
      std::make_shared<const Logger>(Logger(std::make_shared<const Backend>(format, sink), level,
                                            std::make_shared<const Syslog>(config.Syslog)));
  DefaultHolder& h = Holder();
  {
    std::lock_guard lock(h.mu);
    // The level is stored for good before its raw pointer is published, so a reader with an older
    // pointer never sees it freed. The release store pairs with the acquire load in
    // DefaultEnabled.
    h.levels.push_back(level);
    h.current = lg;
    h.level.store(level.get(), std::memory_order_release);
  }
  // Runs on the first installation only. RouteSink looks up Default() for each message, so it
  // follows later installations by itself.
  static const bool routed = [] {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("", std::make_shared<RouteSink>()));
    return true;
  }();
  (void)routed;
}

// Returns a copy, so the caller's handle keeps its back end alive even if the default is replaced
// meanwhile.
Logger Default() {
  DefaultHolder& h = Holder();
  std::lock_guard lock(h.mu);
  return *h.current;
}

// Acts on a copy, yet reaches the default because both share the level. The next installation
// brings a fresh one.
void SetLevel(LogLevel level) {
  Default().SetLevel(level);
}
bool IsLevelEnabled(LogLevel level) {
  return Default().IsLevelEnabled(level);
}
Logger WithContext(const Context& ctx) {
  return Default().WithContext(ctx);
}

namespace detail {
// A cheap first test; the logger from Default() checks its own level again. With WARN (2)
// installed, INFO (1) fails here without taking the mutex.
bool DefaultEnabled(Severity s) {
  const std::atomic<int>* level = Holder().level.load(std::memory_order_acquire);
  if (level == nullptr) return s >= Severity::kInfo;  // before InitLogger
  return static_cast<int>(s) >= level->load(std::memory_order_relaxed);
}
}  // namespace detail

// Passing the message as an argument keeps percent signs in it from being read as format
// directives; it is also subject to the kValueLimit cut.
void Plain(std::string_view message) {
  Default().Infof("%s", message);
}

}  // namespace logger
