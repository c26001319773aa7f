// The native globals of every VM: require, console, _state, apilib, logger and crc.

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <tuple>

#include "jslib/api/api.h"
#include "jslib/engine.h"
#include "jslib/log/log.h"
#include "json/codec.h"
#include "json/reader.h"
#include "logger/logger.h"
#include "strfmt/printf.h"

namespace jslib::detail {
namespace {

namespace fs = std::filesystem;

// Only schedules the exception: the calling callback has to return afterwards for the script to
// see it.
void Throw(v8::Isolate* isolate, std::string_view message) {
  isolate->ThrowException(v8::Exception::Error(Str(isolate, message)));
}

// Creates an own property directly, so no setter on the prototype chain runs. False covers both a
// refusal and a thrown exception.
bool Define(v8::Local<v8::Context> context, v8::Local<v8::Object> target, std::string_view name,
            v8::Local<v8::Value> value) {
  return target->CreateDataProperty(context, Str(context->GetIsolate(), name), value)
      .FromMaybe(false);
}

v8::Local<v8::Function> NewFunction(v8::Local<v8::Context> context, v8::FunctionCallback fn,
                                    v8::Local<v8::Value> data, std::string_view name) {
  auto f = v8::Function::New(context, fn, data).ToLocalChecked();
  f->SetName(Str(context->GetIsolate(), name));
  return f;
}

// ---- console and util.format ----

std::string Inspect(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value> v) {
  // Strings come back without quotes. Dates and regular expressions skip JSON, which would turn a
  // regular expression into `{}`, and use their own text instead.
  if (v->IsString()) return Utf8(isolate, v);
  if (v->IsFunction()) {
    std::string name = Utf8(isolate, v.As<v8::Function>()->GetName());
    return name.empty() ? "[Function (anonymous)]" : "[Function: " + name + "]";
  }
  if (v->IsObject() && !v->IsDate() && !v->IsRegExp()) {
    // Stringify throws on a cyclic object, for example. The exception is swallowed here and the
    // plain text conversion below takes over, so printing a value does not fail the script for
    // that reason.
    v8::TryCatch tc(isolate);
    v8::Local<v8::String> json;
    if (v8::JSON::Stringify(context, v).ToLocal(&json)) return Utf8(isolate, json);
  }
  v8::TryCatch tc(isolate);
  return Utf8(isolate, v);
}

// Node-style: placeholders %s %d %i %f %j %o %O %c %% in a text first argument, then the rest
// of the arguments separated by blanks.
std::string Format(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  auto context = isolate->GetCurrentContext();
  std::string out;
  // Index of the first argument not yet used. For ("%s=%d", "a", 5, "x") the format text takes it
  // to 1 and the two placeholders to 3, giving "a=5"; the last loop then adds " x".
  int next = 0;
  if (info.Length() > 0 && info[0]->IsString()) {
    const std::string f = Utf8(isolate, info[0]);
    next = 1;
    for (size_t i = 0; i < f.size(); ++i) {
      if (f[i] != '%' || i + 1 == f.size()) {
        out += f[i];
        continue;
      }
      const char c = f[i + 1];
      if (c == '%') {
        out += '%';
        ++i;
        continue;
      }
      // An unknown letter, or a placeholder with no argument left, prints just the percent sign.
      // The letter is not skipped, so the next round prints it and "%x" comes out unchanged.
      if (std::string_view("sdifjoOc").find(c) == std::string_view::npos || next >= info.Length()) {
        out += f[i];
        continue;
      }
      v8::Local<v8::Value> arg = info[next++];
      ++i;
      // A conversion may throw, as a Symbol does when turned into a number. The exception ends
      // here, and the numeric placeholders print NaN.
      v8::TryCatch tc(isolate);
      switch (c) {
        case 'd':
        case 'i': {
          // Going back through a V8 number gives the script's own number format. %i drops the
          // fraction towards zero, so 3.9 prints 3 and -3.9 prints -3, while %d keeps it.
          double d = arg->NumberValue(context).FromMaybe(std::numeric_limits<double>::quiet_NaN());
          if (c == 'i' && std::isfinite(d)) d = std::trunc(d);
          out += Utf8(isolate, v8::Number::New(isolate, d));
          break;
        }
        case 'f':
          out += Utf8(isolate,
                      v8::Number::New(isolate, arg->NumberValue(context).FromMaybe(
                                                   std::numeric_limits<double>::quiet_NaN())));
          break;
        // The argument was already consumed above, so the style text does not show up among the
        // trailing arguments either.
        case 'c':
          break;  // CSS: nothing to print
        case 's':
          out += arg->IsObject() && !arg->IsFunction() ? Inspect(isolate, context, arg)
                                                       : Utf8(isolate, arg);
          break;
        default:
          out += Inspect(isolate, context, arg);
      }
    }
  }
  for (int i = next; i < info.Length(); ++i) {
    if (!out.empty() || i > 0) out += ' ';
    out += Inspect(isolate, context, info[i]);
  }
  return out;
}

std::mutex& StdoutLock() {
  static std::mutex mu;
  return mu;
}

// ConsoleOut and ConsoleLog pick their name from here by template number, so the order must match
// the numbers used in InstallGlobals.
constexpr const char* kConsoleMethods[] = {"log", "info", "debug", "error", "warn"};

// The VM's console sink, when one is bound: the line goes there with the method's name.
bool ToSink(const v8::FunctionCallbackInfo<v8::Value>& info, const char* method,
            const std::string& line) {
  auto* vm = static_cast<VmState*>(info.Data().As<v8::External>()->Value());
  if (!vm->console_sink) return false;
  vm->console_sink->Write(method, line);
  return true;
}

template <int kMethod>
void ConsoleOut(const v8::FunctionCallbackInfo<v8::Value>& info) {
  // The method number is a template argument because the callback's one data slot already carries
  // the VM. A bound sink gets the whole line; the cut below applies to standard output alone.
  const std::string line = Format(info);
  if (ToSink(info, kConsoleMethods[kMethod], line)) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // The reentrant form is needed because VMs on several threads may print at once, and
  // std::localtime shares one static buffer.
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  // A script printing a payload of megabytes per message must not fill the disk with it.
  const std::string cut = strfmt::Cut(line, logger::Logger::kFieldLimit);
  std::lock_guard lock(StdoutLock());
  std::fprintf(stdout, "%s %s\n", stamp, cut.c_str());
  std::fflush(stdout);
}

template <int kMethod>
void ConsoleLog(const v8::FunctionCallbackInfo<v8::Value>& info) {
  // Serves console.error and console.warn. Without a sink both are written at info level, so the
  // method's name survives only in a sink.
  const std::string line = Format(info);
  if (ToSink(info, kConsoleMethods[kMethod], line)) return;
  // The process's plain log, which the structured logger writes.
  logger::Default().Infoln(line);
}

void UtilFormat(const v8::FunctionCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(Str(info.GetIsolate(), Format(info)));
}

void UtilInspect(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  info.GetReturnValue().Set(
      Str(isolate, info.Length() > 0 ? Inspect(isolate, isolate->GetCurrentContext(), info[0])
                                     : std::string("undefined")));
}

// ---- require ----

// Compiled module sources, shared by every VM of the process. Scripts are untrusted: files are
// read only from inside the module folder, after every symbolic link is resolved, so that no
// script reaches the configuration (and its passwords) or any other file of the host.
class ModuleRegistry {
 public:
  static ModuleRegistry& Get() {
    static ModuleRegistry registry;
    return registry;
  }

