/*
 * Reads and writes the typed values that log calls carry in a Context, and builds the errors and
 * contexts that report a failure. The string getters share one lookup that turns a missing or
 * wrongly typed value into an empty string; service and project then fall back to the default
 * logger's settings. A hint and focus mark packed into an error here are unpacked again by
 * NewErrorContext.
 */
#include "logger/context_values.h"

#include "logger/logger.h"

namespace logger {
namespace {

// Returns a copy, so the result does not depend on how long ctx lives. get_if gives null when the
// variant holds another alternative, hence the second null test.
std::string Text(const Context& ctx, ContextKey key) {
  const ContextValue* v = ctx.Value(key);
  if (v == nullptr) return std::string();
  const auto* s = std::get_if<std::string>(v);
  return s != nullptr ? *s : std::string();
}

}  // namespace

std::string FromTraceIDContext(const Context& ctx) {
  return Text(ctx, ContextKey::kTraceID);
}
std::string FromUserIDContext(const Context& ctx) {
  return Text(ctx, ContextKey::kUserID);
}
std::string FromTagContext(const Context& ctx) {
  return Text(ctx, ContextKey::kTag);
}

errors::Error FromStackContext(const Context& ctx) {
  const ContextValue* v = ctx.Value(ContextKey::kStack);
  if (v == nullptr) return errors::Error();
  const auto* e = std::get_if<errors::Error>(v);
  return e != nullptr ? *e : errors::Error();
}

std::string FromServiceContext(const Context& ctx) {
  std::string s = Text(ctx, ContextKey::kService);
  // A stored empty string counts as unset. Default() returns a temporary Logger that lives until
  // the end of this statement, long enough for the name to be copied.
  return s.empty() ? Default().syslog().ServiceName : s;
}

std::string FromModuleContext(const Context& ctx) {
  return Text(ctx, ContextKey::kModule);
}

std::string FromProjectContext(const Context& ctx) {
  std::string s = Text(ctx, ContextKey::kProject);
  return s.empty() ? Default().syslog().ProjectId : s;
}

std::string FromTableContext(const Context& ctx) {
  return Text(ctx, ContextKey::kTable);
}
std::string FromGroupContext(const Context& ctx) {
  return Text(ctx, ContextKey::kGroup);
}
std::string FromSuggestContext(const Context& ctx) {
  return Text(ctx, ContextKey::kSuggest);
}

Focus FromFocusContext(const Context& ctx) {
  const ContextValue* v = ctx.Value(ContextKey::kFocus);
  if (v == nullptr) return 0;
  const auto* f = std::get_if<std::int64_t>(v);
  return f != nullptr ? *f : 0;
}

std::string FromTableDataContext(const Context& ctx) {
  return Text(ctx, ContextKey::kTableData);
}
std::string FromFlowContext(const Context& ctx) {
  return Text(ctx, ContextKey::kFlow);
}
std::string FromDetailContext(const Context& ctx) {
  return Text(ctx, ContextKey::kDetail);
}

Context NewModuleContext(const Context& ctx, std::string module) {
  return ctx.WithValue(ContextKey::kModule, std::move(module));
}
Context NewProjectContext(const Context& ctx, std::string project) {
  return ctx.WithValue(ContextKey::kProject, std::move(project));
}
Context NewTableContext(const Context& ctx, std::string table) {
  return ctx.WithValue(ContextKey::kTable, std::move(table));
}
Context NewGroupContext(const Context& ctx, std::string group) {
  return ctx.WithValue(ContextKey::kGroup, std::move(group));
}
Context NewSuggestContext(const Context& ctx, std::string suggest) {
  return ctx.WithValue(ContextKey::kSuggest, std::move(suggest));
}
Context NewFocusContext(const Context& ctx, Focus focus) {
  return ctx.WithValue(ContextKey::kFocus, focus);
}
Context NewTableDataContext(const Context& ctx, std::string device) {
  return ctx.WithValue(ContextKey::kTableData, std::move(device));
}
Context NewDetailContext(const Context& ctx, std::string detail) {
  return ctx.WithValue(ContextKey::kDetail, std::move(detail));
}

// The innermost call runs first and each outer one builds on its result. The device goes under
// kTableData, so Logger::WithContext writes it as tableData.
Context NewTDMContext(const Context& ctx, std::string table, std::string device,
                      std::string module) {
  return NewModuleContext(
      NewTableDataContext(NewTableContext(ctx, std::move(table)), std::move(device)),
      std::move(module));
}

// A LogError's text is that of its cause, so detail carries the underlying message while the hint
// and mark get fields of their own.
Context NewErrorContext(const Context& ctx, const errors::Error& err) {
  Context out = NewDetailContext(ctx, err.Text());
  if (const auto* le = err.As<LogError>()) {
    out = NewFocusContext(NewSuggestContext(out, le->Suggest), le->Focus);
  }
  return out;
}

// The cause may be an empty Error; the result then has an empty text and a null Cause().
errors::Error NewLogError(std::string suggest, Focus focus, errors::Error cause) {
  auto e = std::make_shared<LogError>();
  e->Suggest = std::move(suggest);
  e->Focus = focus;
  e->ERR = std::move(cause);
  return errors::Error(std::move(e));
}

// FocusNotice is 1, so the mark passes the *n > 0 test in Logger::WithContext and the record gets
// focus=1.
errors::Error NewErrorFocusNotice(std::string suggest, errors::Error err) {
  return NewLogError(std::move(suggest), FocusNotice, std::move(err));
}

}  // namespace logger