  // Dropping the cached texts makes later reads come from the new folder. Modules a VM has already
  // loaded stay in that VM's own map.
  void SetRoot(std::string root, std::vector<std::string> denied) {
    std::lock_guard lock(mu_);
    root_ = std::move(root);
    denied_ = std::move(denied);
    sources_.clear();
  }

  // The module folder, canonical; empty when scripts may not load files.
  std::string Root() {
    std::lock_guard lock(mu_);
    return root_;
  }

  // The canonical form of `path` when it names a file inside the module folder.
  std::optional<std::string> Confine(const fs::path& path) {
    // The path is resolved before it is compared, since a prefix test on the raw text would be
    // fooled by `..` or a link. A path that does not exist cannot be resolved and gives nothing.
    // The file system work is done before the lock is taken.
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    std::lock_guard lock(mu_);
    return ConfineLocked(canonical.string());
  }

  // The file's text, read once; nothing for a file outside the module folder.
  std::shared_ptr<const std::string> Source(const std::string& path) {
    // The path is resolved and confined again here because callers may pass one that was never
    // checked, as AsDirectory does with package.json.
    std::error_code ec;
    const std::string canonical = fs::canonical(path, ec).string();
    if (ec) return nullptr;
    std::lock_guard lock(mu_);
    if (!ConfineLocked(canonical)) return nullptr;
    // The key is the resolved path, so several links to one file share one text. An edit on disk
    // is not seen until SetRoot clears the map, while a failed read is not remembered and is tried
    // again.
    if (auto it = sources_.find(canonical); it != sources_.end()) return it->second;
    std::ifstream in(canonical, std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream text;
    text << in.rdbuf();
    auto source = std::make_shared<const std::string>(text.str());
    sources_.emplace(canonical, source);
    return source;
  }

 private:
  std::optional<std::string> ConfineLocked(const std::string& canonical) const {
    // The character after the prefix must be a slash. With root `/m`, `/m/a.js` passes, but
    // `/mod/a.js` fails because an `o` follows the prefix, and `/m` itself is too short. Requires
    // mu_ to be held.
    if (root_.empty() || canonical.size() <= root_.size() ||
        canonical.compare(0, root_.size(), root_) != 0 || canonical[root_.size()] != '/') {
      return std::nullopt;
    }
    for (const auto& d : denied_) {
      // A whole-text comparison is enough because SetModuleRoot stores the denied entries in
      // resolved form too.
      if (canonical == d) return std::nullopt;
    }
    return canonical;
  }

  std::mutex mu_;
  std::string root_;                                                   // guarded by mu_
  std::vector<std::string> denied_;                                    // guarded by mu_
  std::map<std::string, std::shared_ptr<const std::string>> sources_;  // guarded by mu_
};

std::optional<std::string> AsFile(const fs::path& p) {
  std::error_code ec;
  // The exact name wins over the added extensions, so `a` comes before `a.js` and `a.json`. A
  // candidate outside the module folder does not end the search; the next extension is tried.
  for (const char* ext : {"", ".js", ".json"}) {
    fs::path candidate = p;
    candidate += ext;
    if (fs::is_regular_file(candidate, ec)) {
      if (auto confined = ModuleRegistry::Get().Confine(candidate)) return confined;
    }
  }
  return std::nullopt;
}

std::optional<std::string> AsDirectory(const fs::path& p) {
  std::error_code ec;
  // Tries the manifest's main as a file, then as a folder with an index, and at last the folder's
  // own index. A missing or broken manifest, or a main that leads nowhere, therefore falls through
  // to the index.
  if (!fs::is_directory(p, ec)) return std::nullopt;
  if (auto pkg = ModuleRegistry::Get().Source((p / "package.json").string())) {
    // The package's "main" file, when the manifest names one.
    auto manifest = json::Parse(*pkg);
    const json::Value* main =
        manifest.ok() && manifest->is_object() ? manifest->as_object().Find("main") : nullptr;
    if (main != nullptr && main->is_string()) {
      // Joining with an absolute main replaces `p` altogether, and `..` can climb out of it.
      // AsFile confines whatever comes out.
      const fs::path file = p / main->as_string();
      if (auto f = AsFile(file)) return f;
      if (auto f = AsFile(file / "index")) return f;
    }
  }
  return AsFile(p / "index");
}

// Node-style resolution from the folder of the requiring module, within the module folder:
// relative paths, index files and node_modules folders up to the module folder itself. Absolute
// paths are never looked up.
std::optional<std::string> Resolve(const std::string& base, const std::string& request) {
  // An empty root means no files may be loaded, so the search ends before touching the disk.
  const std::string root = ModuleRegistry::Get().Root();
  if (request.empty() || root.empty() || request.front() == '/') return std::nullopt;
  // A name such as `.hidden` does not count as relative: the dots must be followed by a slash or
  // stand alone.
  const bool relative = request.rfind("./", 0) == 0 || request.rfind("../", 0) == 0 ||
                        request == "." || request == "..";
  if (relative) {
    const fs::path p = fs::path(base) / request;
    if (auto f = AsFile(p)) return f;
    return AsDirectory(p);
  }
  // From base `/m/a` with root `/m`, this looks in `/m/a/node_modules` and then `/m/node_modules`.
  // It stops there, because `/m` is no longer than the root. The parent comparison ends the loop
  // at the top of the file system, where a path is its own parent.
  for (fs::path dir = base;; dir = dir.parent_path()) {
    const fs::path p = dir / "node_modules" / request;
    if (auto f = AsFile(p)) return f;
    if (auto d = AsDirectory(p)) return d;
    if (dir.string().size() <= root.size() || dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

// Declared early because the two functions need each other: MakeRequire wraps Require, and Require
// calls MakeRequire for each module it runs.
void Require(const v8::FunctionCallbackInfo<v8::Value>& info);

v8::Local<v8::Function> MakeRequire(VmState& vm, v8::Local<v8::Context> context,
                                    const std::string& dir) {
  v8::Isolate* isolate = vm.isolate;
  // The function carries its VM and its starting folder, so every module gets its own `require`
  // whose relative paths begin beside that module. The VM is held as a bare pointer and must
  // outlive the function.
  auto data = v8::Array::New(isolate, 2);
  std::ignore = data->Set(context, 0, v8::External::New(isolate, &vm));
  std::ignore = data->Set(context, 1, Str(isolate, dir));
  return NewFunction(context, &Require, data, "require");
}

v8::Local<v8::Object> UtilModule(v8::Isolate* isolate, v8::Local<v8::Context> context) {
  auto util = v8::Object::New(isolate);
  Define(context, util, "format", NewFunction(context, &UtilFormat, {}, "format"));
  Define(context, util, "inspect", NewFunction(context, &UtilInspect, {}, "inspect"));
  return util;
}

// Built-in names are answered first, then the VM's module map, and only then is a file compiled
// and run. A file or package named `console` or `util` can therefore not be reached by its bare
// name.
void Require(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  auto context = isolate->GetCurrentContext();
  auto data = info.Data().As<v8::Array>();
  auto& vm =
      *static_cast<VmState*>(data->Get(context, 0).ToLocalChecked().As<v8::External>()->Value());
  const std::string base = Utf8(isolate, data->Get(context, 1).ToLocalChecked());
  if (info.Length() < 1 || !info[0]->IsString()) {
    isolate->ThrowException(
        v8::Exception::TypeError(Str(isolate, "require: the module name must be a text")));
    return;
  }
  const std::string request = Utf8(isolate, info[0]);
  if (request == "console") {
    info.GetReturnValue().Set(vm.console.Get(isolate));
    return;
  }
  if (request == "util") {
    // The leading NUL keeps this key apart from file modules, whose keys are absolute paths
    // starting with a slash. The explicit length is needed because a plain C string would end at
    // that NUL.
    auto key = std::string("\0util", 5);
    auto it = vm.modules.find(key);
    if (it == vm.modules.end()) {
      it = vm.modules.emplace(key, v8::Global<v8::Value>(isolate, UtilModule(isolate, context)))
               .first;
    }
    info.GetReturnValue().Set(it->second.Get(isolate));
    return;
  }
  const auto path = Resolve(base, request);
  if (!path) {
    Throw(isolate, "Cannot find module '" + request + "'");
    return;
  }
  // Reads `exports` from the module object at the time of the call, so a module that assigned a
  // new value to module.exports hands out that value and not the object it started with.
  auto exportsOf = [&](v8::Local<v8::Value> module) {
    v8::Local<v8::Value> exports;
    if (module->IsObject() &&
        module.As<v8::Object>()->Get(context, Str(isolate, "exports")).ToLocal(&exports)) {
      info.GetReturnValue().Set(exports);
    }
  };
  // The map holds module objects, not their exports. If a requires b and b requires a, b gets what
  // a has exported so far instead of running a again.
  if (auto it = vm.modules.find(*path); it != vm.modules.end()) {
    exportsOf(it->second.Get(isolate));
    return;
  }
  auto source = ModuleRegistry::Get().Source(*path);
  // Resolve found the file a moment ago, but it may have vanished, become unreadable or fallen
  // outside a changed root since.
  if (!source) {
    Throw(isolate, "Cannot find module '" + request + "'");
    return;
  }
  auto module = v8::Object::New(isolate);
  auto exports = v8::Object::New(isolate);
  Define(context, module, "exports", exports);
  Define(context, module, "id", Str(isolate, *path));
  vm.modules.emplace(*path, v8::Global<v8::Value>(isolate, module));  // before running: cycles
  if (path->size() >= 5 && path->compare(path->size() - 5, 5, ".json") == 0) {
    v8::Local<v8::Value> parsed;
    if (!v8::JSON::Parse(context, Str(isolate, *source)).ToLocal(&parsed)) {
      // A module that failed must not stay in the map, or the next require would return its
      // half-made exports instead of trying again. The failures further down erase it for the same
      // reason.
      vm.modules.erase(*path);
      return;  // the parse error propagates
    }
    Define(context, module, "exports", parsed);
    info.GetReturnValue().Set(parsed);
    return;
  }
  // The wrapper's head shares the file's first line, so line numbers in errors match the file. The
  // newline before the closing brace keeps a final `//` comment from swallowing it.
  const std::string wrapped =
      "(function (exports, require, module, __filename, __dirname) {" + *source + "\n})";
  v8::ScriptOrigin origin(isolate, Str(isolate, *path));
  v8::ScriptCompiler::Source src(Str(isolate, wrapped), origin);
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> fn;
  // Running the script only evaluates the function expression; the module's own code starts with
  // the Call below.
  if (!v8::ScriptCompiler::Compile(context, &src).ToLocal(&script) ||
      !script->Run(context).ToLocal(&fn) || !fn->IsFunction()) {
    vm.modules.erase(*path);
    return;
  }
  const std::string dir = fs::path(*path).parent_path().string();
  v8::Local<v8::Value> argv[] = {exports, MakeRequire(vm, context, dir), module,
                                 Str(isolate, *path), Str(isolate, dir)};
  // As in Node, `this` inside the module is its initial exports object.
  if (fn.As<v8::Function>()->Call(context, exports, 5, argv).IsEmpty()) {
    vm.modules.erase(*path);
    return;
  }
  exportsOf(module);
}

// ---- _state ----

template <class T>
StateMap& StateOf(const v8::PropertyCallbackInfo<T>& info) {
  // InstallGlobals puts the VM's state map into field 0 before a script can reach the object; the
  // handlers below read it without a null check.
  return *static_cast<StateMap*>(info.Holder()->GetAlignedPointerFromInternalField(0));
}

void StateGet(v8::Local<v8::Name> name, const v8::PropertyCallbackInfo<v8::Value>& info) {
  auto v = StateOf(info).Get(info.GetIsolate(), Utf8(info.GetIsolate(), name));
  // Leaving the return value unset tells V8 the name was not handled, so the lookup goes on to the
  // object and its prototype, and inherited methods such as toString still resolve.
  if (!v.IsEmpty()) info.GetReturnValue().Set(v);
}

void StateSet(v8::Local<v8::Name> name, v8::Local<v8::Value> value,
              const v8::PropertyCallbackInfo<v8::Value>& info) {
  StateOf(info).Set(info.GetIsolate(), Utf8(info.GetIsolate(), name), value);
  // Setting a return value marks the write as handled. Without it V8 would also store the property
  // on the object itself, beside the state map.
  info.GetReturnValue().Set(value);
}

void StateQuery(v8::Local<v8::Name> name, const v8::PropertyCallbackInfo<v8::Integer>& info) {
  if (StateOf(info).Has(Utf8(info.GetIsolate(), name))) {
    // The attribute None stands for a plain writable, enumerable and deletable property, which
    // makes `in` and key listing work on stored names.
    info.GetReturnValue().Set(static_cast<int>(v8::None));
  }
}

void StateDelete(v8::Local<v8::Name> name, const v8::PropertyCallbackInfo<v8::Boolean>& info) {
  if (StateOf(info).Delete(Utf8(info.GetIsolate(), name))) info.GetReturnValue().Set(true);
}

void StateKeys(const v8::PropertyCallbackInfo<v8::Array>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  auto context = isolate->GetCurrentContext();
  const auto keys = StateOf(info).Keys();
  auto arr = v8::Array::New(isolate, static_cast<int>(keys.size()));
  for (size_t i = 0; i < keys.size(); ++i) {
    std::ignore = arr->Set(context, static_cast<uint32_t>(i), Str(isolate, keys[i]));
  }
  info.GetReturnValue().Set(arr);
}

v8::Local<v8::ObjectTemplate> StateTemplate(v8::Isolate* isolate) {
  auto& data = IsolateData::Of(isolate);
  // The template is built once per isolate and shared by its VMs; what differs between them is the
  // map in each instance's internal field.
  if (data.state_template.IsEmpty()) {
    auto t = v8::ObjectTemplate::New(isolate);
    t->SetInternalFieldCount(1);
    // Symbols bypass the handlers, so engine lookups such as Symbol.toPrimitive are not turned
    // into text keys of the state map.
    t->SetHandler(v8::NamedPropertyHandlerConfiguration(
        &StateGet, &StateSet, &StateQuery, &StateDelete, &StateKeys, v8::Local<v8::Value>(),
        v8::PropertyHandlerFlags::kOnlyInterceptStrings));
    data.state_template.Reset(isolate, t);
  }
  return data.state_template.Get(isolate);
}

// ---- apilib and logger ----

// Sleeps no longer than the run may last, handing a shared engine instance over meanwhile.
void SleepMill(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  auto context = isolate->GetCurrentContext();
  const std::int64_t ms = info.Length() > 0 ? info[0]->IntegerValue(context).FromMaybe(0) : 0;
  auto* vm = static_cast<VmState*>(info.Data().As<v8::External>()->Value());
  // With no run active there is no context to bound the sleep and no scope to unlock, so the plain
  // sleep is used.
  ScopeState* scope = vm->active;
  if (scope == nullptr) {
    api::Lib::SleepMill(ms);
    return;
  }
  // A sleep of zero or less returns before the instance would be handed over.
  if (ms <= 0) return;
  RunUnlocked(*scope, [&] { scope->ctx.WaitFor(std::chrono::milliseconds(ms)); });
}

const log::Log& DefaultLog() {
  // Lives until the process ends, as it must: the logger objects of all VMs keep a bare pointer to
  // it.
  static const log::Log log = log::NewLogger();
  return log;
}

template <void (log::Log::*Method)(std::string_view) const>
void LogLine(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  auto context = isolate->GetCurrentContext();
  std::string line;
  // Each argument is cut on its own before joining, so one huge value does not push the later ones
  // out of the line.
  for (int i = 0; i < info.Length(); ++i) {
    if (i > 0) line += ' ';
    line += strfmt::Cut(json::PrintValue(Export(isolate, context, info[i])),
                        logger::Logger::kValueLimit);
  }
  const auto* log = static_cast<const log::Log*>(info.Data().As<v8::External>()->Value());
  (log->*Method)(line);
}

}  // namespace

v8::Local<v8::Object> NewLoggerObject(v8::Local<v8::Context> context, const log::Log& log) {
  v8::Isolate* isolate = context->GetIsolate();
  // The log is referenced, not copied, so it must outlive the returned object. The const_cast is
  // there only because External takes a non-const pointer; LogLine reads it back as const.
  auto data = v8::External::New(isolate, const_cast<log::Log*>(&log));
  auto obj = v8::Object::New(isolate);
  Define(context, obj, "Debug", NewFunction(context, &LogLine<&log::Log::Debug>, data, "Debug"));
  Define(context, obj, "Info", NewFunction(context, &LogLine<&log::Log::Info>, data, "Info"));
  Define(context, obj, "Warn", NewFunction(context, &LogLine<&log::Log::Warn>, data, "Warn"));
  Define(context, obj, "Error", NewFunction(context, &LogLine<&log::Log::Error>, data, "Error"));
  return obj;
}

errors::Error InstallGlobals(VmState& vm, v8::Local<v8::Context> context) {
  v8::Isolate* isolate = vm.isolate;
  auto global = context->Global();
  // The console and apilib callbacks keep this bare pointer, so the VM must not move or go away
  // while scripts can still call them.
  auto self = v8::External::New(isolate, &vm);
  // A script's own relative paths start at the module folder.
  Define(context, global, "require", MakeRequire(vm, context, ModuleRegistry::Get().Root()));

  auto console = v8::Object::New(isolate);
  Define(context, console, "log", NewFunction(context, &ConsoleOut<0>, self, "log"));
  Define(context, console, "info", NewFunction(context, &ConsoleOut<1>, self, "info"));
  Define(context, console, "debug", NewFunction(context, &ConsoleOut<2>, self, "debug"));
  Define(context, console, "error", NewFunction(context, &ConsoleLog<3>, self, "error"));
  Define(context, console, "warn", NewFunction(context, &ConsoleLog<4>, self, "warn"));
  // Kept apart from the global so that require("console") returns this object even after a script
  // has overwritten the global name.
  vm.console.Reset(isolate, console);
  Define(context, global, "console", console);

  v8::TryCatch tc(isolate);
  v8::Local<v8::Object> state;
  if (!StateTemplate(isolate)->NewInstance(context).ToLocal(&state)) {
    return ExceptionError(isolate, tc);
  }
  // The pointer goes in before `_state` is published, because the property handlers use it on the
  // first access.
  state->SetAlignedPointerInInternalField(0, &vm.state);
  if (!Define(context, global, "_state", state)) return ExceptionError(isolate, tc);

  auto api = v8::Object::New(isolate);
  Define(context, api, "SleepMill", NewFunction(context, &SleepMill, self, "SleepMill"));
  Define(context, global, "apilib", api);
  Define(context, global, "logger", NewLoggerObject(context, DefaultLog()));
  return {};
}

// ---- crc ----

namespace {

CrcSet& CrcOf(const v8::FunctionCallbackInfo<v8::Value>& info) {
  return *static_cast<CrcSet*>(info.Data().As<v8::External>()->Value());
}

// The engine's integer conversion: NaN 0, saturated at the 64-bit limits, truncated.
std::uint64_t Polynomial(v8::Local<v8::Context> context, v8::Local<v8::Value> v) {
  const double d = v->NumberValue(context).FromMaybe(0);
  if (std::isnan(d)) return 0;
  // As a double this constant rounds up to 2^63, one past the largest int64, so equality must
  // saturate too; casting an out-of-range double is undefined. A script's -1 becomes all one bits,
  // which Checksum then narrows to 0xFFFF for 16 bits.
  if (d >= 9223372036854775807.0) return static_cast<std::uint64_t>(INT64_MAX);
  if (d <= -9223372036854775808.0) return static_cast<std::uint64_t>(INT64_MIN);
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
}

// The checks every crc function makes; false when the run was interrupted.
bool CrcArguments(const v8::FunctionCallbackInfo<v8::Value>& info, bool with_polynomial,
                  std::span<const std::uint8_t>* bytes, std::uint64_t* poly) {
  // A bad argument is passed to the VM's Interrupt instead of being thrown as a script exception;
  // on false the caller returns without setting a result. `poly` may be null when no polynomial is
  // asked for, as ChecksumModbus does.
  v8::Isolate* isolate = info.GetIsolate();
  auto context = isolate->GetCurrentContext();
  VmState& vm = *CrcOf(info).vm;
  v8::Local<v8::Value> data = info.Length() > 0 ? info[0] : v8::Undefined(isolate).As<v8::Value>();
  std::optional<errors::Error> failure;
  if (!IsBuffer(isolate, context, data)) {
    failure = errors::New(strfmt::Sprintf("data 参数不是有效的 Buffer 对象, %s",
                                          json::PrintValue(Export(isolate, context, data))));
  }
  if (with_polynomial && (info.Length() < 2 || !IsValid(info[1]))) {
    failure = errors::New("无效的二项式");  // replaces the data error when both fail
  }
  if (failure) {
    vm.Interrupt(std::move(*failure));
    return false;
  }
  // A buffer whose bytes cannot be read counts as empty, so the checksum is taken over no data.
  // The span only views the bytes and does not own them.
  auto read = BufferBytes(isolate, context, data);
  *bytes = read.ok() ? *read : std::span<const std::uint8_t>();
  if (with_polynomial) *poly = Polynomial(context, info[1]);
  return true;
}

// checksum16/32/64: the CRC of the set's table kind for the polynomial's low bits.
template <class Crc, Crc CrcSet::*kMember, class Poly>
void Checksum(const v8::FunctionCallbackInfo<v8::Value>& info) {
  std::span<const std::uint8_t> bytes;
  std::uint64_t poly = 0;
  if (!CrcArguments(info, true, &bytes, &poly)) return;
  // The member pointer picks the table set of the right width, and Poly narrows the polynomial to
  // it: 65537 becomes 1 for checksum16.
  info.GetReturnValue().Set(
      static_cast<double>((CrcOf(info).*kMember).Checksum(bytes, static_cast<Poly>(poly))));
}

void ChecksumModbus(const v8::FunctionCallbackInfo<v8::Value>& info) {
  std::span<const std::uint8_t> bytes;
  if (!CrcArguments(info, false, &bytes, nullptr)) return;
  info.GetReturnValue().Set(static_cast<double>(CrcModbus::Checksum(bytes)));
}

}  // namespace

}  // namespace jslib::detail

namespace jslib {

errors::Error AttachCrc(Vm& vm) {
  detail::VmState& state = *detail::VmStateOf(vm);
  v8::Isolate* isolate = state.isolate;
  // Called from outside a run, so it enters the engine itself: the lock first, then the isolate,
  // handles and context, each of which needs the one before.
  v8::Locker locker(isolate);
  v8::Isolate::Scope isolate_scope(isolate);
  v8::HandleScope handles(isolate);
  auto context = state.context.Get(isolate);
  v8::Context::Scope context_scope(context);

  // Each set is allocated separately, so the address held by the script functions stays valid when
  // the vector grows. A further call adds another set and leaves earlier ones in place.
  state.crcs.push_back(std::make_unique<detail::CrcSet>());
  detail::CrcSet& set = *state.crcs.back();
  set.vm = &state;
  auto data = v8::External::New(isolate, &set);
  auto crc = v8::Object::New(isolate);
  std::ignore = context->Global()->Set(context, detail::Str(isolate, "crc"), crc);
  const std::pair<const char*, v8::FunctionCallback> functions[] = {
      {"checksum16", &detail::Checksum<Crc16, &detail::CrcSet::crc16, std::uint16_t>},
      {"checksum32", &detail::Checksum<Crc32, &detail::CrcSet::crc32, std::uint32_t>},
      {"checksum64", &detail::Checksum<Crc64, &detail::CrcSet::crc64, std::uint64_t>},
      {"checksumModbus", &detail::ChecksumModbus},
  };
  for (const auto& [name, fn] : functions) {
    // A fresh catch for each function ties the reported exception to the name in the message. On
    // failure the functions already added stay on the `crc` object.
    v8::TryCatch tc(isolate);
    v8::Local<v8::Function> f;
    if (!v8::Function::New(context, fn, data).ToLocal(&f) ||
        !crc->CreateDataProperty(context, detail::Str(isolate, name), f).FromMaybe(false)) {
      return errors::New(strfmt::Sprintf("添加脚本执行器内置函数 crc.%s 失败, %s", name,
                                         detail::ExceptionError(isolate, tc).Text()));
    }
  }
  return {};
}

std::string SetModuleRoot(const std::string& dir, const std::vector<std::string>& denied) {
  // An empty, missing or unresolvable folder leaves `root` empty, which turns file loading off for
  // scripts. The returned value tells the caller which folder took effect.
  std::error_code ec;
  std::string root;
  if (!dir.empty() && std::filesystem::is_directory(dir, ec))
    root = std::filesystem::canonical(dir, ec).string();
  if (ec) root.clear();
  std::vector<std::string> files;
  for (const auto& d : denied) {
    std::error_code dec;
    auto c = std::filesystem::canonical(d, dec);
    // Kept in resolved form, the one ConfineLocked compares with. An entry that cannot be resolved
    // is left out, so a denied file must exist when this is called.
    if (!dec) files.push_back(c.string());
  }
  detail::ModuleRegistry::Get().SetRoot(root, std::move(files));
  return root;
}

}  // namespace jslib
